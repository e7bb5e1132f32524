"""Function nodes: the name registry, argument checks, pandas and SQL texts, augmentation maps."""

import re
import string

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.rules import GenerationError
from tessaly.metadata.rules.comparator import Equals
from tessaly.metadata.rules.function import (
    Concatenate,
    DateDifference,
    Div,
    Function,
    IsDate,
    Left,
    Length,
    Lower,
    Minus,
    Operation,
    Prod,
    Right,
    Substring,
    Sum,
    Upper,
    _generate_random_str,
)
from tessaly.metadata.rules.node import Column, Value

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


# --- registry and argument checks ---------------------------------------------------------


@pytest.mark.parametrize(
    "name, cls, arguments",
    [
        pytest.param("len", Length, [Column("a")], id="lower"),
        pytest.param("LeN", Length, [Column("a")], id="mixed"),
        pytest.param("sUm", Sum, [Column("a"), Value(1)], id="indirect_subclass"),
        pytest.param("datediff", DateDifference, [Value("day"), Column("a"), Column("b")], id="datediff"),
        pytest.param("is_date", IsDate, [Column("a")], id="is_date"),
    ],
)
def test_from_name_finds_class_in_any_case_and_keeps_the_list(name, cls, arguments):
    node = Function.from_name(name, arguments)
    assert type(node) is cls
    assert node.arguments is arguments


@pytest.mark.parametrize("name", [" len", "", "Operation", "NOPE"])
def test_unknown_name_is_reported_as_given(name):
    with pytest.raises(NotImplementedError, match=re.escape(f"Given function '{name}' not implemented")):
        Function.from_func_name(name, [Column("a")])


def test_known_name_with_wrong_arity_fails_in_the_subclass_check():
    with pytest.raises(AssertionError):
        Function.from_name("upper", [Column("a"), Column("b")])


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: Length((Column("a"),)), id="constructor"),
        pytest.param(lambda: Function.from_name("len", (Column("a"),)), id="from_name"),
        pytest.param(lambda: Function.from_func_name("len", (Column("a"),)), id="from_func_name"),
        pytest.param(lambda: Sum(type("L", (list,), {})()), id="list_subclass"),
    ],
)
def test_arguments_must_be_exactly_a_list(call):
    with pytest.raises(TypeError, match=r"Argument 'arguments' has incorrect type \(expected list, got "):
        call()


def test_validate_args_direct_call_raises_value_error_and_name_is_checked_first():
    node = Length([Column("a")])
    with pytest.raises(ValueError, match=re.escape("Given arguments must be a list, given <class 'tuple'>")):
        node.validate_args((Column("a"),))
    with pytest.raises(TypeError, match=re.escape(ARG_TYPE.format("func_name", "str", "int"))):
        Function.from_name(5, None)


@pytest.mark.parametrize(
    "cls, n",
    [(Length, 0), (Upper, 2), (Lower, 2), (Right, 1), (Left, 3), (Substring, 2), (IsDate, 2), (Minus, 1), (Div, 3),
     (DateDifference, 2)],
)
def test_wrong_argument_counts_fail_at_construction(cls, n):
    with pytest.raises(AssertionError):
        cls([Value(1)] * n)


def test_argument_kinds_checked_at_construction():
    with pytest.raises(AssertionError):
        Right([Column("a"), Column("b")])
    with pytest.raises(AssertionError):
        DateDifference([Column("a"), Column("b"), Column("c")])
    with pytest.raises(AssertionError):
        DateDifference([Value(3), Column("b"), Column("c")])


def test_func_name_of_operation_and_operator_tables():
    assert isinstance(Operation.func_name, property)
    one = Operation.name_to_operator()
    assert one == {"SUM": "+", "PROD": "*", "MINUS": "-", "DIV": "/"}
    one["SUM"] = "?"
    assert Operation.name_to_operator()["SUM"] == "+"
    assert Operation.operator_to_name() == {"+": "SUM", "*": "PROD", "-": "MINUS", "/": "DIV"}
    bare = Operation([Column("a")])
    with pytest.raises(NotImplementedError):
        bare.func_name
    with pytest.raises(NotImplementedError):
        bare.to_sql_str()


def test_repr_children_and_shared_argument_list():
    args = [Column("a"), Column("a")]
    node = Concatenate(args)
    twin = Concatenate(args)
    assert repr(Concatenate([])) == "Concatenate([])"
    assert Concatenate([]).to_sql_str() == "CONCAT()"
    assert repr(node) == "Concatenate([Column('a'), Column('a')])"
    assert [c.column_name for c in node.get_children()] == ["a", "a"]
    args.append(Value(1))
    assert len(twin.get_children()) == 3 and node.to_sql_str() == 'CONCAT("a", "a", 1)'
    assert Length([Length([Column("a")])]).to_sql_str() == 'LEN(LEN("a"))'


# --- texts against a real frame and sqlite ------------------------------------------------

FRAME = pd.DataFrame(
    {
        "s": ["abc", "Hello", None, "xy", ""],
        "n": [1, 2, 3, 4, 5],
        "m": [2.0, 4.0, 6.0, 8.0, 10.0],
        "d1": ["2020-01-01", "2020-01-01", None, "2021-03-01", "2020-02-01"],
        "d2": ["2020-01-31 00:00:00", "2020-03-01 06:00:00", "2020-01-01 00:00:00", "2021-03-01 00:00:00",
               "2020-01-01 00:00:00"],
        "mixed": ["2020-01-05", "05/01/2020", "not a date", None, "Jan 3 2021"],
    }
)

TEXT_CASES = [
    pytest.param(Length([Column("s")]), [3, 5, None, 2, 0], id="len_missing_stays_missing"),
    pytest.param(Upper([Column("s")]), ["ABC", "HELLO", None, "XY", ""], id="upper"),
    pytest.param(Lower([Column("s")]), ["abc", "hello", None, "xy", ""], id="lower"),
    pytest.param(Length([Upper([Column("s")])]), [3, 5, None, 2, 0], id="nested"),
    pytest.param(Concatenate([Column("s"), Value("-"), Value(3)]), ["abc-3", "Hello-3", None, "xy-3", "-3"],
                 id="concat_constants"),
    pytest.param(Right([Column("s"), Value(2)]), ["bc", "lo", None, "xy", ""], id="right"),
    pytest.param(Right([Column("s"), Value(0)]), ["", "", None, "", ""], id="right_zero_is_empty"),
    pytest.param(Left([Column("s"), Value(2)]), ["ab", "He", None, "xy", ""], id="left"),
    pytest.param(Substring([Column("s"), Value(1), Value(3)]), ["bc", "el", None, "y", ""], id="substring"),
    pytest.param(Substring([Column("s"), Value(0), Value(2)]), ["ab", "He", None, "xy", ""], id="substring_at_0"),
    pytest.param(Sum([Column("n"), Value(1), Column("m")]), [4.0, 7.0, 10.0, 13.0, 16.0], id="sum"),
    pytest.param(Prod([Column("n"), Value(2)]), [2, 4, 6, 8, 10], id="prod"),
    pytest.param(Minus([Column("n"), Value(-2)]), [3, 4, 5, 6, 7], id="minus_negative_constant"),
    pytest.param(Div([Column("m"), Column("n")]), [2.0, 2.0, 2.0, 2.0, 2.0], id="div"),
    pytest.param(DateDifference([Value("DAY"), Column("d1"), Column("d2")]), [30.0, 60.0, None, 0.0, -31.0],
                 id="datediff_day"),
    pytest.param(DateDifference([Value("hh"), Column("d1"), Column("d2")]), [720.0, 1446.0, None, 0.0, -744.0],
                 id="datediff_hour"),
    pytest.param(IsDate([Column("mixed")]), [True, True, False, False, True], id="is_date_mixed_formats"),
]


def _plain(values):
    return [None if v is None or v is pd.NA or (isinstance(v, float) and np.isnan(v)) else v for v in values]


@pytest.mark.parametrize("node, expected", TEXT_CASES)
def test_pandas_text_evaluates_to_expected_series(harness, node, expected):
    got = pd.Series(harness.pandas(node, FRAME))
    assert _plain(got.to_list()) == expected


@pytest.mark.parametrize("node, expected", TEXT_CASES)
def test_sql_text_runs_in_sqlite_to_the_same_values(harness, node, expected):
    got = harness.sql_values(node, FRAME)
    if isinstance(node, IsDate):
        got = [bool(v) for v in got]
    assert got == expected


@pytest.mark.parametrize(
    "node, pandas_text, sql_text",
    [
        (Length([Column("a")]), "df['a'].astype('string').str.len()", 'LEN("a")'),
        (Right([Column("a"), Value(2.7)]), "df['a'].astype('string').str.slice(start=-2, stop=None)",
         'RIGHT("a", 2.7)'),
        (Left([Column("a"), Value(3)]), "df['a'].astype('string').str.slice(start=0, stop=3)", 'LEFT("a", 3)'),
        (Substring([Column("a"), Value(2), Value(5)]), "df['a'].astype('string').str.slice(start=2, stop=5)",
         'SUBSTRING("a", 3, 3)'),
        (Substring([Column("a"), Column("i"), Column("j")]), "", 'SUBSTRING("a", ("i") + 1, ("j") - ("i"))'),
        (Sum([Column("a"), Value("x")]), "(df['a'].astype('string') + 'x')", '("a" + \'x\')'),
        (Sum([Column("a"), Sum([Value("x")])]), "(df['a'] + ('x'))", '("a" + (\'x\'))'),
        (Sum([]), "()", "()"),
        (Prod([Column("a"), Value("x")]), "(df['a'] * 'x')", '("a" * \'x\')'),
        (Concatenate([]), "()", "CONCAT()"),
        (DateDifference([Value("n"), Column("a"), Column("b")]), None, 'DATEDIFF(minute, "a", "b")'),
        (IsDate([Column("a")]), "(~pd.to_datetime(df['a'], errors='coerce', format='mixed').isna())",
         'IS_DATE("a")'),
    ],
)
def test_rendered_texts(node, pandas_text, sql_text):
    if pandas_text:
        assert node.to_pd_str(df_name="df") == pandas_text
    assert node.to_sql_str() == sql_text


def test_datediff_pandas_text_renders_end_minus_start_in_the_unit():
    text = DateDifference([Value("hour"), Column("s"), Column("e")]).to_pd_str(df_name="df")
    assert ".to_numpy().astype('timedelta64[h]')" in text
    assert text.index("df['e']") < text.index("df['s']")


@pytest.mark.parametrize("cls", [Length, Upper, IsDate, Sum, DateDifference])
def test_df_name_must_be_exact_text(cls):
    node = cls([Value("day"), Column("a"), Column("b")] if cls is DateDifference else [Column("a")])
    with pytest.raises(TypeError, match=re.escape(ARG_TYPE.format("df_name", "str", "NoneType"))):
        node.to_pd_str(None)


# --- date intervals ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, unit",
    [("day", "D"), ("DY", "D"), ("y", "D"), ("MS", "ms"), ("N", "m"), ("M", "M"), ("yyyy", "Y"), ("wk", "W"),
     ("ss", "s")],
)
def test_interval_names(name, unit):
    assert DateDifference._sql_interval_to_pd(name) == unit


@pytest.mark.parametrize("name, shown", [("DATE", "date"), (" day", " day"), ("d", "d"), ("dd", "dd")])
def test_unknown_interval_refused_at_construction_and_by_the_table(name, shown):
    message = re.escape(f"Given sql_interval={shown} not recognized")
    with pytest.raises(ValueError, match=message):
        DateDifference._sql_interval_to_pd(name)
    with pytest.raises(ValueError, match=message):
        DateDifference([Value(name), Column("a"), Column("b")])


def test_interval_must_be_exact_text():
    with pytest.raises(TypeError, match=re.escape(ARG_TYPE.format("sql_interval", "str", "NoneType"))):
        DateDifference._sql_interval_to_pd(None)


# --- augmentation: generate, then check the rule's own texts -------------------------------

GENERATE_CASES = [
    pytest.param(Length([Column("s")]), 5, id="len"),
    pytest.param(Length([Column("s")]), 1, id="len_1"),
    pytest.param(Upper([Column("s")]), "AB 1", id="upper"),
    pytest.param(Lower([Column("s")]), "ab-1", id="lower"),
    pytest.param(Right([Column("s"), Value(2)]), "x9", id="right"),
    # SUM of texts is "+" in the rules' SQL dialect, numeric addition in sqlite: pandas only
    pytest.param(Right([Sum([Value("pre"), Column("s")]), Value(2)]), "ab", id="right_over_sum",
                 marks=pytest.mark.pandas_only),
    pytest.param(Left([Column("s"), Value(3)]), "ab0", id="left"),
    pytest.param(Substring([Column("s"), Value(2), Value(5)]), "abc", id="substring"),
    pytest.param(Substring([Column("s"), Value(0), Value(2)]), "zz", id="substring_no_prefix"),
]


@pytest.mark.parametrize("inverse", [False, True], ids=["holds", "inverse"])
@pytest.mark.parametrize("node, value", GENERATE_CASES)
def test_generated_values_satisfy_or_break_the_rule(request, harness, seeded, node, value, inverse):
    rule = Equals(node, Value(value))
    augment = rule.get_augment_func(inverse=inverse)
    assert list(augment) == ["s"]
    df = harness.generate(augment, 40)
    expected = [] if inverse else list(range(40))
    assert harness.pandas_rows(rule, df) == expected
    if not request.node.get_closest_marker("pandas_only"):
        assert harness.sql_rows(rule, df) == expected


def test_length_maps(seeded):
    fn = Length([Column("s")]).get_augment_func(False, value="5")["s"]
    drawn = {fn(None) for _ in range(20)}
    assert len(drawn) > 1 and all(len(t) == 5 and set(t) <= set(string.hexdigits) for t in drawn)
    assert len(Length([Column("s")]).get_augment_func(False, value=5.9)["s"](None)) == 5
    inv = Length([Column("s")]).get_augment_func(True, value=4)["s"]
    assert len({inv(None) for _ in range(5)}) == 1 and len(inv(None)) in (5, 6, 7)
    assert Length([Column("s")]).get_augment_func(False, value="0")["s"](None) == ""
    assert Length([Column("s")]).get_augment_func(False, value=-3)["s"](None) == ""


@pytest.mark.parametrize(
    "node, kwargs",
    [
        (Length([Column("s")]), {}),
        (Length([Column("s")]), {"value": 0}),
        (Length([Column("s")]), {"value": ""}),
        (Upper([Column("s")]), {"value": None}),
        (Lower([Column("s")]), {"value": ""}),
        (Right([Column("s"), Value(2)]), {}),
        (Left([Column("s"), Value(2)]), {"value": 0}),
        (Substring([Column("s"), Value(0), Value(2)]), {}),
    ],
)
def test_missing_value_is_an_assertion_with_the_function_name(node, kwargs):
    with pytest.raises(AssertionError, match=re.escape(f"{node.func_name} needs a value to generate data")):
        node.get_augment_func(inverse=False, **kwargs)


def test_augmentation_faults():
    with pytest.raises(GenerationError, match=re.escape("UPPER(s) will never be 'aB' as it's not uppercase")):
        Upper([Column("s")]).get_augment_func(False, value="aB")
    with pytest.raises(GenerationError, match=re.escape("LOWER(s) will never be 'A' as it's not lowercase")):
        Lower([Column("s")]).get_augment_func(False, value="A")
    with pytest.raises(GenerationError, match=re.escape("RIGHT(s, 2) will never be 'abc' as lengths don't match.")):
        Right([Column("s"), Value(2)]).get_augment_func(False, value="abc")
    with pytest.raises(GenerationError, match=re.escape("SUBSTRING(s, 5, 2) will never be 'a' as lengths")):
        Substring([Column("s"), Value(5), Value(2)]).get_augment_func(False, value="a")
    with pytest.raises(GenerationError):
        Right([Column("s"), Value(0)]).get_augment_func(False, value="a")
    with pytest.raises(TypeError):
        Left([Column("s"), Value(2)]).get_augment_func(False, value=12)
    assert Upper([Column("s")]).get_augment_func(False, value=12)["s"](None) == "12"
    assert len(Upper([Column("s")]).get_augment_func(True, value="abc")["s"](None)) == 4
    with pytest.raises(AssertionError) as info:
        Length([Upper([Column("s")])]).get_augment_func(False, value=3)
    assert info.value.args == ()


@pytest.mark.parametrize(
    "node",
    [
        Right([Sum([Column("s"), Value("x")]), Value(2)]),
        Right([Sum([Value("x"), Column("s"), Value("y")]), Value(2)]),
        Right([Upper([Column("s")]), Value(2)]),
        Left([Upper([Column("s")]), Value(2)]),
    ],
)
def test_slices_over_other_nodes_give_no_map(node):
    assert node.get_augment_func(inverse=False, value="ab") == {}


def test_random_text():
    assert _generate_random_str(length=0) == "" and _generate_random_str(-2) == ""
    assert len(_generate_random_str(length=7)) == 7
    for bad in (True, np.int64(3)):
        with pytest.raises(TypeError, match=r"Argument 'length' has incorrect type \(expected int, got "):
            _generate_random_str(bad)
