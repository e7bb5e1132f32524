"""Lagged cross-correlation of two series by random windows.

For a few series lengths, window sizes and lag counts, reports the time of
``WendleAssessor.scaled_correlation`` beside the same estimate written with
numpy (one ``np.corrcoef`` per window and lag, then ``np.nanmean``), measured
in this run from the same seed, best of a few repeats, and checks that both
give the same values.

Run: .venv/bin/python benchmarks/bench_scaled_correlation.py
"""

import time
import warnings

import numpy as np

from tessaly.testing.wendle import WendleAssessor


def numpy_estimate(x, y, window, lags, num_samples):
    lags = min(len(x) - window - 1, lags)
    s = len(x) - lags - window
    offsets = np.stack([np.random.randint(0, n, size=num_samples) for n in range(s, s + lags)][::-1])
    values = np.empty((num_samples, lags))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for m in range(num_samples):
            for lag in range(lags):
                o = offsets[lag][m]
                values[m, lag] = np.corrcoef(np.stack((x[o + lag:o + lag + window], y[o:o + window])))[0][1]
        return np.nanmean(values, axis=0)


def best_of(fn, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        np.random.seed(0)
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> None:
    rng = np.random.default_rng(0)
    for n, window, lags, samples in ((200, 5, 30, 50), (1000, 20, 100, 50), (5000, 50, 200, 100)):
        x, y = rng.normal(size=n).cumsum(), rng.normal(size=n).cumsum()
        t_ours, ours = best_of(lambda: WendleAssessor.scaled_correlation(x, y, window, lags, samples))
        t_np, ref = best_of(lambda: numpy_estimate(x, y, window, lags, samples))
        same = np.allclose(ours, ref, rtol=1e-10, atol=1e-12, equal_nan=True)
        print(f"n={n:5d} window={window:3d} lags={lags:3d} samples={samples:3d}  "
              f"scaled_correlation {t_ours * 1e3:8.2f} ms   numpy {t_np * 1e3:9.2f} ms   "
              f"ratio {t_np / t_ours:7.1f}x   same values: {same}")


if __name__ == "__main__":
    main()
