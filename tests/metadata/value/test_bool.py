"""Bool and IntegerBool: truth values as booleans and as 0/1 integers."""

import re

import numpy as np
import pandas as pd
import pytest

boolmod = pytest.importorskip("tessaly.metadata.value.bool")

Bool, IntegerBool = boolmod.Bool, boolmod.IntegerBool


def type_error(arg, expected, got):
    return re.escape(f"Argument '{arg}' has incorrect type (expected {expected}, got {got})")


def test_integer_bool_reads_words_as_missing():
    meta = IntegerBool("b").extract(pd.DataFrame({"b": ["0", "1", "word"]}))
    assert meta.categories == [0, 1]
    assert all(type(c) is np.int64 for c in meta.categories)
    assert meta.nan_freq == pytest.approx(1 / 3)
    assert meta.precision == 1
    assert repr(meta) == "<Ring[int64]: IntegerBool(name=b)>"


def test_integer_bool_update_reads_words_as_missing():
    """A later frame is read as the first one was, not refused by the integer conversion."""
    meta = IntegerBool("b").extract(pd.DataFrame({"b": [0, 1]}))
    meta.update_meta(pd.DataFrame({"b": ["1", "x"]}))
    assert meta.categories == [0, 1]
    assert meta.num_rows == 4 and meta.nan_freq == 0.25


def test_integer_bool_class_precision():
    fresh = IntegerBool("b")
    assert type(fresh.precision) is np.int64 and fresh.precision == 1
    fresh.precision = np.int64(5)
    assert fresh.precision == 5 and IntegerBool("c").precision == 1
    with pytest.raises(ValueError):
        IntegerBool("z").extract(pd.DataFrame({"z": [0, 0]})).precision


def test_integer_bool_unit_meta_is_integer_bool():
    meta = IntegerBool("b").extract(pd.DataFrame({"b": [1, 0, 1]}))
    assert type(meta.unit_meta) is IntegerBool and meta.unit_meta.categories == [0, 1]
    back = IntegerBool.from_dict(meta.to_dict())
    assert type(back.unit_meta) is IntegerBool and back.categories == [0, 1]


def test_bool_categories():
    meta = Bool("t").extract(pd.DataFrame({"t": [True, None, False, True]}))
    assert meta.categories == [False, True]
    assert all(type(c) is np.bool_ for c in meta.categories)
    assert (meta.min, meta.max) == (False, True)
    assert meta.nan_freq == 0.25
    assert repr(meta) == "<Ordinal[bool]: Bool(name=t)>"
    back = Bool.from_dict(meta.to_dict())
    assert type(back) is Bool and back.categories == [False, True]


@pytest.mark.parametrize("cls, given, frame, extracted", [
    pytest.param(Bool, [True, False], pd.DataFrame({"c": [True]}), [False, True], id="bool"),
    pytest.param(IntegerBool, [1, 0], pd.DataFrame({"c": [1]}), [0, 1], id="integer_bool"),
])
def test_given_categories_kept_until_extraction(cls, given, frame, extracted):
    meta = cls("c", categories=given)
    assert meta.categories == given
    assert meta.extract(frame).categories == extracted


@pytest.mark.parametrize("cls", [Bool, IntegerBool])
@pytest.mark.parametrize("kwargs, arg, expected, got", [
    ({"name": b"c"}, "name", "str", "bytes"),
    ({"name": "c", "nan_freq": 0}, "nan_freq", "float", "int"),
    ({"name": "c", "num_rows": False}, "num_rows", "int", "bool"),
])
def test_constructor_types(cls, kwargs, arg, expected, got):
    with pytest.raises(TypeError, match=type_error(arg, expected, got)):
        cls(**kwargs)


def test_signatures_and_class_attributes():
    import inspect

    assert list(inspect.signature(Bool.__init__).parameters) == [
        "self", "name", "children", "categories", "nan_freq", "num_rows"]
    assert list(inspect.signature(IntegerBool.__init__).parameters)[-1] == "unit_meta"
    assert (Bool.dtype, IntegerBool.dtype, Bool.pd_dtype, IntegerBool.pd_dtype) == ("bool", "int64", "object", "object")
    assert type(IntegerBool._precision) is np.int64
