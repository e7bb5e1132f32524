"""Column-dropping transformers: SkavelTransformer, DropConstantColumnTransformer."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.exceptions import MetaNotExtractedError
from tessaly.metadata.factory import MetaExtractor
from tessaly.metadata.value import String
from tessaly.transformer.base import Transformer
from tessaly.transformer.child.skavel import DropConstantColumnTransformer, SkavelTransformer
from tessaly.transformer.exceptions import FittingError, NonInvertibleTransformError, TransformerNotFitError

DROPPERS = [SkavelTransformer, DropConstantColumnTransformer]


def two_columns():
    return pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})


@pytest.mark.parametrize("cls", DROPPERS)
def test_transform_returns_new_frame_without_the_column(cls):
    df = two_columns()
    t = cls(name="a")
    if cls is DropConstantColumnTransformer:
        t = cls(name="a", constant_value=1)
    out = t.fit(df).transform(df, produce_nans=True)
    assert out is not df and out.columns.tolist() == ["b"] and df.columns.tolist() == ["a", "b"]
    without = pd.DataFrame({"b": [1]})
    again = t.transform(without)
    assert again is not without and again.equals(without)


@pytest.mark.parametrize("cls", DROPPERS)
def test_out_columns_fresh_empty_list(cls):
    t = cls(name="a")
    first = t.out_columns
    first.append("x")
    assert first is not t.out_columns and t.out_columns == [] and t.in_columns == ["a"]


@pytest.mark.parametrize("cls", DROPPERS)
@pytest.mark.parametrize("name", [None, 3])
def test_name_must_be_text(cls, name):
    with pytest.raises(TypeError, match=re.escape(
            f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})")):
        cls(name=name)


def test_skavel_text_and_inverse():
    t = SkavelTransformer(name="a")
    assert issubclass(SkavelTransformer, Transformer)
    assert str(t) == repr(t) == "SkavelTransformer(name=a)"
    assert t.fit(two_columns()) is t and t.is_fitted()
    with pytest.raises(NonInvertibleTransformError, match=re.escape("SkavelTransformer(name=a) is not invertible.")):
        t.inverse_transform(two_columns())


def test_given_constant_is_kept_without_looking_at_data():
    t = DropConstantColumnTransformer(name="a", constant_value=5)
    assert t.fit(two_columns()) is t
    df = two_columns()
    assert t.inverse_transform(df, produce_nans=False) is df and df["a"].tolist() == [5, 5, 5]
    assert str(t) == "DropConstantColumnTransformer(name=a, constant_value=5)"
    assert str(DropConstantColumnTransformer("a", "x")) == "DropConstantColumnTransformer(name=a, constant_value=x)"


def test_learned_constant_fills_every_row():
    t = DropConstantColumnTransformer(name="a").fit(pd.DataFrame({"a": [7, None, 7]}))
    assert t._constant_value == 7
    df = t.transform(pd.DataFrame({"a": [7, None, 7], "b": [1, 2, 3]}))
    out = t.inverse_transform(df)
    assert out is df and out.columns.tolist() == ["b", "a"] and out["a"].tolist() == [7, 7, 7]


@pytest.mark.parametrize("values", [[1, 2], [None, None], []])
def test_fit_refuses_non_constant_column(values):
    t = DropConstantColumnTransformer(name="a")
    with pytest.raises(FittingError) as info:
        t.fit(pd.DataFrame({"a": values}, dtype=object))
    assert info.value.args == () and t._constant_value is None and not t.is_fitted()
    with pytest.raises(TransformerNotFitError,
                       match=re.escape("DropConstantColumnTransformer(name=a, constant_value=None) has not been fit.")):
        t.inverse_transform(pd.DataFrame({"b": [1]}))


def test_fit_without_the_column():
    with pytest.raises(KeyError):
        DropConstantColumnTransformer(name="a").fit(pd.DataFrame({"b": [1]}))


def test_from_meta():
    df = pd.DataFrame({"one": ["x", "x"], "two": ["x", "y"], "none": [None, None]})
    meta = MetaExtractor.extract(df)
    one = DropConstantColumnTransformer.from_meta(meta["one"])
    assert type(one) is DropConstantColumnTransformer and one.name == "one" and one._constant_value == "x"
    empty = DropConstantColumnTransformer.from_meta(meta["none"])
    assert empty._constant_value is np.nan
    assert empty.inverse_transform(pd.DataFrame({"b": [1, 2]}))["none"].isna().all()
    two = DropConstantColumnTransformer.from_meta(meta["two"])
    assert two._constant_value is None
    with pytest.raises(FittingError):
        two.fit(df)

    class Sub(DropConstantColumnTransformer):
        pass

    assert type(Sub.from_meta(meta["one"])) is DropConstantColumnTransformer
    with pytest.raises(MetaNotExtractedError):
        DropConstantColumnTransformer.from_meta(String("a"))
