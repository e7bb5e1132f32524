"""The privacy hot paths at 1 000 000 rows, each beside the obvious pandas/hashlib form.

Sanitizing: 1 000 000 generated rows (two float columns, two categorical ones;
a fifth of them copies of original rows) tested against 1 000 000 original
rows, with the default distance step.  Reports ``Sanitizer.find_unique``
(binning both frames, one hash set of the originals, one probe per generated
row) and a whole ``Sanitizer.synthesize`` call around a synthesizer that hands
out the prepared rows, beside the pandas form: the same ``bin_df`` labels,
then a left merge on all columns against the de-duplicated original labels
with an indicator.  Both must keep the same rows.

Hashing: ``HashingMask.transform`` of 1 000 000 cells, once all distinct and
once with 1 000 distinct values, beside the obvious form: ``Series.map`` with
a memoised ``hmac.new(key, str(v).encode(), hashlib.sha256).hexdigest()``.
Both must give the same digests.

Run: .venv/bin/python benchmarks/bench_privacy.py [rows]
"""

import hashlib
import hmac
import sys
import time

import numpy as np
import pandas as pd

from tessaly.privacy.masking.hashing import HashingMask
from tessaly.privacy.sanitizer import Sanitizer
from tessaly.privacy.utils import bin_df, compute_bin_width


def best_of(fn, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def tables(n_rows: int):
    rng = np.random.default_rng(0)

    def table(n):
        return pd.DataFrame({
            "income": rng.lognormal(10, 1, n),
            "score": rng.normal(0, 1, n),
            "city": rng.choice([f"city_{i}" for i in range(50)], n).astype(object),
            "kind": rng.choice(["a", "b", "c"], n).astype(object),
        })

    orig = table(n_rows)
    synth = table(n_rows)
    copied = rng.choice(n_rows, n_rows // 5, replace=False)
    synth.iloc[copied] = orig.iloc[rng.choice(n_rows, len(copied))].to_numpy()
    synth = synth.astype({"income": float, "score": float})
    return orig, synth


def pandas_unique(df_synth, df_orig, distances):
    orig = bin_df(df_orig[list(distances)].drop_duplicates(), distances).drop_duplicates()
    synth = bin_df(df_synth, distances)
    merged = synth.merge(orig, how="left", on=list(distances), indicator=True)
    return (merged["_merge"] == "left_only").to_numpy()


class Prepared:
    df_meta = None
    _df_model = None

    def __init__(self, frames):
        self.frames = frames

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        frame = self.frames.pop(0) if len(self.frames) > 1 else self.frames[0]
        return frame.sample(num_rows, replace=num_rows > len(frame)).reset_index(drop=True) \
            if num_rows != len(frame) else frame


def bench_sanitize(n_rows: int) -> None:
    orig, synth = tables(n_rows)
    distances = compute_bin_width(orig, None, None, 1e-3)
    t_ours, flags = best_of(lambda: np.asarray(Sanitizer.find_unique(synth, orig, distances)))
    t_pd, ref = best_of(lambda: pandas_unique(synth, orig, distances))
    assert (flags == ref).all(), "the two forms keep different rows"
    print(f"sanitize {n_rows:,} vs {n_rows:,} rows: kept {flags.sum():,}")
    print(f"  find_unique        {t_ours * 1e3:8.1f} ms   pandas merge {t_pd * 1e3:8.1f} ms   "
          f"ratio {t_pd / t_ours:5.2f}x")
    fresh = synth[flags].reset_index(drop=True)
    sanitizer = Sanitizer(Prepared([synth, fresh]), orig)
    t_syn, out = best_of(lambda: (sanitizer.synthesizer.frames.__setitem__(slice(None), [synth, fresh]),
                                  sanitizer.synthesize(n_rows))[1], repeat=1)
    assert len(out) == n_rows
    print(f"  synthesize (with one regeneration) {t_syn * 1e3:8.1f} ms")


def bench_hash(n_rows: int) -> None:
    key = "k" * 64
    for label, values in (("distinct", np.arange(n_rows).astype(str).astype(object)),
                          ("1 000 distinct", (np.arange(n_rows) % 1000).astype(str).astype(object))):
        def ours():
            df = pd.DataFrame({"c": values})
            HashingMask("c", seed=key).transform(df)
            return df["c"]

        def reference():
            memo = {}
            kb = key.encode()

            def digest(v):
                d = memo.get(v)
                if d is None:
                    d = memo[v] = hmac.new(kb, str(v).encode("utf-8"), hashlib.sha256).hexdigest()
                return d
            return pd.Series(values).map(digest, na_action="ignore")

        t_ours, a = best_of(ours)
        t_ref, b = best_of(reference)
        assert a.tolist() == b.tolist(), "the digests differ"
        print(f"hash {n_rows:,} values ({label:14s}): HashingMask {n_rows / t_ours:12,.0f} values/s "
              f"({t_ours * 1e3:7.1f} ms)   hmac+map {n_rows / t_ref:12,.0f} values/s ({t_ref * 1e3:7.1f} ms)   "
              f"ratio {t_ref / t_ours:5.2f}x")


if __name__ == "__main__":
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    bench_sanitize(rows)
    bench_hash(rows)
