"""Bin widths and binning for comparing generated rows with original ones.

A float column with enough distinct values is cut into equal bins whose width
is a fraction of the column's range without its outer percentiles; every
other column is compared by value.  ``bin_df`` turns a frame into hashable
labels that are equal exactly when two cells fall into the same bin.
"""

from typing import Dict, Optional, Union

import numpy as np
import pandas as pd

# a float column with at most this many distinct values is compared by value
MAX_DISTINCT_BY_VALUE = 20
# the range is taken between these quantiles, so outliers do not widen the bins
LOWER_QUANTILE = 0.01
UPPER_QUANTILE = 0.99

# labels of the cells that hold no value; missing matches missing
_MISSING_TEXT = "\x00<missing>"
_MISSING_FLOAT = np.finfo(np.float64).max
_MISSING_CODE = np.iinfo(np.int64).min
_POS_INF_CODE = np.iinfo(np.int64).max
_NEG_INF_CODE = _MISSING_CODE + 1
# bin numbers are clipped well inside int64 before the cast
_CODE_LIMIT = float(2 ** 62)


def _compared_columns(df_orig: pd.DataFrame, df_meta) -> list:
    columns = list(df_orig.columns)
    meta_columns = getattr(df_meta, "columns", None) if df_meta is not None else None
    if meta_columns is None:
        return columns
    present = set(columns)
    return [c for c in meta_columns if c in present]


def compute_bin_width(df_orig: pd.DataFrame, df_meta=None, df_model=None,
                      step: float = 1e-3) -> Dict[str, Union[float, None]]:
    """The bin width of every compared column: a float, or None for a column compared by value.

    The compared columns are those of ``df_meta`` that the frame holds (all of
    the frame's columns without a meta), in the meta's order.
    """
    step = float(step)
    widths: Dict[str, Union[float, None]] = {}
    for name in _compared_columns(df_orig, df_meta):
        column = df_orig[name]
        width = None
        if column.dtype.kind == "f" and column.nunique(dropna=True) > MAX_DISTINCT_BY_VALUE:
            finite = column[np.isfinite(column.to_numpy())]
            low, high = finite.quantile([LOWER_QUANTILE, UPPER_QUANTILE]).to_numpy()
            w = step * (float(high) - float(low))
            if np.isfinite(w) and w > 0:
                width = float(w)
        widths[name] = width
    return widths


def _bin_floats(column: pd.Series, width: float) -> np.ndarray:
    x = pd.to_numeric(column).to_numpy(dtype=np.float64, na_value=np.nan)
    with np.errstate(invalid="ignore", over="ignore"):
        bins = np.floor(x / width)
    codes = np.clip(np.nan_to_num(bins, nan=0.0), -_CODE_LIMIT, _CODE_LIMIT).astype(np.int64)
    codes[np.isnan(x)] = _MISSING_CODE
    codes[x == np.inf] = _POS_INF_CODE
    codes[x == -np.inf] = _NEG_INF_CODE
    return codes


def _by_value(column: pd.Series) -> np.ndarray:
    missing = column.isna().to_numpy()
    kind = column.dtype.kind
    if kind in "iufb":
        # integers and floats of equal value share a label (an integer column
        # of the original may come back as floats when values are missing)
        values = column.to_numpy(dtype=np.float64, na_value=np.nan) + 0.0
        values[missing] = _MISSING_FLOAT
        return values
    if kind in "mM":
        values = column.to_numpy().view(np.int64).copy()
        values[missing] = _MISSING_CODE
        return values
    values = column.astype(str).to_numpy(dtype=object)
    values[missing] = _MISSING_TEXT
    return values


def bin_df(df: pd.DataFrame, distances: Dict[str, Union[float, None]],
           df_meta: Optional[object] = None) -> pd.DataFrame:
    """The rows of ``df`` as bin labels, one column per key of ``distances``, same index and order.

    A column with a width becomes the number of its bin (⌊x / width⌋, missing
    values and infinities with labels of their own); a column without one
    keeps its value, numbers as floats and everything else as text.
    """
    out = {}
    for name, width in distances.items():
        column = df[name]
        out[name] = _by_value(column) if width is None else _bin_floats(column, width)
    return pd.DataFrame(out, index=df.index, columns=list(distances))
