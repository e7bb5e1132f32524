"""Metric reports, marginal distributions and classification plots of two tables."""

import math
from typing import Dict, List, Optional, Sequence, Tuple

import matplotlib.dates as mdates
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from tessaly.common.check import SDKCheck

ORIG_LABEL = "Original"
SYNTH_LABEL = "Synthetic"
MAX_CATEGORIES_SHOWN = 20
MAX_PAIRS_SHOWN = 30


def df_numpy_dtypes(df: pd.DataFrame) -> Dict[str, str]:
    """Column name -> the numpy type that ``DataFrame.astype`` gives both frames of a comparison."""
    dtypes = {}
    for name, dtype in df.dtypes.items():
        kind = dtype.kind
        if kind in "iu":
            dtypes[name] = "int64"
        elif kind == "f":
            dtypes[name] = "float64"
        elif kind == "b":
            dtypes[name] = "bool"
        elif kind == "M" and getattr(dtype, "tz", None) is None:
            dtypes[name] = "datetime64[ns]"
        elif kind == "m":
            dtypes[name] = "timedelta64[ns]"
        else:
            dtypes[name] = "object"
    return dtypes


def _shared_columns(df_orig: pd.DataFrame, df_synth: pd.DataFrame, names: Optional[Sequence] = None) -> List:
    names = df_orig.columns if names is None else names
    return [c for c in names if c in df_orig.columns and c in df_synth.columns]


def _finite(value) -> bool:
    return value is not None and np.isfinite(value)


def _summary(values: pd.Series) -> Tuple[float, float]:
    if len(values) == 0:
        return float("nan"), float("nan")
    return float(values.max()), float(values.mean())


# ---------------------------------------------------------------------------
# first and second order metrics

def first_order_distances(df_orig: pd.DataFrame, df_synth: pd.DataFrame, metric,
                          columns: Optional[Sequence] = None) -> pd.Series:
    """The metric of every column the two frames share and the metric admits."""
    out = {}
    for c in _shared_columns(df_orig, df_synth, columns):
        value = metric(df_orig[c], df_synth[c])
        if _finite(value):
            out[c] = value
    return pd.Series(out, dtype=float)


def _pairs(columns: Sequence, symmetric: bool):
    for i, a in enumerate(columns):
        for j, b in enumerate(columns):
            if i == j or (symmetric and j < i):
                continue
            yield a, b


def second_order_matrix(df: pd.DataFrame, metric, columns: Sequence) -> pd.DataFrame:
    """The metric of every ordered pair of distinct columns of one frame (NaN where it does not apply)."""
    symmetric = getattr(metric, "symmetric", True)
    matrix = pd.DataFrame(np.nan, index=list(columns), columns=list(columns), dtype=float)
    for a, b in _pairs(columns, symmetric):
        value = metric(df[a], df[b])
        if value is not None:
            matrix.loc[a, b] = value
            if symmetric:
                matrix.loc[b, a] = value
    return matrix


def second_order_distances(df_orig: pd.DataFrame, df_synth: pd.DataFrame, metric,
                           columns: Optional[Sequence] = None) -> pd.Series:
    """|original - synthetic| of the metric for every pair of columns where both are defined."""
    columns = _shared_columns(df_orig, df_synth, columns)
    symmetric = getattr(metric, "symmetric", True)
    out = {}
    for a, b in _pairs(columns, symmetric):
        orig = metric(df_orig[a], df_orig[b])
        if not _finite(orig):
            continue
        synth = metric(df_synth[a], df_synth[b])
        if _finite(synth):
            out[f"{a} / {b}"] = abs(orig - synth)
    return pd.Series(out, dtype=float)


def _bar_report(values: pd.Series, title: str, ylabel: str, ax=None):
    if ax is None:
        _, ax = plt.subplots(figsize=(max(6.0, 0.45 * len(values) + 2.5), 4.5))
    if len(values) == 0:
        ax.text(0.5, 0.5, "No column applies", ha="center", va="center", transform=ax.transAxes)
    else:
        ax.bar([str(k) for k in values.index], values.to_numpy(), color="C0")
        ax.axhline(values.mean(), color="C1", linestyle="--", label=f"average {values.mean():.2f}")
        ax.legend(loc="upper right")
        plt.setp(ax.get_xticklabels(), rotation=45, ha="right")
    ax.set_title(title)
    ax.set_ylabel(ylabel)
    ax.figure.tight_layout()
    return ax


def show_first_order_metric_distances(df_orig: pd.DataFrame, df_synth: pd.DataFrame, metric) -> Tuple[float, float]:
    """Plots the metric per column; returns its maximum and average."""
    values = first_order_distances(df_orig, df_synth, metric)
    _bar_report(values, f"{metric.name} per column", metric.name)
    return _summary(values)


def show_second_order_metric_distances(df_orig: pd.DataFrame, df_synth: pd.DataFrame, metric
                                       ) -> Tuple[float, float]:
    """Plots the distance of the metric per pair of columns; returns its maximum and average."""
    values = second_order_distances(df_orig, df_synth, metric)
    shown = values.sort_values(ascending=False).iloc[:MAX_PAIRS_SHOWN]
    title = f"{metric.name} distance per column pair"
    if len(values) > len(shown):
        title += f" (largest {len(shown)} of {len(values)})"
    _bar_report(shown, title, "|original - synthetic|")
    return _summary(values)


def show_second_order_metric_matrices(df_orig: pd.DataFrame, df_synth: pd.DataFrame, metric) -> None:
    """Draws the metric over the column pairs of each frame as two matrices side by side."""
    columns = _shared_columns(df_orig, df_synth)
    matrices = [second_order_matrix(df, metric, columns) for df in (df_orig, df_synth)]
    used = [c for c in columns if matrices[0][c].notna().any() or matrices[0].loc[c].notna().any()
            or matrices[1][c].notna().any() or matrices[1].loc[c].notna().any()]
    matrices = [m.loc[used, used] for m in matrices]
    n = len(used)
    size = max(4.0, 0.45 * n + 3.0)
    fig, axes = plt.subplots(1, 2, figsize=(2 * size + 1.5, size))
    negative = any((m.to_numpy() < 0).any() for m in matrices)
    vmin, cmap = (-1.0, "RdBu_r") if negative else (0.0, "viridis")
    image = None
    for ax, matrix, label in zip(axes, matrices, (ORIG_LABEL, SYNTH_LABEL)):
        ax.grid(False)
        ax.set_title(f"{metric.name}: {label}")
        if n == 0:
            ax.text(0.5, 0.5, "No column pair applies", ha="center", va="center", transform=ax.transAxes)
            continue
        image = ax.imshow(matrix.to_numpy(), vmin=vmin, vmax=1.0, cmap=cmap)
        ax.set_xticks(range(n), [str(c) for c in used], rotation=45, ha="right")
        ax.set_yticks(range(n), [str(c) for c in used])
        if 0 < n <= 12:
            for i in range(n):
                for j in range(n):
                    v = matrix.iat[i, j]
                    if np.isfinite(v):
                        ax.text(j, i, f"{v:.2f}", ha="center", va="center", fontsize=7,
                                color="black" if (negative and abs(v) < 0.5) or (not negative and v > 0.6)
                                else "white")
    if image is not None:
        fig.colorbar(image, ax=list(axes), shrink=0.8)
    return None


def plot_standard_metrics(df_test: pd.DataFrame, df_synth: pd.DataFrame, df_meta=None, ax=None) -> pd.DataFrame:
    """Average and maximum distance of the standard metrics, drawn as bars.

    Returns a frame indexed by metric name with the columns "average" and "maximum".
    """
    from tessaly_insight.metrics import (CramersV, EarthMoversDistance, KendallTauCorrelationTest,
                                         KolmogorovSmirnovDistanceTest, R2Mcfadden)

    names = df_meta.columns if df_meta is not None else None
    columns = _shared_columns(df_test, df_synth, names)
    check = SDKCheck()
    rows = {
        "KS distance": first_order_distances(df_test, df_synth, KolmogorovSmirnovDistanceTest(check=check), columns),
        "EMD distance": first_order_distances(df_test, df_synth, EarthMoversDistance(check=check), columns),
        "Kendall's tau distance": second_order_distances(df_test, df_synth, KendallTauCorrelationTest(check=check),
                                                         columns),
        "Cramér's V distance": second_order_distances(df_test, df_synth, CramersV(check=check), columns),
        "Logistic R² distance": second_order_distances(df_test, df_synth, R2Mcfadden(check=check), columns),
    }
    table = pd.DataFrame({"average": {k: _summary(v)[1] for k, v in rows.items()},
                          "maximum": {k: _summary(v)[0] for k, v in rows.items()}})
    if ax is None:
        _, ax = plt.subplots(figsize=(8, 4))
    positions = np.arange(len(table))
    ax.barh(positions - 0.2, table["average"].fillna(0.0), height=0.4, color="C0", label="average")
    ax.barh(positions + 0.2, table["maximum"].fillna(0.0), height=0.4, color="C1", label="maximum")
    ax.set_yticks(positions, list(table.index))
    ax.invert_yaxis()
    ax.set_xlabel("distance (lower is better)")
    ax.set_title("Standard metrics")
    ax.legend(loc="lower right")
    ax.figure.tight_layout()
    return table


# ---------------------------------------------------------------------------
# marginal distributions

def _is_continuous_column(sr: pd.Series, model, check: SDKCheck) -> bool:
    from tessaly.model import ContinuousModel, DiscreteModel

    if sr.dtype.kind not in "iufmM":
        return False
    if isinstance(model, ContinuousModel):
        return True
    if isinstance(model, DiscreteModel):
        return False
    return check.is_continuous(sr)


def _plot_continuous(ax, orig: pd.Series, synth: pd.Series, remove_outliers: float) -> None:
    from tessaly_insight.metrics import numeric_values

    dates = orig.dtype.kind == "M"
    if dates:
        a = mdates.date2num(orig.dropna().to_numpy(dtype="datetime64[ns]"))
        b = mdates.date2num(synth.dropna().to_numpy(dtype="datetime64[ns]")) if synth.dtype.kind == "M" \
            else np.array([])
    else:
        a = numeric_values(orig).dropna().to_numpy()
        b = numeric_values(synth).dropna().to_numpy()
    if len(a) == 0 and len(b) == 0:
        ax.text(0.5, 0.5, "no values", ha="center", va="center", transform=ax.transAxes)
        return
    ref = a if len(a) else b
    lo, hi = np.quantile(ref, [remove_outliers, 1.0 - remove_outliers])
    if hi <= lo:
        lo, hi = lo - 0.5, hi + 0.5
    a, b = a[(a >= lo) & (a <= hi)], b[(b >= lo) & (b <= hi)]
    bins = np.linspace(lo, hi, 41)
    ax.hist(a, bins=bins, density=True, alpha=0.6, color="C0", label=ORIG_LABEL)
    ax.hist(b, bins=bins, density=True, alpha=0.6, color="C1", label=SYNTH_LABEL)
    ax.set_ylabel("density")
    if dates:
        ax.xaxis_date()
        plt.setp(ax.get_xticklabels(), rotation=30, ha="right")


def _plot_categorical(ax, orig: pd.Series, synth: pd.Series) -> None:
    o = orig.astype(str).where(orig.notna(), "(missing)").value_counts(normalize=True)
    s = synth.astype(str).where(synth.notna(), "(missing)").value_counts(normalize=True)
    categories = list(o.index[:MAX_CATEGORIES_SHOWN])
    categories += [c for c in s.index if c not in categories][:max(0, MAX_CATEGORIES_SHOWN - len(categories))]
    positions = np.arange(len(categories))
    ax.bar(positions - 0.2, o.reindex(categories).fillna(0.0).to_numpy(), width=0.4, color="C0", label=ORIG_LABEL)
    ax.bar(positions + 0.2, s.reindex(categories).fillna(0.0).to_numpy(), width=0.4, color="C1", label=SYNTH_LABEL)
    ax.set_xticks(positions, [c if len(c) <= 15 else c[:14] + "…" for c in categories], rotation=45, ha="right")
    ax.set_ylabel("share of rows")


def show_distributions(df_orig: pd.DataFrame, df_synth: pd.DataFrame, df_model=None, remove_outliers: float = 0.01,
                       figsize: Optional[Tuple[float, float]] = None, cols: int = 2, sample_size: int = 10000,
                       mask_cols: bool = False, pdf_stream=None):
    """Histograms (continuous) or category shares (categorical) of every shared column.

    At most ``sample_size`` rows of each frame are drawn; continuous values outside
    the ``remove_outliers`` and 1 - ``remove_outliers`` quantiles of the original
    are left out. With ``mask_cols`` the titles hide the column names. The figure
    is also written to ``pdf_stream`` when one is given. Returns the figure.
    """
    if not 0.0 <= remove_outliers < 0.5:
        raise ValueError(f"remove_outliers must lie in [0, 0.5), got {remove_outliers}")
    if cols < 1:
        raise ValueError(f"cols must be at least 1, got {cols}")
    if sample_size < 1:
        raise ValueError(f"sample_size must be at least 1, got {sample_size}")
    columns = _shared_columns(df_orig, df_synth)
    if len(df_orig) > sample_size:
        df_orig = df_orig.sample(sample_size)
    if len(df_synth) > sample_size:
        df_synth = df_synth.sample(sample_size)
    rows = max(1, math.ceil(len(columns) / cols))
    if figsize is None:
        figsize = (5.5 * cols, 3.6 * rows + 0.8)
    fig, axes = plt.subplots(rows, cols, figsize=figsize, squeeze=False)
    check = SDKCheck()
    for i, name in enumerate(columns):
        ax = axes[i // cols][i % cols]
        model = df_model[name] if df_model is not None and name in df_model else None
        orig, synth = df_orig[name], df_synth[name]
        if _is_continuous_column(orig, model, check):
            _plot_continuous(ax, orig, synth, remove_outliers)
        else:
            _plot_categorical(ax, orig, synth)
        ax.set_title(f"column {i}" if mask_cols else str(name))
    for j in range(len(columns), rows * cols):
        axes[j // cols][j % cols].set_axis_off()
    if columns:
        axes[0][0].legend(loc="upper right")
    fig.suptitle("Distributions: original against synthetic", fontweight="bold")
    fig.tight_layout()
    if pdf_stream is not None:
        pdf_stream.savefig(fig)
    return fig


# ---------------------------------------------------------------------------
# classification

def _class_scores(clf, x_train, y_train, evaluations):
    """Fits a copy of ``clf`` and returns (classes, [(y_true, y_score, y_pred)]) per evaluation frame."""
    from sklearn.base import clone

    model = clone(clf).fit(x_train, y_train)
    classes = np.asarray(model.classes_)
    out = []
    for x, y in evaluations:
        if hasattr(model, "predict_proba"):
            scores = model.predict_proba(x)
        else:
            scores = model.decision_function(x)
            if scores.ndim == 1:
                scores = np.column_stack([-scores, scores])
        out.append((y, scores, model.predict(x)))
    return classes, out


def _draw_classification(results: Sequence[Tuple[str, np.ndarray, Sequence]], names: Sequence[str]):
    """results: per name, (classes, (y_true, y_score, y_pred))."""
    from sklearn.metrics import (ConfusionMatrixDisplay, auc, average_precision_score, precision_recall_curve,
                                 roc_curve)
    from sklearn.preprocessing import label_binarize

    fig, axes = plt.subplots(1, 2 + len(results), figsize=(5.2 * (2 + len(results)), 4.8))
    roc_ax, pr_ax = axes[0], axes[1]
    for k, (name, (classes, (y_true, y_score, y_pred))) in enumerate(zip(names, results)):
        colour = f"C{k}"
        if len(classes) == 2:
            truth = (np.asarray(y_true) == classes[1]).astype(int)
            score = y_score[:, 1]
        else:
            truth = label_binarize(y_true, classes=classes).ravel()
            score = np.asarray(y_score).ravel()
        fpr, tpr, _ = roc_curve(truth, score)
        roc_ax.plot(fpr, tpr, color=colour, label=f"{name} (AUC {auc(fpr, tpr):.2f})")
        precision, recall, _ = precision_recall_curve(truth, score)
        pr_ax.plot(recall, precision, color=colour, label=f"{name} (AP {average_precision_score(truth, score):.2f})")
        cm_ax = axes[2 + k]
        cm_ax.grid(False)
        ConfusionMatrixDisplay.from_predictions(y_true, y_pred, labels=classes, ax=cm_ax, colorbar=False,
                                                cmap="Blues")
        cm_ax.set_title(f"Confusion matrix: {name}")
    roc_ax.plot([0, 1], [0, 1], color="grey", linestyle=":")
    roc_ax.set_xlabel("False positive rate")
    roc_ax.set_ylabel("True positive rate")
    roc_ax.set_title("ROC curve")
    roc_ax.legend(loc="lower right")
    pr_ax.set_xlabel("Recall")
    pr_ax.set_ylabel("Precision")
    pr_ax.set_title("Precision-recall curve")
    pr_ax.legend(loc="lower left")
    fig.tight_layout()
    return fig


def _xy(frames: Sequence[pd.DataFrame], target: str):
    from tessaly_insight.metrics.modelling_metrics import feature_matrices

    for f in frames:
        if target not in f.columns:
            raise KeyError(f"Target column {target!r} is missing from a frame")
    x_labels = [c for c in frames[0].columns if c != target]
    xs = feature_matrices(frames, x_labels)
    ys = [f[target].astype(str).to_numpy() for f in frames]
    return xs, ys


def plot_classification_metrics(target: str, df_train1: pd.DataFrame, df_train2: pd.DataFrame,
                                df_test: pd.DataFrame, clf, names: Optional[Tuple[str, str]] = None):
    """ROC curve, precision-recall curve and confusion matrices of ``clf`` trained on each
    training frame and evaluated on ``df_test``. Returns the figure."""
    names = names if names is not None else (ORIG_LABEL, SYNTH_LABEL)
    (x1, x2, xt), (y1, y2, yt) = _xy([df_train1, df_train2, df_test], target)
    results = []
    for x, y in ((x1, y1), (x2, y2)):
        classes, ((y_true, y_score, y_pred),) = _class_scores(clf, x, y, [(xt, yt)])
        results.append((classes, (y_true, y_score, y_pred)))
    return _draw_classification(results, names)


def plot_classification_metrics_test(target: str, df_train: pd.DataFrame, df_test1: pd.DataFrame,
                                     df_test2: pd.DataFrame, clf, names: Optional[Tuple[str, str]] = None):
    """The same plots for ``clf`` trained on ``df_train`` and evaluated on each test frame."""
    names = names if names is not None else (ORIG_LABEL, SYNTH_LABEL)
    (x, x1, x2), (y, y1, y2) = _xy([df_train, df_test1, df_test2], target)
    classes, evaluated = _class_scores(clf, x, y, [(x1, y1), (x2, y2)])
    return _draw_classification([(classes, e) for e in evaluated], names)
