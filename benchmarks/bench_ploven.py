"""Generating a chain of three linked tables A -> B -> C.

A small chain is learned once (A 200 rows, B 600, C 1 200; 100 steps per
table).  Then 10 000, 50 000 and 200 000 rows in all are generated, split
1 : 3 : 6 between A, B and C, and rows per second are reported beside the
reference figure: the three inner single-table synthesizers generating the
same row counts on their own, measured in the same run.  The difference is
the cost of the links (seed rows, the encoding of each generated parent table,
cluster assignment and the foreign-key choice).  Best of a few repeats.

Run: .venv/bin/python benchmarks/bench_ploven.py [total rows ...]
"""

import sys
import time

import numpy as np
import pandas as pd

from tessaly.complex.ploven import ForeignKey, PlovenSynthesizer
from tessaly.config import PlurionConfig
from tessaly.metadata.factory import MetaExtractor


def best_of(fn, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def chain(seed=0):
    rng = np.random.default_rng(seed)
    a = pd.DataFrame({"a_id": np.arange(200), "x": rng.normal(size=200),
                      "kind": rng.choice(["u", "v", "w"], 200).astype(object)})
    b = pd.DataFrame({"b_id": np.arange(600), "a_ref": rng.integers(0, 200, 600), "y": rng.normal(size=600),
                      "flag": rng.choice(["p", "q"], 600).astype(object)})
    c = pd.DataFrame({"c_id": np.arange(1200), "b_ref": rng.integers(0, 600, 1200), "z": rng.normal(size=1200)})
    return {"A": a, "B": b, "C": c}


def main(totals):
    frames = chain()
    metas = {name: MetaExtractor.extract(df) for name, df in frames.items()}
    links = [ForeignKey(metas["A"]["a_id"], metas["B"]["a_ref"]),
             ForeignKey(metas["B"]["b_id"], metas["C"]["b_ref"])]
    synth = PlovenSynthesizer(metas, links, config=PlurionConfig(capacity=64, latent_size=16, batch_size=256))
    synth.learn(frames, num_iterations=100)
    print(f"{'rows':>8} {'linked rows/s':>14} {'inner alone rows/s':>19} {'link overhead':>14}")
    for total in totals:
        counts = {"A": total // 10, "B": 3 * total // 10, "C": total - total // 10 - 3 * total // 10}
        linked, out = best_of(lambda: synth.synthesize(counts))
        assert out["C"]["b_ref"].isin(out["B"]["b_id"]).all()
        alone, _ = best_of(lambda: [synth._synthesizers[n].synthesize(k) for n, k in counts.items()])
        print(f"{total:>8} {total / linked:>14,.0f} {total / alone:>19,.0f} {linked / alone - 1:>13.0%}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [10_000, 50_000, 200_000])
