"""Comparisons: operand checks, texts, and generated rows checked against the rule's own texts."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.rules import GenerationError
from tessaly.metadata.factory import MetaExtractor
from tessaly.metadata.rules.base import GenericRule, evaluate
from tessaly.metadata.rules.comparator import (
    Equals,
    GreaterThan,
    IsIn,
    LowerThan,
    ValueRange,
    add_random,
    random_between,
)
from tessaly.metadata.rules.function import Function, Length
from tessaly.metadata.rules.node import Column, Value

x, y = Column("x"), Column("y")


# --- operand checks ------------------------------------------------------------------------


def test_operands_must_be_rules():
    with pytest.raises(ValueError, match=re.escape("Given values must be GenericRules, given v2=5 has type int.")):
        Equals(x, 5)
    with pytest.raises(ValueError, match=re.escape("Given values must be GenericRules, given v1=a has type str.")):
        GreaterThan("a", x)
    with pytest.raises(TypeError, match=re.escape("Argument 'v2' has incorrect type (expected list, got tuple)")):
        IsIn(5, (Value(1),))
    with pytest.raises(
        ValueError, match=re.escape("Given values of v2 must be List[GenericRule], given v2=[Value(1), 3]")
    ):
        IsIn(x, [Value(1), 3])


def test_repr_and_children():
    assert repr(Equals(x, Value(5))) == "Equals(Column('x'), Value(5))"
    assert repr(IsIn(x, [Value(1)])) == "IsIn(Column('x'), [Value(1)])"
    assert [c.column_name for c in GreaterThan(x, y).get_children()] == ["x", "y"]
    assert [c.column_name for c in IsIn(x, []).get_children()] == ["x"]
    assert ValueRange(x, [y, Value(3)]).get_children()[1] is y


@pytest.mark.parametrize(
    "node, pandas_text, sql_text",
    [
        (Equals(x, Value(5)), "(df['x'] == 5)", '("x" = 5)'),
        (GreaterThan(x, y), "(df['x'] > df['y'])", '"x" > "y"'),
        (GreaterThan(x, y, inclusive=True), "(df['x'] >= df['y'])", '"x" >= "y"'),
        (LowerThan(x, Value(-2)), "(df['x'] < -2)", '"x" < (-2)'),
        (LowerThan(x, Value(2), inclusive=True), "(df['x'] <= 2)", '"x" <= 2'),
        (ValueRange(x, [Value(1), Value(10)]), "((1 <= df['x']) & (df['x'] <= 10))", '"x" BETWEEN 1 AND 10'),
        (ValueRange(x, [Value(10), Value(20)], low_inclusive=False), "((10 < df['x']) & (df['x'] <= 20))",
         '(10 < "x" AND "x" <= 20)'),
        (ValueRange(x, [Value(1), Value(2)], high_inclusive=False), "((1 <= df['x']) & (df['x'] < 2))",
         '(1 <= "x" AND "x" < 2)'),
        (IsIn(x, [Value(1), Value("a")]), "(df['x'].apply(lambda x: x in [1, 'a']))", "(\"x\" IN (1, 'a'))"),
        (IsIn(x, []), "(df['x'].apply(lambda x: x in []))", '("x" IN ())'),
    ],
)
def test_texts(node, pandas_text, sql_text):
    assert node.to_pd_str(df_name="df") == pandas_text
    assert node.to_sql_str() == sql_text


def test_value_range_sql_follows_the_flags_of_the_moment():
    node = ValueRange(x, [Value(1), Value(10)])
    node.low_inclusive = False
    assert node.to_sql_str() == '(1 <= "x" AND "x" <= 10)'


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda: ValueRange(x, [Value(1), Value(2), Value(3)]), ValueError,
         "ValueRange must be initialized with two values for v2, given 3"),
        (lambda: ValueRange(x, []), ValueError, "ValueRange must be initialized with two values for v2, given 0"),
        (lambda: ValueRange(x, (Value(1), Value(2))), TypeError,
         "Argument 'v2' has incorrect type (expected list, got tuple)"),
        (lambda: ValueRange(x, [Value(6), Value(5)]), ValueError, "Given range has its low end 6 above its high end 5"),
    ],
)
def test_value_range_construction_errors(build, error, message):
    with pytest.raises(error, match=re.escape(message)):
        build()


def test_df_name_and_inverse_checks():
    for node in (Equals(x, y), GreaterThan(x, y), LowerThan(x, y), ValueRange(x, [Value(1), Value(2)]), IsIn(x, [])):
        with pytest.raises(TypeError, match=re.escape("Argument 'df_name' has incorrect type")):
            node.to_pd_str(None)
        with pytest.raises(TypeError):
            node.get_augment_func()
        node.get_augment_func(False, extra=1)


# --- generate, then check -------------------------------------------------------------------

INTS = [0, 1, -1, 5, -7, 12, 100, 3]
FLOATS = [0.0, 0.5, -2.25, 3.0, 7.75, -0.1, 1e-3, 42.0]

GENERATE_CASES = [
    pytest.param(Equals(x, Value(5)), None, id="eq_col_value"),
    pytest.param(Equals(Value("a"), x), None, id="eq_value_col"),
    pytest.param(Equals(x, Value("NA")), None, id="eq_text_NA"),
    pytest.param(Equals(x, y), INTS, id="eq_col_col_ints"),
    pytest.param(Equals(x, y), FLOATS, id="eq_col_col_floats"),
    pytest.param(GreaterThan(x, Value(10)), None, id="gt_10"),
    pytest.param(GreaterThan(x, Value(10), inclusive=True), None, id="ge_10"),
    pytest.param(GreaterThan(x, Value(2.5)), None, id="gt_2.5"),
    pytest.param(GreaterThan(x, Value(0)), None, id="gt_0"),
    pytest.param(GreaterThan(x, Value(0), inclusive=True), None, id="ge_0"),
    pytest.param(GreaterThan(x, Value(1)), None, id="gt_1"),
    pytest.param(GreaterThan(x, Value(-1)), None, id="gt_minus_1"),
    pytest.param(GreaterThan(x, Value(-1.0), inclusive=True), None, id="ge_minus_1.0"),
    pytest.param(GreaterThan(x, Value(np.int64(5))), None, id="gt_numpy_int"),
    pytest.param(GreaterThan(Value(10), x), None, id="value_gt_col"),
    pytest.param(GreaterThan(Value(0), x, inclusive=True), None, id="value_ge_col_0"),
    pytest.param(GreaterThan(x, y), INTS, id="gt_col_col_ints"),
    pytest.param(GreaterThan(x, y, inclusive=True), FLOATS, id="ge_col_col_floats"),
    pytest.param(LowerThan(x, Value(10)), None, id="lt_10"),
    pytest.param(LowerThan(x, Value(1), inclusive=True), None, id="le_1"),
    pytest.param(LowerThan(Value(0), x), None, id="value_lt_col_0"),
    pytest.param(LowerThan(x, y), INTS, id="lt_col_col"),
    pytest.param(ValueRange(x, [Value(1), Value(10)]), None, id="range_int"),
    pytest.param(ValueRange(x, [Value(10), Value(20)], low_inclusive=False), None, id="range_low_exclusive"),
    pytest.param(ValueRange(x, [Value(0), Value(1)], False, False), None, id="range_open_0_1_float"),
    pytest.param(ValueRange(x, [Value(0), Value(2)], False, False), None, id="range_open_0_2_int"),
    pytest.param(ValueRange(x, [Value(0.5), Value(2)]), None, id="range_float"),
    pytest.param(ValueRange(x, [Value(5), Value(5)]), None, id="range_one_point"),
    pytest.param(ValueRange(x, [Value(-3), Value(-1)], high_inclusive=False), None, id="range_negative"),
    pytest.param(IsIn(x, [Value(1), Value(2), Value(2)]), None, id="isin_ints"),
    pytest.param(IsIn(x, [Value("NA"), Value("b")]), None, id="isin_with_NA"),
    pytest.param(IsIn(x, [Value(1), Value("a"), Value(2.5)]), None, id="isin_mixed"),
    pytest.param(GreaterThan(Length([x]), Value(3)), None, id="len_gt_3"),
    pytest.param(GreaterThan(Length([x]), Value(3), inclusive=True), None, id="len_ge_3"),
    pytest.param(GreaterThan(Length([x]), Value(2.5)), None, id="len_gt_2.5"),
    pytest.param(LowerThan(Value(3), Length([x])), None, id="value_lt_len"),
    pytest.param(Equals(Length([x]), Value(4)), None, id="len_eq_4"),
]


@pytest.mark.parametrize("inverse", [False, True], ids=["holds", "inverse"])
@pytest.mark.parametrize("rule, base", GENERATE_CASES)
def test_generated_rows_satisfy_or_break_the_rule(harness, seeded, rule, base, inverse):
    augment = rule.get_augment_func(inverse=inverse)
    driven = [c for c in augment]
    assert len(driven) == 1
    n = len(base) * 5 if base else 40
    other = "x" if driven == ["y"] else "y"
    df = harness.generate(augment, n, base=None if base is None else {other: base * 5})
    expected = [] if inverse else list(range(n))
    assert harness.pandas_rows(rule, df) == expected
    assert harness.sql_rows(rule, df) == expected


def test_drive_targets_and_keys():
    assert list(LowerThan(x, y).get_augment_func(False)) == ["y"]
    assert list(GreaterThan(x, y).get_augment_func(False)) == ["x"]
    assert list(LowerThan(Value(10), x).get_augment_func(False)) == ["x"]


@pytest.mark.parametrize(
    "rule",
    [
        pytest.param(GreaterThan(x, Value("t")), id="text_bound"),
        pytest.param(GreaterThan(Value(1), Value(2)), id="two_values"),
        pytest.param(GreaterThan(Length([x]), y), id="function_vs_column"),
        pytest.param(LowerThan(Length([x]), Value(3)), id="function_left_of_lower"),
        pytest.param(GreaterThan(Value(3), Length([x])), id="value_left_of_function"),
        pytest.param(GreaterThan(Length([x]), Value("3")), id="function_text_bound"),
        pytest.param(Equals(Value(1), Length([x])), id="eq_value_left_of_function"),
        pytest.param(Equals(Value(1), Value(1)), id="eq_two_values"),
        pytest.param(ValueRange(x, [y, Value(10)]), id="range_column_bound"),
        pytest.param(ValueRange(Value(5), [Value(1), Value(10)]), id="range_value_operand"),
        pytest.param(ValueRange(x, [Value("a"), Value("b")]), id="range_text_bounds"),
        pytest.param(IsIn(x, [y]), id="isin_no_value"),
        pytest.param(IsIn(x, []), id="isin_empty"),
        pytest.param(IsIn(Value(1), [Value(1)]), id="isin_value_operand"),
    ],
)
def test_shapes_without_a_map(rule):
    assert rule.get_augment_func(inverse=False) == {}
    assert rule.get_augment_func(inverse=True) == {}


def test_function_nodes_get_the_target_value():
    class Recorder(Function):
        func_name = "RECORD"

        def __init__(self, arguments):
            super().__init__(arguments)
            self.seen = []

        def get_augment_func(self, inverse, **kwargs):
            self.seen.append((inverse, kwargs))
            return {}

    f = Recorder([x])
    Equals(f, Value(3)).get_augment_func(inverse=True)
    GreaterThan(f, Value(3)).get_augment_func(inverse=False)
    GreaterThan(f, Value(3)).get_augment_func(inverse=True)
    LowerThan(Value(3), f, inclusive=True).get_augment_func(inverse=True)
    assert f.seen == [(True, {"value": 3}), (False, {"value": 4}), (False, {"value": 3}), (False, {"value": 2})]


def test_delegated_map_must_be_a_dict():
    class Odd(Function):
        func_name = "ODD"

        def get_augment_func(self, inverse, **kwargs):
            return [1]

    with pytest.raises(TypeError, match=re.escape("Expected dict, got list")):
        Equals(Odd([x]), Value(1)).get_augment_func(inverse=False)
    with pytest.raises(TypeError, match=re.escape("Expected dict, got list")):
        GreaterThan(Odd([x]), Value(1)).get_augment_func(inverse=False)


def test_callables_read_the_node_at_call_time(seeded):
    node = GreaterThan(x, Value(10))
    fn = node.get_augment_func(inverse=False)["x"]
    node.v2.value = 1000
    node.inclusive = True
    assert all(1000 <= fn(None) < 2000 for _ in range(20))


def test_isin_draws_by_index_weighted_by_repeats(seeded):
    fn = IsIn(x, [Value(1), Value(2), Value(2), y]).get_augment_func(inverse=False)["x"]
    draws = [fn(None) for _ in range(3000)]
    assert set(draws) == {1, 2}
    assert 1.7 < draws.count(2) / draws.count(1) < 2.3
    mixed = IsIn(x, [Value(1), Value("a"), Value(2.5)]).get_augment_func(inverse=False)["x"]
    assert {type(mixed(None)) for _ in range(200)} == {int, str, float}
    assert IsIn(x, [Value(7), y]).get_augment_func(inverse=False)["x"](None) == 7
    assert IsIn(x, [Value("a")]).get_augment_func(inverse=True)["x"](None) == "NA"


@pytest.mark.parametrize(
    "bounds, flags",
    [
        pytest.param((5, 5), (False, True), id="one_point_half_open"),
        pytest.param((1.5, float(np.nextafter(1.5, 2))), (False, False), id="neighbouring_doubles"),
        pytest.param((float("nan"), 2.0), (True, False), id="nan_end"),
    ],
)
def test_empty_range_fails_when_generating(bounds, flags):
    node = ValueRange(x, [Value(bounds[0]), Value(bounds[1])], *flags)
    fn = node.get_augment_func(inverse=False)["x"]
    with pytest.raises(GenerationError, match=re.escape("holds no value")):
        fn(None)


# --- random offsets ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "x_, kind, low, high",
    [(0, int, 0, 0), (1, int, 0, 0), (-1, int, 0, 0), (5, int, 0, 4), (-5, int, 0, 4), (3.0, int, 0, 2),
     (2.5, float, 0.0, 2.5)],
)
def test_add_random(seeded, x_, kind, low, high):
    draws = [add_random(x_) for _ in range(200)]
    assert all(type(d) is kind for d in draws)
    assert min(draws) >= low and max(draws) <= high
    if kind is float:
        assert max(draws) < high


@pytest.mark.parametrize(
    "start, end, integer",
    [(1, 5, True), (2.0, 4.0, True), (1, 2.5, False), (0.5, 2, False)],
)
def test_random_between(seeded, start, end, integer):
    draws = [random_between(start=start, end=end) for _ in range(200)]
    assert all(start <= d < end for d in draws)
    assert all(isinstance(d, (int, np.integer)) if integer else type(d) is float for d in draws)


def test_random_between_empty_integer_range():
    with pytest.raises(ValueError):
        random_between(3, 3)


# --- inverse values of the column's kind --------------------------------------------------------

T1, T2, T3 = pd.Timestamp("2021-03-04"), pd.Timestamp("2021-03-05"), pd.Timestamp("1999-12-31 10:00")
# one value of each kind, as the column holds them
KIND_SAMPLES = {"int": [4, 5, 6], "float": [0.5, 2.5, 7.0], "date": [T1, T2, T3], "text": ["a", "NA", "b"],
                "bool": [True, False, True]}
KIND_TYPES = {"int": (int, np.integer), "float": (float, np.floating), "date": (pd.Timestamp,), "text": (str,),
              "bool": (bool, np.bool_)}

KIND_CASES = [
    pytest.param(Equals(x, Value(5)), "int", id="eq_int"),
    pytest.param(Equals(Value(5), x), "int", id="value_eq_int"),
    pytest.param(IsIn(x, [Value(4), Value(5), Value(5)]), "int", id="isin_int"),
    pytest.param(Equals(x, y), "int", id="eq_col_int"),
    pytest.param(GreaterThan(x, Value(2.5)), "int", id="gt_fraction_on_int"),
    pytest.param(LowerThan(Value(2.5), x, inclusive=True), "int", id="value_le_int"),
    pytest.param(ValueRange(x, [Value(0.5), Value(9.5)]), "int", id="range_fraction_on_int"),
    pytest.param(Equals(x, Value(2.5)), "float", id="eq_float"),
    pytest.param(IsIn(x, [Value(0.5), Value(2.5)]), "float", id="isin_float"),
    pytest.param(Equals(x, y), "float", id="eq_col_float"),
    pytest.param(GreaterThan(x, Value(10)), "float", id="gt_int_on_float"),
    pytest.param(Equals(x, Value(T1)), "date", id="eq_date"),
    pytest.param(Equals(x, Value("2021-03-04")), "date", id="eq_date_text"),
    pytest.param(IsIn(x, [Value(T1), Value(T2)]), "date", id="isin_date"),
    pytest.param(Equals(x, y), "date", id="eq_col_date"),
    pytest.param(Equals(x, Value("a")), "text", id="eq_text"),
    pytest.param(Equals(x, Value("NA")), "text", id="eq_text_NA"),
    pytest.param(IsIn(x, [Value("NA"), Value("b")]), "text", id="isin_text_NA"),
    pytest.param(IsIn(x, [Value(1), Value(2)]), "text", id="isin_numbers_on_text"),
    pytest.param(Equals(x, y), "text", id="eq_col_text"),
    pytest.param(Equals(x, Value(True)), "bool", id="eq_bool"),
]


@pytest.mark.parametrize("told_by", ["row", "meta"])
@pytest.mark.parametrize("inverse", [False, True], ids=["holds", "inverse"])
@pytest.mark.parametrize("rule, kind", KIND_CASES)
def test_generated_values_are_of_the_column_kind(seeded, rule, kind, inverse, told_by):
    """Inverse values break the rule and are of the column's kind, which comes from the row being
    generated or from the table's metadata."""
    sample = KIND_SAMPLES[kind]
    others = (sample * 10)[:30]
    rows = [{"x": sample[i % 3], "y": v} for i, v in enumerate(others)]
    if told_by == "meta":
        rule.set_meta(MetaExtractor.extract(pd.DataFrame({"x": sample, "y": sample})))
        rows = [{"y": v} for v in others]
    try:
        fn = rule.get_augment_func(inverse=inverse)["x"]
        values = [fn(row) for row in rows]
    finally:
        rule.set_meta(None)
    if inverse:  # a rule that holds yields the constants it names, as they are given
        assert all(isinstance(v, KIND_TYPES[kind]) for v in values), {type(v) for v in values}
    df = pd.DataFrame({"x": pd.Series(values, dtype=object), "y": pd.Series(others, dtype=object)})
    if kind != "text":
        df = df.infer_objects()
    truth = pd.Series(evaluate(rule, df))
    assert (~truth if inverse else truth).all(), df[truth == inverse]


def test_inverse_of_every_boolean_is_missing(seeded):
    rule = IsIn(x, [Value(True), Value(False)])
    fn = rule.get_augment_func(inverse=True)["x"]
    assert fn({"x": True}) is None
