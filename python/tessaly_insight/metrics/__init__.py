"""Column and column-pair metrics on SciPy and scikit-learn.

Every metric is a ``TwoColumnMetric``: called with two series it returns a float,
or ``None`` when its check does not admit the pair of columns. A first-order
metric compares one column of the original with the same column of the
synthetic table; a second-order metric relates two columns of one table.
"""

from typing import Optional

import numpy as np
import pandas as pd
from scipy import stats

from tessaly.common.check import SDKCheck

__all__ = ["TwoColumnMetric", "KolmogorovSmirnovDistanceTest", "EarthMoversDistance",
           "KendallTauCorrelationTest", "SpearmanRhoCorrelationTest", "CramersV", "R2Mcfadden"]


def numeric_values(sr: pd.Series) -> pd.Series:
    """The column as floats; dates and durations as nanoseconds, missing values as NaN."""
    if sr.dtype.kind == "M":
        values = sr.to_numpy(dtype="datetime64[ns]").astype("int64").astype(float)
        values[pd.isna(sr).to_numpy()] = np.nan
        return pd.Series(values, index=sr.index)
    if sr.dtype.kind == "m":
        values = sr.to_numpy(dtype="timedelta64[ns]").astype("int64").astype(float)
        values[pd.isna(sr).to_numpy()] = np.nan
        return pd.Series(values, index=sr.index)
    return pd.to_numeric(sr, errors="coerce").astype(float)


class TwoColumnMetric:
    """A metric of two columns; ``None`` where the check does not admit them."""

    name: str = "two_column_metric"
    symmetric: bool = True

    def __init__(self, check: Optional[SDKCheck] = None):
        self.check = check if check is not None else SDKCheck()

    def check_column_types(self, sr_a: pd.Series, sr_b: pd.Series) -> bool:
        raise NotImplementedError

    def compute(self, sr_a: pd.Series, sr_b: pd.Series) -> float:
        raise NotImplementedError

    def __call__(self, sr_a: pd.Series, sr_b: pd.Series) -> Optional[float]:
        if not self.check_column_types(sr_a, sr_b):
            return None
        return float(self.compute(sr_a, sr_b))

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


class KolmogorovSmirnovDistanceTest(TwoColumnMetric):
    """Two-sample Kolmogorov-Smirnov statistic of two continuous columns."""

    name = "kolmogorov_smirnov_distance"

    def check_column_types(self, sr_a, sr_b):
        return self.check.is_continuous(sr_a) and self.check.is_continuous(sr_b)

    def compute(self, sr_a, sr_b):
        a, b = numeric_values(sr_a).dropna(), numeric_values(sr_b).dropna()
        if len(a) == 0 or len(b) == 0:
            return np.nan
        return stats.ks_2samp(a.to_numpy(), b.to_numpy()).statistic


class EarthMoversDistance(TwoColumnMetric):
    """Earth mover's distance of two continuous columns, in standard deviations of the first."""

    name = "earth_movers_distance"

    def check_column_types(self, sr_a, sr_b):
        return self.check.is_continuous(sr_a) and self.check.is_continuous(sr_b)

    def compute(self, sr_a, sr_b):
        a, b = numeric_values(sr_a).dropna().to_numpy(), numeric_values(sr_b).dropna().to_numpy()
        if len(a) == 0 or len(b) == 0:
            return np.nan
        scale = a.std()
        if not np.isfinite(scale) or scale == 0.0:
            scale = 1.0
        shift = a.mean()
        return stats.wasserstein_distance((a - shift) / scale, (b - shift) / scale)


class _RankCorrelation(TwoColumnMetric):
    """A rank correlation of two continuous columns; NaN above ``max_p_value``."""

    def __init__(self, check: Optional[SDKCheck] = None, max_p_value: float = 1.0):
        super().__init__(check=check)
        self.max_p_value = float(max_p_value)

    def check_column_types(self, sr_a, sr_b):
        return self.check.is_continuous(sr_a) and self.check.is_continuous(sr_b)

    def _test(self, a: np.ndarray, b: np.ndarray):
        raise NotImplementedError

    def compute(self, sr_a, sr_b):
        a, b = numeric_values(sr_a).to_numpy(), numeric_values(sr_b).to_numpy()
        if len(a) != len(b):
            raise ValueError(f"{self.name} needs two columns of one table, got lengths {len(a)} and {len(b)}")
        both = ~(np.isnan(a) | np.isnan(b))
        a, b = a[both], b[both]
        if len(a) < 2 or np.all(a == a[0]) or np.all(b == b[0]):
            return np.nan
        value, p_value = self._test(a, b)
        if p_value > self.max_p_value:
            return np.nan
        return value

    def __repr__(self) -> str:
        return f"{type(self).__name__}(max_p_value={self.max_p_value})"


class KendallTauCorrelationTest(_RankCorrelation):
    """Kendall's tau of two continuous columns."""

    name = "kendall_tau_correlation"

    def _test(self, a, b):
        result = stats.kendalltau(a, b)
        return result.statistic, result.pvalue


class SpearmanRhoCorrelationTest(_RankCorrelation):
    """Spearman's rho of two continuous columns."""

    name = "spearman_rho_correlation"

    def _test(self, a, b):
        result = stats.spearmanr(a, b)
        return result.statistic, result.pvalue


class CramersV(TwoColumnMetric):
    """Cramér's V of two categorical columns, from their contingency table."""

    name = "cramers_v"

    def check_column_types(self, sr_a, sr_b):
        return self.check.is_categorical(sr_a) and self.check.is_categorical(sr_b)

    def compute(self, sr_a, sr_b):
        table = pd.crosstab(sr_a.to_numpy(), sr_b.to_numpy()).to_numpy()
        n = table.sum()
        k = min(table.shape) - 1
        if n == 0 or k == 0:
            return np.nan
        chi2 = stats.chi2_contingency(table, correction=False).statistic
        return float(np.sqrt(chi2 / n / k))


class R2Mcfadden(TwoColumnMetric):
    """McFadden's pseudo-R² of a logistic model that predicts the categorical second column
    from the first: 1 - log-likelihood of the model / log-likelihood of the class frequencies."""

    name = "r2_mcfadden"
    symmetric = False

    def check_column_types(self, sr_a, sr_b):
        return self.check.is_categorical(sr_b) and (
            self.check.is_continuous(sr_a) or self.check.is_categorical(sr_a))

    def compute(self, sr_a, sr_b):
        from sklearn.linear_model import LogisticRegression

        present = sr_b.notna().to_numpy()
        y = sr_b.to_numpy()[present].astype(str)
        if self.check.is_continuous(sr_a):
            x = numeric_values(sr_a).to_numpy()[present]
            x = np.where(np.isnan(x), np.nanmedian(x) if np.isfinite(x).any() else 0.0, x)
            std = x.std()
            x = ((x - x.mean()) / (std if std > 0 else 1.0)).reshape(-1, 1)
        else:
            x = pd.get_dummies(sr_a.iloc[present].astype(str), dtype=float).to_numpy()
        classes, counts = np.unique(y, return_counts=True)
        if len(classes) < 2:
            return np.nan
        freqs = counts / counts.sum()
        ll_null = float(np.sum(counts * np.log(freqs)))
        model = LogisticRegression(max_iter=1000).fit(x, y)
        proba = np.clip(model.predict_proba(x), 1e-15, 1.0)
        codes = np.searchsorted(model.classes_, y)
        ll_model = float(np.sum(np.log(proba[np.arange(len(y)), codes])))
        return 1.0 - ll_model / ll_null
