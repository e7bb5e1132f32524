"""Date-time metas: format inference, DateTime/TimeDelta/BusDateTime, part columns."""

import inspect
import re
from datetime import datetime
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

dtm = pytest.importorskip("tessaly.metadata.value.datetime")
from tessaly.metadata.exceptions import MetaNotExtractedError, UnknownDateFormatError  # noqa: E402
from tessaly.metadata.value.categorical import String  # noqa: E402
from tessaly.metadata.value.continuous import Integer  # noqa: E402

DateTime, BusDateTime = dtm.DateTime, dtm.BusDateTime
TimeDelta, TimeDeltaDay = dtm.TimeDelta, dtm.TimeDeltaDay

BUSDAY_MESSAGE = "BusDateTime meta expects only business day values."


def type_error(arg, expected, got):
    return re.escape(f"Argument '{arg}' has incorrect type (expected {expected}, got {got})")


# --------------------------------------------------------------------------
# Module constants


def test_date_formats_are_the_fixed_list():
    """The order of the list decides which format a column receives."""
    expected = Path(__file__).with_name("date_formats.txt").read_text().splitlines()
    assert type(dtm.DATE_FORMATS) is tuple
    assert len(dtm.DATE_FORMATS) == 194
    assert list(dtm.DATE_FORMATS) == expected


def test_missing_value_formats():
    assert dtm.MISSING_VALUE_FORMATS == ["NaN", "NaT", "nan", "nat"]
    assert type(dtm.MISSING_VALUE_FORMATS) is list


def test_module_namespace():
    """Annotations name these; they must resolve in the module."""
    assert dtm.datetime is datetime
    assert dtm.np is np and dtm.pd is pd
    assert dtm.String is String and dtm.Integer is Integer
    assert dtm.DateType.__bound__.__forward_arg__ == "DateTime"


# --------------------------------------------------------------------------
# get_date_format


@pytest.mark.parametrize("values, expected", [
    pytest.param(["2021-03-04 05:06:07"], "%Y-%m-%d %H:%M:%S", id="iso_with_time"),
    pytest.param(["2021-03-04T05:06:07Z"], "%Y-%m-%dT%H:%M:%SZ", id="iso_t_z"),
    pytest.param(["2021-03-04t05:06:07z"], "%Y-%m-%dT%H:%M:%SZ", id="iso_t_z_lower_case"),
    pytest.param(["2021-03-04"], "%Y-%m-%d", id="iso_date"),
    pytest.param(["01/02/2020"], "%d/%m/%Y", id="ambiguous_is_day_first"),
    pytest.param(["01/13/2020"], "%m/%d/%Y", id="month_first_when_day_above_12"),
    pytest.param(["01/02/2020", "01/13/2020"], "%m/%d/%Y", id="one_value_forces_month_first"),
    pytest.param(["4/20/2020", "12/1/2019"], "%m/%d/%Y", id="no_leading_zeros"),
    pytest.param(["20/01/31"], "%d/%m/%y", id="two_digit_year_first"),
    pytest.param(["2020-01-31", "NaN", "nat"], "%Y-%m-%d", id="missing_texts_removed"),
    pytest.param(["2020-01-31", None, np.nan], "%Y-%m-%d", id="missing_values_removed"),
    pytest.param([None, np.nan], "%Y-%m-%d %H:%M:%S", id="all_missing"),
    pytest.param(["NaN", "NaT", "nan", "nat"], "%Y-%m-%d %H:%M:%S", id="all_missing_texts"),
    pytest.param([], "%Y-%m-%d %H:%M:%S", id="empty"),
    pytest.param(["2020-Jan-05 10:11:12"], "%Y-%b-%d %H:%M:%S", id="month_name_with_seconds"),
    pytest.param(["2020-JAN-05 10:11:12"], "%Y-%b-%d %H:%M:%S", id="month_name_upper_case"),
    pytest.param(["05-2020-Jan 10:11"], "%d-%Y-%b %H:%M", id="day_year_month_name"),
    pytest.param(["2021-03-04   05:06:07"], "%Y-%m-%d %H:%M:%S", id="blank_run"),
    pytest.param(["1.2.2020 10.11"], None, id="dots_need_dashes_or_slashes"),
    pytest.param(["01-02-2020 10.11"], "%d-%m-%Y %H.%M", id="dotted_time"),
    pytest.param(["2020-01-30 10:11:12.123456"], "%Y-%m-%d %H:%M:%S.%f", id="fraction"),
])
def test_get_date_format(values, expected):
    sr = pd.Series(values, dtype=object, name="c")
    if expected is None:
        with pytest.raises(UnknownDateFormatError):
            dtm.get_date_format(sr)
    else:
        assert dtm.get_date_format(sr) == expected


@pytest.mark.parametrize("sr", [
    pytest.param(pd.Series(pd.to_datetime(["1999-12-31 10:00", "2000-01-01 00:00"])), id="naive"),
    pytest.param(pd.Series(pd.to_datetime(["2000-01-01"])).dt.tz_localize("Europe/Berlin"), id="zoned"),
    pytest.param(pd.Series(pd.to_datetime(["2000-01-01 12:34:56.789"])), id="fraction"),
])
def test_get_date_format_of_datetime_series(sr):
    """Date-time series get the default format whatever their values."""
    assert dtm.get_date_format(sr) == "%Y-%m-%d %H:%M:%S"


@pytest.mark.parametrize("values", [
    pytest.param(["2020-01-31", "None"], id="none_written_out"),
    pytest.param(["2020-01-31", ""], id="empty_text"),
    pytest.param(["2020-01-31", "31/01/2020"], id="mixed_layouts"),
    pytest.param([1, 2, 3], id="integers"),
    pytest.param(["2020-Jan-05 10:11:12.5"], id="month_name_with_fraction"),
    pytest.param(["2020-02-30"], id="impossible_date"),
    pytest.param(["1500-01-01"], id="outside_nanosecond_range"),
])
def test_get_date_format_unknown(values):
    sr = pd.Series(values, name="when")
    before = sr.copy()
    with pytest.raises(UnknownDateFormatError, match=re.escape("Unable to infer date format for column when.")):
        dtm.get_date_format(sr)
    pd.testing.assert_series_equal(sr, before)


def test_get_date_format_unnamed_series_and_arguments():
    with pytest.raises(UnknownDateFormatError, match=re.escape("Unable to infer date format for column None.")):
        dtm.get_date_format(pd.Series(["x"]))
    assert dtm.get_date_format(sr=pd.Series(["2020-01-31"])) == "%Y-%m-%d"
    with pytest.raises(TypeError):
        dtm.get_date_format()
    with pytest.raises(AttributeError):
        dtm.get_date_format(["2020-01-31"])


def test_get_date_format_drops_missing_texts_by_label():
    """A row sharing its index label with a missing-value text goes with it."""
    sr = pd.Series(["2020-01-31", "NaN", "junk"], index=[0, 1, 1])
    assert dtm.get_date_format(sr) == "%Y-%m-%d"
    with pytest.raises(UnknownDateFormatError):
        dtm.get_date_format(pd.Series(["2020-01-31", "NaN", "junk"]))


def test_get_date_format_reads_module_lists_afresh(monkeypatch):
    """The lists are module state, read at each call."""
    monkeypatch.setattr(dtm, "MISSING_VALUE_FORMATS", ["-"])
    assert dtm.get_date_format(pd.Series(["2020-01-31", "-"])) == "%Y-%m-%d"
    with pytest.raises(UnknownDateFormatError):
        dtm.get_date_format(pd.Series(["2020-01-31", "nan"]))
    monkeypatch.setattr(dtm, "DATE_FORMATS", ("%Y|%m|%d", "%Y-%m-%d"))
    assert dtm.get_date_format(pd.Series(["2020|01|31"])) == "%Y|%m|%d"


def test_get_date_format_non_text_values():
    """Values that are not text are parsed in their text form."""
    assert dtm.get_date_format(pd.Series([datetime(2020, 1, 2, 3, 4, 5)], dtype=object)) == "%Y-%m-%d %H:%M:%S"
    assert dtm.get_date_format(pd.Series(["2020-01-02", "\u0662020-01-02"])) == "%Y-%m-%d"


def test_get_date_format_type_error_stops_search():
    class Bad:
        def __str__(self):
            raise TypeError("no text")

    class Odd:
        def __str__(self):
            raise KeyError("other")

    with pytest.raises(UnknownDateFormatError):
        dtm.get_date_format(pd.Series([Bad()]))
    with pytest.raises(KeyError):
        dtm.get_date_format(pd.Series([Odd()]))


def test_to_naive_utc():
    sr = pd.Series(pd.to_datetime(["2020-01-01 12:00"])).dt.tz_localize("Etc/GMT-2")
    out = dtm.to_naive_utc(sr)
    assert out.dt.tz is None
    assert out.iloc[0] == pd.Timestamp("2020-01-01 10:00")
    naive = pd.Series(pd.to_datetime(["2020-01-01"]))
    assert dtm.to_naive_utc(naive) is naive
    texts = pd.Series(["a"])
    assert dtm.to_naive_utc(sr=texts) is texts


# --------------------------------------------------------------------------
# TimeDelta


def test_time_delta_classes():
    assert issubclass(TimeDeltaDay, TimeDelta)
    assert TimeDelta("d").precision == np.timedelta64(1, "ns")
    assert TimeDeltaDay("d").precision == np.timedelta64(1, "D")
    assert repr(TimeDelta("d'")) == "<Scale[timedelta64[ns]]: TimeDelta(name=d')>"
    assert repr(TimeDeltaDay("d")) == "<Scale[timedelta64[D]]: TimeDeltaDay(name=d)>"
    with pytest.raises(TypeError, match=type_error("nan_freq", "float", "int")):
        TimeDelta("d", nan_freq=0)


def test_time_delta_extract_gets_own_unit_metas():
    df = pd.DataFrame({"g": pd.to_timedelta([3, 1, 1], unit="D")})
    meta = TimeDeltaDay("g").extract(df)
    assert type(meta.unit_meta) is TimeDeltaDay and meta.unit_meta.name == "g'"
    assert type(meta.unit_meta.unit_meta) is TimeDeltaDay and meta.unit_meta.unit_meta.name == "g''"
    assert meta.categories == [np.timedelta64(1, "D"), np.timedelta64(3, "D")]
    assert meta.unit_meta.categories == [np.timedelta64(0, "D"), np.timedelta64(2, "D")]


# --------------------------------------------------------------------------
# DateTime


@pytest.fixture
def us_dates():
    return pd.DataFrame({"d": ["4/20/2020", "1/3/2019", None, "4/20/2020", "12/31/2019"], "other": range(5)})


def test_datetime_extract(us_dates):
    meta = DateTime("d")
    assert meta.extract(us_dates) is meta
    assert meta.date_format == "%m/%d/%Y"
    expected = [np.datetime64(x, "ns") for x in ["2019-01-03", "2019-12-31", "2020-04-20"]]
    assert meta.categories == expected
    assert all(type(c) is np.datetime64 for c in meta.categories)
    assert meta.nan_freq == 0.2
    assert meta.num_rows == 5
    unit = meta.unit_meta
    assert type(unit) is TimeDelta and unit.name == "d'"
    assert unit.unit_meta.name == "d''" and type(unit.unit_meta) is TimeDelta
    assert unit.categories == [np.timedelta64(0, "D"), np.timedelta64(111, "D"), np.timedelta64(362, "D")]
    assert all(c.dtype == "timedelta64[ns]" for c in unit.categories)
    assert repr(meta) == "<Affine[datetime64[ns]]: DateTime(name=d)>"


def test_datetime_default_children():
    meta = DateTime("d")
    assert [type(c) for c in meta.children] == [String, Integer, Integer, Integer]
    assert [c.name for c in meta.children] == ["d_dow", "d_day", "d_month", "d_year"]
    given = [Integer("x")]
    assert DateTime("d", children=given).children[0] is given[0]


def test_datetime_unextracted_state():
    meta = DateTime("d")
    with pytest.raises(MetaNotExtractedError, match=re.escape("Meta d not extracted.")):
        meta.unit_meta
    with pytest.raises(MetaNotExtractedError, match=re.escape("Meta 'd' hasn't been extracted yet.")):
        meta.update_meta(pd.DataFrame({"d": ["2020-01-01"]}))
    assert meta.date_format == "%Y-%m-%d"  # inferred before the failure


@pytest.mark.parametrize("kwargs, arg, expected, got", [
    pytest.param({"nan_freq": 0}, "nan_freq", "float", "int", id="int_nan_freq"),
    pytest.param({"nan_freq": np.float64(0.5)}, "nan_freq", "float", "numpy.float64", id="numpy_nan_freq"),
    pytest.param({"num_rows": True}, "num_rows", "int", "bool", id="bool_num_rows"),
    pytest.param({"date_format": 1}, "date_format", "str", "int", id="int_date_format"),
    pytest.param({"date_format": np.str_("%Y")}, "date_format", "str", "numpy.str_", id="numpy_date_format"),
])
@pytest.mark.parametrize("cls", [DateTime, BusDateTime])
def test_datetime_constructor_types(cls, kwargs, arg, expected, got):
    with pytest.raises(TypeError, match=type_error(arg, expected, got)):
        cls("d", **kwargs)


def test_datetime_constructor_name_and_positional_order():
    with pytest.raises(TypeError, match=type_error("name", "str", "NoneType")):
        DateTime(None)
    unit = TimeDelta("d'")
    meta = DateTime("d", None, None, 0.5, 3, unit, "%Y")
    assert (meta.nan_freq, meta.num_rows, meta.unit_meta, meta.date_format) == (0.5, 3, unit, "%Y")
    assert list(inspect.signature(BusDateTime).parameters) == [
        "name", "children", "categories", "nan_freq", "num_rows", "unit_meta", "date_format",
        "hours_min", "hours_max"]


def test_datetime_given_format_is_kept():
    """A set format is never re-inferred: other layouts become missing."""
    meta = DateTime("d", date_format="%Y-%m-%d").extract(pd.DataFrame({"d": ["2020-01-02", "02/01/2020"]}))
    assert meta.date_format == "%Y-%m-%d"
    assert meta.categories == [np.datetime64("2020-01-02", "ns")]
    assert meta.nan_freq == 0.5


def test_datetime_unknown_format_left_to_pandas():
    df = pd.DataFrame({"d": ["2020-01-02T10:00:00.5+00:00", "2020-01-03T10:00:00.5+00:00"]})
    meta = DateTime("d").extract(df)
    assert meta.date_format is None
    assert meta.categories == [np.datetime64("2020-01-02T10:00:00.5", "ns"), np.datetime64("2020-01-03T10:00:00.5", "ns")]


def test_datetime_uses_module_functions_at_call_time(monkeypatch):
    """The metas find the inference and the zone conversion by their module names, as Python code does."""
    monkeypatch.setattr(dtm, "get_date_format", lambda sr: "%d.%m.%Y")
    seen = []
    monkeypatch.setattr(dtm, "to_naive_utc", lambda sr: seen.append(len(sr)) or sr)
    meta = DateTime("d").extract(pd.DataFrame({"d": ["02.01.2020", "03.01.2020"]}))
    assert meta.date_format == "%d.%m.%Y"
    assert meta.categories == [np.datetime64("2020-01-02", "ns"), np.datetime64("2020-01-03", "ns")]
    assert seen == [2]


def test_datetime_zoned_column_gives_utc_instants():
    sr = pd.Series(pd.to_datetime(["2020-06-01 12:00", "2020-06-02 12:00"])).dt.tz_localize("Europe/Berlin")
    meta = DateTime("d").extract(pd.DataFrame({"d": sr}))
    assert meta.date_format == "%Y-%m-%d %H:%M:%S"
    assert meta.categories == [np.datetime64("2020-06-01T10:00", "ns"), np.datetime64("2020-06-02T10:00", "ns")]


@pytest.mark.filterwarnings("ignore:Could not infer format")
@pytest.mark.parametrize("values", [
    pytest.param(["x", "y"], id="nothing_parses"),
    pytest.param([None, None], id="all_missing"),
])
def test_datetime_no_instants(values):
    meta = DateTime("d").extract(pd.DataFrame({"d": values}, dtype=object))
    assert meta.categories == []
    assert meta.nan_freq == 1.0
    assert meta.unit_meta.categories == []


def test_datetime_update_meta_merges(us_dates):
    meta = DateTime("d").extract(us_dates)
    assert meta.update_meta(pd.DataFrame({"d": ["4/20/2020", "2/2/2021", "bad"]})) is meta
    assert meta.categories == sorted(meta.categories)
    assert meta.categories[-1] == np.datetime64("2021-02-02", "ns")
    assert len(meta.categories) == 4
    assert meta.num_rows == 8
    assert meta.nan_freq == pytest.approx(2 / 8)


def test_datetime_second_extract_keeps_first_categories(us_dates):
    """Categories, gaps and share must describe the same frame after a second extract."""
    meta = DateTime("d").extract(us_dates)
    first = (meta.categories, meta.unit_meta.categories, meta.nan_freq)
    meta.extract(pd.DataFrame({"d": ["1/1/1990"]}))
    assert (meta.categories, meta.unit_meta.categories, meta.nan_freq) == first


def test_datetime_create_index(us_dates):
    meta = DateTime("d", date_format="%m/%d/%Y")
    index = meta.create_index(us_dates)
    assert isinstance(index, pd.DatetimeIndex) and len(index) == 5
    with pytest.raises(ValueError):
        meta.create_index(pd.DataFrame({"d": ["2020-01-01"]}))


def test_datetime_parse_date_values_leaves_frame(us_dates):
    before = us_dates.copy()
    parsed = DateTime("d", date_format="%m/%d/%Y").parse_date_values(us_dates)
    assert list(parsed.columns) == ["d"] and parsed["d"].dtype == "datetime64[ns]"
    assert parsed["d"].isna().sum() == 1
    pd.testing.assert_frame_equal(us_dates, before)


# --------------------------------------------------------------------------
# Dictionary form, for both date-time classes


@pytest.mark.parametrize("cls, extra", [
    pytest.param(DateTime, {}, id="datetime"),
    pytest.param(BusDateTime, {"hours_min": 9, "hours_max": 17}, id="busdatetime"),
])
def test_dict_round_trip(cls, extra, us_dates):
    meta = cls("d", **extra)
    d = meta.to_dict()
    assert type(d) is dict
    assert d["date_format"] is None and d["unit_meta"] is None
    keys = list(d)
    assert keys[keys.index("date_format"):] == ["date_format", *(["hours_min", "hours_max"] if extra else [])]

    df = us_dates.iloc[[0, 1, 3]] if cls is BusDateTime else us_dates
    meta.extract(df)
    d = meta.to_dict()
    back = cls.from_dict(d)
    assert type(back) is cls
    assert back.date_format == meta.date_format == "%m/%d/%Y"
    assert back.categories == meta.categories
    assert back.nan_freq == meta.nan_freq and back.num_rows == meta.num_rows
    assert type(back.unit_meta) is TimeDelta and back.unit_meta.categories == meta.unit_meta.categories
    assert [c.name for c in back.children] == [c.name for c in meta.children]
    for key, value in extra.items():
        assert d[key] == value and getattr(back, key) == value
    assert back.to_dict() == d


@pytest.mark.parametrize("cls", [DateTime, BusDateTime])
def test_from_dict_missing_keys_and_wrong_types(cls):
    meta = cls.from_dict({"name": "d"})
    assert meta.date_format is None
    with pytest.raises(MetaNotExtractedError):
        meta.unit_meta
    if cls is BusDateTime:
        assert meta.hours_min is None and meta.hours_max is None
    with pytest.raises(KeyError):
        cls.from_dict({})
    with pytest.raises(TypeError, match=type_error("d", "dict", "NoneType")):
        cls.from_dict(None)
    with pytest.raises(TypeError, match=type_error("nan_freq", "float", "int")):
        cls.from_dict({"name": "d", "nan_freq": 0})


def test_from_dict_rebuilds_unit_meta_class():
    d = DateTime("d", unit_meta=TimeDeltaDay("d'")).to_dict()
    assert type(DateTime.from_dict(d).unit_meta) is TimeDeltaDay


# --------------------------------------------------------------------------
# Part columns

PARTS = ["d_dow", "d_second", "d_minute", "d_hour", "d_day", "d_month", "d_year"]


def test_convert_df_for_children():
    df = pd.DataFrame({"d": ["2020-01-31 10:11:12", "2021-12-01 00:00:59"], "x": [1, 2]})
    meta = DateTime("d", date_format="%Y-%m-%d %H:%M:%S")
    assert meta.convert_df_for_children(df) is None
    assert list(df.columns) == ["x"] + PARTS
    assert all(df[c].dtype == "int64" for c in PARTS[1:])
    assert list(df["d_dow"]) == ["Friday", "Wednesday"]
    assert list(df["d_second"]) == [12, 59] and list(df["d_year"]) == [2020, 2021]
    with pytest.raises(KeyError):
        meta.convert_df_for_children(df)


def test_convert_with_missing_values():
    df = pd.DataFrame({"d": ["2020-01-31", None, "junk"]})
    DateTime("d", date_format="%Y-%m-%d").convert_df_for_children(df)
    assert df["d_dow"].isna().tolist() == [False, True, True]
    assert all(df[c].dtype == "float64" for c in PARTS[1:])
    assert df["d_day"].tolist()[0] == 31.0


def test_convert_overwrites_existing_part_columns_in_place():
    df = pd.DataFrame({"d_year": [0], "d": ["2020-01-31"], "z": [0]})
    DateTime("d", date_format="%Y-%m-%d").convert_df_for_children(df)
    assert list(df.columns) == ["d_year", "z"] + [c for c in PARTS if c != "d_year"]
    assert df["d_year"].tolist() == [2020]


def test_convert_then_revert_restores_instants():
    values = pd.DatetimeIndex([datetime(2020, 1, 31, 10, 11, 12, 500000), datetime(1999, 2, 28, 23, 59, 1), None])
    df = pd.DataFrame({"d": values, "x": [1, 2, 3]})
    meta = DateTime("d")
    meta.convert_df_for_children(df)
    assert meta.revert_df_from_children(df) is None
    assert list(df.columns) == ["x", "d"]
    expected = pd.Series(values.floor("s"), name="d")
    pd.testing.assert_series_equal(df["d"], expected, check_dtype=False)


def test_revert_rows_without_year_and_impossible_dates():
    """A generated 30 February gives a missing value for its row, not an error for the frame."""
    df = pd.DataFrame({
        "d_dow": ["x", "x", "x", "x"],
        "d_second": [0, 0, 0, 0], "d_minute": [0, 1, 0, 0], "d_hour": [0, 2, 0, 0],
        "d_day": [30, 1, 29, 29], "d_month": [2, 3, 2, 2], "d_year": [2021, 2020, 2020, np.nan],
    })
    DateTime("d").revert_df_from_children(df)
    assert list(df.columns) == ["d"]
    assert df["d"].isna().tolist() == [True, False, False, True]
    assert df["d"].iloc[1] == pd.Timestamp("2020-03-01 02:01:00")
    assert df["d"].iloc[2] == pd.Timestamp("2020-02-29")


@pytest.mark.parametrize("missing", ["d_year", "d_hour"])
def test_revert_missing_part_column_leaves_frame(missing):
    df = pd.DataFrame({c: [1] for c in PARTS if c != missing})
    before = df.copy()
    with pytest.raises(KeyError):
        DateTime("d").revert_df_from_children(df)
    pd.testing.assert_frame_equal(df, before)


def test_revert_without_weekday_column_writes_then_fails():
    """The weekday column is only dropped: without it the date-time is written and the parts stay."""
    df = pd.DataFrame({"d_second": [1], "d_minute": [2], "d_hour": [3], "d_day": [4], "d_month": [5], "d_year": [2020]})
    with pytest.raises(KeyError):
        DateTime("d").revert_df_from_children(df)
    assert list(df.columns) == PARTS[1:] + ["d"]
    assert df["d"].iloc[0] == pd.Timestamp("2020-05-04 03:02:01")


# --------------------------------------------------------------------------
# BusDateTime

WEEK = ["2024-01-08", "2024-01-09", "2024-01-10", "2024-01-11", "2024-01-12"]  # Monday to Friday


def test_busdatetime_accepts_business_days():
    meta = BusDateTime("d", hours_min=9, hours_max=17).extract(pd.DataFrame({"d": WEEK}))
    assert meta.date_format == "%Y-%m-%d"
    assert len(meta.categories) == 5
    assert (meta.hours_min, meta.hours_max) == (9, 17)
    assert BusDateTime.dtype == "datetime64[ns]"
    assert repr(meta) == "<Affine[datetime64[ns]]: BusDateTime(name=d)>"


@pytest.mark.parametrize("values", [
    pytest.param(WEEK + ["2024-01-13"], id="saturday"),
    pytest.param(pd.Series(pd.to_datetime(["2024-01-12 23:30"])).dt.tz_localize("Etc/GMT+5"),
                 id="friday_evening_west_of_utc"),
])
def test_busdatetime_refuses_weekend(values):
    meta = BusDateTime("d")
    with pytest.raises(ValueError, match=re.escape(BUSDAY_MESSAGE)):
        meta.extract(pd.DataFrame({"d": values}))
    assert meta.date_format is not None  # inferred before the refusal
    with pytest.raises(MetaNotExtractedError):
        meta.categories
    assert meta.num_rows is None


def test_busdatetime_refuses_value_that_does_not_parse():
    """A value the column holds but the format cannot read is no business day."""
    meta = BusDateTime("d", date_format="%Y-%m-%d")
    with pytest.raises(ValueError, match=re.escape(BUSDAY_MESSAGE)):
        meta.extract(pd.DataFrame({"d": WEEK + ["2024-01-1x"]}))
    assert meta.num_rows is None


def test_busdatetime_convert_refusal_leaves_frame():
    df = pd.DataFrame({"d": WEEK + ["2024-01-14"], "x": range(6)})
    before = df.copy()
    with pytest.raises(ValueError, match=re.escape(BUSDAY_MESSAGE)):
        BusDateTime("d", date_format="%Y-%m-%d").convert_df_for_children(df)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("values", [
    pytest.param(WEEK + [None], id="missing_value"),
    pytest.param(WEEK + ["NaN"], id="missing_value_text"),
    pytest.param([], id="empty"),
    pytest.param(["2024-01-09 03:00:00"], id="hours_play_no_part"),
])
def test_busdatetime_accepts(values):
    """Missing values are not days: only the present ones are tested."""
    meta = BusDateTime("d", hours_min=9, hours_max=17).extract(pd.DataFrame({"d": values}, dtype=object))
    assert meta.num_rows == len(values)


@pytest.mark.parametrize("column", [
    pytest.param(lambda v: pd.array(v, dtype="string"), id="string_dtype"),
    pytest.param(pd.Categorical, id="categorical"),
])
def test_busdatetime_missing_texts_in_any_text_column(column):
    """A missing-value text is missing whatever dtype holds the texts; a given text that does not parse is not."""
    meta = BusDateTime("d").extract(pd.DataFrame({"d": column(WEEK + ["NaN", "nat"])}))
    assert meta.nan_freq == pytest.approx(2 / 7)
    with pytest.raises(ValueError, match=re.escape(BUSDAY_MESSAGE)):
        BusDateTime("d", date_format="%Y-%m-%d").extract(pd.DataFrame({"d": column(WEEK + ["NaN", "junk"])}))


def test_busdatetime_update_and_index_paths():
    meta = BusDateTime("d").extract(pd.DataFrame({"d": WEEK}))
    with pytest.raises(ValueError, match=re.escape(BUSDAY_MESSAGE)):
        meta.update_meta(pd.DataFrame({"d": ["2024-01-14"]}))
    assert meta.num_rows == 5
    index = meta.create_index(pd.DataFrame({"d": ["2024-01-14"]}))
    assert len(index) == 1


@pytest.mark.parametrize("kwargs, arg, expected, got", [
    pytest.param({"hours_min": 9.5}, "hours_min", "int", "float", id="float_hours"),
    pytest.param({"hours_min": True}, "hours_min", "int", "bool", id="bool_hours"),
    pytest.param({"hours_max": np.int64(3)}, "hours_max", "int", "numpy.int64", id="numpy_hours"),
])
def test_busdatetime_hours_types(kwargs, arg, expected, got):
    with pytest.raises(TypeError, match=type_error(arg, expected, got)):
        BusDateTime("d", **kwargs)


def test_busdatetime_hours_stored_unchecked():
    meta = BusDateTime("d", hours_min=20, hours_max=-1)
    assert (meta.hours_min, meta.hours_max) == (20, -1)


# --------------------------------------------------------------------------
# Hostile input: values, subclasses and names a user may hand over

LONE = "\udcff"  # a lone surrogate, as os.fsdecode makes of a stray byte


class TupleSeries(pd.Series):
    """A subclass whose tolist gives a tuple."""

    def tolist(self):
        return tuple(pd.Series.tolist(self))


class GeneratorSeries(pd.Series):
    def tolist(self):
        return (v for v in pd.Series.tolist(self))


class NumberSeries(pd.Series):
    def tolist(self):
        return 5


@pytest.mark.parametrize("cls", [
    pytest.param(TupleSeries, id="tuple"),
    pytest.param(GeneratorSeries, id="generator"),
])
@pytest.mark.parametrize("values", [
    pytest.param(["2021-03-04"], id="texts"),
    pytest.param(["2021-03-04", None, "NaN"], id="missing"),
])
def test_tolist_of_a_subclass_may_give_any_iterable(cls, values):
    """The values are read as an iterable, not assumed to be a list."""
    assert dtm.get_date_format(cls(values, dtype=object)) == "%Y-%m-%d"


def test_tolist_giving_no_iterable_is_a_type_error():
    with pytest.raises(TypeError, match="not iterable"):
        dtm.get_date_format(NumberSeries(["2021-03-04"], dtype=object))


def test_str_that_empties_the_lists_holding_its_value():
    """A value's __str__ runs while inference reads the column: what it clears must not be read after."""
    import gc

    class Evil:
        def __str__(self):
            for referrer in gc.get_referrers(self):
                if isinstance(referrer, list):
                    referrer.clear()
            return "2021-03-04"

    assert dtm.get_date_format(pd.Series([Evil(), Evil(), "2021-03-05"], dtype=object)) == "%Y-%m-%d"


@pytest.mark.parametrize("text, expected", [
    pytest.param("a " * 100_000, "a " * 100_000, id="matches"),
    pytest.param("a " * 99_999 + "b ", None, id="fails_at_the_end"),
])
def test_very_long_format_does_not_exhaust_the_stack(monkeypatch, text, expected):
    """Matching backtracks on its own stack: a format of 200 000 steps is fine."""
    monkeypatch.setattr(dtm, "DATE_FORMATS", ["a " * 100_000])
    sr = pd.Series([text], name="long")
    if expected is None:
        with pytest.raises(UnknownDateFormatError, match=re.escape("Unable to infer date format for column long.")):
            dtm.get_date_format(sr)
    else:
        assert dtm.get_date_format(sr) == expected


@pytest.mark.parametrize("call, error, text", [
    pytest.param(lambda: dtm.get_date_format(pd.Series(["zz"], name=LONE)), UnknownDateFormatError,
                 f"Unable to infer date format for column {LONE}.", id="unknown_format"),
    pytest.param(lambda: DateTime(LONE).unit_meta, MetaNotExtractedError, f"Meta {LONE} not extracted.",
                 id="unit_meta"),
])
def test_messages_show_any_name(call, error, text):
    """Names are kept as Python strings: a lone surrogate is shown, not refused by an encoder."""
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


def test_part_columns_of_any_name():
    meta = DateTime(LONE, date_format="%Y-%m-%d")
    assert [c.name for c in meta.children] == [LONE + s for s in ("_dow", "_day", "_month", "_year")]
    assert meta._create_unit_meta().name == LONE + "'"
    df = pd.DataFrame({LONE: ["2020-01-31", "1999-02-28"]})
    meta.convert_df_for_children(df)
    assert list(df.columns) == [LONE + s for s in ("_dow", "_second", "_minute", "_hour", "_day", "_month", "_year")]
    meta.revert_df_from_children(df)
    assert list(df.columns) == [LONE]
    assert df[LONE].tolist() == [pd.Timestamp("2020-01-31"), pd.Timestamp("1999-02-28")]
