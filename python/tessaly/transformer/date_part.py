"""Date columns as engine inputs: seconds since the epoch plus calendar part codes."""

from typing import List, Optional

import numpy as np
import pandas as pd

from .base import Transformer

_PARTS = ("hour", "dow", "day", "month")
_NAT = np.iinfo(np.int64).min


class DatePartTransformer(Transformer):
    """Turns a date column (datetime64, time-zone aware, or texts in ``date_format``) into float
    seconds and, with ``parts``, writes ``<name>_hour``, ``_dow``, ``_day`` and ``_month`` as codes
    (hour + 1, weekday + 1, day of month, month; 0 for a missing date).

    The inverse needs only the seconds column: it restores the column's own kind and drops
    the part columns.
    """

    def __init__(self, name: str, date_format: Optional[str] = None, parts: bool = True):
        super().__init__(name)
        self.date_format = date_format
        self.parts = bool(parts)
        self.kind = "datetime"
        self.tz: Optional[str] = None
        # the coarsest unit every fitted date is a whole number of (None: nanoseconds)
        self.resolution: Optional[str] = None

    @property
    def part_columns(self) -> List[str]:
        return [f"{self.name}_{p}" for p in _PARTS] if self.parts else []

    @property
    def out_columns(self) -> List[str]:
        return [self.name, *self.part_columns]

    def _as_datetime(self, sr: pd.Series) -> pd.Series:
        if pd.api.types.is_datetime64_any_dtype(sr.dtype):
            if getattr(sr.dt, "tz", None) is not None:
                return sr.dt.tz_convert("UTC").dt.tz_localize(None)
            return sr
        return pd.to_datetime(sr, format=self.date_format, errors="coerce")

    def fit(self, df: pd.DataFrame) -> "DatePartTransformer":
        sr = df[self.name]
        if pd.api.types.is_datetime64_any_dtype(sr.dtype):
            tz = getattr(sr.dt, "tz", None)
            self.kind = "datetime" if tz is None else "datetime_tz"
            self.tz = None if tz is None else str(tz)
        else:
            self.kind = "text"
        ns = self._as_datetime(sr).dropna().to_numpy(dtype="datetime64[ns]").view(np.int64)
        self.resolution = None
        for unit, size in (("D", 86_400 * 10**9), ("h", 3_600 * 10**9), ("min", 60 * 10**9), ("s", 10**9),
                           ("ms", 10**6)):
            if len(ns) and np.all(ns % size == 0):
                self.resolution = unit
                break
        self._fitted = True
        return self

    def transform(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame:
        dt = self._as_datetime(df[self.name])
        ns = dt.to_numpy(dtype="datetime64[ns]").view(np.int64)
        missing = ns == _NAT
        seconds = ns.astype(np.float64) / 1e9
        seconds[missing] = np.nan
        df[self.name] = seconds
        if self.parts:
            fields = (dt.dt.hour + 1, dt.dt.dayofweek + 1, dt.dt.day, dt.dt.month)
            for column, values in zip(self.part_columns, fields):
                df[column] = values.fillna(0).to_numpy().astype(np.int64)
        return df

    def _resolution(self) -> str:
        fmt = self.date_format or "%Y-%m-%d %H:%M:%S"
        for directive, unit in (("%f", "us"), ("%S", "s"), ("%M", "min"), ("%H", "h"), ("%I", "h")):
            if directive in fmt:
                return unit
        return "D"

    def inverse_transform(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame:
        sr = df[self.name]
        if isinstance(sr.dtype, np.dtype) and sr.dtype.kind in "fiu":
            seconds = sr.to_numpy(dtype=np.float64)
        else:
            seconds = pd.to_numeric(sr, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
        missing = ~np.isfinite(seconds)
        # seconds far outside the datetime64 range cannot come from a fitted column: clip them
        ns = np.clip(np.where(missing, 0.0, np.round(seconds * 1e9)), -9.2e18, 9.2e18).astype(np.int64)
        ns[missing] = _NAT
        if getattr(self, "resolution", None) is not None:
            ns = _round_ns(ns, missing, _UNIT_NS[self.resolution])
        present = [c for c in self.part_columns if c in df.columns]
        for column in present:
            del df[column]
        if self.kind == "datetime_tz":
            sr = pd.Series(ns.view("datetime64[ns]"), index=df.index)
            df[self.name] = sr.dt.tz_localize("UTC").dt.tz_convert(self.tz)
        elif self.kind == "text":
            # texts hold only the fields of their format: round to its finest one, so that a
            # value just short of midnight does not print as the day before
            ns = _round_ns(ns, missing, _UNIT_NS[self._resolution()])
            sr = pd.Series(ns.view("datetime64[ns]"), index=df.index)
            df[self.name] = sr.dt.strftime(self.date_format or "%Y-%m-%d %H:%M:%S").astype(object).where(~missing,
                                                                                                       None)
        else:
            df[self.name] = ns.view("datetime64[ns]")
        return df


_UNIT_NS = {"D": 86_400 * 10**9, "h": 3_600 * 10**9, "min": 60 * 10**9, "s": 10**9, "ms": 10**6, "us": 10**3}


def _round_ns(ns: np.ndarray, missing: np.ndarray, unit: int) -> np.ndarray:
    """Nanosecond stamps rounded to a whole (even) number of nanoseconds ``unit``, ties to the
    even multiple, missing stamps kept missing: the rounding of ``Series.dt.round``."""
    # a division by one number and a product: several times faster than np.divmod, and the same
    # floor quotient and remainder (a missing stamp's wraps around, and is overwritten below)
    quotient = ns // unit
    half = unit // 2
    with np.errstate(over="ignore"):
        remainder = ns - quotient * unit
        quotient += (remainder > half) | ((remainder == half) & (quotient & 1).astype(bool))
        out = quotient * unit
    out[missing] = _NAT
    return out
