"""The native date parser against the standard library.

Format inference parses whole columns in C++; its answers must be those of
`datetime.strptime` applied value by value, and of the pandas steps that
follow it.  Both checks run over seeded, generated and mutated inputs.
"""

import random
from datetime import datetime
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

dtm = pytest.importorskip("tessaly.metadata.value.datetime")
from tessaly.metadata.exceptions import UnknownDateFormatError  # noqa: E402

FORMATS = Path(__file__).with_name("date_formats.txt").read_text().splitlines()

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
BLANKS = [" ", "  ", "\t", "\n", "\x0b", "\x0c", "\r", "\x1c", "\x1f", " \t "]
NOISE = "0123456789 /-:.TZtzJjanFebMDec\t"


def render(fmt, rnd):
    """A text that is close to `fmt`: mostly well formed, sometimes out of range."""
    out = []
    i = 0
    while i < len(fmt):
        c = fmt[i]
        if c != "%":
            if c == " " and rnd.random() < 0.3:
                out.append(rnd.choice(BLANKS))
            elif c.isalpha() and rnd.random() < 0.3:
                out.append(c.swapcase())
            else:
                out.append(c)
            i += 1
            continue
        d = fmt[i + 1]
        i += 2

        def num(lo, hi, width):
            v = rnd.randint(lo, hi)
            return str(v).zfill(width) if rnd.random() < 0.5 else str(v)

        r = rnd.random()
        if d == "Y":
            year = rnd.choice([rnd.randint(0, 9999), rnd.randint(1600, 2300), rnd.randint(1900, 2100)])
            out.append(str(year).zfill(4) if r < 0.95 else str(rnd.randint(0, 99999)))
        elif d == "y":
            out.append(str(rnd.randint(0, 99)).zfill(2) if r < 0.9 else str(rnd.randint(0, 999)))
        elif d == "m":
            out.append(num(0, 13, 2))
        elif d == "d":
            out.append(num(0, 32, 2) if r < 0.95 else " " + str(rnd.randint(0, 9)))
        elif d == "H":
            out.append(num(0, 24, 2))
        elif d in "MS":
            out.append(num(0, 61, 2))
        elif d == "f":
            out.append(str(rnd.randint(0, 9999999))[: rnd.randint(1, 8)])
        elif d == "b":
            m = rnd.choice(MONTHS)
            if rnd.random() < 0.3:
                m = "".join(ch.swapcase() if rnd.random() < 0.5 else ch for ch in m)
            if rnd.random() < 0.05:
                m = m[:2]
            out.append(m)
    return "".join(out)


def mutate(s, rnd):
    chars = list(s)
    if not chars:
        return s
    p = rnd.randrange(len(chars))
    k = rnd.randint(0, 4)
    if k == 0:
        del chars[p]
    elif k == 1:
        chars.insert(p, rnd.choice(NOISE))
    elif k == 2:
        chars[p] = rnd.choice(NOISE)
    elif k == 3:
        chars.append(rnd.choice(NOISE))
    else:
        chars.insert(0, rnd.choice(NOISE))
    return "".join(chars)


def strptime_accepts(text, fmt):
    """Whether the text parses and its instant fits a nanosecond series."""
    try:
        pd.Timestamp(datetime.strptime(text, fmt)).as_unit("ns")
    except ValueError:  # OutOfBoundsDatetime included
        return False
    return True


def native_accepts(text, fmt, monkeypatch):
    monkeypatch.setattr(dtm, "DATE_FORMATS", (fmt,))
    try:
        return dtm.get_date_format(pd.Series([text], dtype=object)) == fmt
    except UnknownDateFormatError:
        return False


# One representative of every family of the list (year width, month kind,
# separator, field order, time part), and a few layouts outside it.
FAMILIES = sorted(set(FORMATS[:3] + FORMATS[3:35] + FORMATS[35:194:7]) | {
    "%Y-%b-%d %H:%M:%S", "%d-%Y-%b %H:%M", "%Y-%m-%d %H:%M:%S.%f",
    "%Y%m%d", "%H%M%S", "%S%f", "%b%d%Y", "%d %m", "TZ %d %%",
})


@pytest.mark.parametrize("fmt", FAMILIES)
def test_fast_parser_agrees_with_strptime(fmt, monkeypatch):
    """A text accepted or refused differently from strptime changes the inferred format."""
    rnd = random.Random(fmt)
    texts = []
    for _ in range(12):
        s = render(fmt, rnd)
        texts += [s, mutate(s, rnd), mutate(mutate(s, rnd), rnd)]
    # the texts strptime accepts go in one column: all must be accepted
    good = [t for t in texts if strptime_accepts(t, fmt)]
    monkeypatch.setattr(dtm, "DATE_FORMATS", (fmt,))
    if good:
        assert dtm.get_date_format(pd.Series(good, dtype=object)) == fmt
    # the refused ones one by one: each must be refused
    for t in texts:
        if t not in good:
            assert not native_accepts(t, fmt, monkeypatch), (fmt, t)


@pytest.mark.parametrize("text, fmt", [
    pytest.param(" 5/02/2020", "%d/%m/%Y", id="day_with_leading_blank"),
    pytest.param("2020-02-29", "%Y-%m-%d", id="leap_day"),
    pytest.param("2021-02-29", "%Y-%m-%d", id="no_leap_day"),
    pytest.param("1900-02-29", "%Y-%m-%d", id="century_no_leap"),
    pytest.param("2000-02-29", "%Y-%m-%d", id="century_leap"),
    pytest.param("0000-01-01", "%Y-%m-%d", id="year_zero"),
    pytest.param("2020-04-31", "%Y-%m-%d", id="april_31"),
    pytest.param("2020-01-01 12:00:60", "%Y-%m-%d %H:%M:%S", id="leap_second"),
    pytest.param("2020-01-01 24:00:00", "%Y-%m-%d %H:%M:%S", id="hour_24"),
    pytest.param("2020-01-01\t\n 1:2:3", "%Y-%m-%d %H:%M:%S", id="blank_run"),
    pytest.param("2020-01-01\x1c1:2:3", "%Y-%m-%d %H:%M:%S", id="ascii_separator_is_blank"),
    pytest.param("2020-01-011:2:3", "%Y-%m-%d %H:%M:%S", id="blank_required"),
    pytest.param("2020-01-01 1:2:3.1234567", "%Y-%m-%d %H:%M:%S.%f", id="seven_fraction_digits"),
    pytest.param("2020-01-01 1:2:3.", "%Y-%m-%d %H:%M:%S.%f", id="empty_fraction"),
    pytest.param("2020-jAN-05t01:02:03z", "%Y-%b-%dT%H:%M:%SZ", id="case_insensitive"),
    pytest.param("2020-Janu-05 01:02:03", "%Y-%b-%d %H:%M:%S", id="month_name_too_long"),
    pytest.param("13/01/20", "%m/%d/%y", id="month_13"),
    pytest.param("29/02/00", "%d/%m/%y", id="two_digit_year_00_is_2000"),
    pytest.param("29/02/69", "%d/%m/%y", id="two_digit_year_69_is_1969"),
    pytest.param("1/1/2020 ", "%d/%m/%Y", id="trailing_blank"),
    pytest.param("01/01/20201", "%d/%m/%Y", id="five_digit_year"),
])
def test_fast_parser_edge_cases(text, fmt, monkeypatch):
    """Corner cases of the standard parser that a hand-written matcher easily gets wrong."""
    assert native_accepts(text, fmt, monkeypatch) == strptime_accepts(text, fmt)


def reference_get_date_format(sr, formats, missing):
    """The inference written out with pandas and strptime, step by step."""
    sr = sr.dropna()
    if sr.dtype.kind == "M":
        return "%Y-%m-%d %H:%M:%S"
    for date_format in formats:
        try:
            sr = sr.drop(sr[sr.isin(missing)].index)
            sr = sr.apply(lambda x, date_fmt=date_format: datetime.strptime(str(x), date_fmt))
            sr = pd.to_datetime(sr, format=date_format, errors="raise")
            return date_format
        except ValueError:
            continue
        except TypeError:
            break
    raise UnknownDateFormatError(f"Unable to infer date format for column {sr.name}.")


def random_column(rnd):
    fmt = rnd.choice(FORMATS)
    n = rnd.randint(0, 12)
    values = []
    for _ in range(n):
        r = rnd.random()
        if r < 0.7:
            values.append(render(fmt, rnd))
        elif r < 0.8:
            values.append(rnd.choice(["NaN", "nat", "NaT", "nan", None, np.nan, "", "None"]))
        elif r < 0.85:
            values.append(mutate(render(fmt, rnd), rnd))
        elif r < 0.9:
            values.append(rnd.choice([1500, 2.5, b"2020-01-01", "2020-01-01\u00e9", "\u0662020-01-01"]))
        else:
            values.append(datetime(rnd.choice([1500, 2020, 3000]), 1, 2, 3, 4, 5, rnd.choice([0, 7])))
    index = [rnd.randint(0, 3) for _ in values] if rnd.random() < 0.2 else None
    return pd.Series(values, dtype=object, index=index, name="c")


def outcome(fn, sr):
    try:
        return fn(sr)
    except UnknownDateFormatError as e:
        return ("unknown", str(e))


def test_inference_agrees_with_reference():
    """The fast inference must pick the same format, or fail the same way, as the step-by-step one."""
    rnd = random.Random(20240501)
    for _ in range(40):
        sr = random_column(rnd)
        before = sr.copy()
        expected = outcome(lambda s: reference_get_date_format(s, FORMATS, ["NaN", "NaT", "nan", "nat"]), sr)
        assert outcome(dtm.get_date_format, sr) == expected, list(sr)
        pd.testing.assert_series_equal(sr, before)


@pytest.mark.parametrize("values", [
    pytest.param(["1677-09-21 00:12:43.145224"], id="just_below_range"),
    pytest.param(["1677-09-21 00:12:43.145225"], id="lowest_instant"),
    pytest.param(["2262-04-11 23:47:16.854775"], id="highest_instant"),
    pytest.param(["2262-04-11 23:47:16.854776"], id="just_above_range"),
    pytest.param(["2020-01-01", "1500-06-07"], id="one_old_date"),
    pytest.param(["01/02/1500 10:11:12.5", "03/04/2000 10:11:12.25"], id="carried_over_with_fraction"),
    pytest.param(pd.Categorical(["2020-01-01", "2020-01-02"], categories=["2020-01-02", "2020-01-01", "x"]),
                 id="unused_category"),
    pytest.param(pd.Categorical(["2020-01-01", "NaN"]), id="missing_text_category"),
    pytest.param(pd.array(["4/20/2020", None, "4/21/2020"], dtype="string"), id="string_dtype"),
    pytest.param([20200101, 20200102], id="integers"),
])
def test_inference_edges_agree_with_reference(values):
    """The nanosecond range, carried-over values and non-object dtypes follow pandas exactly."""
    sr = pd.Series(values, name="c")
    expected = outcome(lambda s: reference_get_date_format(s, FORMATS, ["NaN", "NaT", "nan", "nat"]), sr)
    assert outcome(dtm.get_date_format, sr) == expected
