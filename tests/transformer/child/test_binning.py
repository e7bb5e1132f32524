"""The binning transformer: BinningTransformer."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.transformer.base import Transformer
from tessaly.transformer.child.binning import BinningTransformer

BAD_ARG = "Argument '{}' has incorrect type (expected {}, got {})"


def test_construction_and_text():
    t = BinningTransformer("c", 3)
    assert issubclass(BinningTransformer, Transformer)
    assert BinningTransformer.__doc__.startswith("Bin continous values into discrete bins.")
    assert (t.bins, t.remove_outliers, t.quantile_based, t.kwargs, t._bins) == (3, 0.1, False, {}, None)
    assert str(t) == repr(t) == "BinningTransformer(name=c, bins=3, remove_outliers=0.1, quantile_based=False, )"
    t = BinningTransformer("c", 4, None, True, right=False, precision=2)
    assert repr(t) == ("BinningTransformer(name=c, bins=4, remove_outliers=None, quantile_based=True, "
                       "right=False, precision=2)")
    assert BinningTransformer("c", 2).kwargs is not BinningTransformer("c", 2).kwargs


@pytest.mark.parametrize("args, argument, expected, got", [
    pytest.param((None, 3), "name", "str", "NoneType", id="name_none"),
    pytest.param(("c", True), "bins", "int", "bool", id="bins_bool"),
    pytest.param(("c", 3.0), "bins", "int", "float", id="bins_float"),
    pytest.param(("c", np.int64(3)), "bins", "int", "numpy.int64", id="bins_numpy"),
    pytest.param(("c", 3, 0), "remove_outliers", "float", "int", id="remove_outliers_int"),
])
def test_argument_types(args, argument, expected, got):
    with pytest.raises(TypeError, match=re.escape(BAD_ARG.format(argument, expected, got))):
        BinningTransformer(*args)


def numbers(n=20):
    return pd.DataFrame({"c": np.arange(n, dtype=float)})


@pytest.mark.parametrize("remove_outliers, lower, upper", [
    pytest.param(0.1, 5.0, 95.0, id="default_5_95"),
    pytest.param(0.05, 2.5, 97.5, id="2_5_97_5"),
])
def test_trimming_percentiles(remove_outliers, lower, upper):
    values = np.arange(101, dtype=float)
    df = pd.DataFrame({"c": values})
    t = BinningTransformer("c", 2, remove_outliers).fit(df)
    # inner edge: the midpoint of the trimmed range
    assert t._bins[1] == pytest.approx((np.percentile(values, lower) + np.percentile(values, upper)) / 2, rel=1e-2)
    assert (t._bins[0], t._bins[-1]) == (0.0, 100.0)


@pytest.mark.parametrize("remove_outliers", [None, 0.0, 1.0])
def test_no_trimming(remove_outliers):
    """None and 0.0 skip trimming; 1.0 gives equal percentiles and falls back to the whole range."""
    df = numbers(11)
    t = BinningTransformer("c", 2, remove_outliers).fit(df)
    assert t._bins[1] == pytest.approx(5.0, rel=1e-2)


def test_outer_edges_are_untrimmed_extremes_and_every_value_gets_a_bin():
    df = pd.DataFrame({"c": [-100.0, *range(10), 100.0, np.nan]})
    before = df.copy()
    t = BinningTransformer("c", 3).fit(df)
    pd.testing.assert_frame_equal(df, before)
    assert isinstance(t._bins, list) and (t._bins[0], t._bins[-1]) == (-100.0, 100.0)
    out = t.transform(df)
    assert out is df and isinstance(df["c"].dtype, pd.CategoricalDtype)
    assert df["c"].isna().tolist() == [False] * 12 + [True]


@pytest.mark.parametrize("quantile_based, kwargs", [
    (False, {}), (True, {}), (False, {"right": False}), (False, {"precision": 1}), (True, {"precision": 1}),
])
def test_extremes_fall_in_outer_bins(quantile_based, kwargs):
    df = numbers()
    t = BinningTransformer("c", 4, None, quantile_based, **kwargs).fit(df)
    t.transform(df)
    assert df["c"].notna().all()
    assert df["c"].iloc[0] == df["c"].cat.categories[0] and df["c"].iloc[-1] == df["c"].cat.categories[-1]


def test_datetime_bins_are_left_closed_and_hold_the_maximum():
    df = pd.DataFrame({"d": pd.date_range("2021-01-01", periods=10, freq="D")})
    t = BinningTransformer("d", 3, None).fit(df)
    assert isinstance(t._bins, pd.IntervalIndex) and t._bins.closed == "left" and len(t._bins) == 3
    assert t._bins[0].left == df["d"].min() and t._bins[-1].right == df["d"].max()
    t.transform(df)
    assert df["d"].notna().all() and df["d"].iloc[-1] == t._bins[-1]


def test_timedelta_edges_stay_a_list():
    df = pd.DataFrame({"d": pd.to_timedelta(np.arange(10), unit="D")})
    t = BinningTransformer("d", 2, None).fit(df)
    assert isinstance(t._bins, list)


def test_stored_keywords_reach_cut_and_qcut():
    df = numbers()
    t = BinningTransformer("c", 4, None, True, labels=False).fit(df)
    t.transform(df)
    assert sorted(df["c"].unique().tolist()) == [0, 1, 2, 3]
    with pytest.raises(TypeError):
        BinningTransformer("c", 2, None, retbins=False).fit(numbers())


def test_failures_propagate():
    with pytest.raises(KeyError):
        BinningTransformer("x", 2).fit(numbers())
    with pytest.raises(IndexError):  # numpy's percentile of nothing
        BinningTransformer("c", 2).fit(pd.DataFrame({"c": [np.nan, np.nan]}))
    with pytest.raises(ValueError):  # cut of nothing
        BinningTransformer("c", 2, None).fit(pd.DataFrame({"c": [np.nan, np.nan]}))
    with pytest.raises(TypeError):
        BinningTransformer("c", 2).transform(numbers())


def test_inverse_is_the_base_one():
    df = numbers()
    t = BinningTransformer("c", 2).fit(df)
    assert t.inverse_transform(df, produce_nans=True) is df
