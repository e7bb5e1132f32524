"""Fuzz target: the runtime's argument parsing, through every kind of callable it makes.

Random positional and keyword arguments (declared names, unknown ones, names
holding lone surrogates) of random kinds go to functions, methods,
constructors, class and static methods and properties of the landed
modules.  Any refusal is fine as long as it is a clear Python exception;
for a call that is refused before its body runs, the text must be one of
the checker's.
"""

import inspect
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pandas as pd  # noqa: E402

import harness  # noqa: E402
from tessaly.metadata.base import mostrel  # noqa: E402
from tessaly.metadata.rules import association  # noqa: E402
from tessaly.metadata.value import datetime as dtm  # noqa: E402

CHECKER_TEXTS = re.compile(
    r"takes (exactly|at least|at most) \d+ positional arguments? \(\d+ given\)"
    r"|got an unexpected keyword argument '.*'"
    r"|got multiple values for keyword argument '.*'"
    r"|needs keyword-only argument \w+"
    r"|Argument '\w+' has incorrect type \(expected \w+, got [\w.]+\)"
    r"|Expected (dict|list), got [\w.]+", re.S)


def callables():
    """(callable, declared parameter names, whether a receiver comes first) for everything to try."""
    out = []
    for module in (mostrel, dtm, association):
        for name, obj in sorted(vars(module).items()):
            if type(obj).__name__ == "function" and type(obj).__module__ == "tessaly":
                out.append((obj, None))
            if isinstance(obj, type) and obj.__module__ == module.__name__:
                out.append((obj, None))
                for member_name, member in sorted(vars(obj).items()):
                    if isinstance(member, property):
                        out.append((member.fget, None))
                    elif isinstance(member, (classmethod, staticmethod)):
                        out.append((getattr(obj, member_name), None))
                    elif type(member).__module__ == "tessaly":
                        out.append((member, None))
    return [(c, list(inspect.signature(c).parameters)) for c, _ in out]


CALLABLES = callables()
RECEIVERS = [lambda: mostrel.Ring("r", categories=[1, 2]), lambda: mostrel.Nominal("n"),
             lambda: dtm.DateTime("d"), lambda: association.Association(["a"], allocated_memory="1gb"),
             lambda: pd.DataFrame({"a": [1, None], "r": [1, 2]})]


def one_input(data: bytes) -> None:
    r = harness.Reader(data)
    fn, params = r.pick(CALLABLES)
    args = []
    if r.bool():  # a receiver of a fitting kind, or any value
        args.append(r.pick(RECEIVERS)() if r.int(0, 3) else harness.value(r))
    args += [harness.value(r) for _ in range(r.int(0, 4))]
    kwargs = {}
    for _ in range(r.int(0, 3)):
        key = r.pick(params) if params and r.int(0, 3) else r.pick(["x", "self", harness.LONE, "", r.text(2)])
        kwargs[key] = harness.value(r)
    try:
        fn(*args, **kwargs)
    except Exception as e:
        if harness.is_finding(e):
            raise
        if not isinstance(e, TypeError):
            return
        # refusals by the checker carry its texts; other TypeErrors come from the bodies
        text = str(e)
        if "positional argument" in text and "takes" in text and not CHECKER_TEXTS.search(text):
            raise AssertionError(f"odd argument error: {text!r}")


if __name__ == "__main__":
    harness.main(one_input)
