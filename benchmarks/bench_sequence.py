"""Generating event sequences: entities per second, and what the sequences look like.

Trains an event synthesizer briefly on 200 entities of 20 irregular events each (a level, an
AR(1) value and a two-valued kind per event), then reports, best of a few repeats:

- ``Kathon.synthesize``: entities per second, one 20-step entity per call (the public path:
  engine steps, inverse transforms, time rebuilding, column order);
- the sequence engine alone, one entity per call and 100 entities per call (codes drawn in
  one batch), which shows how much of a call is the engine and how much the frame work.

Then, on two panels (an AR(1) value whose entities have 4 or 12 steps, and a rising random walk
of 60 firms x 8 years), each sequence synthesizer (the event one, the time-series one and, on
the firm panel, the differencing one) is trained briefly and generates as many entities as the
panel has; printed for the real and the synthetic rows: the lag-1 autocorrelation of the value
within entities, the mean absolute step between an entity's successive values, and the share
of entities whose times rise strictly (goal 100 %).

Run: .venv/bin/python benchmarks/bench_sequence.py [entities]
"""

import contextlib
import io

import sys
import time

import numpy as np
import pandas as pd

from tessaly.complex.hovrik import WendleDifferenceSynthesizer
from tessaly.complex.kathon import Kathon
from tessaly.complex.wendle import WendleSynthesizer
from tessaly.config import DeepStateConfig, PlurionConfig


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


def mixed_panel(entities=120, seed=0):
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(entities):
        t, x = float(rng.integers(0, 10)), float(rng.normal())
        for _ in range(4 if e % 2 else 12):
            t += rng.uniform(0.5, 1.5)
            x = 0.8 * x + rng.normal(scale=0.5)
            rows.append({"id": e, "t": t, "y": x})
    return pd.DataFrame(rows)


def firm_panel(firms=60, years=8, seed=0):
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(firms):
        y = rng.uniform(10, 20)
        for year in range(2000, 2000 + years):
            y += rng.uniform(0.5, 2.0)
            rows.append({"id": f"F{e:03d}", "t": year, "region": "nse"[e % 3], "y": y})
    return pd.DataFrame(rows)


def figures(df):
    """(lag-1 autocorrelation, mean absolute step, share of entities in time order)."""
    groups = df.groupby("id", sort=False)
    y = df["y"].to_numpy(dtype=float)
    same = df["id"].to_numpy()[1:] == df["id"].to_numpy()[:-1]
    pairs = np.c_[y[:-1], y[1:]][same]
    pairs = pairs[~np.isnan(pairs).any(axis=1)]
    lag1 = np.corrcoef(pairs.T)[0, 1] if len(pairs) > 2 else float("nan")
    step = np.abs(pairs[:, 1] - pairs[:, 0]).mean() if len(pairs) else float("nan")
    ordered = groups["t"].apply(lambda t: bool((np.diff(t.to_numpy(dtype=float)) > 0).all())).mean()
    return lag1, step, ordered


def sequences(synth, real):
    """As many entities as the real panel has, each of one real entity's length."""
    lengths = real.groupby("id", sort=False).size().to_numpy()
    frames = [synth.synthesize(int(n)).assign(id=i) for i, n in enumerate(lengths)]
    return pd.concat(frames, ignore_index=True)


def fidelity() -> None:
    print("\npanel / synthesizer            lag-1 autocorr   mean |step|   entities in time order")
    for name, real in (("mixed 4/12 steps", mixed_panel()), ("firms 60 x 8", firm_panel())):
        def row(label, df):
            lag1, step, ordered = figures(df)
            print(f"{name:17s} {label:12s} {lag1:14.2f} {step:13.3f} {100 * ordered:18.0f} %")

        row("real", real)
        config = DeepStateConfig(capacity=32, latent_size=4, batch_size=32, max_time_steps=12)
        for label, cls in (("events", Kathon), ("series", WendleSynthesizer)):
            with contextlib.redirect_stdout(io.StringIO()):
                synth = cls(real.drop(columns=["region"], errors="ignore"), "id", "t", event_cols=["y"],
                            config=config)
                synth.learn(epochs=1, steps_per_epoch=300)
            row(label, sequences(synth, real))
        if "region" in real.columns:
            with contextlib.redirect_stdout(io.StringIO()):
                synth = WendleDifferenceSynthesizer.from_df(
                    real, "id", "t", ["y"], config=PlurionConfig(capacity=32, latent_size=8, batch_size=64),
                    num_iterations=300)
                out = synth.synthesize()
            row("differencing", out)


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
    fidelity()


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100)
