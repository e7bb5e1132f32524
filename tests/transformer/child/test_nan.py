"""The missing-value indicator transformer: NanTransformer."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.factory import MetaExtractor
from tessaly.transformer.base import Transformer
from tessaly.transformer.child.nan import NanTransformer


def test_indicator_marks_missing_and_infinite():
    df = pd.DataFrame({"x": [1.0, np.inf, -np.inf, np.nan, 5.0], "y": [1, 2, 3, 4, 5]})
    t = NanTransformer("x")
    assert t.transform(df, produce_nans=True) is df
    assert df.columns.tolist() == ["x", "y", "x_nan"]
    assert df["x_nan"].tolist() == [1, 2, 2, 2, 1]
    assert df["x"].isna().tolist() == [False, True, True, True, False]


@pytest.mark.parametrize("dtype, marker", [("float32", np.float32), ("float64", float), ("object", float)])
def test_marker_follows_the_dtype(dtype, marker):
    df = pd.DataFrame({"x": pd.Series([np.inf, 1.0], dtype=dtype)})
    NanTransformer("x").transform(df)
    assert df["x"].dtype == dtype or dtype == "object"
    assert isinstance(df["x"].iloc[0], marker) and np.isnan(df["x"].iloc[0])


def test_no_missing_values_and_empty_frame():
    df = pd.DataFrame({"x": ["a", "b"]})
    NanTransformer("x").transform(df)
    assert df["x_nan"].tolist() == [1, 1]
    empty = pd.DataFrame({"x": pd.Series([], dtype=float)})
    NanTransformer("x").transform(empty)
    assert empty["x_nan"].tolist() == []


def test_second_transform_overwrites_the_indicator():
    df = pd.DataFrame({"x": [np.inf, 2.0]})
    t = NanTransformer("x")
    t.transform(df)
    first = df.copy()
    t.transform(df)
    pd.testing.assert_frame_equal(df, first)


def test_round_trip():
    original = pd.DataFrame({"x": [1.0, np.inf, np.nan, 4.0]})
    df = original.copy()
    t = NanTransformer("x")
    t.inverse_transform(t.transform(df))
    assert df.columns.tolist() == ["x"]
    pd.testing.assert_series_equal(df["x"], original["x"].replace([np.inf], np.nan))


@pytest.mark.parametrize("indicator, missing", [
    pytest.param([1, 2, 0, 3, np.nan], [False, True, True, True, True], id="anything_but_one"),
])
def test_inverse_treats_all_but_one_as_missing(indicator, missing):
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 5.0], "x_nan": indicator})
    assert NanTransformer("x").inverse_transform(df) is df
    assert df["x"].isna().tolist() == missing and "x_nan" not in df


@pytest.mark.parametrize("values", [
    pd.Series([1.5, 2.5, 3.5, 4.5], dtype="float32"), pd.Series([1.5, 2.5, 3.5, 4.5]),
    pd.Series([1, 2, 3, 4]), pd.Series([True, False, True, False]), pd.Series(["a", "b", "c", "d"]),
    pd.Series([1.5, None, 3.5, 4.5], dtype="Float64"),
], ids=["float32", "float64", "int", "bool", "text", "nullable"])
@pytest.mark.parametrize("indicator", [
    pd.Series([1, 2, 1, 3]), pd.Series([1, 2, 1, 3], dtype="uint8"), pd.Series([1.0, np.nan, 1.0, 0.0]),
    pd.Series([1, 1, 1, 1]), pd.Series([1, 2, 1, 1], dtype="Int64"),
], ids=["codes", "unsigned", "float_codes", "none_missing", "nullable_codes"])
def test_inverse_missing_cells_and_dtype_as_pandas_where_gives_them(values, indicator):
    df = pd.DataFrame({"x": values.copy(), "x_nan": indicator})
    NanTransformer("x").inverse_transform(df)
    expected = values.where(~(indicator - 1).astype(bool), np.nan)
    pd.testing.assert_series_equal(df["x"], expected, check_names=False)


def test_inverse_without_nans_keeps_values():
    df = pd.DataFrame({"x": [1.0, 2.0], "x_nan": [2, 2]})
    NanTransformer("x").inverse_transform(df, produce_nans=False)
    assert df.columns.tolist() == ["x"] and df["x"].tolist() == [1.0, 2.0]
    only_indicator = pd.DataFrame({"x_nan": [1]})
    NanTransformer("x").inverse_transform(only_indicator, produce_nans=False)
    assert only_indicator.columns.tolist() == []


def test_missing_columns_leave_frame_unchanged():
    t = NanTransformer("x")
    df = pd.DataFrame({"y": [1]})
    with pytest.raises(KeyError):
        t.transform(df)
    with pytest.raises(KeyError):
        t.inverse_transform(df)
    assert df.columns.tolist() == ["y"]
    no_values = pd.DataFrame({"x_nan": [1]})
    with pytest.raises(KeyError):
        t.inverse_transform(no_values)
    assert no_values.columns.tolist() == ["x_nan"]


def test_members():
    t = NanTransformer("x")
    assert issubclass(NanTransformer, Transformer) and not t.is_fitted() and t.fit(pd.DataFrame()) is t
    assert repr(t) == str(t) == 'NanTransformer(name="x")'
    cols = t.out_columns
    cols.append("z")
    assert t.out_columns == ["x", "x_nan"]

    class Sub(NanTransformer):
        pass

    assert repr(Sub("x")) == 'Sub(name="x")'
    meta = MetaExtractor.extract(pd.DataFrame({"f": [1.0, None]}))
    built = Sub.from_meta(meta["f"])
    assert type(built) is Sub and built.name == "f"
    with pytest.raises(TypeError, match=re.escape("Argument 'name' has incorrect type (expected str, got int)")):
        NanTransformer(1)
