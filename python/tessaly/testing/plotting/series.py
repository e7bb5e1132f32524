"""Original and synthetic sequences of a per-entity table, one group of plots per entity."""

from typing import List, Optional, Sequence, Tuple

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

ORIG_LABEL = "Original"
SYNTH_LABEL = "Synthetic"


def _columns(frame: pd.DataFrame, keys: Sequence, columns: Optional[Sequence]) -> List:
    if columns is None:
        return [c for c in frame.columns if c not in keys]
    return list(columns)


def _series_values(sr: pd.Series, codes: Optional[dict]) -> np.ndarray:
    if codes is not None:
        return sr.astype(str).map(codes).where(sr.notna()).to_numpy(dtype=float)
    return pd.to_numeric(sr, errors="coerce").to_numpy(dtype=float)


def _category_codes(frames: Sequence[pd.DataFrame], column) -> Optional[dict]:
    """Codes of the texts of a non-numeric column, shared by both frames; None for a numeric one."""
    if all(f[column].dtype.kind in "iufb" for f in frames):
        return None
    values = sorted(set(pd.concat([f[column].dropna() for f in frames]).astype(str)))
    return {v: i for i, v in enumerate(values)}


def plot_multi_index_dataframes(dfs: Tuple[pd.DataFrame, pd.DataFrame], df_meta, columns_to_plot=None,
                                categories_to_group_plots=None, ax=None):
    """Draws the sequences of the original and the synthetic frame (index moved into columns).

    One line per entity and frame: the original solid in the first colour, the
    synthetic dashed in the second, against the time column. Without ``ax`` a new
    figure holds one row per column and one axes per entity; with ``ax`` everything
    is drawn on that axes. Text columns are drawn as category codes, labelled on the
    y axis. Returns the figure.
    """
    df_orig, df_synth = dfs
    id_col = df_meta.id_index
    time_col = df_meta.time_index
    if time_col is None or time_col not in df_orig.columns:
        time_col = "step" if "step" in df_orig.columns else None
    keys = [k for k in (id_col, time_col) if k is not None]
    columns = _columns(df_orig, keys, columns_to_plot)
    if categories_to_group_plots is None:
        ids = list(pd.unique(df_orig[id_col])) if id_col is not None else [None]
    else:
        ids = list(categories_to_group_plots)
    if ax is None:
        fig, grid = plt.subplots(max(1, len(columns)), max(1, len(ids)), squeeze=False,
                                 figsize=(min(4.0 * max(1, len(ids)), 24.0), 2.8 * max(1, len(columns)) + 0.8))
        cell = lambda r, c: grid[r][c]  # noqa: E731
    else:
        fig = ax.figure
        cell = lambda r, c: ax  # noqa: E731
    for r, column in enumerate(columns):
        codes = _category_codes((df_orig, df_synth), column)
        for c, entity in enumerate(ids):
            target = cell(r, c)
            for k, (frame, label, style) in enumerate(((df_orig, ORIG_LABEL, "-"), (df_synth, SYNTH_LABEL, "--"))):
                rows = frame if id_col is None else frame[frame[id_col] == entity]
                x = rows[time_col].to_numpy() if time_col is not None else np.arange(len(rows))
                y = _series_values(rows[column], codes)
                name = label if ax is None else f"{column} {entity} {label}"
                target.plot(x, y, linestyle=style, color=f"C{k}", label=name)
            if ax is None:
                target.set_title(f"{column}: {entity}" if id_col is not None else str(column))
                if codes is not None:
                    target.set_yticks(list(codes.values()), list(codes.keys()))
                plt.setp(target.get_xticklabels(), rotation=30, ha="right")
    x_label = time_col if time_col is not None else "position"
    if ax is None:
        for target in grid[-1]:
            target.set_xlabel(str(x_label))
        grid[0][0].legend(loc="best")
        fig.suptitle("Sequences: original against synthetic", fontweight="bold")
        fig.tight_layout()
    else:
        ax.set_xlabel(str(x_label))
        ax.set_title("Sequences: original against synthetic")
        ax.legend(loc="best", fontsize=6)
    return fig
