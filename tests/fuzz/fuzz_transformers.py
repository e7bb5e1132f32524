"""Fuzz target: the child transformers and the table transformer rebuilt from mutated dictionary
forms of fitted ones, written again and run both ways on a small frame."""

import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import harness  # noqa: E402
from tessaly.transformer import DataFrameTransformer  # noqa: E402
from tessaly.transformer.child.binning import BinningTransformer  # noqa: E402
from tessaly.transformer.child.categorical import CategoricalTransformer  # noqa: E402
from tessaly.transformer.child.nan import NanTransformer  # noqa: E402
from tessaly.transformer.child.postcode import PostcodeTransformer  # noqa: E402
from tessaly.transformer.child.skavel import DropConstantColumnTransformer, SkavelTransformer  # noqa: E402
from tessaly.transformer.child.urnow import Urnow  # noqa: E402

FRAME = pd.DataFrame({
    "c": pd.Series(["x", "y", None, "x", harness.LONE + "y", "y"], dtype=object),
    "n": [1.5, np.nan, 3.0, 0.25, 9.0, 2.0],
    "k": [3, 1, 2, 3, 1, 2],
    "p": pd.Series(["AB1 2CD", "EC1A 1BB", None, "W1A 0AX", "AB1 2CD", "x"], dtype=object),
})


def _fitted():
    made = [
        lambda: CategoricalTransformer("c").fit(FRAME),
        lambda: SkavelTransformer("n").fit(FRAME),
        lambda: DropConstantColumnTransformer("k", constant_value=3).fit(FRAME),
        lambda: Urnow("n").fit(FRAME),
        lambda: BinningTransformer("n", 3).fit(FRAME),
        lambda: NanTransformer("n").fit(FRAME),
        lambda: PostcodeTransformer("p", postcode_label="p").fit(FRAME),
    ]
    out = [t for t in (harness.attempt(m) for m in made) if t is not None]
    return out + [DataFrameTransformer("t", transformers=list(out[:3]))]


TRANSFORMERS = _fitted()
SEEDS = [(type(t), t.to_dict()) for t in TRANSFORMERS]
KEYS = ["name", "class_name", "categories", "bins", "remove_outliers", "quantile_based", "constant_value", "config",
        "postcodes", "transformers", "fitted", "dtypes", "scaler", "mean", "std"]
SWAPS = [type(t).__name__ for t in TRANSFORMERS] + ["c", "n", "p", "nope", harness.LONE, [], {}, None]


def _frame(r: harness.Reader) -> pd.DataFrame:
    if r.int(0, 3) < 3:
        return FRAME
    n = r.int(0, 5)
    return pd.DataFrame({c: [harness.value(r, 2) for _ in range(n)] for c in FRAME.columns[:r.int(1, 4)]})


def one_input(data: bytes) -> None:
    r = harness.Reader(data)
    cls, seed = r.pick(SEEDS)
    d = harness.mutated(r, seed, keys=KEYS, swaps=SWAPS)
    if harness.largest_int(d) > 4096:
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = harness.guarded(lambda: cls.from_dict(d))
        if t is None:
            return
        harness.guarded(lambda: t.to_dict())
        harness.guarded(lambda: repr(t))
        frame = harness.attempt(lambda: _frame(r))
        if frame is None:
            return
        out = harness.guarded(lambda: t.transform(frame.copy()))
        if isinstance(out, pd.DataFrame):
            harness.guarded(lambda: t.inverse_transform(out.copy()))


if __name__ == "__main__":
    harness.main(one_input)
