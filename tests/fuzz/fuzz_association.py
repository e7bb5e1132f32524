"""Fuzz target: association rules built, rebuilt from dictionaries and learned on small random frames."""

import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import harness  # noqa: E402
from tessaly.metadata import DataFrameMeta  # noqa: E402
from tessaly.metadata.rules import Association  # noqa: E402
from tessaly.metadata.rules.association import _find_meta  # noqa: E402
from tessaly.metadata.value.categorical import String  # noqa: E402

MEMORY_PIECES = ["1", "0", "5", ".", "e", "E", "-", "+", "3", " ", "\t", "b", "kb", "MB", "gib", "Tb", "k", "x",
                 "nan", "inf", "_", "\u0663", "\u00a0", harness.LONE]
COLUMNS = ["a", "b", "c", harness.LONE, "a_nan"]
CELLS = ["x", "y", "z", harness.LONE, harness.LONE + "y", None, np.nan, 1, 2.5, True]


def names(r: harness.Reader):
    if r.int(0, 5) == 0:
        return harness.value(r)
    return [r.pick(COLUMNS) if r.int(0, 4) else harness.value(r) for _ in range(r.int(0, 3))]


def memory(r: harness.Reader):
    if r.int(0, 4) == 0:
        return harness.value(r)
    return r.text(5, MEMORY_PIECES)


def mask(r: harness.Reader):
    kind = r.int(0, 3)
    if kind == 0:
        return None
    if kind == 1:
        return np.zeros([r.int(0, 3) for _ in range(r.int(0, 3))], dtype=np.int32)
    if kind == 2:
        return [[r.int(0, 1) for _ in range(r.int(0, 3))] for _ in range(r.int(0, 3))]
    return harness.value(r)


def learn(r: harness.Reader, rule) -> None:
    """extract on a small frame whose metas may or may not fit it."""
    n = r.int(0, 6)
    df = harness.attempt(lambda: pd.DataFrame({c: [r.pick(CELLS) for _ in range(n)] for c in COLUMNS[:r.int(1, 4)]}))
    if df is None:
        return
    metas = []
    for c in df.columns:
        categories = [r.pick(CELLS) for _ in range(r.int(0, 4))]
        metas.append(String(c, categories=categories, nan_freq=r.pick([0.0, 0.5, 1.0])))
    df_meta = DataFrameMeta(name="df", children=metas)
    given = rule.binding_mask  # a mask given by the caller is kept as it is while its shape fits
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        learned = harness.guarded(lambda: rule.extract(df, df_meta), (KeyError, ValueError, TypeError, AttributeError, MemoryError))
    if learned is not None:
        # one axis per association column (its categories), one of two per NaN association
        shape = tuple(len(_find_meta(df_meta, n).categories) for n in rule.associations)
        shape += (2,) * len(rule.nan_associations)
        got = np.asarray(rule.binding_mask)
        if got.shape != shape or (given is None and not set(np.unique(got)) <= {0, 1}):
            raise AssertionError(f"binding mask of shape {got.shape} for {shape}, values {np.unique(got)}")


def one_input(data: bytes) -> None:
    r = harness.Reader(data)
    how = r.int(0, 2)
    if how == 0:
        rule = harness.guarded(lambda: Association(names(r), names(r), mask(r), memory(r)))
    elif how == 1:
        d = {}
        for key in ("associations", "nan_associations", "binding_mask", "allocated_memory"):
            if r.int(0, 5):
                d[key] = {"binding_mask": mask, "allocated_memory": memory}.get(key, names)(r)
        if r.int(0, 3) == 0:
            d["allocated_memory"] = r.pick([1, 2**70, 10**400, -1, 0.5, float("nan"), True, np.float64(7.0)])
        rule = harness.guarded(lambda: Association.from_dict(d))
    else:
        rules = [harness.guarded(lambda: Association(names(r), names(r), None, "1gb")) for _ in range(r.int(0, 3))]
        harness.guarded(lambda: Association._validate_association_rules([x for x in rules if x is not None]))
        rule = harness.guarded(lambda: Association(names(r), [], None, "1gb"))
    if rule is None:
        return
    harness.guarded(lambda: repr(rule))
    harness.guarded(lambda: Association.from_dict(rule.to_dict()))
    if r.bool():
        learn(r, rule)


if __name__ == "__main__":
    harness.main(one_input)
