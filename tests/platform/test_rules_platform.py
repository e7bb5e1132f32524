"""Rule platform: the rule base, quoted leaves, interval parsers, Expression and the package's import policy."""

import math
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import tessaly.metadata.rules as rules
from tessaly.metadata.rules import base, node
from tessaly.metadata.rules.base import Expression, GenericRule
from tessaly.metadata.rules.node import Column, UnhappyFlowNode, Value
from tessaly.metadata.rules.parse import parse_date_interval, parse_float_interval


def test_one_object_on_every_path():
    assert node.GenericRule is base.GenericRule is rules.GenericRule
    assert rules.Column is Column and rules.Value is Value and rules.UnhappyFlowNode is UnhappyFlowNode


def test_rule_base_defaults():
    r = GenericRule()
    with pytest.raises(NotImplementedError):
        r.to_pd_str("df")
    with pytest.raises(NotImplementedError):
        r.to_sql_str()
    first = r.get_children()
    assert first == [] and first is not r.get_children()
    assert r.get_augment_func(inverse=True, value=1) == {}
    assert bool(r) and r != GenericRule() and r == r and len({r, GenericRule()}) == 2
    meta = object()
    assert r.set_meta(meta) is None and r._df_meta is meta
    assert GenericRule()._df_meta is None
    assert isinstance(UnhappyFlowNode(), GenericRule)


@pytest.mark.parametrize(
    "value, pandas_text, sql_text",
    [
        ("it's", '"it\'s"', "'it''s'"),
        ('a"b', "'a\"b'", "'a\"b'"),
        (5, "5", "5"),
        (-2, "-2", "(-2)"),
        (2.5, "2.5", "2.5"),
        (True, "True", "TRUE"),
        (None, "None", "NULL"),
        (np.int64(7), "7", "7"),
        (np.float64(-0.5), "-0.5", "(-0.5)"),
        (float("nan"), "float('nan')", "NULL"),
        (float("inf"), "float('inf')", "9e999"),
        (pd.Timestamp("2020-01-02 03:04:05"), "pd.Timestamp('2020-01-02T03:04:05')", "'2020-01-02 03:04:05'"),
    ],
)
def test_value_literals(value, pandas_text, sql_text):
    leaf = Value(value)
    assert leaf.to_pd_str(df_name="df") == pandas_text
    assert leaf.to_sql_str() == sql_text
    got = eval(pandas_text, {"pd": pd})  # noqa: S307
    assert got == value or (isinstance(value, float) and math.isnan(value) and math.isnan(got))


def test_leaves():
    col = Column('we"ird')
    assert col.to_pd_str(df_name="frame") == "frame['we\"ird']"
    assert col.to_sql_str() == '"we""ird"'
    assert col.get_children() == [col] and repr(col) == "Column('we\"ird')"
    assert Value(1).get_children()[0].value == 1
    with pytest.raises(TypeError, match=re.escape("Given column_name must be text")):
        Column(None)
    with pytest.raises(TypeError, match=re.escape("Given value [1] of type list has no pandas literal")):
        Value([1]).to_pd_str(df_name="df")
    with pytest.raises(TypeError, match=re.escape("Argument 'df_name' has incorrect type (expected str, got NoneType)")):
        col.to_pd_str(None)


@pytest.mark.parametrize(
    "text, kind, low, high, flags",
    [
        ("[0, 10)", "ValueRange", 0.0, 10.0, (True, False)),
        ("(0.5,2.5]", "ValueRange", 0.5, 2.5, (False, True)),
        (" [1e3 , 2E3] ", "ValueRange", 1000.0, 2000.0, (True, True)),
        ("(-inf, 5]", "LowerThan", None, 5.0, True),
        ("[2, inf)", "GreaterThan", 2.0, None, True),
        ("(2, +inf)", "GreaterThan", 2.0, None, False),
    ],
)
def test_float_intervals(text, kind, low, high, flags):
    rule = parse_float_interval("c", text)
    assert type(rule).__name__ == kind
    if kind == "ValueRange":
        assert [b.value for b in rule.v2] == [low, high]
        assert (rule.low_inclusive, rule.high_inclusive) == flags
    else:
        assert rule.v1.column_name == "c" and rule.v2.value == (low if low is not None else high)
        assert rule.inclusive is flags


@pytest.mark.parametrize("text", ["0, 10", "[0; 10)", "[a, 10)", "[10, 0]", "(-inf, inf)", "[nan, 1]", "{0, 1}"])
def test_malformed_float_intervals(text):
    with pytest.raises(ValueError, match=re.escape("Given interval")):
        parse_float_interval("c", text)


def test_date_intervals_evaluate_on_a_frame():
    df = pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2020-01-31", "2020-02-01", "2021-01-01"])})
    rule = parse_date_interval("d", "[01/01/2020, 01/02/2020)", "%d/%m/%Y")
    assert Expression("hit", rule).apply(df)["hit"].to_list() == [True, True, False, False]
    later = parse_date_interval("d", "(01/02/2020, inf)", "%d/%m/%Y")
    assert type(later).__name__ == "GreaterThan"
    with pytest.raises(ValueError, match=re.escape("cannot be read")):
        parse_date_interval("d", "[2020-01-01, 2020-02-01)", "%d/%m/%Y")


def test_package_loads_no_expression_module_eagerly():
    code = (
        "import sys, tessaly.metadata.rules as r\n"
        "mods = [m for m in ('function', 'comparator', 'logic', 'association') "
        "if 'tessaly.metadata.rules.' + m in sys.modules]\n"
        "print(mods)\n"
        "assert r.Association is __import__('tessaly.metadata.rules.association', fromlist=['x']).Association\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
