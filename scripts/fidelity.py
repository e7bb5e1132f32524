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


def categorical_columns(real: pd.DataFrame, max_integer_values: int = 30) -> list:
    """Columns of categories, and integer columns of at most ``max_integer_values`` distinct values."""
    return [c for c in real.columns
            if _kind(real[c]) == "categorical"
            or (pd.api.types.is_integer_dtype(real[c]) and real[c].nunique() <= max_integer_values)]


def _pair_labels(real: pd.Series, synth: pd.Series) -> Tuple[np.ndarray, np.ndarray]:
    """Codes of the values of both columns, one code per value across both (missing is a value)."""
    if _kind(real) != "categorical":
        real, synth = _as_number(real), _as_number(synth)
    codes, _ = pd.factorize(pd.concat([_categories(real), _categories(synth)], ignore_index=True))
    return codes[:len(real)].astype(np.int64), codes[len(real):].astype(np.int64)


@dataclass
class UnseenPairs:
    """Synthetic rows holding a pair of categorical values that no real row holds."""
    share: float
    pairs: Dict[Tuple[str, str], float] = field(default_factory=dict)

    def report(self, worst: int = 3) -> str:
        top = sorted(self.pairs.items(), key=lambda kv: -kv[1])[:worst]
        return f"rows with a pair of categorical values never seen in the real table {100 * self.share:.1f} %" + (
            " (" + ", ".join(f"{a}~{b} {100 * s:.1f} %" for (a, b), s in top if s > 0) + ")" if top else "")


def unseen_pairs(real: pd.DataFrame, synth: pd.DataFrame) -> UnseenPairs:
    columns = categorical_columns(real)
    codes = {c: _pair_labels(real[c], synth[c]) for c in columns}
    unseen_any = np.zeros(len(synth), dtype=bool)
    result = UnseenPairs(0.0)
    for a, b in combinations(columns, 2):
        (ra, sa), (rb, sb) = codes[a], codes[b]
        width = max(int(rb.max(initial=0)), int(sb.max(initial=0))) + 1
        unseen = ~np.isin(sa * width + sb, np.unique(ra * width + rb))
        result.pairs[(a, b)] = float(unseen.mean()) if len(synth) else 0.0
        unseen_any |= unseen
    result.share = float(unseen_any.mean()) if len(synth) else 0.0
    return result


def holdout_split(real: pd.DataFrame, share: float = 0.2, seed: int = 0) -> Tuple[pd.DataFrame, pd.DataFrame]:
    """(training rows, hold-out rows): a seeded random ``share`` of the rows held out."""
    order = np.random.default_rng(seed).permutation(len(real))
    cut = len(real) - int(round(share * len(real)))
    return real.iloc[np.sort(order[:cut])].reset_index(drop=True), real.iloc[np.sort(order[cut:])].reset_index(drop=True)


def _features(frame: pd.DataFrame, reference: pd.DataFrame, target: str) -> Tuple[pd.DataFrame, list]:
    """Numbers as floats, categories as codes of the reference table's values (unknown ones missing)."""
    out, categorical = {}, []
    for col in reference.columns:
        if col == target:
            continue
        if _kind(reference[col]) == "categorical":
            values = pd.Index(_categories(reference[col]).unique())
            codes = values.get_indexer(_categories(frame[col])).astype(float)
            codes[codes < 0] = np.nan
            out[col] = codes
            categorical.append(len(values) <= 250)
        else:
            out[col] = _as_number(frame[col]).to_numpy()
            categorical.append(False)
    return pd.DataFrame(out), categorical


def downstream_f1(train: pd.DataFrame, synth: pd.DataFrame, holdout: pd.DataFrame, target: str,
                  seed: int = 0) -> Tuple[float, float]:
    """Macro-F1 on ``holdout`` of gradient boosting trained on ``synth`` and on ``train`` (the real rows)."""
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.metrics import f1_score

    x_test, categorical = _features(holdout, train, target)
    y_test = _categories(holdout[target])

    def score(rows: pd.DataFrame) -> float:
        x, _ = _features(rows, train, target)
        model = HistGradientBoostingClassifier(categorical_features=np.array(categorical, dtype=bool),
                                               random_state=seed)
        model.fit(x, _categories(rows[target]))
        return float(f1_score(y_test, model.predict(x_test), average="macro"))

    return score(synth), score(train)
