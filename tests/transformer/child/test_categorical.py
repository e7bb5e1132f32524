"""Categorical codes of one column: CategoricalTransformer and NanDict."""

import inspect
import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.exceptions import MetaNotExtractedError
from tessaly.metadata.factory import MetaExtractor
from tessaly.metadata.value import String
from tessaly.transformer.base import Transformer
from tessaly.transformer.child import categorical
from tessaly.transformer.child.categorical import CategoricalTransformer, NanDict


def coded(t, values):
    df = pd.DataFrame({"a": values})
    out = t.transform(df)
    assert out is df
    return df["a"].tolist()


def decoded(t, codes):
    df = pd.DataFrame({"a": codes})
    assert t.inverse_transform(df) is df
    return df["a"].tolist()


def same(a, b):
    """Element-wise equality with missing values equal to each other."""
    return len(a) == len(b) and all((pd.isna(x) and pd.isna(y)) or x == y for x, y in zip(a, b))


def test_class_shape():
    assert issubclass(CategoricalTransformer, Transformer) and issubclass(NanDict, dict)
    assert CategoricalTransformer.__doc__.startswith("Map nominal values onto integers.")
    assert NanDict.__doc__ == "A dictionary that returns 0 when the key doesn't exist"
    assert str(inspect.signature(CategoricalTransformer.__init__)) == \
        "(self, name: 'str', categories: 'Optional[Sequence]' = None)"
    assert categorical.np is np and categorical.pd is pd and categorical.Transformer is Transformer


def test_codes_from_data_and_inverse():
    t = CategoricalTransformer("a")
    df = pd.DataFrame({"a": ["x", "y", "x", np.nan, "z"]})
    assert t.fit(df) is t and t.is_fitted() and t.categories is None
    assert t.category_to_idx == {"x": 1, "y": 2, "z": 3}
    assert isinstance(t.category_to_idx, NanDict)
    assert t.idx_to_category[0] is np.nan
    assert coded(t, ["x", "y", "x", np.nan, "z"]) == [1, 2, 1, 0, 3]
    assert same(decoded(t, [1, 0, 3]), ["x", np.nan, "z"])


@pytest.mark.parametrize("categories, data, expected", [
    pytest.param(["b", "a"], ["a", "b"], [2, 1], id="given_order_wins"),
    pytest.param(["a", None, "b"], ["b", "a"], [2, 1], id="missing_given_category_dropped"),
    pytest.param(["a", np.nan, "b"], ["b", "a"], [2, 1], id="nan_given_category_dropped"),
    pytest.param(["a", "b", "a"], ["a", "b"], [3, 2], id="repeat_keeps_last_position"),
    pytest.param([3, 1], [1, 3, 5], [2, 1, 0], id="integers"),
    pytest.param(["1", 1, 2.5], [1, "1", 2.5, 2], [2, 1, 3, 0], id="mixed_not_turned_into_texts"),
])
def test_given_categories(categories, data, expected):
    t = CategoricalTransformer("a", categories).fit(pd.DataFrame({"a": data}))
    assert coded(t, data) == expected
    assert t.categories is categories


def test_repeated_category_decodes_from_both_positions():
    t = CategoricalTransformer("a", ["a", "b", "a"]).fit(pd.DataFrame({"a": ["a"]}))
    assert decoded(t, [1, 3, 2]) == ["a", "a", "b"]


@pytest.mark.parametrize("values", [
    pytest.param([3, 1, 3], id="int"),
    pytest.param([True, False, True], id="bool"),
    pytest.param([1.5, 2.5, 1.5], id="float"),
    pytest.param([1, "x", 2.5], id="mixed"),
])
def test_non_text_categories_round_trip(values):
    """Numbers, booleans and mixed columns keep their categories (not coded to 0, not decoded to missing)."""
    df = pd.DataFrame({"a": values})
    t = CategoricalTransformer("a").fit(df)
    codes = coded(t, values)
    assert 0 not in codes
    back = decoded(t, codes)
    assert back == values and [type(v) for v in back] == [type(v) for v in values]


def test_only_missing_values():
    t = CategoricalTransformer("a").fit(pd.DataFrame({"a": [None, np.nan]}))
    assert t.category_to_idx == {} and list(t.idx_to_category) == [0]
    assert coded(t, [None, np.nan]) == [0, 0]
    assert same(decoded(t, [0, 0]), [np.nan, np.nan])


def test_unseen_value_is_zero_and_table_does_not_grow():
    t = CategoricalTransformer("a").fit(pd.DataFrame({"a": ["x"]}))
    assert coded(t, ["q", "x", None]) == [0, 1, 0]
    assert t.category_to_idx == {"x": 1}


@pytest.mark.parametrize("values", [
    pytest.param(pd.to_datetime(["2021-01-01", None, "2021-01-02"]), id="datetime_ns"),
    pytest.param(pd.to_timedelta(["1d", None, "2d"]), id="timedelta_ns"),
])
def test_nanosecond_columns(values):
    df = pd.DataFrame({"a": values})
    t = CategoricalTransformer("a").fit(df)
    assert coded(t, values) == [1, 0, 2]
    back = decoded(t, [1, 0, 2])
    assert [pd.isna(v) for v in back] == [False, True, False]
    assert pd.Series([back[0], back[2]]).astype(values.dtype).tolist() == [values[0], values[2]]


def test_before_fit():
    t = CategoricalTransformer("a")
    assert coded(t, ["x", None]) == [0, 0]
    assert same(decoded(t, [0]), [np.nan])
    with pytest.raises(KeyError):
        decoded(t, [1])


@pytest.mark.parametrize("code", [-1, 4, np.nan])
def test_unknown_code_leaves_frame_unchanged(code):
    t = CategoricalTransformer("a").fit(pd.DataFrame({"a": ["x", "y", "z"]}))
    df = pd.DataFrame({"a": [1, code]})
    before = df.copy()
    with pytest.raises(KeyError):
        t.inverse_transform(df)
    pd.testing.assert_frame_equal(df, before)


def test_second_fit_keeps_earlier_entries():
    t = CategoricalTransformer("a").fit(pd.DataFrame({"a": ["x", "y"]}))
    t.fit(pd.DataFrame({"a": ["z"]}))
    assert t.category_to_idx == {"x": 1, "y": 2, "z": 1}
    assert coded(t, ["y", "z"]) == [2, 1]


def test_missing_column():
    t = CategoricalTransformer("a")
    for call in (t.fit, t.transform, t.inverse_transform):
        with pytest.raises(KeyError):
            call(pd.DataFrame({"b": [1]}))


def test_keyword_options_ignored_and_repr():
    t = CategoricalTransformer("a", ["p"])
    assert repr(t) == str(t) == 'CategoricalTransformer(name="a", categories=[\'p\'])'
    t.fit(pd.DataFrame({"a": ["p"]}))
    df = pd.DataFrame({"a": ["p"]})
    assert t.transform(df, produce_nans=False, anything=1) is df
    assert t.inverse_transform(df, produce_nans=False)["a"].tolist() == ["p"]


class Sub(CategoricalTransformer):
    pass


def test_from_meta_and_from_model():
    df = pd.DataFrame({"s": ["b", "a", None, "b"], "i": [4, 2, 2, 4]})
    meta = MetaExtractor.extract(df)
    t = Sub.from_meta(meta["s"])
    assert type(t) is Sub and t.name == "s" and repr(t) == "Sub(name=\"s\", categories=['a', 'b'])"
    t.fit(df)
    out = df.copy()
    t.transform(out)
    assert out["s"].tolist() == [2, 1, 0, 2]

    ti = CategoricalTransformer.from_meta(meta["i"]).fit(df)
    codes = df.copy()
    ti.transform(codes)
    assert codes["i"].tolist() == [2, 1, 1, 2]
    assert ti.inverse_transform(codes)["i"].tolist() == [4, 2, 2, 4]

    class Model:
        name = "s"
        categories = ["a"]

    assert CategoricalTransformer.from_model(Model()).categories == ["a"]
    with pytest.raises(MetaNotExtractedError, match=re.escape("Meta 's' hasn't been extracted yet.")):
        CategoricalTransformer.from_meta(String("s"))


@pytest.mark.parametrize("name", [None, 1, type("Text", (str,), {})("a")])
def test_name_must_be_text(name):
    with pytest.raises(TypeError, match=re.escape(
            f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})")):
        CategoricalTransformer(name)


def test_nandict():
    d = NanDict()
    assert d[42] == 0 and len(d) == 0 and 42 not in d and d.get(42) is None


def test_code_table_holding_non_integers_is_refused():
    t = CategoricalTransformer("a")
    t.category_to_idx["x"] = "one"
    with pytest.raises(TypeError, match="category codes must be integers"):
        t.transform(pd.DataFrame({"a": ["x"]}))


def test_hostile_key_equality_does_not_crash():
    """A value whose __eq__ empties the code table while it is looked up gets a clean answer."""
    t = CategoricalTransformer("a").fit(pd.DataFrame({"a": ["x", "y"]}))

    class Evil:
        def __hash__(self):
            return hash("x")

        def __eq__(self, other):
            t.category_to_idx.clear()
            return False

    codes = coded(t, [Evil(), "y"])
    assert codes[0] == 0


@pytest.mark.parametrize("categories, data, expected", [
    pytest.param([3, 1], [1.0, 3.0, 2.0, np.nan], [2, 1, 0, 0], id="float_column_int_keys"),
    pytest.param([3.0, 2.5], [3, 2, 1], [1, 0, 0], id="int_column_float_keys"),
    pytest.param([2**62, 1], [2**62, 1, 2**62 + 1], [1, 2, 0], id="large_integers"),
    pytest.param([1, "a"], [1.0, 2.0], [1, 0], id="float_column_mixed_keys"),
    pytest.param([True, False], [True, False, True], [1, 2, 1], id="bool_column"),
])
def test_numeric_columns_match_as_python_equality(categories, data, expected):
    """Coding a numeric column gives what a dictionary lookup per value would give."""
    t = CategoricalTransformer("a", categories).fit(pd.DataFrame({"a": ["unused"]}))
    assert coded(t, data) == expected == [t.category_to_idx[v] for v in data]


def test_tuple_categories_decode_as_tuples():
    t = CategoricalTransformer("a", [(1, 2), (3, 4)]).fit(pd.DataFrame({"a": [0]}))
    assert t.category_to_idx == {(1, 2): 1, (3, 4): 2}
    assert decoded(t, [2, 1]) == [(3, 4), (1, 2)]


@pytest.mark.parametrize("values", [
    pytest.param(np.random.default_rng(1).integers(0, 40, 500), id="int"),
    pytest.param(np.where(np.random.default_rng(2).random(500) < 0.1, np.nan,
                          np.random.default_rng(3).integers(0, 9, 500) / 2), id="float_with_nan"),
    pytest.param(np.random.default_rng(4).choice(np.array(["x", None, 3, 2.5, True], dtype=object), 500),
                 id="mixed_objects"),
])
def test_agrees_with_per_row_lookup(values):
    """Coding and decoding equal a dictionary lookup applied to each row, dtype included."""
    train = pd.DataFrame({"a": values[:300]})
    t = CategoricalTransformer("a").fit(train)
    df = pd.DataFrame({"a": values})
    expected_codes = df["a"].apply(lambda v: t.category_to_idx[v])
    t.transform(df)
    pd.testing.assert_series_equal(df["a"], expected_codes)
    expected_values = df["a"].apply(lambda c: t.idx_to_category[c])
    t.inverse_transform(df)
    pd.testing.assert_series_equal(df["a"], expected_values)


@pytest.mark.parametrize("dtype", ["Int64", "Float64"])
def test_nullable_columns(dtype):
    t = CategoricalTransformer("a").fit(pd.DataFrame({"a": pd.Series([1, None, 2], dtype=dtype)}))
    assert coded(t, pd.Series([2, None, 1], dtype=dtype)) == [2, 0, 1]
    with pytest.raises(KeyError):
        t.inverse_transform(pd.DataFrame({"a": pd.Series([1, None], dtype="Int64")}))


# ---------------------------------------------------------------------------
# produce_nans=False: no missing value comes back

def fitted(values, categories=None):
    t = CategoricalTransformer("a", categories)
    t.fit(pd.DataFrame({"a": values}))
    return t


@pytest.mark.parametrize("codes", [
    pytest.param(np.array([1, 0, 2, 0, 0, 2, 2, 1] * 50), id="int64"),
    pytest.param(np.array([1, 0, 2, 0, 0, 2, 2, 1] * 50, dtype=np.int32), id="int32"),
    pytest.param(np.array([1.0, 0.0, 2.0, 0.0, 0.0, 2.0, 2.0, 1.0] * 50), id="float"),
    pytest.param(np.array([1, 0, 2, 0, 0, 2, 2, 1] * 50, dtype=object), id="object"),
])
def test_missing_codes_take_the_codes_of_other_rows(codes):
    t = fitted(["x", "y", "z", np.nan])
    index = pd.RangeIndex(10, 10 + len(codes))
    df = pd.DataFrame({"a": codes}, index=index)
    np.random.seed(4)
    out = t.inverse_transform(df, produce_nans=False)["a"]
    assert out.notna().all() and out.index.equals(index)
    kept = codes != 0
    assert (out[kept] == np.where(codes[kept] == 1, "x", "y")).all()
    # the missing rows are filled from the shares of the others (x 1/3, y 2/3); z never occurs
    filled = out[~kept].value_counts(normalize=True)
    assert set(filled.index) == {"x", "y"} and abs(filled["y"] - 2 / 3) < 0.12
    # the same generator state gives the same draws, and the flag left on keeps the missing values
    np.random.seed(4)
    again = t.inverse_transform(pd.DataFrame({"a": codes}, index=index), produce_nans=False)["a"]
    pd.testing.assert_series_equal(out, again)
    kept_missing = t.inverse_transform(pd.DataFrame({"a": codes}), produce_nans=True)["a"]
    assert kept_missing.isna().sum() == (codes == 0).sum()


def test_a_column_of_missing_codes_draws_every_category():
    t = fitted([True, False, np.nan])
    out = t.inverse_transform(pd.DataFrame({"a": np.zeros(300, dtype=np.int64)}), produce_nans=False)["a"]
    assert out.notna().all() and set(out) == {True, False}


def test_without_categories_nothing_can_be_drawn():
    t = fitted([np.nan, np.nan])
    out = t.inverse_transform(pd.DataFrame({"a": [0, 0]}), produce_nans=False)["a"]
    assert out.isna().all()


def test_an_unknown_code_still_raises_with_the_flag_off():
    t = fitted(["x"])
    with pytest.raises(KeyError):
        t.inverse_transform(pd.DataFrame({"a": [0, 7]}), produce_nans=False)
