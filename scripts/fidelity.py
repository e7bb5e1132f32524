"""Fidelity summary of a synthetic table against the real one.

Every score lies in [0, 1], 1 meaning identical:
- column shape: 1 - Kolmogorov-Smirnov statistic for numeric and date-time
  columns, 1 - total variation distance of the category frequencies for the
  others (missing values counted as a category);
- pair trend: 1 - |corr(real) - corr(synthetic)| / 2 (Pearson) for two numeric
  columns, else 1 - total variation distance of the two-way frequency tables,
  numbers cut into 10 quantile bins of the real column;
- overall: the mean of the column-shape mean and the pair-trend mean.
The missing-value share of every column is reported beside them.
"""

from dataclasses import dataclass, field
from itertools import combinations
from typing import Dict, Tuple

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

_MISSING = "\x00missing"


def _kind(series: pd.Series) -> str:
    if pd.api.types.is_bool_dtype(series):
        return "categorical"
    if pd.api.types.is_datetime64_any_dtype(series):
        return "datetime"
    if pd.api.types.is_numeric_dtype(series):
        return "numeric"
    return "categorical"


def _as_number(series: pd.Series) -> pd.Series:
    """Numbers as float, date-times as seconds; anything unparseable becomes missing."""
    if pd.api.types.is_datetime64_any_dtype(series):
        values = series.astype("datetime64[ns]")
        out = values.astype("int64").astype(float) / 1e9
        out[values.isna()] = np.nan
        return pd.Series(out, index=series.index)
    return pd.to_numeric(series, errors="coerce").astype(float)


def _categories(series: pd.Series) -> pd.Series:
    return series.astype(object).where(series.notna(), _MISSING).astype(str)


def _tvd(a: pd.Series, b: pd.Series) -> float:
    pa = a.value_counts(normalize=True)
    pb = b.value_counts(normalize=True)
    joined = pd.concat([pa, pb], axis=1).fillna(0.0)
    return 0.5 * float(np.abs(joined.iloc[:, 0] - joined.iloc[:, 1]).sum())


def _binned(real: pd.Series, synth: pd.Series) -> Tuple[pd.Series, pd.Series]:
    """Real and synthetic numbers cut into 10 quantile bins of the real column (missing its own bin)."""
    r, s = _as_number(real), _as_number(synth)
    edges = np.unique(np.nanquantile(r.dropna(), np.linspace(0, 1, 11))) if r.notna().any() else np.array([0.0])
    inner = edges[1:-1]

    def cut(x: pd.Series) -> pd.Series:
        codes = np.searchsorted(inner, x.to_numpy(), side="right").astype(object)
        codes[x.isna().to_numpy()] = _MISSING
        return pd.Series(codes, index=x.index).astype(str)

    return cut(r), cut(s)


def _column_shape(real: pd.Series, synth: pd.Series) -> float:
    if _kind(real) in ("numeric", "datetime"):
        r, s = _as_number(real).dropna(), _as_number(synth).dropna()
        if len(r) == 0 or len(s) == 0:
            return float(len(r) == len(s))
        return 1.0 - float(ks_2samp(r.to_numpy(), s.to_numpy()).statistic)
    return 1.0 - _tvd(_categories(real), _categories(synth))


def _pair_trend(real: pd.DataFrame, synth: pd.DataFrame, a: str, b: str) -> float:
    if _kind(real[a]) == "numeric" and _kind(real[b]) == "numeric":
        def corr(df):
            x, y = _as_number(df[a]), _as_number(df[b])
            ok = x.notna() & y.notna()
            if ok.sum() < 2 or x[ok].std() == 0 or y[ok].std() == 0:
                return 0.0
            return float(np.corrcoef(x[ok], y[ok])[0, 1])
        return 1.0 - abs(corr(real) - corr(synth)) / 2.0

    def labels(col):
        if _kind(real[col]) in ("numeric", "datetime"):
            return _binned(real[col], synth[col])
        return _categories(real[col]), _categories(synth[col])

    (ra, sa), (rb, sb) = labels(a), labels(b)
    return 1.0 - _tvd(ra + "\x01" + rb, sa + "\x01" + sb)


@dataclass
class FidelitySummary:
    column_shapes: Dict[str, float] = field(default_factory=dict)
    pair_trends: Dict[Tuple[str, str], float] = field(default_factory=dict)
    missing_share: Dict[str, Tuple[float, float]] = field(default_factory=dict)

    @property
    def column_shape(self) -> float:
        return float(np.mean(list(self.column_shapes.values()))) if self.column_shapes else 1.0

    @property
    def pair_trend(self) -> float:
        return float(np.mean(list(self.pair_trends.values()))) if self.pair_trends else 1.0

    @property
    def overall(self) -> float:
        return (self.column_shape + self.pair_trend) / 2.0

    def report(self) -> str:
        lines = [f"overall {self.overall:.3f}  (column shapes {self.column_shape:.3f}, "
                 f"pair trends {self.pair_trend:.3f})",
                 f"{'column':<28} {'shape':>6} {'missing real':>13} {'missing synth':>14}"]
        for col, score in self.column_shapes.items():
            real, synth = self.missing_share[col]
            lines.append(f"{col:<28} {score:6.3f} {real:13.3f} {synth:14.3f}")
        worst = sorted(self.pair_trends.items(), key=lambda kv: kv[1])[:5]
        if worst:
            lines.append("weakest pairs: " + ", ".join(f"{a}~{b} {s:.3f}" for (a, b), s in worst))
        return "\n".join(lines)


def fidelity_summary(real: pd.DataFrame, synth: pd.DataFrame) -> FidelitySummary:
    """Scores ``synth`` against ``real`` over the columns of ``real``."""
    missing = [c for c in real.columns if c not in synth.columns]
    if missing:
        raise ValueError(f"synthetic table lacks columns {missing}")
    summary = FidelitySummary()
    for col in real.columns:
        summary.column_shapes[col] = _column_shape(real[col], synth[col])
        summary.missing_share[col] = (float(real[col].isna().mean()), float(synth[col].isna().mean()))
    for a, b in combinations(real.columns, 2):
        summary.pair_trends[(a, b)] = _pair_trend(real, synth, a, b)
    return summary
