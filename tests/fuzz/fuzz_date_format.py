"""Fuzz target: date-format inference on random columns, lists and names."""

import os
import re
import sys
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import harness  # noqa: E402
from tessaly.metadata.exceptions import UnknownDateFormatError  # noqa: E402
from tessaly.metadata.value import datetime as dtm  # noqa: E402

DATE_PIECES = ["2021", "1999", "0001", "9999", "2262", "1677", "21", "-", "/", ":", " ", "  ", ".", "T", "Z",
               "01", "12", "13", "29", "30", "31", "00", "59", "60", "123456", "1234567", "Jan", "FEB", "sep",
               "NaN", "nat", "\u0662", "\u00e9", harness.LONE, "%", "\t"]
FORMAT_PIECES = ["%Y", "%y", "%m", "%d", "%b", "%H", "%M", "%S", "%f", "%%", "%", "%q", "-", "/", ":", " ",
                 "   ", ".", "T", "Z", "a", "\u00e9", harness.LONE]
DEFAULT = "%Y-%m-%d %H:%M:%S"
# re.error: the standard parser's own refusal of a format that repeats a
# directive, which reaches the caller as it would from strptime
ACCEPTED = (UnknownDateFormatError, TypeError, ValueError, KeyError, OverflowError, re.error)


def cell(r: harness.Reader):
    kind = r.int(0, 9)
    if kind <= 4:
        return r.text(8, DATE_PIECES)
    if kind == 5:
        return r.pick([None, np.nan, pd.NaT, "NaN"])
    if kind == 6:
        return harness.OddStr(r.int(0, 4), r.text(8, DATE_PIECES))
    if kind == 7:
        return datetime(r.int(1, 9999), r.int(1, 12), r.int(1, 28), r.int(0, 23))
    if kind == 8:
        return r.integer()
    return harness.value(r)


def one_input(data: bytes) -> None:
    r = harness.Reader(data)
    cells = [cell(r) for _ in range(r.int(0, 12))]
    name = r.pick([None, "when", harness.LONE, 3, r.text(3)])
    index = [r.int(0, 3) for _ in cells] if r.bool() else None
    dtype = r.pick([object, object, "string", "category"])
    if dtype == "category" and any(isinstance(c, str) and harness.has_surrogate(c) for c in cells):
        dtype = object  # building the categories would take pandas' string table, see harness.has_surrogate
    sr = harness.attempt(lambda: pd.Series(cells, index=index, name=name, dtype=dtype))
    if sr is not None and r.int(0, 3) == 0:
        sr = harness.attempt(lambda: pd.to_datetime(sr, errors="coerce", format="mixed"))
    if sr is None:
        return
    saved = dtm.DATE_FORMATS, dtm.MISSING_VALUE_FORMATS
    try:
        if r.int(0, 2) == 0:
            dtm.DATE_FORMATS = [r.text(12, FORMAT_PIECES) for _ in range(r.int(0, 4))] + list(saved[0][:r.int(0, 3)])
        if r.int(0, 4) == 0:
            dtm.MISSING_VALUE_FORMATS = [r.text(2) for _ in range(r.int(0, 3))]
        formats = list(dtm.DATE_FORMATS)
        found = harness.guarded(lambda: dtm.get_date_format(sr), ACCEPTED)
        # a result is one of the formats tried, or the default for a column of instants
        if found is not None and found not in formats and found != DEFAULT:
            raise AssertionError(f"get_date_format gave {found!r}, which was not offered")
        if cells:
            read_together(cells, r.int(1, 3))
    finally:
        dtm.DATE_FORMATS, dtm.MISSING_VALUE_FORMATS = saved


def read_together(cells, copies):
    """Copies of a column read at once as get_date_format and to_datetime read the column alone."""
    read = harness.guarded(lambda: dtm._parse_text_columns(list(cells) * copies, len(cells)), ACCEPTED)
    if read is None:
        return
    outcomes, stamps = read
    if len(set(map(repr, outcomes))) != 1 or len(outcomes) != copies:
        raise AssertionError(f"copies of one column read differently: {outcomes!r}")
    outcome = outcomes[0]
    if outcome is None:  # left to get_date_format
        return
    plain = pd.Series(cells, dtype=object)
    try:
        alone = dtm.get_date_format(plain)
    except UnknownDateFormatError:
        alone = False
    if outcome != alone:
        raise AssertionError(f"read together as {outcome!r}, alone as {alone!r}")
    if outcome is not False:
        # a column of missing values only is NaT under any format (to_datetime would still check the format)
        missing = all(c is None for c in cells)
        expected = np.full(len(cells), np.iinfo("i8").min) if missing else \
            pd.to_datetime(plain, format=outcome, errors="coerce").to_numpy("M8[ns]").view("i8")
        if not np.array_equal(np.frombuffer(stamps, "i8"), np.tile(expected, copies)):
            raise AssertionError(f"instants read together differ from to_datetime's for {cells!r}")


if __name__ == "__main__":
    harness.main(one_input)
