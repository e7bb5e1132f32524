"""Hostile column names and values render into pandas and SQL texts that select exactly the rows the rule means."""

import itertools
import re

import pandas as pd
import pytest

from tessaly.metadata.rules.base import evaluate
from tessaly.metadata.rules.comparator import Equals, GreaterThan, IsIn, LowerThan, ValueRange
from tessaly.metadata.rules.function import Concatenate, DateDifference, Length, Lower, Minus, Sum, Upper
from tessaly.metadata.rules.logic import And, IsNull, Negate, Not, Or
from tessaly.metadata.rules.marginals import TrueRule
from tessaly.metadata.rules.node import Column, Value

NAMES = [
    "it's",
    'dq"col',
    "semi; DROP TABLE t; --",
    "new\nline",
    "-- comment",
    "/* c */ x",
    "back\\slash",
    "']); import os; ('",
    "x' OR '1'='1",
]
VALUES = ["it's", 'a"b', "'; DROP TABLE t; --", "x' OR '1'='1", "line\nbreak", "-- c", "/* */", "\\", "'", "ok"]


def hostile_frame():
    cols = {}
    for k, name in enumerate(NAMES):
        cells = [VALUES[(k + i) % len(VALUES)] for i in range(len(VALUES))]
        cells[k % len(cells)] = None
        cols[name] = cells
    cols["n"] = [3, -1, 0, 7, -3, 2, 3, 10, -10, 1]
    return pd.DataFrame(cols)


FRAME = hostile_frame()


def rows_where(predicate):
    return [i for i, row in enumerate(FRAME.to_dict("records")) if predicate(row)]


def check(harness, rule, expected):
    assert harness.pandas_rows(rule, FRAME) == expected
    mask = pd.Series(evaluate(rule, FRAME)).astype("boolean").fillna(False).astype(bool)
    assert [i for i, hit in enumerate(mask) if hit] == expected
    assert harness.sql_rows(rule, FRAME) == expected


@pytest.mark.parametrize("name, value", list(itertools.product(NAMES, VALUES[:5])))
def test_equality_over_hostile_names_and_values(harness, name, value):
    check(harness, Equals(Column(name), Value(value)), rows_where(lambda r: r[name] == value))


@pytest.mark.parametrize("name", NAMES)
def test_membership_nulls_and_logic(harness, name):
    picked = VALUES[2:5]
    check(harness, IsIn(Column(name), [Value(v) for v in picked]), rows_where(lambda r: r[name] in picked))
    check(harness, IsNull(Column(name)), rows_where(lambda r: r[name] is None))
    rule = Or([And([Not(IsNull(Column(name))), Equals(Column(name), Value("'"))]), Equals(Column("n"), Value(-3))])
    check(harness, rule, rows_where(lambda r: r[name] == "'" or r["n"] == -3))


@pytest.mark.parametrize("name", NAMES)
def test_text_functions_over_hostile_names(harness, name):
    suffix = "'--;"
    rule = Equals(Concatenate([Column(name), Value(suffix)]), Value(VALUES[0] + suffix))
    check(harness, rule, rows_where(lambda r: r[name] == VALUES[0]))
    check(harness, Equals(Upper([Column(name)]), Value("IT'S")), rows_where(lambda r: (r[name] or "").upper() == "IT'S"))
    check(harness, Equals(Lower([Column(name)]), Value("ok")), rows_where(lambda r: r[name] == "ok"))
    check(harness, GreaterThan(Length([Column(name)]), Value(3)),
          rows_where(lambda r: r[name] is not None and len(r[name]) > 3))


@pytest.mark.parametrize(
    "rule, predicate",
    [
        pytest.param(Equals(Minus([Column("n"), Value(-1)]), Value(4)), lambda r: r["n"] - -1 == 4, id="minus_negative"),
        pytest.param(Equals(Negate(Value(-3)), Column("n")), lambda r: r["n"] == 3, id="negate_negative"),
        pytest.param(Equals(Sum([Negate(Column("n")), Value(-1)]), Value(-4)), lambda r: -r["n"] - 1 == -4,
                     id="sum_negate"),
        pytest.param(GreaterThan(Column("n"), Value(-3)), lambda r: r["n"] > -3, id="gt_negative"),
        pytest.param(LowerThan(Negate(Column("n")), Value(-2), inclusive=True), lambda r: -r["n"] <= -2, id="le_negate"),
        pytest.param(ValueRange(Column("n"), [Value(-3), Value(-1)]), lambda r: -3 <= r["n"] <= -1, id="between"),
        pytest.param(ValueRange(Column("n"), [Value(-10), Value(-1)], low_inclusive=False),
                     lambda r: -10 < r["n"] <= -1, id="range_and"),
    ],
)
def test_negative_numbers_never_open_a_comment(harness, rule, predicate):
    assert "--" not in rule.to_sql_str()
    check(harness, rule, rows_where(predicate))


@pytest.mark.parametrize(
    "node",
    [
        pytest.param(Column("a"), id="column"),
        pytest.param(Value(1), id="value"),
        pytest.param(DateDifference([Value("day"), Value("2020-01-01"), Value("2020-01-02")]), id="datediff"),
        pytest.param(TrueRule(), id="true_rule"),
    ],
)
@pytest.mark.parametrize("df_name", ["df.drop(columns=df.columns)", "df;x", "", "1df", "None"])
def test_frame_name_must_be_an_identifier(node, df_name):
    with pytest.raises(ValueError, match=re.escape("is not an identifier")):
        node.to_pd_str(df_name=df_name)


def test_names_that_utf8_cannot_encode_render_as_literals(harness):
    name = "lone\udcffsurrogate"
    df = pd.DataFrame({name: ["a", "b\udcfe", None]})
    rule = Equals(Column(name), Value("b\udcfe"))
    assert harness.pandas_rows(rule, df) == [1]
    assert rule.to_sql_str() == '("lone\udcffsurrogate" = \'b\udcfe\')'
    assert repr(Length([Column(name)])) == "Length([Column('lone\\udcffsurrogate')])"


@pytest.mark.parametrize(
    "wrap",
    [
        pytest.param(lambda t: Not(t), id="not"),
        pytest.param(lambda t: Length([t]), id="function"),
        pytest.param(lambda t: Equals(t, Value(1)), id="comparison"),
        pytest.param(lambda t: And([Or([t, Column("b")]), Column("c")]), id="and_or"),
    ],
)
def test_a_tree_deeper_than_the_recursion_limit_raises_instead_of_crashing(wrap):
    tree = Column("a")
    for _ in range(50_000):
        tree = wrap(tree)
    for walk in (lambda: tree.to_pd_str(df_name="df"), tree.to_sql_str, tree.get_children, lambda: repr(tree)):
        with pytest.raises(RecursionError):
            walk()
