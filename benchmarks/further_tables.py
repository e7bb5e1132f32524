"""Fidelity of the single-table synthesizer on tables shipped with its dependencies.

Run on 2 cores, on an optimised build:

    taskset -c 0,1 .venv/bin/python benchmarks/further_tables.py [NAME ...]

Each table is split into training rows and a seeded 20 % hold-out, learned
to convergence on the training rows with the default configuration, and as
many rows as those are synthesized.  Printed per table: learning time and peak
resident memory of learning and synthesis beyond the import, the model file's
size and load time, the fidelity summary of scripts/fidelity.py beside that of
a resample of the training rows (the ceiling: a resample differs from the real
rows only by sampling noise), the share of synthetic rows holding a pair of
categorical values never seen in the training rows, and, for a table with a
target, the downstream score (gradient boosting trained on synthetic rows,
macro-F1 on the real hold-out, beside the same trained on the training rows).
"""

import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from fidelity import fidelity_summary, holdout_split  # noqa: E402
from make_relational import orders, people  # noqa: E402
from make_table import make_table  # noqa: E402
from peak_rss import PeakRss  # noqa: E402
from table_figures import import_synthesizer, model_file, quality_report  # noqa: E402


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


def small_customers() -> pd.DataFrame:
    """344 training rows of 8 columns of the main job's customer table (430 with the hold-out)."""
    return make_table(430, seed=3)[["age", "segment", "income", "spend", "is_member", "region", "channel",
                                    "plan"]]


# table -> (its maker, the column the downstream score predicts)
TABLES = {"orders": (orders, "customer_type"), "people": (people, "high_income"),
          "small_customers": (small_customers, "segment"), "breast_cancer": (breast_cancer, "target"),
          "diabetes": (diabetes, "sex"), "digits": (digits, "target"), "stock_prices": (stock_prices, None)}


def main(names):
    PlurionSynthesizer, import_s, imported_mib = import_synthesizer()
    print(f"import: {import_s:.1f} s, resident {imported_mib:.0f} MiB after it", flush=True)
    for name in names or TABLES:
        make, target = TABLES[name]
        real, holdout = holdout_split(make())
        with PeakRss() as mem:
            start = time.perf_counter()
            synth = PlurionSynthesizer.from_df(real)
            synth.learn(real, verbose=0)
            learn_s = time.perf_counter() - start
            fake = synth.synthesize(len(real))
        size, load_s, _ = model_file(synth)
        ceiling = fidelity_summary(real, real.sample(len(real), replace=True, random_state=0))
        print(f"== {name} {real.shape[0]} x {real.shape[1]}: learn {learn_s:.1f} s ({synth.n_training_epochs} "
              f"epochs); peak RSS beyond the import {mem.peak / 2**20 - imported_mib:.0f} MiB; model file "
              f"{size:.2f} MiB, imported in {load_s:.2f} s; resample overall {ceiling.overall:.3f} "
              f"({ceiling.column_shape:.3f} / {ceiling.pair_trend:.3f})")
        print(quality_report(real, holdout, fake, target), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
