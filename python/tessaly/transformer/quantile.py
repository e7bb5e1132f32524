"""Quantile-normal encoding of a continuous column, with indicators for point masses."""

from typing import List, Optional

import numpy as np
import pandas as pd
from scipy.special import ndtr, ndtri

from .base import Transformer

_MAX_QUANTILES = 1000
_EDGE = 1e-7  # keeps the normal scores finite at the ends of the range


class QuantileNormalTransformer(Transformer):
    """Maps the column's values through their empirical CDF onto a standard normal.

    A value that holds a large share of the rows (such as the zeros of an amount
    column) would otherwise become a step the network cannot draw; such values
    get their own codes in the indicator column ``<name>_mass`` (1 ordinary
    value, 2.. the point masses, 0 missing) and are left out of the quantile map
    (their cells become missing for the continuous value).  ``n_masses`` slots are
    fixed when the transformer is built; which values fill them is learned.
    """

    def __init__(self, name: str, n_masses: int = 0, mass_share: float = 0.1, integer: bool = False):
        super().__init__(name)
        self.n_masses = int(n_masses)
        self.mass_share = float(mass_share)
        self.integer = bool(integer)
        self.masses: List[float] = []
        self.references: Optional[np.ndarray] = None
        # decimals the fitted values are written with (None: no rounding), so that amounts
        # kept to the cent come back to the cent
        self.decimals: Optional[int] = None

    @property
    def mass_column(self) -> str:
        return self.name + "_mass"

    @property
    def out_columns(self) -> List[str]:
        return [self.name, self.mass_column] if self.n_masses else [self.name]

    def fit(self, df: pd.DataFrame) -> "QuantileNormalTransformer":
        x = _floats(df[self.name])
        x = x[~np.isnan(x)]
        self.masses = []
        self.decimals = _decimals(x)
        if self.n_masses and len(x):
            values, counts = np.unique(x, return_counts=True)
            order = np.argsort(-counts, kind="stable")[: self.n_masses]
            self.masses = [float(values[i]) for i in order if counts[i] >= self.mass_share * len(x)]
            if self.masses and set(self.masses) == set(values.tolist()):
                # every value is a mass: the least frequent stays ordinary, so the continuous
                # part is never empty (a scaler cannot be fitted on no values)
                self.masses = self.masses[:-1]
            if self.masses:
                x = x[~np.isin(x, self.masses)]
        if len(x) == 0:
            self.references = np.zeros(1)
        else:
            grid = np.linspace(0.0, 1.0, min(_MAX_QUANTILES, len(x)))
            self.references = np.quantile(x, grid)
        self._fitted = True
        return self

    def _grid(self) -> np.ndarray:
        return np.linspace(0.0, 1.0, len(self.references))

    def transform(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame:
        x = _floats(df[self.name])
        missing = np.isnan(x)
        if self.n_masses:
            codes = np.where(missing, 0, 1).astype(np.int64)
            for j, mass in enumerate(self.masses):
                codes[x == mass] = j + 2
            df[self.mass_column] = codes
            x = np.where(codes >= 2, np.nan, x)
        refs = self.references
        if len(refs) < 2 or refs[0] == refs[-1]:
            z = np.where(np.isnan(x), np.nan, 0.0)
        else:
            grid = self._grid()
            # ties in the references: average the lowest and highest matching rank
            up = np.interp(x, refs, grid)
            down = np.interp(-x, -refs[::-1], grid[::-1])
            z = ndtri(np.clip(0.5 * (up + down), _EDGE, 1.0 - _EDGE))
        df[self.name] = z
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame:
        from .child.urnow import _quantile_inverse

        z = _floats(df[self.name])
        refs = self.references
        codes = None
        if self.n_masses and self.mass_column in df.columns:
            codes = df[self.mass_column]
            if pd.api.types.is_integer_dtype(codes.dtype) and isinstance(codes.dtype, np.dtype):
                codes = codes.to_numpy()
            else:
                codes = pd.to_numeric(codes, errors="coerce").fillna(1).to_numpy().astype(np.int64)
            # in place: a frame of one block per column gives the column up without copying the rest
            del df[self.mass_column]
        decimals = getattr(self, "decimals", None)
        if len(refs) < 2:
            # a single reference: every present value is it (a grid of two equal points)
            grid, refs = np.array([0.0, 1.0]), np.array([refs[0], refs[0]])
        else:
            grid = self._grid()
        # one pass over the rows: interpolation on the grid, point masses, rounding
        x = _quantile_inverse(ndtr(z), grid, refs, codes, np.asarray(self.masses, np.float64), self.integer,
                              None if self.integer else decimals)
        if self.integer and not np.isnan(x).any():
            x = x.astype(np.int64)
        df[self.name] = x
        return df


def _floats(sr: pd.Series) -> np.ndarray:
    """The column as float64 numbers, anything that is no number missing."""
    if isinstance(sr.dtype, np.dtype) and sr.dtype.kind in "fiu":
        return sr.to_numpy(dtype=np.float64)
    if isinstance(sr.dtype, np.dtype) and sr.dtype.kind in "mM":
        # durations and times as nanosecond counts; NaT is missing, not the smallest integer
        ns = sr.to_numpy().view(np.int64)
        return np.where(ns == np.iinfo(np.int64).min, np.nan, ns.astype(np.float64))
    return pd.to_numeric(sr, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)


def _decimals(x: np.ndarray, most: int = 6) -> Optional[int]:
    """The fewest decimals (up to ``most``) that write every value of ``x`` exactly."""
    sample = x[:100_000]
    if len(sample) == 0 or not np.isfinite(sample).all():
        return None
    scale = np.maximum(np.abs(sample), 1.0)
    for d in range(most + 1):
        if np.all(np.abs(sample - np.round(sample, d)) <= 1e-9 * scale):
            return d
    return None
