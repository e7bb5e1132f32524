"""Fuzz target: explicit marginals (their dictionary of columns to rule texts and probabilities)
over a small table's models, then their joined rules rendered and evaluated on the table."""

import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pandas as pd  # noqa: E402

import harness  # noqa: E402
from tessaly.metadata.factory import MetaExtractor  # noqa: E402
from tessaly.metadata.rules.base import evaluate  # noqa: E402
from tessaly.metadata.rules.marginals import Marginals  # noqa: E402
from tessaly.model import ModelFactory  # noqa: E402

FRAME = pd.DataFrame({
    "a": ["x", "y", "x", "z", "y", harness.LONE],
    "b": [1.5, 2.5, 3.0, 0.5, 9.0, 2.0],
    "k": [3, 1, 2, 3, 1, 2],
    "d": pd.to_datetime(["2020-01-01", "2020-02-01", "2020-03-01", "2020-01-15", "2020-04-01", "2020-02-20"]),
})
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    DF_MODEL = ModelFactory()(MetaExtractor.extract(FRAME))
COLUMNS = list(FRAME.columns) + ["q", harness.LONE]
RULE_PIECES = ["[", "(", "]", ")", ",", " ", "0", "1", "10", "-", "inf", "+inf", "-inf", "2020-01-01", "nan", ".",
               "e5", "x", "y", "z", harness.LONE, "'", '"', "\\", "`", "df", "__import__", ";", "\n"]
PROBABILITIES = [1.0, 0.5, 0.25, 0.0, -0.5, 1.5, float("nan"), float("inf"), 1, True, None, "1", 1e-300]


def _rule(r: harness.Reader):
    kind = r.int(0, 5)
    if kind == 0:
        return r.pick(["[0, 5)", "[5, inf]", "(-inf, 2.5]", "[2020-01-01, 2020-03-01)", "x", "y", "z"])
    if kind == 5:
        return harness.value(r)
    return r.text(8, RULE_PIECES)


def _marginals(r: harness.Reader):
    if r.int(0, 9) == 9:
        return harness.value(r)
    out = {}
    for _ in range(r.int(0, 3)):
        rules = [(_rule(r), r.pick(PROBABILITIES)) for _ in range(r.int(0, 4))]
        if r.int(0, 7) == 7:
            rules = harness.mutated(r, rules)
        out[r.pick(COLUMNS)] = rules
    return out


def one_input(data: bytes) -> None:
    r = harness.Reader(data)
    given = _marginals(r)
    marginals = harness.guarded(lambda: Marginals(given, DF_MODEL))
    if marginals is None:
        return
    harness.guarded(lambda: dict(marginals.items()))
    joined = harness.guarded(lambda: marginals.get_joined_probs())
    for rule, _ in (joined or [])[:8]:
        harness.guarded(lambda: rule.to_pd_str("df"))
        harness.guarded(lambda: rule.to_sql_str())
        harness.guarded(lambda: evaluate(rule, FRAME))


if __name__ == "__main__":
    harness.main(one_input)
