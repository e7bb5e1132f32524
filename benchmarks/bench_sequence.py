"""Generating event sequences: entities per second.

Trains an event synthesizer briefly on 200 entities of 20 irregular events each (a level, an
AR(1) value and a two-valued kind per event), then reports, best of a few repeats:

- ``Kathon.synthesize``: entities per second, one 20-step entity per call (the public path:
  engine steps, inverse transforms, time rebuilding, column order);
- the sequence engine alone, one entity per call and 100 entities per call (codes drawn in
  one batch), which shows how much of a call is the engine and how much the frame work.

Run: .venv/bin/python benchmarks/bench_sequence.py [entities]
"""

import sys
import time

import numpy as np
import pandas as pd

from tessaly.complex.kathon import Kathon
from tessaly.config import DeepStateConfig


def events(entities=200, steps=20, seed=0):
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(entities):
        level, x, t = rng.normal(10, 3), 0.0, 0.0
        for _ in range(steps):
            x = 0.7 * x + rng.normal()
            t += rng.uniform(0.5, 1.5)
            rows.append({"id": e, "t": t, "y": level + x, "kind": "ab"[int(rng.integers(0, 2))]})
    return pd.DataFrame(rows)


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main(count: int = 100) -> None:
    config = DeepStateConfig(capacity=32, latent_size=4, batch_size=32, max_time_steps=20)
    k = Kathon(events(), "id", "t", event_cols=["y", "kind"], config=config)
    k.learn(epochs=1, steps_per_epoch=100)
    engine = k._engine
    k.synthesize(20)  # compiles the generation step
    engine.synthesize(n=20, z_id=engine.sample_id(100))

    seconds = best_of(lambda: [k.synthesize(20) for _ in range(count)])
    print(f"Kathon.synthesize, 1 entity a call:  {count / seconds:10.1f} entities/s")
    seconds = best_of(lambda: [engine.synthesize(n=20) for _ in range(count)])
    print(f"engine, 1 entity a call:             {count / seconds:10.1f} entities/s")
    seconds = best_of(lambda: engine.synthesize(n=20, z_id=engine.sample_id(100)))
    print(f"engine, 100 entities a call:         {100 / seconds:10.1f} entities/s")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100)
