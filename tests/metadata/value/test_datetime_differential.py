"""The native date parser against the standard library.

Format inference parses whole columns in C++; its answers must be those of
`datetime.strptime` applied value by value, and of the pandas steps that
follow it.  Both checks run over seeded, generated and mutated inputs.
"""

import random
import re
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
    assert_agrees_with_strptime(texts, fmt, monkeypatch)


def assert_agrees_with_strptime(texts, fmt, monkeypatch):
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


# --------------------------------------------------------------------------
# Texts at full width: the fixed-layout reading decides them without the
# matcher, so every field's range edge and every character class in place
# must come out as strptime says.

EDGE_VALUES = {
    "Y": ["0000", "0001", "1676", "1677", "1678", "2000", "2100", "2261", "2262", "2263", "9999"],
    "y": ["00", "68", "69", "99"],
    "m": ["00", "01", "02", "09", "10", "12", "13", "19", "99"],
    "d": ["00", "01", "09", "10", "19", "20", "28", "29", "30", "31", "32", "39"],
    "H": ["00", "09", "19", "20", "23", "24", "29", "99"],
    "M": ["00", "09", "59", "60", "99"],
    "S": ["00", "59", "60", "61", "62", "99"],
    "b": ["Jan", "feb", "FEB", "Sep", "sEp", "Dec", "Foo", "Ja1"],
    "f": ["0", "5", "123456", "000001", "1234567"],  # no single width: the matcher's case
}
# fixed widths only (no %f): each field has one width
FULL_WIDTH = sorted({f for f in FAMILIES if "%f" not in f} | {
    "%Y-%m-%d %H:%M:%S", "%d-%b-%Y %H:%M", "%m-%b-%Y", "%y%Y%m%d", "%H:%M:%S", "%d%H%M%S%m%Y",
    "%Y-%m-%dT%H:%M:%S", "%Y%m%d %H%M%S",
})


def render_full(fmt, rnd):
    """`fmt` with every field at its full width, values from the edges of their ranges."""
    out = []
    i = 0
    while i < len(fmt):
        c = fmt[i]
        if c != "%":
            r = rnd.random()
            if c == " " and r < 0.15:
                out.append(rnd.choice(["\t", "\x0b", "\x1c", "  "]))
            elif c.isalpha() and r < 0.3:
                out.append(c.swapcase())
            elif r < 0.03:
                out.append(rnd.choice("0:/-. xT"))
            else:
                out.append(c)
            i += 1
            continue
        d = fmt[i + 1]
        i += 2
        if d == "%":
            out.append("%")
        elif rnd.random() < 0.03:
            out.append(rnd.choice(["1", "a1", " 1", "1:", "1 "])[: 4 if d == "Y" else 2])
        else:
            out.append(rnd.choice(EDGE_VALUES[d]))
    return "".join(out)


@pytest.mark.parametrize("fmt", FULL_WIDTH)
def test_full_width_texts_agree_with_strptime(fmt, monkeypatch):
    rnd = random.Random("full " + fmt)
    texts = sorted({render_full(fmt, rnd) for _ in range(400)})
    assert_agrees_with_strptime(texts, fmt, monkeypatch)


@pytest.mark.parametrize("text, fmt", [
    pytest.param("2020-02-29 00:00:00", "%Y-%m-%d %H:%M:%S", id="leap_day"),
    pytest.param("2021-02-29 00:00:00", "%Y-%m-%d %H:%M:%S", id="no_leap_day"),
    pytest.param("2100-02-29 00:00:00", "%Y-%m-%d %H:%M:%S", id="century_no_leap"),
    pytest.param("2021-04-31 00:00:00", "%Y-%m-%d %H:%M:%S", id="april_31"),
    pytest.param("2020-12-31 23:59:60", "%Y-%m-%d %H:%M:%S", id="leap_second"),
    pytest.param("2020-13-01 00:00:00", "%Y-%m-%d %H:%M:%S", id="month_13"),
    pytest.param("0000-01-01 00:00:00", "%Y-%m-%d %H:%M:%S", id="year_zero"),
    pytest.param("1677-09-21 00:12:43", "%Y-%m-%d %H:%M:%S", id="first_year_too_early"),
    pytest.param("1677-09-21 00:12:44", "%Y-%m-%d %H:%M:%S", id="first_year_in_range"),
    pytest.param("2262-04-11 23:47:16", "%Y-%m-%d %H:%M:%S", id="last_year_in_range"),
    pytest.param("2262-04-11 23:47:17", "%Y-%m-%d %H:%M:%S", id="last_year_too_late"),
    pytest.param("2020-01-01\t00:00:00", "%Y-%m-%d %H:%M:%S", id="tab_for_blank"),
    pytest.param("2020-01-01  0:00:00", "%Y-%m-%d %H:%M:%S", id="two_blanks_short_hour"),
    pytest.param("13-Jan-2020", "%m-%b-%Y", id="month_number_13_with_name"),
    pytest.param("12-Jan-2020", "%m-%b-%Y", id="name_wins_over_number"),
    pytest.param("05-jAN-2020 10:11", "%d-%b-%Y %H:%M", id="name_in_mixed_case"),
    pytest.param("1968202001", "%y%Y%m", id="four_digit_year_wins"),
])
def test_full_width_edges(text, fmt, monkeypatch):
    """Corner cases of a text that has exactly the width of its format."""
    assert native_accepts(text, fmt, monkeypatch) == strptime_accepts(text, fmt)


# --------------------------------------------------------------------------
# Long columns: the inference follows a candidate format from value to value
# and goes back over the values read so far when one refuses it.

def long_column(rnd, n):
    """Mostly one format, with values of other formats (and missing ones) at random places."""
    main = rnd.choice(FORMATS)
    others = [rnd.choice(FORMATS) for _ in range(2)]
    values = []
    for _ in range(n):
        r = rnd.random()
        if r < 0.9:
            values.append(render_full(main, rnd) if rnd.random() < 0.7 else render(main, rnd))
        elif r < 0.95:
            values.append(render(rnd.choice(others), rnd))
        else:
            values.append(rnd.choice(["NaN", "nat", None, np.nan, ""]))
    return pd.Series(values, dtype=object, name="c")


def test_long_columns_agree_with_reference():
    rnd = random.Random(7)
    for _ in range(12):
        sr = long_column(rnd, rnd.choice([50, 300]))
        expected = outcome(lambda s: reference_get_date_format(s, FORMATS, ["NaN", "NaT", "nan", "nat"]), sr)
        assert outcome(dtm.get_date_format, sr) == expected, list(sr)


@pytest.mark.parametrize("values", [
    pytest.param(["01/02/2020"] * 2000 + ["13/02/2020"], id="day_first_told_by_the_last_value"),
    pytest.param(["01/02/2020"] * 2000 + ["02/13/2020"], id="month_first_told_by_the_last_value"),
    pytest.param(["01/02/20"] * 500 + ["13/02/20", "02/13/20"], id="no_order_fits_all"),
    pytest.param(["2020-01-02 03:04:05"] * 1000 + ["2020-01-02"], id="a_date_without_time_at_the_end"),
    pytest.param(["2020-01-02"] * 1000 + ["1500-01-02"], id="an_old_date_at_the_end"),
    pytest.param(["2020-01-02"] * 1000 + ["1677-09-21"], id="first_year_at_the_end"),
    pytest.param(["2020-01-02"] * 1000 + ["2020-01-02\u00e9"], id="non_ascii_text_at_the_end"),
    pytest.param(["2020-01-02"] * 1000 + [5], id="number_at_the_end"),
    pytest.param([None, np.nan, "NaN", "nat"] * 100, id="only_missing"),
    pytest.param(["05-Jan-2020 10:11", "31-Dec-1999 23:59"] * 500 + ["29-Feb-2021 10:11"], id="impossible_day_last"),
])
def test_late_deciding_values_agree_with_reference(values):
    sr = pd.Series(values, dtype=object, name="c")
    expected = outcome(lambda s: reference_get_date_format(s, FORMATS, ["NaN", "NaT", "nan", "nat"]), sr)
    assert outcome(dtm.get_date_format, sr) == expected


@pytest.mark.parametrize("make", [
    pytest.param(lambda v: pd.Series(np.array(v + v, dtype=object)[::2]), id="strided_array"),
    pytest.param(lambda v: pd.DataFrame({"a": v, "c": v}).iloc[::-1]["c"], id="reversed_frame_column"),
    pytest.param(lambda v: pd.Series(v, dtype=object, index=[0] * len(v)), id="repeated_labels"),
    pytest.param(lambda v: pd.Series(v, dtype="string"), id="string_dtype"),
])
def test_other_arrays_agree_with_reference(make):
    """Columns whose values are not one plain object array take the stepwise path to the same answer."""
    sr = make(["01/02/2020", "NaN", None, "13/02/2020", "nan"])
    expected = outcome(lambda s: reference_get_date_format(s, FORMATS, ["NaN", "NaT", "nan", "nat"]), sr)
    assert outcome(dtm.get_date_format, sr) == expected


@pytest.mark.parametrize("handler", ["count", "raise"])
def test_interrupt_during_a_long_column(handler):
    """Ctrl-C reaches a long inference: its handler runs, and a handler that returns leaves the answer unchanged."""
    import _thread
    import signal
    import threading
    import time

    sr = pd.Series(["2020-01-02 03:04"] * 400_000, dtype=object, name="c")
    expected = reference_get_date_format(sr[:3], FORMATS, ["NaN", "NaT", "nan", "nat"])
    calls = []
    done = threading.Event()

    def on_interrupt(signum, frame):
        calls.append(signum)
        if handler == "raise" and not done.is_set():
            done.set()  # one KeyboardInterrupt; what is still on its way is only counted
            raise KeyboardInterrupt

    def interrupt_until_done():
        while not done.is_set():
            _thread.interrupt_main()
            time.sleep(0.002)

    previous = signal.signal(signal.SIGINT, on_interrupt)
    thread = threading.Thread(target=interrupt_until_done)
    try:
        if handler == "raise":
            with pytest.raises(KeyboardInterrupt):
                thread.start()
                for _ in range(50):
                    dtm.get_date_format(sr)
        else:
            thread.start()
            for _ in range(3):
                assert dtm.get_date_format(sr) == expected
    finally:
        done.set()
        thread.join()
        time.sleep(0.01)
        signal.signal(signal.SIGINT, previous)
    assert calls


# --------------------------------------------------------------------------
# Many columns at once: the reading that describes the members of JSON
# documents must give each column's format as get_date_format does, and its
# instants as to_datetime reads them under that format.


def column_read_alone(values):
    """(format or False, nanoseconds) of one column, by get_date_format and to_datetime."""
    sr = pd.Series(values, dtype=object, name="c")
    try:
        fmt = dtm.get_date_format(sr)
    except UnknownDateFormatError:
        return False, None
    parsed = pd.to_datetime(sr, format=fmt, errors="coerce").to_numpy("M8[ns]")
    return fmt, parsed.view("i8")


def many_columns(rnd, count, rows):
    """Columns of rendered dates in every listed format, some mutated, some with missing values or other texts."""
    columns = []
    for _ in range(count):
        fmt = rnd.choice(FORMATS)
        kind = rnd.random()
        column = []
        for _ in range(rows):
            r = rnd.random()
            if r < 0.1:
                column.append(None)
            elif kind < 0.15 and r < 0.3:
                column.append(mutate(render(fmt, rnd), rnd))
            elif kind < 0.2:
                column.append(rnd.choice(["A-17", "id 42", "x", "12", "2020", "5 Main St"]))
            elif kind < 0.23 and r < 0.15:
                column.append(rnd.choice(["NaN", "nat", "2020-01-01\u00e9"]))
            elif kind < 0.3:
                column.append(render_full(fmt, rnd) if rnd.random() < 0.5 else render(fmt, rnd))
            else:
                column.append(written(fmt, rnd))
        columns.append(column)
    return columns


def written(fmt, rnd):
    """An instant in the nanosecond range written in `fmt`, at times without leading zeros or in other cases."""
    stamp = datetime(rnd.randint(1678, 2261), rnd.randint(1, 12), rnd.randint(1, 28), rnd.randint(0, 23),
                     rnd.randint(0, 59), rnd.randint(0, 59), rnd.choice([0, 5, 120000, 999999]))
    text = stamp.strftime(fmt)
    r = rnd.random()
    if r < 0.2:
        text = re.sub(r"(?<![0-9])0(?=[0-9])", "", text)
    elif r < 0.3:
        text = text.swapcase()
    return text


def test_many_columns_read_as_each_column_alone():
    rnd = random.Random(29)
    rows = 6
    columns = many_columns(rnd, 400, rows)
    outcomes, stamps = dtm._parse_text_columns([v for column in columns for v in column], rows)
    stamps = np.frombuffer(stamps, dtype="i8")
    assert len(outcomes) == len(columns)
    at = 0
    decided = {"format": 0, "none": 0, "deferred": 0}
    for column, got in zip(columns, outcomes):
        if got is None:  # only get_date_format can tell (an instant out of range, a missing-value text, ...)
            decided["deferred"] += 1
            continue
        fmt, expected = column_read_alone(column)
        assert got == fmt, column
        if fmt is False:
            decided["none"] += 1
            continue
        decided["format"] += 1
        assert got is dtm.DATE_FORMATS[dtm.DATE_FORMATS.index(fmt)]
        np.testing.assert_array_equal(stamps[at:at + rows], expected, err_msg=str(column))
        at += rows
    assert at == len(stamps)
    assert decided["format"] > 100 and decided["none"] > 50 and decided["deferred"] < 60, decided


def test_columns_after_many_sign_sequences_read_as_each_column_alone():
    """Texts of more sign sequences than the search keeps, then dates in every format: each found as alone."""
    rnd = random.Random(31)
    refused = [[f"1{'-' * k}", f"2{'/' * k}"] for k in range(1, 1200)]
    dated = [[written(fmt, rnd), written(fmt, rnd)] for fmt in FORMATS[::3]]
    columns = refused + dated
    outcomes, stamps = dtm._parse_text_columns([v for column in columns for v in column], 2)
    assert outcomes[:len(refused)] == [False] * len(refused)
    stamps = np.frombuffer(stamps, dtype="i8")
    at = 0
    for column, got in zip(dated, outcomes[len(refused):]):
        if got is None:
            continue
        fmt, expected = column_read_alone(column)
        assert got == fmt, column
        if fmt is not False:
            np.testing.assert_array_equal(stamps[at:at + 2], expected, err_msg=str(column))
            at += 2
    assert at == len(stamps) > 2 * len(dated) // 2


@pytest.mark.parametrize("column, expected", [
    pytest.param(["1969-12-31 23:59:59", None, "1677-09-21 00:12:44"], "%Y-%m-%d %H:%M:%S", id="before_1970"),
    pytest.param(["2262-04-11 23:47:17"], None, id="beyond_the_nanosecond_range"),
    pytest.param(["1500-01-01", "2020-01-01"], None, id="an_old_date"),
    pytest.param(["2020-01-01", "NaN"], None, id="missing_value_text"),
    pytest.param(["2020-01-01", "NAN"], None, id="text_of_nat"),
    pytest.param(["2020-01-01", 5], None, id="not_a_text"),
    pytest.param(["A-17", "2020-01-01"], False, id="no_format"),
    pytest.param([None, None], "%Y-%m-%d %H:%M:%S", id="only_missing_as_get_date_format"),
])
def test_columns_that_only_get_date_format_decides(column, expected):
    """Texts whose reading depends on the steps of get_date_format or to_datetime are left to them."""
    outcomes, stamps = dtm._parse_text_columns(column + column, len(column))
    assert outcomes == [expected, expected]
    if isinstance(expected, str):
        assert dtm.get_date_format(pd.Series(column, dtype=object)) == expected
        read = pd.to_datetime(pd.Series(column, dtype=object), format=expected, errors="coerce")
        np.testing.assert_array_equal(np.frombuffer(stamps, "i8"), np.tile(read.to_numpy("M8[ns]").view("i8"), 2))


@pytest.mark.parametrize("values, rows, error", [
    pytest.param(("2020-01-01",), 1, TypeError, id="not_a_list"),
    pytest.param(["2020-01-01"] * 3, 2, ValueError, id="not_whole_columns"),
    pytest.param(["2020-01-01"], 0, ValueError, id="no_rows"),
])
def test_parse_text_columns_refuses_other_input(values, rows, error):
    with pytest.raises(error):
        dtm._parse_text_columns(values, rows)


@pytest.mark.parametrize("formats, column", [
    pytest.param(("",), ["", ""], id="empty_text_under_an_empty_format"),
    pytest.param(("NAN",), ["NAN", "nAn"], id="text_of_nat_under_a_literal_format"),
])
def test_texts_that_to_datetime_reads_as_nat_are_left_to_it(formats, column, monkeypatch):
    monkeypatch.setattr(dtm, "DATE_FORMATS", formats)
    assert dtm._parse_text_columns(column, len(column))[0] == [None]
