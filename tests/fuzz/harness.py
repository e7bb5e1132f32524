"""What the fuzz targets share: a reader that turns bytes into values, the
pool of hostile values, the rule for which exceptions are findings, and the
runner.

A target is a module with ``one_input(data: bytes) -> None`` that raises
only for a finding.  Run one for a number of seconds with

    .venv/bin/python tests/fuzz/fuzz_date_format.py --seconds 60 [corpus dir]

which uses atheris (libFuzzer) when it is installed and a plain random
driver otherwise.  A finding is: the interpreter going down (segfault,
abort, a sanitizer report), a hang, SystemError (a C++ fault turned into a
Python error), a UnicodeEncodeError for a lone surrogate (a text sent
through strict UTF-8), RecursionError, or a result that breaks the target's
own check.
"""

import argparse
import math
import os
import random
import sys
import time

import numpy as np
import pandas as pd

# Findings even where the target accepts the base class (UnicodeError is a
# ValueError, RecursionError a RuntimeError).  Of the Unicode errors only the
# one a text sent through strict UTF-8 raises counts: a library comparing a
# user's bytes with a text may raise others (numpy decodes bytes as ASCII).
FINDINGS = (SystemError, UnicodeEncodeError, RecursionError)


def is_finding(e: BaseException) -> bool:
    if isinstance(e, UnicodeEncodeError):
        return e.reason == "surrogates not allowed"
    return isinstance(e, FINDINGS)

LONE = "\udcff"
TEXT_PIECES = ["", "a", "x", "A", " ", "  ", "\t", "-", "/", ":", ".", "T", "Z", "%", "'", "_", "0", "1", "12",
               "31", "2021", "99", "Jan", "feb", "nan", "NaN", "NaT", "None", "\u0662", "\u00e9", "\u4e2d",
               LONE, "\ud800", "\udc00", "\x00", "\U0001f600"]


def has_surrogate(text: str) -> bool:
    """Whether a text holds a lone surrogate.  A target builds no input for pandas' string hash table
    (categories, factorize, unique of texts) from such texts: that table reads freed memory for them
    (pandas 2.2 and 2.3), which a sanitizer run reports as pandas' fault, not ours."""
    return any("\ud800" <= ch <= "\udfff" for ch in text)


class Reader:
    """Values drawn from the bytes of one input; past their end every draw is the smallest."""

    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def byte(self) -> int:
        if self.pos >= len(self.data):
            return 0
        b = self.data[self.pos]
        self.pos += 1
        return b

    def int(self, lo: int, hi: int) -> int:
        """An integer in [lo, hi]."""
        span = hi - lo + 1
        v = 0
        for _ in range((span.bit_length() + 7) // 8):
            v = v * 256 + self.byte()
        return lo + v % span

    def bool(self) -> bool:
        return self.byte() & 1 == 1

    def pick(self, options):
        return options[self.int(0, len(options) - 1)]

    def text(self, max_pieces: int = 6, pieces=TEXT_PIECES) -> str:
        out = []
        for _ in range(self.int(0, max_pieces)):
            if self.int(0, 7) == 0:
                out.append(chr(self.int(0, 0x10FFFF)))
            else:
                out.append(self.pick(pieces))
        return "".join(out)

    def float(self) -> float:
        return self.pick([0.0, -0.0, 0.5, 1.0, -1.0, 1e300, -1e-300, float("nan"), float("inf"), float("-inf"),
                          float(self.int(-1000, 1000)) / 7])

    def integer(self) -> int:
        return self.pick([0, 1, -1, 2, 7, 2**31, 2**63, -(2**63) - 1, 10**400, self.int(-1000, 1000)])


class OddText(str):
    """A str subclass: exact-type checks refuse it, C code must not take it for a plain str."""


class OddStr:
    """A value whose str() is chosen by the input: a text, a non-text result or an error."""

    def __init__(self, mode: int, text: str):
        self.mode, self.text = mode, text

    def __str__(self):
        if self.mode == 0:
            return self.text
        if self.mode == 1:
            return OddText(self.text)
        if self.mode == 2:
            raise ValueError("no text")
        if self.mode == 3:
            raise TypeError("no text")
        return 5  # str() then raises TypeError itself

    __repr__ = __str__

    def __hash__(self):
        return self.mode

    def __eq__(self, other):
        return isinstance(other, OddStr) and other.mode == self.mode


def value(r: Reader, depth: int = 0):
    """A value of any kind a caller might pass."""
    kind = r.int(0, 17)
    if kind == 0:
        return None
    if kind == 1:
        return r.bool()
    if kind == 2:
        return r.integer()
    if kind == 3:
        return r.float()
    if kind in (4, 5):
        return r.text()
    if kind == 6:
        return OddText(r.text())
    if kind == 7:
        return r.text().encode("utf-8", "surrogatepass")
    if kind == 8:
        return np.float64(r.float())
    if kind == 9:
        return np.int64(r.int(-5, 5))
    if kind == 10:
        return np.str_(r.text(2))
    if kind == 11:
        return OddStr(r.int(0, 4), r.text())
    if kind == 12 and depth < 2:
        return [value(r, depth + 1) for _ in range(r.int(0, 4))]
    if kind == 13 and depth < 2:
        return tuple(value(r, depth + 1) for _ in range(r.int(0, 3)))
    if kind == 14 and depth < 2:
        return {r.text(2): value(r, depth + 1) for _ in range(r.int(0, 3))}
    if kind == 15:
        return pd.Series([value(r, 2) for _ in range(r.int(0, 4))], dtype=object, name=r.text(2))
    if kind == 16:
        return np.arange(r.int(0, 5))
    return object()


def attempt(call):
    """Runs a step that only builds a target's input: any failure just drops the input."""
    try:
        return call()
    except Exception:
        return None


def guarded(call, accepted=(Exception,)):
    """Runs call(); an accepted exception is a clear refusal, anything in FINDINGS is not."""
    try:
        return call()
    except accepted as e:
        if is_finding(e):
            raise
        return None


def main(one_input, argv=None):
    parser = argparse.ArgumentParser(description="Runs a fuzz target for a number of seconds.")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--plain", action="store_true", help="the random driver even when atheris is there")
    parser.add_argument("--artifacts", default="", help="where libFuzzer writes a crashing input (a path prefix)")
    parser.add_argument("corpus", nargs="*", help="corpus directories (atheris only)")
    args = parser.parse_args(argv)
    try:
        if args.plain:
            raise ImportError
        import atheris
    except ImportError:
        return plain_driver(one_input, args.seconds)
    libfuzzer_args = [sys.argv[0], f"-max_total_time={max(1, int(args.seconds))}", "-timeout=30",
                      "-rss_limit_mb=8192", "-print_final_stats=1", *args.corpus]
    if args.artifacts:
        libfuzzer_args.insert(1, f"-artifact_prefix={args.artifacts}")
    if os.environ.get("FUZZ_SEED"):  # the same inputs in the same order on every run
        libfuzzer_args.insert(1, f"-seed={int(os.environ['FUZZ_SEED'])}")
    atheris.Setup(libfuzzer_args, one_input)
    instrument(atheris)
    atheris.Fuzz()


def instrument(atheris) -> None:
    """Coverage for libFuzzer from the Python code of the package and the target.

    The C++ modules are not instrumented (that would take clang), and
    instrumenting everything loaded (pandas, numpy) takes minutes, so only
    these functions report the branches they take.
    """
    import types

    def functions(namespace, module_name):
        for obj in list(namespace.values()):
            f = getattr(obj, "__func__", obj)
            if isinstance(obj, property):
                f = obj.fget
            if isinstance(f, types.FunctionType) and f.__module__ == module_name:
                yield f
            elif isinstance(obj, type) and obj.__module__ == module_name:
                yield from functions(vars(obj), module_name)

    for name, module in list(sys.modules.items()):
        if name.startswith("tessaly") or name in ("__main__", "harness"):
            for f in functions(vars(module), name):
                atheris.instrument_func(f)


def plain_driver(one_input, seconds: float):
    """Random inputs (seeded from FUZZ_SEED, else the clock) until the time is up."""
    seed = int(os.environ.get("FUZZ_SEED") or time.time_ns() % 2**32)
    rng = random.Random(seed)
    end = time.monotonic() + seconds
    runs = 0
    while time.monotonic() < end:
        data = rng.randbytes(rng.randint(0, 512))
        try:
            one_input(data)
        except BaseException:
            print(f"finding after {runs} inputs (seed {seed}); input: {data!r}", file=sys.stderr)
            raise
        runs += 1
    print(f"plain driver: {runs} inputs in {seconds:.0f} s, no finding (seed {seed})")


def places(tree):
    """(container, key) of every entry of a tree of dictionaries and lists, in a fixed order."""
    places, stack = [], [tree]
    while stack:
        node = stack.pop()
        items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
        for key, child in items:
            places.append((node, key))
            stack.append(child)
    return places


def _copy(tree):
    if isinstance(tree, dict):
        return {k: _copy(v) for k, v in tree.items()}
    if isinstance(tree, (list, tuple)):
        return [_copy(v) for v in tree]
    if isinstance(tree, np.ndarray):
        return tree.copy()
    return tree


def mutated(r: Reader, seed, keys=(), swaps=()):
    """A copy of a dictionary form (``to_dict`` or ``get_config``) with a few entries replaced by
    any value, by one of ``swaps`` or by another entry of the form, dropped, or added under one of
    ``keys``.  The draws past the input's end are 0, which leaves the form as it is."""
    tree = _copy(seed)
    for _ in range(r.int(0, 4)):
        entries = places(tree)
        if not entries:
            break
        node, key = entries[r.int(0, len(entries) - 1)]
        how = r.int(0, 5)
        if how == 1 and isinstance(node, dict):
            del node[key]
        elif how == 2 and isinstance(node, dict):
            node[r.pick(list(keys) or [key])] = value(r)
        elif how == 3 and swaps:
            node[key] = _copy(r.pick(list(swaps)))
        elif how == 4:
            node[key] = _copy(r.pick(entries)[0])  # an enclosing form where a leaf was
        elif how == 5:
            node[key] = value(r)
        else:
            node[key] = small(r, node[key])
    return tree


def small(r: Reader, old):
    """A value near ``old``: of its type where that is cheap, otherwise any value."""
    if isinstance(old, bool):
        return not old
    if isinstance(old, int):
        return r.pick([0, -1, 1, old + 1, old - 1, 2 * old, 3.5, None, str(old)])
    if isinstance(old, float):
        return r.pick([0.0, -1.0, float("nan"), float("inf"), old * 2, round(old) if math.isfinite(old) else 0, None])
    if isinstance(old, str):
        return r.pick([old + LONE, "", LONE, old.upper(), old[:1], None, 1])
    if isinstance(old, np.ndarray):
        return r.pick([old[:0], old.ravel(), old.astype(np.float64) if old.dtype.kind != "O" else old, None])
    if isinstance(old, list):
        return old[:r.int(0, len(old))] if old else [value(r)]
    return value(r)


def largest_int(tree) -> int:
    """The largest integer anywhere in a tree: a target drops forms that would ask for gigabytes
    (a layer of 2**31 units), as building those is what the caller asked for, not a fault."""
    most = 0
    for node, key in places(tree):
        v = node[key]
        if isinstance(v, (int, np.integer)) and not isinstance(v, bool):
            most = max(most, abs(int(v)))
    return most
