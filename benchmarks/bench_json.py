"""Unpacking and repacking a column of 200 000 JSON documents of 10 members.

Each document holds ten members: six top-level values (integers, floats,
texts, booleans) and an object of four (two of them one level deeper).  For
the same texts the run reports rows per second of

* ``JSON.unpack_json`` beside ``pandas.json_normalize(column.map(json.loads))``,
  the usual pandas way to flatten a column of JSON texts (parsing included);
* ``JSON.revert_df_from_children`` (member columns back to JSON texts) beside
  ``json.dumps`` over the frame's nested records, the plain Python way;

best of a few repeats, all measured in this run.

Run: .venv/bin/python benchmarks/bench_json.py [rows]
"""

import json
import sys
import time

import numpy as np
import pandas as pd

from tessaly.metadata.value.categorical import String
from tessaly.metadata.value.twisk import JSON


def best_of(fn, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def documents(n_rows: int) -> pd.Series:
    rng = np.random.default_rng(0)
    ints = rng.integers(0, 10**6, n_rows)
    floats = rng.random(n_rows)
    words = np.array(["alpha", "beta", "gamma", "délta", "epsilon"])[rng.integers(0, 5, n_rows)]
    flags = rng.random(n_rows) < 0.5
    docs = [
        json.dumps({
            "id": int(ints[i]), "score": float(floats[i]), "name": str(words[i]), "active": bool(flags[i]),
            "count": int(ints[i] % 97), "label": f"row {i}",
            "user": {"age": int(ints[i] % 90), "city": str(words[-i % 5]),
                     "geo": {"lat": float(floats[i] * 90), "lon": float(-floats[i] * 180)}},
        })
        for i in range(n_rows)
    ]
    return pd.Series(docs, name="doc")


def main(n_rows: int) -> None:
    sr = documents(n_rows)
    print(f"rows: {n_rows}, members per document: 10")

    t_ours, unpacked = best_of(lambda: JSON.unpack_json(sr, "doc"))
    t_pd, normalized = best_of(lambda: pd.json_normalize(sr.map(json.loads).tolist()))
    assert unpacked.shape == normalized.shape == (n_rows, 10)
    print(f"unpack  JSON.unpack_json {n_rows / t_ours:12,.0f} rows/s ({t_ours * 1e3:7.1f} ms)   "
          f"pandas.json_normalize {n_rows / t_pd:12,.0f} rows/s ({t_pd * 1e3:7.1f} ms)   ratio {t_pd / t_ours:5.2f}x")

    meta = JSON("doc", children=[String(c) for c in unpacked.columns])

    def repack():
        df = unpacked.copy()
        meta.revert_df_from_children(df)
        return df

    def dumps():
        records = sr.map(json.loads).tolist()  # nested records, built outside the timing below
        start = time.perf_counter()
        out = [json.dumps(r) for r in records]
        return time.perf_counter() - start, out

    t_ours, repacked = best_of(repack)
    t_ref = min(dumps()[0] for _ in range(3))
    assert repacked["doc"].tolist()[:100] == sr.tolist()[:100]
    print(f"repack  JSON.revert_df_from_children {n_rows / t_ours:12,.0f} rows/s ({t_ours * 1e3:7.1f} ms)   "
          f"json.dumps of nested records {n_rows / t_ref:12,.0f} rows/s ({t_ref * 1e3:7.1f} ms)   "
          f"ratio {t_ref / t_ours:5.2f}x")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 200_000)
