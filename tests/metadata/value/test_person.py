"""Person: a column group described by its labels and locales, split into and joined from its label columns."""

import re

import numpy as np
import pandas as pd
import pytest

personmod = pytest.importorskip("tessaly.metadata.value.person")
from tessaly.config import PersonLabels  # noqa: E402
from tessaly.metadata.value.categorical import String  # noqa: E402
from tessaly.util.locale import faker_utils  # noqa: E402
from tessaly.util.locale.locale import (  # noqa: E402
    Provider, _validate_locales, get_supported_country_codes, get_supported_country_names, lookup_country_code)

Person = personmod.Person
TFL = PersonLabels(title="t", firstname="f", lastname="l")
BOTH = ("Got both 'locales' argument, {}, and country set in labels,\n                {}, Cannot set both "
        "'locales' and 'country', as they are mutually\n                exclusive.")


def type_error(arg, expected, got):
    return re.escape(f"Argument '{arg}' has incorrect type (expected {expected}, got {got})")


# --------------------------------------------------------------------------
# Construction


def test_one_label():
    meta = Person("P", labels=PersonLabels(email="A"), num_rows=4, nan_freq=0.5)
    assert meta.params == {"email": "A"}
    assert meta.keys() == ["A"]
    child = meta.children[0]
    assert type(child) is String and (child.num_rows, child.nan_freq) == (4, 0.5)
    assert meta.labels == PersonLabels(email="A")
    assert meta.locales is None


def test_params_shared_labels_fresh():
    meta = Person("P", labels=TFL)
    assert meta.params is meta.params
    assert meta.labels is not meta.labels and meta.labels == TFL


@pytest.mark.parametrize("name, labels, locales, message", [
    pytest.param("P", PersonLabels(), None, "At least one of labels must be given", id="no_label"),
    pytest.param("P", PersonLabels(), "xx", "At least one of labels must be given", id="no_label_before_locales"),
    pytest.param("t", TFL, None, "Value of 'name' can't be equal to any other label.", id="name_is_label"),
    pytest.param("P", PersonLabels(title="a", email="a"), None, "There can't be any duplicated labels.",
                 id="duplicate"),
    pytest.param("P", PersonLabels(title="a", country="c"), [], BOTH.format([], "c"), id="country_and_empty_locales"),
    pytest.param("P", PersonLabels(title="a", country="c"), "xx_XX", BOTH.format("xx_XX", "c"),
                 id="country_before_locale_check"),
    pytest.param("P", TFL, ("en_GB",), "Invalid type for locales: <class 'tuple'>", id="tuple_locales"),
    pytest.param("P", TFL, ["en_GB", 3], "Invalid type for locales: <class 'list'>", id="non_text_locale"),
])
def test_constructor_refusals(name, labels, locales, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        Person(name, labels=labels, locales=locales)


def test_default_labels_refused():
    """Every field of the default record is unset."""
    with pytest.raises(ValueError, match=re.escape("At least one of labels must be given")):
        Person("P")


@pytest.mark.parametrize("locales, expected", [
    ("en_GB", ("en_GB",)), (["de_DE", "en_GB"], ("de_DE", "en_GB")), ([], ()), (None, None),
])
def test_locales_as_tuples(locales, expected):
    assert Person("P", labels=TFL, locales=locales).locales == expected


def test_unsupported_locale():
    with pytest.raises(ValueError, match="xx_YY"):
        Person("P", labels=TFL, locales=["en_GB", "xx_YY"])


@pytest.mark.parametrize("kwargs, arg, expected, got", [
    ({"num_rows": 1.0}, "num_rows", "int", "float"),
    ({"num_rows": True}, "num_rows", "int", "bool"),
    ({"nan_freq": 1}, "nan_freq", "float", "int"),
    ({"name": np.str_("P")}, "name", "str", "numpy.str_"),
])
def test_argument_types(kwargs, arg, expected, got):
    kwargs = {"name": "P", "labels": TFL, **kwargs}
    with pytest.raises(TypeError, match=type_error(arg, expected, got)):
        Person(**kwargs)


def test_label_column_must_be_text():
    with pytest.raises(TypeError, match=type_error("name", "str", "int")):
        Person("P", labels=PersonLabels(title=1))


def test_given_children_used_unchanged():
    children = [String("x"), String("y")]
    meta = Person("P", children=children, labels=TFL)
    assert meta.keys() == ["x", "y"] and meta.children[0] is children[0]


# --------------------------------------------------------------------------
# Dictionary form


def test_dictionary_round_trip():
    meta = Person("P", labels=TFL, locales=["en_GB"], num_rows=3, nan_freq=0.0)
    meta.extract(pd.DataFrame({"P": ["a|b|c", "d|e|f", "a|b|c"]}))
    d = meta.to_dict()
    assert type(d) is dict
    assert d["labels"] is meta.params and d["locales"] == ["en_GB"]
    back = Person.from_dict(d)
    assert type(back) is Person
    assert (back.name, back.locales, back.num_rows, back.nan_freq) == ("P", ("en_GB",), 3, 0.0)
    assert back.categories == meta.categories and back.params == meta.params
    assert [type(c) for c in back.children] == [String] * 3 and back.keys() == meta.keys()


@pytest.mark.parametrize("children, keys", [
    pytest.param(None, ["t", "f", "l"], id="default_children"),
    pytest.param({}, [], id="no_children"),
])
def test_from_dict_children(children, keys):
    d = {"name": "P", "labels": {"title": "t", "firstname": "f", "lastname": "l"}}
    if children is not None:
        d["children"] = children
    assert Person.from_dict(d).keys() == keys


@pytest.mark.parametrize("d, error", [
    ({"labels": {"title": "t"}}, KeyError),
    ({"name": "P"}, KeyError),
    ({"name": "P", "labels": None}, TypeError),
    ({"name": "P", "labels": {"nickname": "n"}}, TypeError),
])
def test_from_dict_refusals(d, error):
    with pytest.raises(error):
        Person.from_dict(d)


# --------------------------------------------------------------------------
# Split and join


@pytest.mark.parametrize("joined, parts", [
    pytest.param("x|y|z", ["x", "y", "z"], id="three_parts"),
    pytest.param("w|x|y|z", ["w", "x", "y|z"], id="last_keeps_bars"),
    pytest.param("x|y", ["x", "y", pd.NA], id="fewer_parts_padded"),
    pytest.param(np.nan, [pd.NA] * 3, id="nan"),
    pytest.param(pd.NA, [pd.NA] * 3, id="na"),
    pytest.param(None, [pd.NA] * 3, id="none_is_missing"),
    pytest.param("x|<NA>|nan", ["x", pd.NA, pd.NA], id="missing_markers"),
])
def test_split(joined, parts):
    meta = Person("P", labels=TFL)
    df = pd.DataFrame({"P": pd.Series([joined], dtype=object)})
    meta.convert_df_for_children(df)
    assert list(df.columns) == ["t", "f", "l"]
    assert [df.at[0, c] if not pd.isna(df.at[0, c]) else pd.NA for c in "tfl"] == parts
    assert all(v is pd.NA for v in df.iloc[0] if pd.isna(v))


def test_split_when_no_row_has_every_part():
    """Padding replaces the failed look-up of a part that no row has; the frame is complete."""
    meta = Person("P", labels=TFL)
    df = pd.DataFrame({"id": [1, 2], "P": ["a", "b|c"]})
    meta.convert_df_for_children(df)
    assert list(df.columns) == ["id", "t", "f", "l"]
    assert df["t"].tolist() == ["a", "b"] and df["l"].isna().all()


def test_single_child_takes_whole_value():
    meta = Person("P", labels=PersonLabels(name="n"))
    df = pd.DataFrame({"P": ["x|y"]})
    meta.convert_df_for_children(df)
    assert df["n"].tolist() == ["x|y"]
    meta.revert_df_from_children(df)
    assert df["P"].tolist() == ["x|y"]


def test_split_and_join_positions_and_values():
    meta = Person("P", labels=TFL)
    df = pd.DataFrame({"id": [1, 2, 3], "P": ["a|b|c", None, "x|y"], "age": [7, 8, 9]}, index=[5, 5, 2])
    meta.convert_df_for_children(df)
    assert list(df.columns) == ["id", "t", "f", "l", "age"]
    df.loc[df["id"] == 1, "f"] = pd.NA
    meta.revert_df_from_children(df)
    assert list(df.columns) == ["id", "P", "age"]
    assert df["P"].iloc[0] == "a|<NA>|c" and df["P"].iloc[1] is pd.NA and df["P"].iloc[2] == "x|y|<NA>"
    meta.convert_df_for_children(df)
    assert df["f"].iloc[0] is pd.NA and df["t"].iloc[1] is pd.NA and df["l"].iloc[2] is pd.NA


def test_join_follows_child_order():
    meta = Person("P", labels=TFL)
    df = pd.DataFrame({"f": ["F"], "id": [1], "t": ["T"], "l": [np.nan]})
    meta.revert_df_from_children(df)
    assert list(df.columns) == ["P", "id"] and df.at[0, "P"] == "T|F|nan"


def test_errors_leave_the_frame_unchanged():
    meta = Person("P", labels=TFL)
    cases = [
        (pd.DataFrame({"Q": ["a|b|c"]}), meta.convert_df_for_children, KeyError),
        (pd.DataFrame({"P": ["a|b|c"], "f": [1]}), meta.convert_df_for_children, ValueError),
        (pd.DataFrame({"t": ["a"], "f": ["b"]}), meta.revert_df_from_children, KeyError),
        (pd.DataFrame({"t": ["a"], "f": ["b"], "l": ["c"], "P": ["x"]}), meta.revert_df_from_children, ValueError),
    ]
    for df, hook, error in cases:
        before = df.copy()
        with pytest.raises(error):
            hook(df)
        pd.testing.assert_frame_equal(df, before)


# --------------------------------------------------------------------------
# Locale helpers


def test_locale_helpers():
    person = faker_utils.valid_locales(provider_type=Provider.PERSON)
    assert type(person) is list and "en_GB" in person and person == sorted(person)
    assert faker_utils.Provider is Provider
    assert _validate_locales(["en_GB"], provider_type=Provider.PERSON) == ["en_GB"]
    with pytest.raises(ValueError, match="'zz_ZZ'"):
        _validate_locales(["zz_ZZ"], provider_type=Provider.ADDRESS)
    codes = get_supported_country_codes(provider_type=Provider.ADDRESS)
    assert "en_GB" in codes["GB"] and all(len(c) == 2 and c.isupper() for c in codes)
    names = get_supported_country_names(provider_type=Provider.ADDRESS)
    assert names["united kingdom"] == codes["GB"] and "uk" not in names


@pytest.mark.parametrize("name, code", [
    ("United Kingdom", "GB"), (" uk ", "GB"), ("united kingdom of great britain and northern ireland", "GB"),
    ("DEU", "DE"), ("ch", "CH"), ("Narnia", None),
])
def test_lookup_country_code(name, code):
    assert lookup_country_code(name) == code


def test_signature_and_shared_default_labels():
    import inspect

    params = inspect.signature(Person.__init__).parameters
    assert list(params) == ["self", "name", "children", "categories", "nan_freq", "num_rows", "labels", "locales"]
    assert isinstance(params["labels"].default, PersonLabels)
    assert params["labels"].default is inspect.signature(Person.__init__).parameters["labels"].default
    assert Person.__doc__ == "Describe values in a dataset containing personal information."
    assert Person.__mro__[1] is String
