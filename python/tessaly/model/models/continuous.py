"""The model of a continuous column (numbers, dates, durations): an inverse-CDF sampler."""

from typing import Dict, Optional

import numpy as np
import pandas as pd

from .base import Model

_GRID = 1001  # quantile points kept: bounded memory for any row count


class ContinuousModel(Model):
    """Samples by inverse CDF with linear interpolation between the fitted quantiles.

    Dates and durations are modelled on their int64 nanosecond values; a date
    column read as texts is written back in its meta's date format.
    """

    def __init__(self, meta, point_masses: int = 0, point_mass_share: float = 0.1):
        super().__init__(meta)
        self._quantiles: Optional[np.ndarray] = None
        self._kind: str = "float"
        # slots for values that hold a large share of the rows; the engine learns them apart
        self.point_masses = int(point_masses)
        self.point_mass_share = float(point_mass_share)

    @property
    def kind(self) -> str:
        return self._kind

    @staticmethod
    def _kind_of(sr: pd.Series, meta) -> str:
        if pd.api.types.is_datetime64_any_dtype(sr.dtype):
            return "datetime"
        if pd.api.types.is_timedelta64_dtype(sr.dtype):
            return "timedelta"
        if pd.api.types.is_integer_dtype(sr.dtype) and not pd.api.types.is_bool_dtype(sr.dtype):
            return "int"
        if pd.api.types.is_float_dtype(sr.dtype):
            return "float"
        if getattr(meta, "date_format", None) is not None:
            return "text_datetime"
        return "float"

    def numeric(self, sr: pd.Series) -> np.ndarray:
        """The column as float64 (dates and durations in nanoseconds); missing values as NaN."""
        kind = self._kind
        if kind == "text_datetime":
            sr = pd.to_datetime(sr, format=self._meta.date_format, errors="coerce")
            kind = "datetime"
        if kind in ("datetime", "timedelta"):
            if kind == "datetime" and getattr(sr.dt, "tz", None) is not None:
                sr = sr.dt.tz_convert("UTC").dt.tz_localize(None)
            ns = sr.to_numpy(dtype="int64", na_value=np.iinfo(np.int64).min) if len(sr) else np.zeros(0, np.int64)
            out = ns.astype(np.float64)
            out[ns == np.iinfo(np.int64).min] = np.nan
            return out
        return pd.to_numeric(sr, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)

    def from_numeric(self, values: np.ndarray) -> pd.Series:
        """Numbers in the column's value space: the inverse of ``numeric``."""
        kind = self._kind
        missing = np.isnan(values)
        if kind in ("datetime", "timedelta", "text_datetime"):
            ns = np.where(missing, 0, np.round(values)).astype(np.int64)
            unit = "datetime64[ns]" if kind != "timedelta" else "timedelta64[ns]"
            arr = ns.view(unit).copy()
            arr[missing] = np.datetime64("NaT", "ns") if kind != "timedelta" else np.timedelta64("NaT", "ns")
            sr = pd.Series(arr, name=self.name)
            if kind == "text_datetime":
                sr = sr.dt.strftime(self._meta.date_format).where(~missing, None)
            return sr
        if kind == "int":
            rounded = np.round(values)
            if missing.any():
                return pd.Series(pd.array(np.where(missing, 0, rounded).astype(np.int64), dtype="Int64"),
                                 name=self.name).mask(missing)
            return pd.Series(rounded.astype(np.int64), name=self.name)
        return pd.Series(values, name=self.name)

    def fit(self, df: pd.DataFrame) -> "ContinuousModel":
        sr = df[self.name]
        self._kind = self._kind_of(sr, self._meta)
        values = self.numeric(sr)
        values = values[~np.isnan(values)]
        if len(values) == 0:
            self._quantiles = np.zeros(0)
        else:
            self._quantiles = np.quantile(values, np.linspace(0.0, 1.0, min(_GRID, len(values))))
        self._fitted = True
        return self

    def sample(self, n: Optional[int] = None, produce_nans: bool = True,
               conditions: Optional[pd.DataFrame] = None, associations=None) -> pd.DataFrame:
        n = self._rows(n, conditions)
        q = self._quantiles
        if q is None:
            raise ValueError(f"Model {self.name!r} must be fitted before it samples")
        if len(q) == 0:
            values = np.full(n, np.nan)
        else:
            values = np.interp(np.random.random_sample(n), np.linspace(0.0, 1.0, len(q)), q)
            if produce_nans and self.nan_freq > 0:
                values[np.random.random_sample(n) < self.nan_freq] = np.nan
        return pd.DataFrame({self.name: self.from_numeric(values)})

    def _state(self) -> Dict[str, object]:
        return {"kind": self._kind, "point_masses": self.point_masses, "point_mass_share": self.point_mass_share,
                "quantiles": None if self._quantiles is None else self._quantiles.tolist()}

    def _set_state(self, d) -> None:
        self._kind = d.get("kind", "float")
        self.point_masses = int(d.get("point_masses", 0))
        self.point_mass_share = float(d.get("point_mass_share", 0.1))
        q = d.get("quantiles")
        self._quantiles = None if q is None else np.asarray(q, dtype=np.float64)
