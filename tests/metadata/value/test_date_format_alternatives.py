"""Texts whose fields can be split in more than one way, against the standard library.

The matcher first follows the first alternative of every field (the longest
number, the longest run of blanks) and only backtracks when that path fails;
both must accept exactly what `datetime.strptime` accepts, and read the same
fields (a year outside the nanosecond range refuses the format).  Compact
layouts of digits with no separators are where the paths differ most.
"""

import random
from datetime import datetime

import pandas as pd
import pytest

dtm = pytest.importorskip("tessaly.metadata.value.datetime")
from tessaly.metadata.exceptions import UnknownDateFormatError  # noqa: E402


def strptime_accepts(text, fmt):
    try:
        pd.Timestamp(datetime.strptime(text, fmt)).as_unit("ns")
    except ValueError:
        return False
    return True


def native_accepts(texts, fmt, monkeypatch):
    monkeypatch.setattr(dtm, "DATE_FORMATS", (fmt,))
    try:
        return dtm.get_date_format(pd.Series(texts, dtype=object)) == fmt
    except UnknownDateFormatError:
        return False


def digit_texts(rnd, count, width):
    """Digit strings near `width` characters: where fields can split in several ways."""
    out = []
    for _ in range(count):
        n = max(1, width + rnd.randint(-3, 1))
        text = "".join(rnd.choice("0123456789") for _ in range(n))
        if rnd.random() < 0.3:  # a blank where a day may take one
            k = rnd.randrange(len(text) + 1)
            text = text[:k] + rnd.choice([" ", "  ", "\t"]) + text[k:]
        out.append(text)
    return out


COMPACT = ["%m%d", "%d%m", "%m%d%Y", "%Y%m%d", "%d%m%y", "%Y%m%d%H", "%H%M%S", "%M%S%f",
           "%Y%m%d%H%M%S", "%d%H%M", "%m %d%Y", "%d%b%Y", "%Y%m%d %H%M"]


@pytest.mark.parametrize("fmt", COMPACT)
def test_compact_layouts_agree_with_strptime(fmt, monkeypatch):
    rnd = random.Random(fmt)
    width = sum(4 if d == "Y" else 6 if d == "f" else 2 for d in fmt.split("%")[1:])
    texts = digit_texts(rnd, 600, width)
    if "%b" in fmt:
        texts = [t[:2] + rnd.choice(["jan", "Feb", "MAY", "ma"]) + t[2:] for t in texts]
    good = [t for t in texts if strptime_accepts(t, fmt)]
    if good:
        assert native_accepts(good, fmt, monkeypatch), (fmt, good[:5])
    for t in texts:
        if t not in good:
            assert not native_accepts([t], fmt, monkeypatch), (fmt, t)


@pytest.mark.parametrize("text, fmt", [
    pytest.param("1312020", "%m%d%Y", id="month_one_digit_day_two"),
    pytest.param("131", "%m%d", id="thirteen_is_no_month"),
    pytest.param("2959", "%H%M", id="twenty_nine_is_no_hour"),
    pytest.param("1112020", "%m%d%Y", id="month_two_digits_first"),
    pytest.param("2020111", "%Y%m%d", id="eleventh_of_january_or_first_of_november"),
    pytest.param("20201110", "%Y%m%d%H", id="backtrack_to_find_an_hour"),
    pytest.param("16000101", "%Y%m%d", id="year_outside_nanoseconds"),
    pytest.param("123", "%H%M", id="hour_two_digits_minute_one"),
    pytest.param("1 12020", "%d%m%Y", id="blank_and_digit_day"),
    pytest.param("3 2020", "%m %d%Y", id="blank_then_day"),
    pytest.param("12  3", "%m %d", id="blank_run_then_blank_day"),
    pytest.param("1234567", "%M%S%f", id="fraction_longest_first"),
])
def test_split_points(text, fmt, monkeypatch):
    assert native_accepts([text], fmt, monkeypatch) == strptime_accepts(text, fmt)
