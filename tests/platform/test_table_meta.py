"""The table metadata tree and the extractor that builds it."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata import DataFrameMeta, MetaNotExtractedError
from tessaly.metadata.base import Affine, Meta, Nominal
from tessaly.metadata.factory import MetaExtractor
from tessaly.metadata.value import DateTime, Float, Integer, String


@pytest.fixture
def df():
    return pd.DataFrame({
        "age": [31, 45, 27, 45],
        "score": [0.5, np.nan, 1.5, 2.0],
        "city": ["Oslo", "Rome", None, "Oslo"],
        "day": ["4/20/2020", "4/21/2020", "4/22/2020", "5/1/2020"],
        "when": pd.to_datetime(["2021-01-01", "2021-01-02", "2021-01-03", "2021-01-05"]),
    })


def test_extractor_chooses_one_meta_per_column_in_order(df):
    df_meta = MetaExtractor.extract(df)
    assert [type(m) for m in df_meta.children] == [Integer, Float, String, DateTime, DateTime]
    assert df_meta.columns == list(df.columns)
    assert df_meta["day"].date_format == "%m/%d/%Y"
    assert df_meta["city"].categories == ["Oslo", "Rome"]
    assert df_meta["score"].nan_freq == 0.25
    assert df_meta.num_rows == 4
    assert type(df_meta.associations) is list and df_meta.associations == []


def test_extractor_on_instance_and_series(df):
    assert type(MetaExtractor().extract(df)) is DataFrameMeta
    meta = MetaExtractor.extract(df["age"])
    assert meta.columns == ["age"] and meta["age"].categories == [27, 31, 45]


def test_item_access_assignment_and_membership(df):
    df_meta = MetaExtractor.extract(df)
    with pytest.raises(KeyError):
        df_meta["nope"]
    replacement = String("city")
    df_meta["city"] = replacement
    assert df_meta["city"] is replacement
    assert "age" in df_meta and "nope" not in df_meta


def test_copy_shares_column_metas_but_not_the_tree(df):
    df_meta = MetaExtractor.extract(df)
    other = df_meta.copy()
    assert other["age"] is df_meta["age"]
    other["age"] = Integer("age")
    assert other["age"] is not df_meta["age"]


def test_dictionary_round_trip_rebuilds_every_meta(df):
    df_meta = MetaExtractor.extract(df)
    d = df_meta.to_dict()
    assert type(d) is dict
    again = DataFrameMeta.from_dict(d)
    assert [type(m) for m in again.children] == [type(m) for m in df_meta.children]
    assert again["day"].date_format == "%m/%d/%Y"
    assert again.columns == df_meta.columns and again.num_rows == 4
    assert again["age"].unit_meta.categories == df_meta["age"].unit_meta.categories


def test_extraction_learns_the_association_rules(df):
    from tessaly.metadata.rules import Association

    frame = pd.DataFrame({"a": ["x", "y", "x"], "b": ["u", "v", "u"]})
    rule = Association(associations=["a", "b"])
    df_meta = MetaExtractor.extract(frame, associations=[rule])
    assert df_meta.associations == [rule]
    assert rule.binding_mask.shape == (2, 2)
    again = DataFrameMeta.from_dict(df_meta.to_dict())
    np.testing.assert_array_equal(again.associations[0].binding_mask, rule.binding_mask)


def allowed_sets(binding):
    """A binding dictionary with its lists as sets, missing values left out."""
    return {a: {b: {value: {v for v in values if not pd.isna(v)} for value, values in per_b.items()
                    if not pd.isna(value)} for b, per_b in per_a.items()} for a, per_a in binding.items()}


def within(inner, outer):
    return all(inner[a][b][v] <= outer[a][b].get(v, set()) for a in inner for b in inner[a] for v in inner[a][b])


@pytest.mark.parametrize("with_missing", [False, True])
def test_a_rule_read_back_binds_the_values_its_mask_holds(with_missing):
    """The binding dictionary (what models outside the engine sample from) comes back from the
    stored mask.  The mask holds no row with a missing value, so the combinations only such rows
    show are not allowed again; a missing value stays allowed beside anything for a column that
    has some."""
    from tessaly.metadata.rules import Association

    frame = pd.DataFrame({"a": ["x", "y", "x", "z", None if with_missing else "z", "y"],
                          "b": [1, 2, 1, 3, 3, np.nan if with_missing else 2], "c": ["p", "p", "q", "q", "p", "q"]})
    rule = Association(associations=["a", "b", "c"])
    df_meta = MetaExtractor.extract(frame, associations=[rule])
    again = DataFrameMeta.from_dict(df_meta.to_dict()).associations[0]
    restored, learned = allowed_sets(again.binding_dict), allowed_sets(rule.binding_dict)
    if with_missing:
        assert within(restored, learned) and restored != learned
    else:
        assert restored == learned
    assert all(any(pd.isna(v) for v in values) is with_missing for values in again.binding_dict["a"]["c"].values())
    assert not any(pd.isna(v) for values in again.binding_dict["c"]["a"].values() for v in values)


def test_unextracted_tree_refuses_update():
    child = String("a")
    df_meta = DataFrameMeta(name="t", children=[child])
    with pytest.raises(MetaNotExtractedError):
        df_meta.update_meta(pd.DataFrame({"a": ["x"]}))
    assert child.num_rows is None  # nothing below was touched


def test_ladder_is_reexported_from_both_package_paths():
    import tessaly.metadata as md
    import tessaly.metadata.base as base
    import tessaly.metadata.base.mostrel as mostrel

    for name in ("Mostrel", "Nominal", "Ordinal", "Affine", "Scale", "Ring"):
        assert getattr(md, name) is getattr(base, name) is getattr(mostrel, name)
    assert issubclass(String, Nominal) and issubclass(DateTime, Affine) and issubclass(Nominal, Meta)


@pytest.mark.parametrize("frame, names", [
    (pd.DataFrame([[1, "a"], [2, "b"]]), ["0", "1"]),
    (pd.Series([1.5, 2.0, np.nan]), ["0"]),
    (pd.DataFrame({"a": [1, 2], 7: ["x", "y"]}), ["a", "7"]),
])
def test_non_text_labels_name_their_metas(frame, names):
    df_meta = MetaExtractor.extract(frame)
    labels = list(frame.to_frame().columns if isinstance(frame, pd.Series) else frame.columns)
    assert [m.name for m in df_meta.children] == names
    assert df_meta.columns == names
    named = pd.DataFrame([range(len(names))], columns=names)
    assert list(df_meta.labelled(named).columns) == labels
    assert list(df_meta.restore_dtypes(named).columns) == labels
    for label, name in zip(labels, names):
        assert df_meta[label] is df_meta[name]
        assert df_meta[name].num_rows == len(frame)


@pytest.mark.parametrize("column", [
    pd.Series([], dtype=object),
    pd.Series([None, None, None], dtype=object),
    pd.Series([np.nan, None, np.nan], dtype=object),
])
def test_empty_or_all_missing_object_column_is_text(column):
    df_meta = MetaExtractor.extract(pd.DataFrame({"c": column}))
    assert type(df_meta["c"]) is String
    # later texts are categories, not missing dates
    df_meta["c"].update_meta(pd.DataFrame({"c": ["late", "text"]}))
    assert df_meta["c"].categories == ["late", "text"]


@pytest.mark.parametrize("frame, message", [
    (pd.DataFrame([[1, 2]], columns=["a", "a"]), "Column label 'a' occurs more than once"),
    (pd.DataFrame([[1, 2]], columns=[1, "1"]), "Column label '1' occurs more than once"),
    (pd.DataFrame({"big": np.array([2**63, 1], dtype=np.uint64)}),
     "Column 'big' holds unsigned integers of 2**63 or more"),
])
def test_refused_frames_name_the_column(frame, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        MetaExtractor.extract(frame)


def test_unsigned_integers_below_the_signed_limit_stay_exact():
    values = np.array([2**63 - 1, 0, 2**62], dtype=np.uint64)
    df_meta = MetaExtractor.extract(pd.DataFrame({"u": values}))
    assert [int(v) for v in df_meta["u"].categories] == sorted(int(v) for v in values)


def test_update_reaches_the_part_columns_of_a_date(df):
    df_meta = MetaExtractor.extract(df)
    df_meta.update_meta(df.iloc[:3])
    day = df_meta["day"]
    assert day.num_rows == 7 and df_meta.num_rows == 7
    assert day.children and all(child.num_rows == 7 for child in day.children)
