"""Each child transformer forward and back over a 1 000 000-row column.

For every child transformer, fits it on a column of the given length, then
times ``transform`` and ``inverse_transform`` (the binning transformer has
no inverse of its own; the postcode transformer's inverse is the identity)
on a fresh copy of the frame, best of a few repeats, and prints rows per
second.  The categorical codes are shown beside the per-row ``Series.apply``
of a dictionary lookup on the same column, measured in this run: the form
the coding loop replaces.

Run: .venv/bin/python benchmarks/bench_child_transformers.py [rows]
"""

import sys
import time

import numpy as np
import pandas as pd

from tessaly.config import UrnowTransformerConfig
from tessaly.transformer.child.binning import BinningTransformer
from tessaly.transformer.child.categorical import CategoricalTransformer
from tessaly.transformer.child.nan import NanTransformer
from tessaly.transformer.child.postcode import PostcodeTransformer
from tessaly.transformer.child.skavel import DropConstantColumnTransformer, SkavelTransformer
from tessaly.transformer.child.urnow import Urnow


def best_of(fn, make_input, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        df = make_input()
        start = time.perf_counter()
        fn(df)
        best = min(best, time.perf_counter() - start)
    return best


def frames(n_rows: int) -> dict:
    rng = np.random.default_rng(0)
    words = np.array([f"category_{i}" for i in range(50)], dtype=object)
    text = words[rng.integers(0, 50, n_rows)]
    text[rng.random(n_rows) < 0.01] = None
    values = rng.lognormal(size=n_rows)
    values[rng.random(n_rows) < 0.01] = np.nan
    values[rng.random(n_rows) < 0.001] = np.inf
    areas = np.array(["SW1A", "W1", "EC1A", "M1", "B33", "LS1", "G2", "CF10"], dtype=object)
    postcodes = areas[rng.integers(0, len(areas), n_rows)] + " " + rng.integers(1, 9, n_rows).astype(str) + "AB"
    return {
        "text": pd.DataFrame({"a": text}),
        "numbers": pd.DataFrame({"a": rng.integers(0, 1000, n_rows)}),
        "float": pd.DataFrame({"a": values}),
        "clean float": pd.DataFrame({"a": np.nan_to_num(values, nan=1.0, posinf=2.0)}),
        "constant": pd.DataFrame({"a": np.full(n_rows, 7), "b": np.arange(n_rows)}),
        "postcodes": pd.DataFrame({"a": postcodes.astype(object)}),
    }


def main(n_rows: int) -> None:
    data = frames(n_rows)
    cases = [
        ("CategoricalTransformer text", CategoricalTransformer("a"), "text"),
        ("CategoricalTransformer int", CategoricalTransformer("a"), "numbers"),
        ("SkavelTransformer", SkavelTransformer("a"), "constant"),
        ("DropConstantColumnTransformer", DropConstantColumnTransformer("a"), "constant"),
        ("Urnow", Urnow("a", UrnowTransformerConfig(noise=0.01)), "clean float"),
        ("NanTransformer", NanTransformer("a"), "float"),
        ("BinningTransformer", BinningTransformer("a", 10), "clean float"),
        ("PostcodeTransformer", PostcodeTransformer("k", "a", locale="en_GB"), "postcodes"),
    ]
    print(f"rows: {n_rows}")
    for label, t, key in cases:
        source = data[key]
        t.fit(source.copy())
        forward = t.transform(source.copy())
        t_fwd = best_of(t.transform, source.copy)
        if isinstance(t, SkavelTransformer):
            back = "not invertible"
        elif isinstance(t, (BinningTransformer, PostcodeTransformer)):
            back = "identity (the frame is returned as it is)"
        else:
            t_inv = best_of(t.inverse_transform, forward.copy)
            back = f"{n_rows / t_inv:14,.0f} rows/s ({t_inv * 1e3:7.1f} ms)"
        print(f"{label:32s} transform {n_rows / t_fwd:14,.0f} rows/s ({t_fwd * 1e3:7.1f} ms)   inverse {back}")

    t = CategoricalTransformer("a").fit(data["text"])
    table = t.category_to_idx
    t_apply = best_of(lambda df: df["a"].apply(lambda v: table[v]), data["text"].copy)
    t_ours = best_of(t.transform, data["text"].copy)
    print(f"{'reference: Series.apply lookup':32s} transform {n_rows / t_apply:14,.0f} rows/s "
          f"({t_apply * 1e3:7.1f} ms)   ratio {t_apply / t_ours:5.2f}x")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
