"""Imputation quality and speed of the imputer beside plain fills and scikit-learn.

Two generated tables (both from committed code, seeded): a census-like table
(this file, ``census``: age, years of education, hours per week, capital
gain with a point mass at 0, sex, marital status, occupation, income band,
union membership as a boolean) and the mixed customer table of
scripts/make_table.py (numbers, categories, booleans, dates; it brings its own
missing cells, which stay as they are and are never scored).

In each table 10 % of the cells of every column are blanked, once completely
at random (MCAR) and once at random given another column (MAR: the chance of
a blank in a column rises with the rank of the next column's value, from 0 at
the bottom to twice the mean share at the top).  Only cells that held a value
before are scored:

- numbers and dates: mean absolute error divided by the column's standard
  deviation (dates in days);
- categories and booleans: accuracy (share of cells given their true value).

Imputers compared:
- ``tessaly``: ``Fenwist(PlurionSynthesizer.from_df(holed))`` learned on the
  holed table to early stopping, then ``impute_nans``;
- ``mean/mode``: the column's mean (numbers, dates) or most frequent value;
- ``KNN`` and ``iterative``: scikit-learn's ``KNNImputer`` (5 neighbours) and
  ``IterativeImputer`` (Bayesian ridge, 10 rounds), on standardised numbers
  and dates as days; a category or boolean column gets an indicator for each
  value but its most frequent one (its missing cells missing in every
  indicator) and is read back as the value with the largest imputed
  indicator, the most frequent value's being one less the sum of the others.

Run on 2 cores:

    taskset -c 0,1 .venv/bin/python benchmarks/bench_imputer.py [--rows 8000]
"""

import argparse
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from make_table import make_table  # noqa: E402


def census(n: int = 8000, seed: int = 11) -> pd.DataFrame:
    """A census-like table whose columns depend on one another."""
    rng = np.random.default_rng(seed)
    age = np.clip(17 + rng.gamma(3.0, 7.5, n), 17, 90).astype(np.int64)
    sex = np.where(rng.random(n) < 0.67, "Male", "Female").astype(object)
    married_p = 1 / (1 + np.exp(-(age - 32) / 6))
    marital = np.where(rng.random(n) < married_p, np.where(rng.random(n) < 0.85, "Married", "Divorced"),
                       "Never-married").astype(object)
    education = np.clip(np.round(rng.normal(10, 2.6, n) - 2.0 * (age < 21) + 0.6 * (age > 30)), 1, 16).astype(np.int64)
    occ_logits = np.stack([0.6 * (education - 10), -0.4 * (education - 10) + 0.8 * (sex == "Male"),
                           np.zeros(n), 0.2 * (education - 10) - 0.7 * (sex == "Male")], axis=1)
    occ_p = np.exp(occ_logits) / np.exp(occ_logits).sum(axis=1, keepdims=True)
    occ_code = (rng.random(n)[:, None] > occ_p.cumsum(axis=1)).sum(axis=1).clip(0, 3)
    occupation = np.array(["Professional", "Craft", "Service", "Clerical"], dtype=object)[occ_code]
    base = np.where(rng.random(n) < 0.45, 40.0, rng.normal(42, 9, n))
    hours = (base + 6 * (sex == "Male") - 8 * (marital == "Never-married") * (age < 25)
             - 18 * (age > 64) + 4 * (occ_code == 0) - 5 * (occ_code == 2))
    hours = np.clip(np.round(hours), 1, 99).astype(np.int64)
    logit = (-10.5 + 0.45 * education + 0.045 * np.minimum(age, 60) + 0.05 * hours + 0.6 * (sex == "Male")
             + 1.1 * (marital == "Married") + 0.7 * (occ_code == 0))
    rich = rng.random(n) < 1 / (1 + np.exp(-logit))
    income = np.where(rich, ">50K", "<=50K").astype(object)
    gain = np.where(rng.random(n) < np.where(rich, 0.35, 0.05),
                    np.round(np.exp(rng.normal(8.0 + 0.8 * rich, 0.7, n))), 0.0)
    union = rng.random(n) < np.where(occ_code == 1, 0.45, 0.1)
    return pd.DataFrame({"age": age, "education_num": education, "hours_per_week": hours, "capital_gain": gain,
                         "sex": sex, "marital_status": marital, "occupation": occupation, "income": income,
                         "union_member": union})


def kind(series: pd.Series) -> str:
    if pd.api.types.is_bool_dtype(series) or series.dtype == object:
        return "category"
    if pd.api.types.is_datetime64_any_dtype(series):
        return "date"
    return "number"


def blank(df: pd.DataFrame, pattern: str, share: float = 0.1, seed: int = 5) -> pd.DataFrame:
    """A mask of the cells to blank: true at a held cell chosen MCAR or MAR (see above)."""
    rng = np.random.default_rng(seed)
    columns = list(df.columns)
    mask = pd.DataFrame(False, index=df.index, columns=columns)
    for i, name in enumerate(columns):
        if pattern == "MCAR":
            p = np.full(len(df), share)
        else:
            driver = df[columns[(i + 1) % len(columns)]]
            rank = driver.rank(pct=True, method="average").fillna(0.5).to_numpy()
            p = 2 * share * rank
        mask[name] = (rng.random(len(df)) < p) & df[name].notna().to_numpy()
    return mask


def as_numbers(df: pd.DataFrame):
    """Numbers for scikit-learn: dates as days, categories one-hot; and a reader that turns
    an imputed array back into a frame of the table's columns."""
    parts, layout = [], []
    for name in df.columns:
        col = df[name]
        k = kind(col)
        if k == "category":
            # the most frequent value is the baseline, the others one indicator each: with an
            # indicator for every value, each is a linear function of its siblings, and a
            # regression imputer fills a row missing all of them with their means, the mode
            cats = col.value_counts().index.tolist()
            block = np.stack([(col == c).to_numpy(float) for c in cats[1:]], axis=1)
            block[col.isna().to_numpy()] = np.nan
            parts.append(block)
            layout.append((name, k, cats))
        elif k == "date":
            parts.append(days(col)[:, None])
            layout.append((name, k, None))
        else:
            parts.append(col.to_numpy(float)[:, None])
            layout.append((name, k, None))
    x = np.concatenate(parts, axis=1)
    mu, sd = np.nanmean(x, axis=0), np.nanstd(x, axis=0)
    sd[sd == 0] = 1.0

    def back(filled: np.ndarray) -> pd.DataFrame:
        filled = filled * sd + mu
        out, at = {}, 0
        for name, k, cats in layout:
            if k == "category":
                width = len(cats) - 1
                block = filled[:, at:at + width]
                block = np.concatenate([1 - block.sum(axis=1, keepdims=True), block], axis=1)
                out[name] = np.array(cats, dtype=object)[block.argmax(axis=1)]
                at += width
            else:
                out[name] = filled[:, at]
                at += 1
        return pd.DataFrame(out, index=df.index)

    return (x - mu) / sd, back


def days(col: pd.Series) -> np.ndarray:
    """A date column as days since 1970 (missing: NaN)."""
    ns = col.to_numpy("datetime64[ns]").astype(np.int64).astype(float)
    return np.where(col.isna().to_numpy(), np.nan, ns / 86400e9)


def plain_fill(holed: pd.DataFrame) -> pd.DataFrame:
    out = holed.copy()
    for name in holed.columns:
        col = holed[name]
        fill = col.mode().iloc[0] if kind(col) == "category" else col.mean()
        out[name] = col.where(col.notna(), fill)
    return out


def sklearn_fill(holed: pd.DataFrame, imputer) -> pd.DataFrame:
    x, back = as_numbers(holed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return back(imputer.fit_transform(x))


def tessaly_fill(holed: pd.DataFrame) -> pd.DataFrame:
    from tessaly.complex.fenwist import Fenwist
    from tessaly.complex.plurion import PlurionSynthesizer

    imputer = Fenwist(PlurionSynthesizer.from_df(holed))
    start = time.perf_counter()
    imputer.learn(holed, None, verbose=0)
    tessaly_fill.learn_s = time.perf_counter() - start
    engine = imputer.synthesizer._engine
    tessaly_fill.choices = {**getattr(engine, "category_fills", {}),
                            **{name: "median" for name in getattr(engine, "number_fills", {})},
                            **{f"{name} led by categories": share for name, share in getattr(engine, "category_led", {}).items()}}
    return imputer.impute_nans(holed)


def scores(real: pd.DataFrame, filled: pd.DataFrame, mask: pd.DataFrame) -> dict:
    out = {}
    for name in real.columns:
        m = mask[name].to_numpy()
        truth, guess = real[name][m], filled[name][m]
        k = kind(real[name])
        if k == "category":
            out[name] = float((guess.to_numpy() == truth.to_numpy()).mean())
            continue
        if k == "date":
            truth = days(truth)
            guess = days(guess) if pd.api.types.is_datetime64_any_dtype(guess) else guess.to_numpy(float)
            spread = np.nanstd(days(real[name]), ddof=1)
        else:
            truth, guess, spread = truth.to_numpy(float), guess.to_numpy(float), real[name].astype(float).std()
        out[name] = float(np.abs(guess - truth).mean() / spread)
    return out


def run(table_name: str, real: pd.DataFrame, pattern: str):
    from sklearn.impute import IterativeImputer, KNNImputer

    mask = blank(real, pattern)
    holed = real.mask(mask)
    fills, seconds = {}, {}
    for label, fn in [("tessaly", tessaly_fill), ("mean/mode", plain_fill),
                      ("KNN", lambda h: sklearn_fill(h, KNNImputer(n_neighbors=5))),
                      ("iterative", lambda h: sklearn_fill(h, IterativeImputer(max_iter=10, random_state=0)))]:
        start = time.perf_counter()
        fills[label] = fn(holed)
        seconds[label] = time.perf_counter() - start
    table = pd.DataFrame({label: scores(real, f, mask) for label, f in fills.items()})
    kinds = {name: ("MAE/sd" if kind(real[name]) != "category" else "accuracy") for name in real.columns}
    table.insert(0, "metric", pd.Series(kinds))
    missing_left = int(fills["tessaly"].isna().to_numpy()[mask.to_numpy()].sum())
    print(f"\n== {table_name}, {len(real)} rows, {pattern}: {int(mask.to_numpy().sum())} cells blanked, "
          f"{missing_left} left missing by tessaly")
    print(table.to_string(float_format=lambda v: f"{v:.3f}"))
    err = table[table.metric == "MAE/sd"].drop(columns="metric")
    acc = table[table.metric == "accuracy"].drop(columns="metric")
    print("mean MAE/sd  " + "  ".join(f"{c} {err[c].mean():.3f}" for c in err.columns))
    print("mean accuracy " + "  ".join(f"{c} {acc[c].mean():.3f}" for c in acc.columns))
    better = np.where(table.metric == "MAE/sd", table.tessaly < table["mean/mode"], table.tessaly > table["mean/mode"])
    print(f"tessaly better than mean/mode on {int(better.sum())} of {len(table)} columns")
    print("fills chosen  " + (", ".join(f"{k} {v}" for k, v in tessaly_fill.choices.items()) or "none"))
    print("seconds      " + "  ".join(f"{k} {v:.1f}" for k, v in seconds.items())
          + f"  (tessaly: learn {tessaly_fill.learn_s:.1f}, impute {seconds['tessaly'] - tessaly_fill.learn_s:.1f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=8000)
    parser.add_argument("--tables", nargs="*", default=["census", "customers"])
    parser.add_argument("--patterns", nargs="*", default=["MCAR", "MAR"])
    args = parser.parse_args()
    tables = {"census": census, "customers": make_table}
    for name in args.tables:
        real = tables[name](args.rows)
        for pattern in args.patterns:
            run(name, real, pattern)


if __name__ == "__main__":
    main()
