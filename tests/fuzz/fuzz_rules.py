"""Fuzz target: rule trees of functions, comparators and logic nodes over columns and literals,
built from the input's nested description, rendered as pandas and SQL texts, evaluated on a
small frame, and asked for the values of a row that satisfy or violate them."""

import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import harness  # noqa: E402
from tessaly.metadata.rules import comparator, function, logic  # noqa: E402
from tessaly.metadata.rules.base import evaluate  # noqa: E402
from tessaly.metadata.rules.node import Column, Value  # noqa: E402

FRAME = pd.DataFrame({
    "a": pd.Series(["x", "yy", None, "x'y", harness.LONE, ""], dtype=object),
    "b": [1.5, 2.5, np.nan, -0.5, 9.0, 2.0],
    "k": [3, 1, 2, 3, 1, 2],
    "d": pd.to_datetime(["2020-01-01", "2020-02-01", None, "2020-01-15", "2020-04-01", "2020-02-20"]),
})
COLUMNS = list(FRAME.columns) + ["q", harness.LONE, "a b", "a'b", "df", "__class__"]
LISTED = [function.Length, function.Upper, function.Lower, function.Right, function.Left, function.Substring,
          function.DateDifference, function.IsDate, function.Concatenate, function.Sum, function.Prod,
          function.Minus, function.Div, logic.And, logic.Or]
PAIRS = [comparator.Equals, comparator.GreaterThan, comparator.LowerThan]
RANGES = [comparator.ValueRange, comparator.IsIn]
UNARY = [logic.Not, logic.IsNull, logic.Negate]
LITERALS = [0, 1, -1, 2.5, float("nan"), float("inf"), "x", "", "'", '"', "\\", harness.LONE, "2020-01-01",
            pd.Timestamp("2020-01-01"), np.int64(2), np.float64(0.5), True, None, "df.index", ") or (1"]


def rule(r: harness.Reader, depth: int = 0):
    kind = r.int(0, 7) if depth < 4 else r.int(0, 1)
    if kind == 0:
        return Column(r.pick(COLUMNS) if r.int(0, 7) else harness.value(r))
    if kind == 1:
        return Value(r.pick(LITERALS) if r.int(0, 7) else harness.value(r))
    if kind in (2, 3):
        cls = r.pick(LISTED)
        return cls([rule(r, depth + 1) for _ in range(r.int(0, 3))])
    if kind == 4:
        cls = r.pick(PAIRS)
        extra = {"inclusive": r.pick([True, False, 1, None])} if cls is not comparator.Equals and r.bool() else {}
        return cls(rule(r, depth + 1), rule(r, depth + 1), **extra)
    if kind == 5:
        return r.pick(RANGES)(rule(r, depth + 1), [rule(r, depth + 1) for _ in range(r.int(0, 3))])
    if kind == 6:
        return r.pick(UNARY)(rule(r, depth + 1))
    return harness.value(r)  # not a rule where a rule belongs


def one_input(data: bytes) -> None:
    r = harness.Reader(data)
    tree = harness.guarded(lambda: rule(r))
    if tree is None:
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        harness.guarded(lambda: repr(tree))
        harness.guarded(lambda: tree.to_pd_str(r.pick(["df", "frame", "", harness.LONE, "df; x"])))
        harness.guarded(lambda: tree.to_sql_str())
        harness.guarded(lambda: evaluate(tree, FRAME))
        harness.guarded(lambda: tree.get_children())
        for inverse in (False, True):
            funcs = harness.guarded(lambda: tree.get_augment_func(inverse=inverse))
            if isinstance(funcs, dict):
                row = pd.Series(FRAME.iloc[r.int(0, len(FRAME) - 1)].to_dict(), dtype=object)
                for f in list(funcs.values())[:3]:
                    harness.guarded(lambda: f(row))


if __name__ == "__main__":
    harness.main(one_input)
