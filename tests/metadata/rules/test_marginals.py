"""Explicit marginals: input checks and their order, rules per category, joined probabilities, TrueRule."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.factory import MetaExtractor
from tessaly.metadata.rules import InvalidMarginal
from tessaly.metadata.rules.comparator import Equals, GreaterThan, ValueRange
from tessaly.metadata.rules.logic import And
from tessaly.metadata.rules.marginals import Marginals, TrueRule, _parse_rule_from_explicit_marginal
from tessaly.metadata.value.datetime import DateTime
from tessaly.model import ContinuousModel, DiscreteModel, Enumeration, ModelFactory

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"

FRAME = pd.DataFrame(
    {
        "a": ["x", "y", "x", "z", "y", "x"],
        "b": [1.5, 2.5, 3.0, 0.5, 9.0, 2.0],
        "k": [3, 1, 2, 3, 1, 2],
        "d": pd.to_datetime(["2020-01-01", "2020-02-01", "2020-03-01", "2020-01-15", "2020-04-01", "2020-02-20"]),
    }
)


@pytest.fixture
def df_model():
    model = ModelFactory()(MetaExtractor.extract(FRAME))
    assert isinstance(model["a"], DiscreteModel) and isinstance(model["b"], ContinuousModel)
    return model


def test_empty_marginals_give_the_true_rule(harness, df_model):
    m = Marginals({}, df_model)
    assert len(m) == 0 and list(m) == []
    joined = m.get_joined_probs()
    assert len(joined) == 1
    rule, p = joined[0]
    assert type(rule) is TrueRule and p == 1.0 and type(p) is float
    assert rule.to_pd_str("df") == "pd.Series(True, index=df.index)"
    assert harness.pandas_rows(rule, FRAME) == list(range(len(FRAME)))
    with pytest.raises(NotImplementedError):
        rule.to_sql_str()
    children = rule.get_children()
    assert children == [] and children is not rule.get_children()


@pytest.mark.parametrize(
    "given, shown",
    [(None, "NoneType"), ([("a", 1.0)], "list"), (type("D", (dict,), {})(), "D")],
)
def test_explicit_marginals_must_be_exactly_a_dict(df_model, given, shown):
    with pytest.raises(TypeError, match=re.escape(ARG_TYPE.format("explicit_marginals", "dict", shown))):
        Marginals(given, df_model)


def test_subclassed_name_and_list_pass_the_type_walk_but_not_the_value_check(df_model):
    name = type("S", (str,), {})("a")
    with pytest.raises(TypeError, match=re.escape(ARG_TYPE.format("col", "str", "S"))):
        Marginals({name: [("x", 1.0)]}, df_model)
    cond = type("L", (list,), {})([("x", 1.0)])
    with pytest.raises(TypeError, match=re.escape(ARG_TYPE.format("cond", "list", "L"))):
        Marginals({"a": cond}, df_model)


@pytest.mark.parametrize(
    "marginals, error, message",
    [
        pytest.param({1: [("x", 1.0)]}, TypeError,
                     "column name in explicit marginals must be type str, got type '<class 'int'>'", id="name"),
        pytest.param({"a": (("x", 1.0),)}, TypeError,
                     "marginals for each column must be contained in a list, got type '<class 'tuple'>'",
                     id="marginal_not_list"),
        pytest.param({"a": [(None, 1.0)]}, TypeError, "rule in marginal must be type str, got type '<class 'NoneType'>'",
                     id="category"),
        pytest.param({"a": [("x", "1")]}, TypeError, "marginal probabilities must be numeric, got type '<class 'str'>'",
                     id="probability_text"),
        pytest.param({"a": [("x", np.int64(1))]}, TypeError,
                     "marginal probabilities must be numeric, got type '<class 'numpy.int64'>'", id="numpy_int"),
        pytest.param({"a": [("x", np.float32(1))]}, TypeError,
                     "marginal probabilities must be numeric, got type '<class 'numpy.float32'>'", id="float32"),
        pytest.param({"a": [("x", 1.0, 2)]}, ValueError, "too many values to unpack (expected 2)", id="three"),
        pytest.param({"a": [("x",)]}, ValueError, "not enough values to unpack (expected 2, got 1)", id="one"),
        pytest.param({"a": [5]}, TypeError, "cannot unpack non-iterable int object", id="not_iterable"),
        pytest.param({"a": [("x", 0.5), ("y", 0.4999)]}, InvalidMarginal,
                     "Marginal probabilities do not add up to 1 for 'a'", id="total"),
        pytest.param({"a": []}, InvalidMarginal, "Marginal probabilities do not add up to 1 for 'a'", id="empty"),
        pytest.param({"q": [("x", 0.2)]}, InvalidMarginal, "Marginal probabilities do not add up to 1 for 'q'",
                     id="total_before_missing_column"),
        pytest.param({"q": [("x", 1.0)]}, InvalidMarginal,
                     "Column 'q' not found in learned values for the given synthesizer.", id="missing_column"),
        pytest.param({"a": [("x", 1.5), ("y", -0.5)]}, InvalidMarginal,
                     "Marginal probability 1.5 for 'a' lies outside [0, 1]", id="outside_unit_interval"),
        pytest.param({"b": [(1, 1.0)]}, TypeError,
                     "Rule string for column b should be an interval string, as column is continuous, got type "
                     "<class 'int'>", id="continuous_needs_text"),
    ],
)
def test_input_errors(df_model, marginals, error, message):
    with pytest.raises(error, match=re.escape(message)):
        Marginals(marginals, df_model)


def test_error_order_across_columns(df_model):
    # every column's types are checked before any values
    with pytest.raises(TypeError, match="marginal probabilities must be numeric"):
        Marginals({"a": [("x", 0.1)], "b": [("[0, 1)", None)]}, df_model)
    # a parse failure of the first column comes before the second column's values
    with pytest.raises(ValueError, match=re.escape("Given interval 'oops'")):
        Marginals({"b": [("oops", 1.0)], "a": [("x", 0.1)]}, df_model)


@pytest.mark.parametrize(
    "pairs",
    [
        pytest.param([("x", 0.5), ("y", 0.49999)], id="within_tolerance"),
        pytest.param([("x", np.float64(0.5)), ("y", 0.5)], id="numpy_double"),
        pytest.param([("x", True), ("y", 0)], id="truth_value_as_integer"),
        pytest.param([("x", 1)], id="integer"),
    ],
)
def test_accepted_probabilities_are_kept_as_given(df_model, pairs):
    m = Marginals({"a": pairs}, df_model)
    assert [p for _, p in m["a"]] == [p for _, p in pairs]
    assert all(kept is given for (_, kept), (_, given) in zip(m["a"], pairs))


def test_rules_per_category_and_set_meta(harness, df_model):
    m = Marginals(
        {
            "a": [("x", 0.5), ("y", 0.5)],
            "k": [(3, 1.0)],
            "b": [("[0, 2)", 0.4), ("[2, inf)", 0.6)],
            "d": [("[2020-01-01 00:00:00, 2020-02-01 00:00:00)", 1.0)],
        },
        df_model,
    )
    (ra, pa), _ = m["a"]
    assert type(ra) is Equals and ra.v1.column_name == "a" and ra.v2.value == "x" and pa == 0.5
    rk = m["k"][0][0]
    assert type(rk) is Equals and rk.v2.value == 3 and type(rk.v2.value) is int
    assert type(m["b"][0][0]) is ValueRange and type(m["b"][1][0]) is GreaterThan
    for pairs in m.values():
        for rule, _ in pairs:
            assert rule._df_meta is df_model.meta
    assert harness.pandas_rows(m["b"][0][0], FRAME) == [0, 3]
    assert harness.pandas_rows(m["d"][0][0], FRAME) == [0, 3]
    assert m["a"] is m["a"]
    assert "a" in m and "zz" not in m
    with pytest.raises(KeyError):
        m["zz"]
    with pytest.raises(TypeError, match=re.escape(ARG_TYPE.format("k", "str", "int"))):
        3 in m


def test_date_column_without_format(df_model):
    df_model.update({"e": ContinuousModel(DateTime("e"))})
    with pytest.raises(ValueError, match=re.escape("column e has not been extracted and doesn't contain a date format")):
        Marginals({"e": [("[2020-01-01, 2020-02-01)", 1.0)]}, df_model)


def test_model_that_is_neither_discrete_nor_continuous(df_model):
    enum = Enumeration(df_model["k"].meta)
    if isinstance(enum, (DiscreteModel, ContinuousModel)):
        pytest.skip("enumerations are discrete or continuous here")
    df_model.update({"k": enum})
    with pytest.raises(InvalidMarginal, match=re.escape("Column 'k' has a model of type Enumeration")):
        _parse_rule_from_explicit_marginal("k", 3, df_model)


def test_joined_probabilities_in_odometer_order(harness, df_model):
    m = Marginals({"a": [("x", 0.5), ("y", 0.5)], "k": [(1, 0.2), (2, 0.3), (3, 0.5)]}, df_model)
    joined = m.get_joined_probs()
    assert [(r.arguments[0].v2.value, r.arguments[1].v2.value) for r, _ in joined] == [
        ("x", 1), ("x", 2), ("x", 3), ("y", 1), ("y", 2), ("y", 3)
    ]
    assert np.allclose([p for _, p in joined], [0.1, 0.15, 0.25, 0.1, 0.15, 0.25])
    assert all(isinstance(p, np.floating) for _, p in joined)
    assert all(type(r) is And for r, _ in joined)
    assert joined[0][0] is not m.get_joined_probs()[0][0] and joined[0][0].arguments[0] is m["a"][0][0]
    hits = sorted(i for r, _ in joined for i in harness.pandas_rows(r, FRAME))
    assert hits == sorted(i for i, v in enumerate(FRAME["a"]) if v in "xy")
    single = Marginals({"a": [("x", 1.0)]}, df_model).get_joined_probs()
    assert len(single) == 1 and len(single[0][0].arguments) == 1 and isinstance(single[0][1], np.floating) and single[0][1] == 1.0
