"""Inferring the date format of a 1 000 000-row text column.

Three columns of the same length: "4/20/2020"-style dates (month first, no
leading zeros, found at position 18 of the format list after the day-first
formats fail), ISO date-times with a few missing-value texts (position 1), and
"05-Jan-2020 10:11"-style texts (position 159).  For each, reports rows per
second of ``get_date_format`` beside ``pandas.to_datetime(..., format=None)``
on the same column (which guesses a format from the first value and parses
the whole column), both measured in this run, best of a few repeats, and
whether the ratio reaches the goal of GOAL times pandas.  Pin the run to two
cores (taskset -c 0,1) for figures comparable with earlier runs.

Run: .venv/bin/python benchmarks/bench_date_format.py [rows]
"""

import sys
import time
import warnings

import numpy as np
import pandas as pd

from tessaly.metadata.value.datetime import get_date_format

GOAL = 5.0  # get_date_format at least this many times as fast as pandas.to_datetime


def best_of(fn, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def columns(n_rows: int) -> dict:
    rng = np.random.default_rng(0)
    days = rng.integers(0, 365 * 30, n_rows)
    stamps = pd.Timestamp("2000-01-01") + pd.to_timedelta(days, unit="D") + pd.to_timedelta(
        rng.integers(0, 86400, n_rows), unit="s")
    us = [f"{t.month}/{t.day}/{t.year}" for t in stamps]
    iso = stamps.strftime("%Y-%m-%d %H:%M:%S").to_numpy(dtype=object)
    iso[rng.integers(0, n_rows, n_rows // 1000)] = "NaN"
    named = stamps.strftime("%d-%b-%Y %H:%M").to_numpy(dtype=object)
    return {
        "month/day/year": pd.Series(us, dtype=object, name="us"),
        "ISO with missing texts": pd.Series(iso, name="iso"),
        "day-month name-year time": pd.Series(named, name="named"),
    }


def main(n_rows: int) -> None:
    print(f"rows: {n_rows}")
    for label, sr in columns(n_rows).items():
        t_ours, fmt = best_of(lambda: get_date_format(sr))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t_pd, _ = best_of(lambda: pd.to_datetime(sr, format=None, errors="coerce"))
        print(f"{label:26s} format {fmt!r:22s} get_date_format {n_rows / t_ours:14,.0f} rows/s "
              f"({t_ours * 1e3:7.1f} ms)   pandas.to_datetime {n_rows / t_pd:14,.0f} rows/s "
              f"({t_pd * 1e3:7.1f} ms)   ratio {t_pd / t_ours:5.2f}x "
              f"(goal {GOAL:g}x: {'met' if t_pd / t_ours >= GOAL else 'NOT met'})")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
