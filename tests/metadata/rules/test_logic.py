"""Logic nodes: texts, operand cleaning of And/Or, merged augmentation, the null test's generators."""

import datetime as dt
import logging
import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata import DataFrameMeta
from tessaly.metadata.rules.base import GenericRule
from tessaly.metadata.rules.comparator import Equals, GreaterThan
from tessaly.metadata.rules.function import Minus
from tessaly.metadata.rules.logic import And, IsNull, LogicComparator, Negate, Not, Or
from tessaly.metadata.rules.node import Column, UnhappyFlowNode, Value
from tessaly.metadata.value.categorical import String
from tessaly.metadata.value.continuous import Float, Integer
from tessaly.metadata.value.datetime import DateTime


class Probe(GenericRule):
    """A rule that hands out a tagged map for the columns it is given and records its calls."""

    def __init__(self, name, columns=(), truthy=True):
        self.name, self.columns, self.truthy, self.calls = name, list(columns), truthy, []
        super().__init__()

    def __bool__(self):
        return self.truthy

    def to_pd_str(self, df_name):
        return f"P{self.name}"

    def to_sql_str(self):
        return f"S{self.name}"

    def get_children(self):
        return [Column(c) for c in self.columns]

    def get_augment_func(self, inverse, **kwargs):
        self.calls.append((inverse, kwargs))
        return {c: (self.name, inverse) for c in self.columns}

    def __repr__(self):
        return f"P{self.name}"


a, b, c, d = (Probe(x) for x in "abcd")


@pytest.mark.parametrize(
    "build, expected",
    [
        pytest.param(lambda: And([a, None, b]), [a, b], id="none_dropped"),
        pytest.param(lambda: And([a, UnhappyFlowNode(), b]), [a, b], id="unhappy_dropped"),
        pytest.param(lambda: And([a, a]), [a], id="dedup"),
        pytest.param(lambda: And([And([a, b]), c]), [a, b, c], id="flatten"),
        pytest.param(lambda: And([And([a, b]), a]), [a, b], id="flatten_then_dedup"),
        pytest.param(lambda: And((x for x in [a, b])), [a, b], id="any_iterable"),
        pytest.param(lambda: Or([Or([a, b]), c]), [a, b, c], id="or_flatten"),
        pytest.param(lambda: Or([And([a, b]), Or([c, d])]), ["And", c, d], id="or_keeps_and"),
        pytest.param(lambda: And([Or([a, b]), c]), ["Or", c], id="and_keeps_or"),
    ],
)
def test_operands_cleaned_flattened_deduplicated(build, expected):
    node = build()
    got = [type(x).__name__ if type(x) in (And, Or) else x for x in node.arguments]
    assert got == expected
    assert list(node) == node.arguments


@pytest.mark.parametrize("operands", [[], [None], [UnhappyFlowNode(), UnhappyFlowNode()]])
def test_nothing_left_is_refused(operands):
    with pytest.raises(ValueError, match=re.escape("Given empty list of arguments")):
        And(operands)


def test_callers_list_is_left_alone_and_not_shared():
    given = [And([a, b]), None, a]
    node = And(given)
    assert len(given) == 3 and given[1] is None
    given.append(c)
    assert node.arguments == [a, b]


def test_texts_repr_and_children():
    q = Probe("q", columns=["x"], truthy=False)
    p = Probe("p", columns=["y"])
    node = And([Or([a, b]), q, p])
    assert node.to_pd_str(df_name="df") == "((Pa | Pb) & Pp)"
    assert node.to_sql_str() == "((Sa OR Sb) AND Sp)"
    assert And([a]).to_pd_str(df_name="df") == "(Pa)"
    assert repr(node) == "And([Or([Pa, Pb]), Pq, Pp])"
    assert [x.column_name for x in node.get_children()] == ["x", "y"]
    assert Not(Not(p)).to_pd_str(df_name="df") == "(~(~Pp))"
    assert Not(Not(p)).to_sql_str() == "NOT NOT Sp"
    assert IsNull(p).to_pd_str(df_name="df") == "(Pp.isna())" and IsNull(p).to_sql_str() == "Sp IS NULL"
    assert Negate(p).to_pd_str(df_name="df") == "(-Pp)" and Negate(p).to_sql_str() == "-(Sp)"
    assert repr(Not(p)) == "Not(Pp)"
    assert Not(p).get_children()[0].column_name == "y"


@pytest.mark.parametrize("node", [Not(a), IsNull(a), Negate(a), And([a]), Or([a])])
def test_df_name_must_be_text_and_inverse_is_required(node):
    with pytest.raises(TypeError, match=re.escape("Argument 'df_name' has incorrect type (expected str, got NoneType)")):
        node.to_pd_str(df_name=None)
    if not isinstance(node, Negate):
        with pytest.raises(TypeError):
            node.get_augment_func()


def test_abstract_base_text():
    base = LogicComparator([a])
    with pytest.raises(NotImplementedError):
        base.to_pd_str("df")
    assert LogicComparator.to_pd_str.__isabstractmethod__ is True
    with pytest.raises(TypeError, match=r"Argument 'arguments' has incorrect type \(expected list, got tuple\)"):
        LogicComparator((a,))


def test_double_negation_helper():
    inner = Not(a)
    assert Not.init_check_double_neg(inner) is a
    assert Not.init_check_double_neg(Not(inner)) is inner
    fresh = Not.init_check_double_neg(a)
    assert type(fresh) is Not and fresh.argument is a


FRAME = pd.DataFrame(
    {
        "a": [1.0, None, 3.0, -3.0, None],
        "s": ["x", None, "y", "--", "z"],
        "n": [3, -3, 0, 3, 5],
    }
)


@pytest.mark.parametrize(
    "rule, rows",
    [
        pytest.param(IsNull(Column("a")), [1, 4], id="isnull"),
        pytest.param(Not(IsNull(Column("s"))), [0, 2, 3, 4], id="not_isnull"),
        pytest.param(And([Not(IsNull(Column("a"))), GreaterThan(Column("a"), Value(0))]), [0, 2], id="and"),
        pytest.param(Or([IsNull(Column("a")), Equals(Column("s"), Value("--"))]), [1, 3, 4], id="or"),
        pytest.param(Equals(Negate(Value(-3)), Column("n")), [0, 3], id="negate_negative_constant"),
        pytest.param(Equals(Minus([Column("n"), Negate(Column("n"))]), Value(6)), [0, 3], id="minus_negate"),
        pytest.param(Not(Equals(Negate(Column("n")), Value(-3))), [1, 2, 4], id="not_negate"),
    ],
)
def test_pandas_and_sql_select_the_same_rows(harness, rule, rows):
    assert harness.pandas_rows(rule, FRAME) == rows
    assert harness.sql_rows(rule, FRAME) == rows


# --- augmentation --------------------------------------------------------------------------


def test_not_flips_inverse_and_forwards_keywords():
    p = Probe("p", columns=["x"])
    assert Not(p).get_augment_func(True, value=3) == {"x": ("p", False)}
    assert p.calls == [(False, {"value": 3})]


class OddDict(dict):
    pass


def test_not_refuses_a_map_that_is_not_a_dict():
    class Odd(Probe):
        def get_augment_func(self, inverse, **kwargs):
            return OddDict()

    with pytest.raises(TypeError, match=re.escape("Expected dict, got OddDict")):
        Not(Odd("o")).get_augment_func(inverse=False)


def test_merge_passes_only_inverse_and_asks_once_when_disjoint():
    p, q = Probe("p", columns=["x"]), Probe("q", columns=["y"])
    assert And([p, q]).get_augment_func(inverse=True, extra=1) == {"x": ("p", True), "y": ("q", True)}
    assert p.calls == [(True, {})] and q.calls == [(True, {})]


@pytest.mark.parametrize(
    "operands, winner",
    [
        pytest.param(lambda p, q: [p, Not(IsNull(q))], "p", id="plain_beats_not_isnull"),
        pytest.param(lambda p, q: [Not(IsNull(q)), p], "p", id="plain_beats_not_isnull_reversed"),
        pytest.param(lambda p, q: [Not(p), Not(IsNull(q))], "p", id="not_beats_not_isnull"),
        pytest.param(lambda p, q: [Not(IsNull(q)), Not(p)], "p", id="not_beats_not_isnull_reversed"),
        pytest.param(lambda p, q: [p, q], "q", id="later_plain_wins"),
        pytest.param(lambda p, q: [Not(p), q], "q", id="plain_beats_not"),
    ],
)
def test_shared_column_priority(operands, winner):
    p, q = Probe("p", columns=["x", "u"]), Probe("q", columns=["x"])
    merged = Or(operands(p, q)).get_augment_func(inverse=False)
    assert isinstance(merged["x"], tuple) and merged["x"][0] == winner
    assert sorted(merged) == ["u", "x"]
    # once a column is shared every operand is asked again
    assert len(p.calls) == 2


def test_isnull_map_and_warnings(caplog):
    caplog.set_level(logging.WARNING, logger="tessaly.metadata.rules")
    v1, v2 = Value(1), Value(2)
    fn = IsNull(And([v1, Column("c"), v2, Column("d")])).get_augment_func(inverse=False)
    assert list(fn) == ["c"] and np.isnan(fn["c"](None))
    assert [r.getMessage() for r in caplog.records] == ["Unable to generate null for Value(1)"]
    caplog.clear()
    assert IsNull(And([v1, v2])).get_augment_func(True) == {}
    assert [r.getMessage() for r in caplog.records] == [
        "Unable to generate null for Value(1)",
        "Unable to generate null for Value(2)",
    ]
    caplog.clear()
    assert IsNull(Probe("e")).get_augment_func(False) == {} and caplog.records == []


@pytest.mark.parametrize(
    "current, kind",
    [
        pytest.param(None, int, id="nothing_known"),
        pytest.param(2.5, float, id="float_column"),
        pytest.param(np.nan, float, id="missing_float"),
        pytest.param(7, int, id="int_column"),
        pytest.param("t", str, id="text_column"),
        pytest.param(pd.Timestamp("2020-01-01"), np.datetime64, id="date_column"),
        pytest.param(pd.NaT, np.datetime64, id="missing_date"),
    ],
)
def test_isnull_inverse_gives_a_present_value_of_the_column_kind(seeded, current, kind):
    fn = IsNull(Column("c")).get_augment_func(inverse=True)["c"]
    row = {} if current is None else {"c": current}
    drawn = [fn(row) for _ in range(20)]
    assert all(type(v) is kind or isinstance(v, kind) for v in drawn)
    assert not pd.isna(pd.Series(drawn, dtype=object)).any()
    if kind is int:
        assert all(0 <= v < 100 for v in drawn)


@pytest.mark.parametrize(
    "meta, kind",
    [
        (Float("c"), float),
        (Integer("c"), int),
        (String("c"), str),
        (DateTime("c"), np.datetime64),
    ],
)
def test_isnull_inverse_reads_the_column_kind_from_the_table_meta(seeded, harness, meta, kind):
    rule = IsNull(Column("c"))
    rule.set_meta(DataFrameMeta(name="t", children=[meta]))
    fn = rule.get_augment_func(inverse=True)["c"]
    assert isinstance(fn(None), kind)
    df = harness.generate(rule.get_augment_func(inverse=True), 10)
    assert harness.pandas_rows(rule, df) == [] and harness.sql_rows(rule, df) == []


@pytest.mark.parametrize("inverse", [False, True], ids=["holds", "inverse"])
def test_generated_rows_follow_logic_rules(harness, seeded, inverse):
    rule = And([Not(IsNull(Column("x"))), GreaterThan(Column("x"), Value(10)), IsNull(Column("y"))])
    df = harness.generate(rule.get_augment_func(inverse=False), 30)
    assert harness.pandas_rows(rule, df) == list(range(30)) and harness.sql_rows(rule, df) == list(range(30))
    negated = Not(rule.arguments[1])
    df = harness.generate(negated.get_augment_func(inverse=inverse), 30)
    expected = list(range(30)) if not inverse else []
    assert harness.pandas_rows(negated, df) == expected and harness.sql_rows(negated, df) == expected
