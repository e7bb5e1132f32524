"""Interval texts such as "[0, 10)" or "(2020-01-01, inf]" turned into rules over one column."""

import datetime as _dt
import math
import re
from typing import Callable, Tuple

import pandas as pd

from .base import GenericRule
from .node import Column, Value

__all__ = ["parse_float_interval", "parse_date_interval"]

_INTERVAL = re.compile(r"^\s*([\[(])\s*([^,\[\]()]*?)\s*,\s*([^,\[\]()]*?)\s*([\])])\s*$")
_INFINITE = {"inf": math.inf, "+inf": math.inf, "-inf": -math.inf}


def _split(text: str) -> Tuple[bool, str, str, bool]:
    if not isinstance(text, str):
        raise ValueError(f"Given interval must be text, given {text!r}")
    match = _INTERVAL.match(text)
    if match is None:
        raise ValueError(f"Given interval {text!r} is not of the form [low, high), (low, high] and the like")
    low_bracket, low, high, high_bracket = match.groups()
    return low_bracket == "[", low, high, high_bracket == "]"


def _rule(col: str, low, high, low_inclusive: bool, high_inclusive: bool, text: str) -> GenericRule:
    from .comparator import GreaterThan, LowerThan, ValueRange

    low_open = isinstance(low, float) and low == -math.inf
    high_open = isinstance(high, float) and high == math.inf
    if not low_open and not high_open:
        if low > high:
            raise ValueError(f"Given interval {text!r} has its low end above its high end")
        return ValueRange(Column(col), [Value(low), Value(high)], low_inclusive, high_inclusive)
    if low_open and high_open:
        raise ValueError(f"Given interval {text!r} has no finite end")
    if low_open:
        return LowerThan(Column(col), Value(high), inclusive=high_inclusive)
    return GreaterThan(Column(col), Value(low), inclusive=low_inclusive)


def _bound(text: str, interval: str, read: Callable[[str], object]):
    lowered = text.lower()
    if lowered in _INFINITE:
        return _INFINITE[lowered]
    try:
        return read(text)
    except ValueError as error:
        raise ValueError(f"Given interval {interval!r} has an end {text!r} that cannot be read") from error


def parse_float_interval(col: str, text: str) -> GenericRule:
    """A rule that ``col`` lies in the numeric interval ``text``; ``inf`` ends give one-sided rules."""
    low_inclusive, low, high, high_inclusive = _split(text)
    lo = _bound(low, text, float)
    hi = _bound(high, text, float)
    if math.isnan(lo) or math.isnan(hi):
        raise ValueError(f"Given interval {text!r} has an end that is not a number")
    return _rule(col, lo, hi, low_inclusive, high_inclusive, text)


def parse_date_interval(col: str, text: str, date_format: str) -> GenericRule:
    """A rule that ``col`` lies in the date interval ``text`` whose ends are written in ``date_format``."""
    low_inclusive, low, high, high_inclusive = _split(text)

    def read(t: str) -> pd.Timestamp:
        return pd.Timestamp(_dt.datetime.strptime(t, date_format))

    lo = _bound(low, text, read)
    hi = _bound(high, text, read)
    if isinstance(lo, float) and lo == math.inf or isinstance(hi, float) and hi == -math.inf:
        raise ValueError(f"Given interval {text!r} has its low end above its high end")
    return _rule(col, lo, hi, low_inclusive, high_inclusive, text)
