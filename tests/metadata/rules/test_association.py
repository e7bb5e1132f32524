"""Association rules: construction, allowance parsing, learning, memory guard, dictionary form."""

import math
import re
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata import DataFrameMeta
from tessaly.metadata.factory import MetaExtractor
from tessaly.metadata.rules import AssociatedRuleOverlap, Association
from tessaly.metadata.rules import association as association_module
from tessaly.metadata.value.categorical import String

MEMORY_MESSAGE = (
    "Memory must be (None or) a string comprising a positive number followed by b, kb, mb, gb, tb, "
    "kib, mib, gib, or tib"
)
NAN_OVERLAP_MESSAGE = (
    "Cannot associate a column with its nan counterpart, we currently don't support the functionality "
    "where we associate a column A with B such that A_nan and B are also associated"
)


def string_meta(name, categories, nan_freq=0.0):
    return String(name, categories=list(categories), nan_freq=nan_freq)


def table_meta(*metas):
    return DataFrameMeta(name="df_meta", children=list(metas))


# --- construction and the allowance ------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param("8gb", 8e9, id="decimal"),
        pytest.param("8 GB", 8e9, id="blank_upper"),
        pytest.param("8GiB", 8 * 2**30, id="binary"),
        pytest.param("8 gib", 8 * 2**30, id="binary_blank"),
        pytest.param("1.5kib", 1.5 * 1024, id="fraction"),
        pytest.param("5b", 5.0, id="bytes"),
        pytest.param(".5 kb", 500.0, id="leading_point"),
        pytest.param("2.e1 Mb", 2e7, id="trailing_point_exponent"),
        pytest.param("1tib", 2.0**40, id="tebi"),
    ],
)
def test_allowance_texts_parse_to_bytes(text, expected):
    assert Association.parse_allocated_memory(text) == expected
    rule = Association(allocated_memory=text)
    assert rule.allocated_memory == expected
    assert type(rule.allocated_memory) is float


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("8", id="no_unit"),
        pytest.param("8 gigabytes", id="long_unit"),
        pytest.param("8 g", id="bare_letter"),
        pytest.param("8gb ", id="trailing_blank"),
        pytest.param("1gb2mb", id="three_pieces"),
        pytest.param("0gb", id="zero"),
        pytest.param("-1gb", id="negative"),
        pytest.param("1e999gb", id="overflows_to_infinity"),
        pytest.param("1e-999gb", id="underflows_to_zero"),
        pytest.param("nan gb", id="nan_word"),
        pytest.param("inf gb", id="inf_word"),
        pytest.param("1_000gb", id="underscore"),
        pytest.param(".gb", id="point_only"),
        pytest.param("", id="empty"),
    ],
)
def test_bad_allowance_texts_are_refused(text):
    with pytest.raises(ValueError, match=f"^{re.escape(MEMORY_MESSAGE)}$"):
        Association(allocated_memory=text)


def test_no_allowance_takes_the_available_memory():
    rule = Association()
    assert type(rule.allocated_memory) is float
    assert math.isfinite(rule.allocated_memory) and rule.allocated_memory > 0


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({"associations": ("a",)}, id="tuple_associations"),
        pytest.param({"nan_associations": "a"}, id="text_nan_associations"),
        pytest.param({"allocated_memory": 5120}, id="number_allowance"),
    ],
)
def test_constructor_refuses_wrong_argument_kinds(kwargs):
    with pytest.raises(TypeError, match="has incorrect type"):
        Association(**kwargs)


def test_constructor_defaults_and_text_form():
    rule = Association()
    assert rule.associations == [] and rule.nan_associations == []
    assert rule.binding_mask is None
    assert not hasattr(rule, "binding_dict")
    assert repr(rule) == "Association(associations=[], nan_associations=[])"
    rule = Association(["a", "b"], ["c"], None, "1gb")
    assert repr(rule) == "Association(associations=['a', 'b'], nan_associations=['c'])"


def test_column_in_both_lists_is_refused_before_the_allowance():
    """The overlap is reported even when the allowance is bad too."""
    with pytest.raises(AssociatedRuleOverlap, match=f"^{re.escape(NAN_OVERLAP_MESSAGE)}$"):
        Association(associations=["a", "b"], nan_associations=["b"], allocated_memory="bogus")


@pytest.mark.parametrize(
    "rules, column",
    [
        pytest.param([(["a", "b"], []), (["b", "c"], [])], "b", id="shared_association"),
        pytest.param([(["a", "a"], [])], "a", id="repeated_within_one_rule"),
        pytest.param([(["a"], ["x"]), (["b"], ["y", "x"])], "x", id="shared_nan_association"),
        pytest.param([(["c", "a", "b"], []), (["b", "a"], [])], "a", id="first_repeated_in_list_order"),
        pytest.param([(["\udcff"], []), (["\udcff"], [])], "\udcff", id="name_with_lone_surrogate"),
    ],
)
def test_overlapping_rules_are_refused_naming_the_column(rules, column):
    built = [Association(associations=a, nan_associations=n, allocated_memory="1gb") for a, n in rules]
    message = f"Column {column} occurs in more than one association which is currently not supported"
    with pytest.raises(AssociatedRuleOverlap, match=f"^{re.escape(message)}$"):
        Association._validate_association_rules(built)


def test_rules_without_overlap_validate():
    rules = [
        Association(associations=["a", "b"], allocated_memory="1gb"),
        Association(associations=["c"], nan_associations=["a"], allocated_memory="1gb"),
    ]
    assert Association._validate_association_rules(rules) is None
    assert Association._validate_association_rules([]) is None
    with pytest.raises(TypeError, match="has incorrect type"):
        Association._validate_association_rules(None)


# --- the dictionary form -------------------------------------------------------------------


def test_fresh_rule_round_trips_without_mask():
    rule = Association(["a", "b"], ["c"], allocated_memory="2gb")
    d = rule.to_dict()
    assert type(d) is dict
    assert list(d) == ["associations", "nan_associations", "allocated_memory", "binding_mask"]
    assert d == {"associations": ["a", "b"], "nan_associations": ["c"], "allocated_memory": 2e9,
                 "binding_mask": None}
    back = Association.from_dict(d)
    assert (back.associations, back.nan_associations, back.allocated_memory) == (["a", "b"], ["c"], 2e9)
    assert back.binding_mask is None


def test_learned_rule_round_trips_with_its_mask():
    df = pd.DataFrame({"a": ["x", "y", "x"], "b": ["u", "v", "v"], "c": [1.0, None, 2.0]})
    rule = Association(["a", "b"], ["c"], allocated_memory="1mb")
    MetaExtractor.extract(df, associations=[rule])
    d = rule.to_dict()
    assert d["binding_mask"] == rule.binding_mask.tolist()
    assert all(type(v) is int for v in np.ravel(d["binding_mask"]).tolist())
    back = Association.from_dict(d)
    assert back.associations == rule.associations and back.nan_associations == rule.nan_associations
    assert back.allocated_memory == rule.allocated_memory
    assert back.binding_mask.dtype == np.int32
    np.testing.assert_array_equal(back.binding_mask, rule.binding_mask)
    assert not hasattr(back, "binding_dict")


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param("2gb", 2e9, id="text"),
        pytest.param(5120, 5120.0, id="integer"),
        pytest.param(1.5e3, 1500.0, id="float"),
    ],
)
def test_from_dict_allowance(value, expected):
    d = {"associations": ["a"], "allocated_memory": value, "binding_mask": None}
    assert Association.from_dict(d).allocated_memory == expected


@pytest.mark.parametrize("value", [float("nan"), float("inf"), 0, 0.0, -1.0, 10**400])
def test_from_dict_refuses_allowance_that_is_not_finite_positive(value):
    """A NaN, infinite or non-positive allowance would switch the memory guard off."""
    with pytest.raises(ValueError):
        Association.from_dict({"allocated_memory": value, "binding_mask": None})


def test_from_dict_requires_the_mask_key_and_a_dict():
    with pytest.raises(KeyError):
        Association.from_dict({"associations": ["a"], "allocated_memory": "1gb"})
    with pytest.raises(TypeError, match="has incorrect type"):
        Association.from_dict([("binding_mask", None)])
    missing_allowance = Association.from_dict({"binding_mask": [[1, 0]]})
    assert missing_allowance.allocated_memory > 0


# --- learning --------------------------------------------------------------------------------


def test_binding_dictionary_of_the_small_frame():
    df = pd.DataFrame({"A": ["a1", "a1", "a2"], "B": ["b1", "b2", "b1"]})
    rule = Association(["A", "B"], allocated_memory="1gb")
    assert rule.extract(df, MetaExtractor.extract(df)) is rule
    assert rule.binding_dict == {
        "A": {"B": {"b1": ["a1", "a2"], "b2": ["a1"]}},
        "B": {"A": {"a1": ["b1", "b2"], "a2": ["b1"]}},
    }
    assert list(rule.binding_dict["A"]["B"]) == ["b1", "b2"]


def test_binding_mask_of_the_small_frame():
    df = pd.DataFrame({"A": ["x", "z", "x"], "B": ["u", "v", "u"]})
    df_meta = table_meta(string_meta("A", "xyz"), string_meta("B", "uv"))
    rule = Association(["A", "B"], allocated_memory="1gb").extract(df, df_meta)
    mask = rule.binding_mask
    assert isinstance(mask, np.ndarray) and mask.dtype == np.int32 and mask.shape == (3, 2)
    assert sorted(zip(*np.nonzero(mask))) == [(0, 0), (2, 1)]
    assert set(np.unique(mask)) == {0, 1}


def test_values_outside_categories_and_missing_values_mark_nothing():
    df = pd.DataFrame({"A": ["x", None, "w", "y", np.nan], "B": ["u", "v", "v", "v", "u"]})
    df_meta = table_meta(string_meta("A", "xyz", nan_freq=0.4), string_meta("B", "uv"))
    rule = Association(["A", "B"], allocated_memory="1gb").extract(df, df_meta)
    assert sorted(zip(*np.nonzero(rule.binding_mask))) == [(0, 0), (1, 1)]
    # the binding dictionary is learned on the raw values: missing ones are keys and members
    a_given_b = rule.binding_dict["A"]["B"]
    assert a_given_b["u"][0] == "x" and pd.isna(a_given_b["u"][1])
    assert a_given_b["v"][0] is None and a_given_b["v"][1:] == ["w", "y"]
    b_given_a = rule.binding_dict["B"]["A"]
    assert list(b_given_a)[:2] == ["x", None]
    assert b_given_a[None] == []
    assert [v for k, v in b_given_a.items() if isinstance(k, float)] == [[]]


def reference_binding_dict(df, names):
    """The binding dictionary computed cell by cell, as its definition reads."""
    out = {}
    for a in names:
        out[a] = {}
        for b in names:
            if b == a:
                continue
            out[a][b] = {value: list(df.loc[df[b] == value, a].unique()) for value in df[b].unique()}
    return out


def same_entries(got, want):
    """Equality that takes NaN keys and members as equal to themselves."""
    def norm(x):
        return "<nan>" if isinstance(x, float) and math.isnan(x) else x

    assert list(map(norm, got)) == list(map(norm, want))
    for (_, g), (_, w) in zip(got.items(), want.items()):
        if isinstance(g, dict):
            same_entries(g, w)
        else:
            assert list(map(norm, g)) == list(map(norm, w))


@pytest.mark.parametrize(
    "rows, distinct",
    [pytest.param(200, 5, id="dense_pair_table"), pytest.param(400, 390, id="hashed_pair_table")],
)
def test_binding_dictionary_matches_its_definition(rows, distinct):
    rng = np.random.default_rng(7)
    df = pd.DataFrame({
        "p": rng.integers(0, distinct, rows).astype(float),
        "q": np.array([f"q{i}" for i in range(distinct)], dtype=object)[rng.integers(0, distinct, rows)],
        "r": rng.integers(0, 3, rows),
    })
    df.loc[rng.random(rows) < 0.1, "p"] = np.nan
    df.loc[rng.random(rows) < 0.1, "q"] = None
    names = ["p", "q", "r"]
    rule = Association(names, allocated_memory="1tb").extract(df, MetaExtractor.extract(df))
    same_entries(rule.binding_dict, reference_binding_dict(df, names))
    # mask: exactly the complete rows' combinations, by category position
    metas = [MetaExtractor.extract(df)[n] for n in names]
    complete = df.dropna()
    expected = np.zeros(rule.binding_mask.shape, dtype=np.int32)
    for row in complete.itertuples(index=False):
        expected[tuple(m.categories.index(v) for m, v in zip(metas, row))] = 1
    np.testing.assert_array_equal(rule.binding_mask, expected)


STAMP, LATER = pd.Timestamp("2020-01-01"), pd.Timestamp("2021-01-01")


@pytest.mark.parametrize(
    "values, categories, cells",
    [
        pytest.param([STAMP, None, pd.NaT, STAMP, LATER, pd.NaT], [STAMP, LATER], [(0, 0), (0, 1), (1, 0)],
                     id="timestamps_with_none_and_nat"),
        pytest.param([np.datetime64("NaT", "ns"), float("nan"), None, np.nan], ["x"], [], id="missing_kinds_only"),
        pytest.param([STAMP, float("nan"), LATER, None, np.datetime64("NaT", "ns")],
                     [STAMP, np.datetime64("NaT", "ns"), np.nan, LATER], [(0, 0), (3, 0)],
                     id="missing_kinds_among_the_categories"),
        pytest.param([("a", 1), ("b", 2), None, ("a", 1)], [("a", 1), ("b", 2)], [(0, 0), (0, 1), (1, 1)],
                     id="tuple_values"),
    ],
)
def test_object_columns_with_several_kinds_of_missing_value(values, categories, cells):
    """Missing values the frame library cannot index apart (None, NaN, NaT) must not break learning."""
    df = pd.DataFrame({"A": pd.Series(values, dtype=object), "B": (["u", "v"] * len(values))[: len(values)]})
    df_meta = table_meta(string_meta("A", categories, nan_freq=0.5), string_meta("B", "uv"))
    rule = Association(["A", "B"], allocated_memory="1gb").extract(df, df_meta)
    same_entries(rule.binding_dict, reference_binding_dict(df, ["A", "B"]))
    assert sorted(zip(*np.nonzero(rule.binding_mask))) == cells


def test_missing_value_among_the_categories_still_marks_nothing():
    df = pd.DataFrame({"A": ["x", None, np.nan], "B": ["u", "u", "v"]})
    df_meta = table_meta(string_meta("A", ["x", None, np.nan]), string_meta("B", "uv"))
    rule = Association(["A", "B"], allocated_memory="1gb").extract(df, df_meta)
    assert rule.binding_mask.shape == (3, 2)
    assert sorted(zip(*np.nonzero(rule.binding_mask))) == [(0, 0)]


def test_nan_association_adds_a_length_two_axis():
    df = pd.DataFrame({"A": ["x", "y", "x", "y"], "c": [1.0, None, 2.0, 3.0]})
    rule = Association(["A"], ["c"], allocated_memory="1gb").extract(df, MetaExtractor.extract(df))
    assert rule.nan_associations == ["c"]
    assert rule.binding_mask.shape == (2, 2)
    # x only with c present; y both present and missing
    np.testing.assert_array_equal(rule.binding_mask, [[1, 0], [1, 1]])
    assert rule.binding_dict == {"A": {}}


def test_nan_association_without_missing_values_is_dropped(capsys):
    df = pd.DataFrame({"A": ["x", "y"], "c": [1.0, None], "d": [1.0, 2.0]})
    df_meta = MetaExtractor.extract(df)
    capsys.readouterr()
    rule = Association(["A"], ["c", "d"], allocated_memory="1gb").extract(df, df_meta)
    assert capsys.readouterr().out == (
        "The following columns have no NaNs so no nan_association rules are being applied to them: ['d']\n"
    )
    assert rule.nan_associations == ["c"]
    assert rule.binding_mask.shape == (2, 2)


def test_nothing_is_printed_when_every_nan_association_is_kept(capsys):
    df = pd.DataFrame({"A": ["x", "y"], "c": [1.0, None]})
    df_meta = MetaExtractor.extract(df)
    capsys.readouterr()
    Association(["A"], ["c"], allocated_memory="1gb").extract(df, df_meta)
    assert capsys.readouterr().out == ""


def test_empty_frame_learns_a_zero_mask_of_full_shape():
    df = pd.DataFrame({"A": pd.Series([], dtype=object), "B": pd.Series([], dtype=object)})
    df_meta = table_meta(string_meta("A", "xyz"), string_meta("B", "uv"))
    rule = Association(["A", "B"], allocated_memory="1gb").extract(df, df_meta)
    assert rule.binding_mask.shape == (3, 2) and not rule.binding_mask.any()
    assert rule.binding_dict == {"A": {"B": {}}, "B": {"A": {}}}


@pytest.mark.parametrize("rows, expected", [pytest.param(2, 1, id="rows"), pytest.param(0, 0, id="no_rows")])
def test_rule_without_columns_learns_a_scalar_mask(rows, expected):
    df = pd.DataFrame({"A": ["x"] * rows}, dtype=object)
    rule = Association(allocated_memory="1gb").extract(df, table_meta(string_meta("A", "x")))
    assert rule.binding_mask.shape == () and int(rule.binding_mask) == expected
    assert rule.binding_dict == {}


def test_integer_categories_index_the_mask_in_meta_order():
    df = pd.DataFrame({"n": [30, 10, 30], "s": ["q", "p", "p"]})
    rule = Association(["n", "s"], allocated_memory="1gb").extract(df, MetaExtractor.extract(df))
    # categories [10, 30] and ["p", "q"], sorted at extraction
    np.testing.assert_array_equal(rule.binding_mask, [[1, 0], [1, 1]])
    assert rule.binding_dict["s"]["n"] == {30: ["q", "p"], 10: ["p"]}


def test_mask_held_by_the_rule_is_kept_when_its_shape_fits():
    df = pd.DataFrame({"A": ["x", "y"], "B": ["u", "v"]})
    df_meta = table_meta(string_meta("A", "xy"), string_meta("B", "uv"))
    given = np.ones((2, 2), dtype=np.int32)
    rule = Association(["A", "B"], binding_mask=given, allocated_memory="1gb").extract(df, df_meta)
    assert rule.binding_mask is given
    assert rule.binding_dict["A"]["B"] == {"u": ["x"], "v": ["y"]}


@pytest.mark.parametrize(
    "stale",
    [
        pytest.param(np.ones((3, 2), dtype=np.int32), id="other_category_count"),
        pytest.param(np.ones((2, 2, 2), dtype=np.int32), id="extra_axis"),
        pytest.param(np.ones(4, dtype=np.int32), id="flat"),
    ],
)
def test_mask_of_another_shape_is_relearned(stale):
    """A stale mask of the wrong shape would give wrong generations or crashes."""
    df = pd.DataFrame({"A": ["x", "y"], "B": ["u", "v"]})
    df_meta = table_meta(string_meta("A", "xy"), string_meta("B", "uv"))
    rule = Association(["A", "B"], binding_mask=stale, allocated_memory="1gb").extract(df, df_meta)
    np.testing.assert_array_equal(rule.binding_mask, [[1, 0], [0, 1]])


def test_second_extract_narrows_further_and_keeps_a_fitting_mask():
    df1 = pd.DataFrame({"A": ["x", "y"], "c": [None, 1.0]})
    rule = Association(["A"], ["c"], allocated_memory="1gb").extract(df1, MetaExtractor.extract(df1))
    assert rule.binding_mask.shape == (2, 2)
    df2 = pd.DataFrame({"A": ["x", "y"], "c": [1.0, 2.0]})
    rule.extract(df2, MetaExtractor.extract(df2))
    # "c" has no missing values here: dropped for good, so the held mask lost its fit
    assert rule.nan_associations == []
    np.testing.assert_array_equal(rule.binding_mask, [1, 1])
    held = rule.binding_mask
    df3 = pd.DataFrame({"A": ["x", "x"], "c": [None, 2.0]})
    rule.extract(df3, MetaExtractor.extract(df2))
    assert rule.binding_mask is held and rule.nan_associations == []
    assert rule.binding_dict == {"A": {}}


def test_metas_are_found_in_column_groups():
    df = pd.DataFrame({"A": ["x", "y"], "B": ["u", "v"]})
    group = String("grp", children=[string_meta("A", "xy")], categories=["x|u"], nan_freq=0.0)
    df_meta = DataFrameMeta(name="df_meta", children=[group, string_meta("B", "uv")], annotations=["grp"])
    rule = Association(["B", "A"], allocated_memory="1gb").extract(df, df_meta)
    np.testing.assert_array_equal(rule.binding_mask, [[1, 0], [0, 1]])
    assert association_module._find_meta(df_meta, "grp") is group
    assert association_module._find_meta(df_meta, "missing") is None
    with pytest.raises(TypeError, match="has incorrect type"):
        association_module._find_meta(df_meta, 3)


def test_column_without_meta_is_refused_before_anything_changes():
    df = pd.DataFrame({"A": ["x"], "c": [None]})
    rule = Association(["A"], ["c", "d"], allocated_memory="1gb")
    with pytest.raises(KeyError):
        rule.extract(df, table_meta(string_meta("c", [], nan_freq=1.0)))
    assert rule.nan_associations == ["c", "d"] and not hasattr(rule, "binding_dict")


def test_categories_to_idx_counts_from_one_and_later_duplicate_wins():
    metas = [string_meta("A", ["x", "y", "x"]), string_meta("B", [])]
    assert association_module._create_categories_to_idx(metas) == {"A": {"x": 3, "y": 2}, "B": {}}


# --- the memory guard -------------------------------------------------------------------------


def guard_case():
    """Two columns of 3 and 4 categories and one NaN association: 8 x 4 x 5 x 2 = 320 bytes."""
    df = pd.DataFrame({"a": ["a0", "a1", "a2", "a0"], "b": ["b0", "b1", "b2", "b3"], "c": [1.0, None, 2.0, 3.0]})
    return df, MetaExtractor.extract(df)


def guard_text(df_meta):
    return (
        "The memory required for the association Association(associations=['a', 'b'], nan_associations=['c'])"
        " is more than 2.98E-07 gb"
    ), f"[[{df_meta['a']!r}, 4], [{df_meta['b']!r}, 5], ['c', 2]]"


def test_guard_is_silent_at_one_sixteenth():
    df, df_meta = guard_case()
    rule = Association(["a", "b"], ["c"], allocated_memory="5120b")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rule.extract(df, df_meta)
    assert rule.binding_mask.shape == (3, 4, 2)


@pytest.mark.parametrize(
    "allowance",
    [pytest.param("5119b", id="just_above_one_sixteenth"), pytest.param("320b", id="equal_to_allowance")],
)
def test_guard_warns_between_one_sixteenth_and_the_allowance(allowance):
    df, df_meta = guard_case()
    head, shape = guard_text(df_meta)
    assert shape.startswith("[[<Nominal[object]: String(name=a)>, 4]")
    message = head + ". Removing a column from the input list of associations will reduce the memory " \
        "requirement by the corresponding factor from the array: " + shape
    rule = Association(["a", "b"], ["c"], allocated_memory=allowance)
    with pytest.warns(RuntimeWarning, match=f"^{re.escape(message)}$"):
        rule.extract(df, df_meta)
    assert rule.binding_mask.shape == (3, 4, 2)


def test_guard_raises_above_the_allowance():
    df, df_meta = guard_case()
    head, shape = guard_text(df_meta)
    message = head + ", where only 2.97E-07 gb are allocated. Removing a column from the input list of " \
        "associations will reduce the memory requirement by the corresponding factor from the array: " + shape
    rule = Association(["a", "b"], ["c"], allocated_memory="319b")
    with pytest.raises(MemoryError, match=f"^{re.escape(message)}$"):
        rule.extract(df, df_meta)
    assert rule.binding_mask is None and not hasattr(rule, "binding_dict")
    assert rule.nan_associations == ["c"]


def test_guard_product_does_not_wrap_around():
    """4 axes of 2^16 slots need 2^67 bytes, which is 0 modulo 2^64."""
    categories = [str(i) for i in range(2**16 - 1)]
    names = ["a", "b", "c", "d"]
    df = pd.DataFrame({n: ["0"] for n in names})
    df_meta = table_meta(*(string_meta(n, categories) for n in names))
    rule = Association(names, allocated_memory="1tb")
    with pytest.raises(MemoryError, match=re.escape("is more than 1.37E+11 gb, where only 9.31E+02 gb")):
        rule.extract(df, df_meta)


def test_guard_figure_beyond_double_range():
    names = [f"c{i}" for i in range(110)]
    df = pd.DataFrame({n: ["0"] for n in names})
    metas = [string_meta(n, range(999)) for n in names]  # 1000 slots each: 8 x 10^330 bytes
    rule = Association(names, allocated_memory="1tb")
    with pytest.raises(MemoryError, match=re.escape("is more than 1.0E+331 gb, where only")):
        rule.extract(df, table_meta(*metas))


@pytest.mark.parametrize(
    "slots, digits",
    [
        pytest.param([125] + [1000] * 106, 322, id="exact_power_of_ten"),
        pytest.param([1000] * 1500, 4501, id="beyond_integer_text_limit"),
    ],
)
def test_guard_figure_counts_the_digits_of_any_requirement(slots, digits):
    """A requirement of thousands of digits is still reported as MemoryError with its magnitude."""
    metas = [string_meta(f"c{i}", range(n - 1)) for i, n in enumerate(slots)]
    rule = Association([m.name for m in metas], allocated_memory="1tb")
    with pytest.raises(MemoryError, match=re.escape(f"is more than 1.0E+{digits} gb, where only")):
        rule._validate_sufficient_memory_for_association(metas)


# --- hostile input ---------------------------------------------------------------------------

LONE = "\udcff"  # a lone surrogate, as os.fsdecode makes of a stray byte
ROWS_MESSAGE = "df_associated columns must all have one entry per row"


@pytest.mark.parametrize("a, b", [
    pytest.param(np.arange(100_000), [1], id="longer_first"),
    pytest.param([1], np.arange(100_000), id="shorter_first"),
])
def test_binding_dictionary_refuses_columns_of_different_lengths(a, b):
    """The pair kernel reads both columns by one row count: columns of other lengths are refused, not overrun."""
    rule = Association(["a", "b"], allocated_memory="1gb")
    metas = [String("a", categories=[]), String("b", categories=[])]
    with pytest.raises(ValueError, match=re.escape(ROWS_MESSAGE)):
        rule._get_binding_dict(metas, {"a": pd.Series(a), "b": pd.Series(b)})


@pytest.mark.parametrize("associations, nan_associations", [
    pytest.param(["a"], ["c", "c"], id="nan_association_twice"),
    pytest.param(["c_nan"], ["c"], id="indicator_name_taken"),
])
def test_indicator_columns_that_collapse_are_refused(associations, nan_associations):
    """Indicators are read by position: a layout with fewer columns than axes is refused with a clear error."""
    df = pd.DataFrame({"a": ["x", "y"], "c_nan": ["u", "v"], "c": [1.0, None]})
    rule = Association(associations, nan_associations, allocated_memory="1gb")
    with pytest.raises(ValueError, match=re.escape("df_associated must hold the association columns and one "
                                                   "indicator column for each NaN association")):
        rule.extract(df, MetaExtractor.extract(df))


@pytest.fixture
def watchdog():
    """Ends the process with a traceback should a walk never return (a loop in C code ignores Ctrl-C)."""
    import faulthandler

    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def cyclic_trees():
    """(root, {name: meta}) for trees that hold a meta among its own descendants."""
    a = String("A", categories=["x"])
    a.children = [a]
    yield "self_loop", a, {"A": a}
    a, b, c = String("A"), String("B", categories=["x"]), String("C")
    a.children, b.children, c.children = [b], [c], [a]
    yield "three_cycle", a, {"A": a, "B": b, "C": c}
    shared = String("S")
    d = String("D", children=[shared, String("E", children=[shared])])
    shared.children = [d]
    yield "shared_and_cycle", d, {"D": d, "S": shared}


@pytest.mark.parametrize("root, metas", [pytest.param(r, m, id=i) for i, r, m in cyclic_trees()])
def test_meta_search_ends_on_cyclic_trees(watchdog, root, metas):
    for name, meta in metas.items():
        assert association_module._find_meta(root, name) is meta
    assert association_module._find_meta(root, "missing") is None
    rule = Association(["missing"], allocated_memory="1gb")
    with pytest.raises(KeyError, match=re.escape("No meta found for the association column 'missing'")):
        rule.extract(pd.DataFrame({"missing": ["x"]}), root)


def test_rule_learns_through_a_cyclic_tree(watchdog):
    _, root, metas = list(cyclic_trees())[1]
    rule = Association(["B"], allocated_memory="1gb").extract(pd.DataFrame({"B": ["x", "x"]}), root)
    np.testing.assert_array_equal(rule.binding_mask, [1])


def test_binding_of_texts_with_lone_surrogates():
    """Distinct texts are found without pandas' string table, which reads freed memory for such texts."""
    df = pd.DataFrame({"A": ["z", LONE, "x", LONE], "B": ["u", "v", "u", "w"]})
    df_meta = table_meta(string_meta("A", ["x", "z", LONE]), string_meta("B", "uvw"))
    rule = Association(["A", "B"], allocated_memory="1gb").extract(df, df_meta)
    assert rule.binding_dict["A"]["B"] == {"u": ["z", "x"], "v": [LONE], "w": [LONE]}
    assert rule.binding_dict["B"]["A"] == {"z": ["u"], LONE: ["v", "w"], "x": ["u"]}
    assert sorted(zip(*np.nonzero(rule.binding_mask))) == [(0, 0), (1, 0), (2, 1), (2, 2)]


@pytest.mark.parametrize("allowance, error", [
    pytest.param("100b", None, id="warning"),
    pytest.param("10b", MemoryError, id="error"),
])
def test_guard_texts_show_any_name(allowance, error):
    """The guard's texts show the metas' reprs, which hold their names as they are."""
    meta = String(LONE, categories=list("abc"))
    rule = Association([LONE], allocated_memory=allowance)
    if error is None:
        with pytest.warns(RuntimeWarning) as record:
            rule._validate_sufficient_memory_for_association([meta])
        text = str(record[0].message)
    else:
        with pytest.raises(error) as info:
            rule._validate_sufficient_memory_for_association([meta])
        text = str(info.value)
    assert f"[[{meta!r}, 4]]" in text and LONE in text


def test_missing_meta_message_shows_any_name():
    rule = Association([LONE], allocated_memory="1gb")
    with pytest.raises(KeyError) as info:
        rule.extract(pd.DataFrame({LONE: ["x"]}), table_meta(string_meta("x", "x")))
    assert info.value.args == (f"No meta found for the association column {LONE!r}",)


# --- the package ----------------------------------------------------------------------------


def test_package_exports_the_very_same_class():
    import tessaly.metadata.rules as rules

    assert rules.Association is association_module.Association
    assert Association.__module__ == "tessaly.metadata.rules.association"
    assert Association.__doc__.startswith(
        "Define a relationship between two categorical variables that the synthesizer must obey."
    )
    assert "tessaly.metadata.rules.association" in sys.modules


@pytest.mark.parametrize("dtype", ["\udc00\udc00", "no such type"])
def test_code_column_refuses_dtype_names_numpy_does_not_know(dtype):
    import numpy as np

    from tessaly.metadata.rules.association import _CodeColumn

    column = _CodeColumn(np.array([1, 2, 0]))
    np.testing.assert_array_equal(np.asarray(column, dtype="float64"), [1.0, 2.0, 0.0])
    with pytest.raises(TypeError, match="data type .* not understood"):
        column.__array__(dtype)
