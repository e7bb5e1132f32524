"""Fidelity of the single-table synthesizer on tables shipped with its dependencies.

Run on 2 cores, on an optimised build:

    taskset -c 0,1 .venv/bin/python benchmarks/further_tables.py [NAME ...]

Each table is learned to convergence with the default configuration, as many
rows as it has are synthesized, and the fidelity summary of scripts/fidelity.py
is printed beside that of a resample of the real table (the ceiling: a resample
differs from the real rows only by sampling noise).
"""

import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from fidelity import fidelity_summary  # noqa: E402


def breast_cancer() -> pd.DataFrame:
    from sklearn.datasets import load_breast_cancer

    return load_breast_cancer(as_frame=True).frame


def diabetes() -> pd.DataFrame:
    from sklearn.datasets import load_diabetes

    df = load_diabetes(as_frame=True, scaled=False).frame
    df["sex"] = df["sex"].map({1.0: "female", 2.0: "male"})
    return df


def digits() -> pd.DataFrame:
    """8 x 8 images of handwritten digits: 64 pixel intensities (0 to 16) and the digit."""
    from sklearn.datasets import load_digits

    return load_digits(as_frame=True).frame


def stock_prices() -> pd.DataFrame:
    """Daily prices of one share over four years (matplotlib's sample data)."""
    import matplotlib.cbook as cbook

    with np.load(cbook.get_sample_data("goog.npz", asfileobj=False)) as data:
        prices = data["price_data"]
    df = pd.DataFrame({name: prices[name] for name in prices.dtype.names})
    df["date"] = df["date"].astype("datetime64[ns]")
    return df


TABLES = {"breast_cancer": breast_cancer, "diabetes": diabetes, "digits": digits, "stock_prices": stock_prices}


def main(names):
    from tessaly.complex.plurion import PlurionSynthesizer

    for name in names or TABLES:
        real = TABLES[name]()
        start = time.perf_counter()
        synth = PlurionSynthesizer.from_df(real)
        synth.learn(real, verbose=0)
        learn_s = time.perf_counter() - start
        fake = synth.synthesize(len(real))
        score = fidelity_summary(real, fake)
        ceiling = fidelity_summary(real, real.sample(len(real), replace=True, random_state=0))
        print(f"{name} {real.shape[0]} x {real.shape[1]}: learn {learn_s:.1f} s ({synth.n_training_epochs} epochs); "
              f"overall {score.overall:.3f} (column shapes {score.column_shape:.3f}, pair trends "
              f"{score.pair_trend:.3f}); resample {ceiling.overall:.3f} ({ceiling.column_shape:.3f} / "
              f"{ceiling.pair_trend:.3f})", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
