"""The built-in example table: layout, column types, fixed cells and the constraints on the open cells."""

import numpy as np
import pandas as pd
import pytest

from tessaly.util import fyndel
from tessaly.util.fyndel import csv_string, get_fyndel

COLUMNS = ["SeriousDlqin2yrs", "RevolvingUtilizationOfUnsecuredLines", "age",
           "NumberOfTime30-59DaysPastDueNotWorse", "DebtRatio"]
PAST_DUE = "NumberOfTime30-59DaysPastDueNotWorse"


@pytest.fixture
def df():
    return get_fyndel()


def rows_where(series, mask):
    return sorted(series.index[mask].tolist())


def test_text_layout():
    assert csv_string.isascii()
    assert csv_string.startswith("\n,SeriousDlqin2yrs,RevolvingUtilizationOfUnsecuredLines,age,"
                                 "NumberOfTime30-59DaysPastDueNotWorse,DebtRatio\n")
    assert csv_string.endswith("\n\n") and not csv_string.endswith("\n\n\n")
    lines = csv_string.split("\n")[2:-2]
    assert len(lines) == 100
    assert [int(line.split(",")[0]) for line in lines] == list(range(1, 101))
    assert all(line.count(",") == 5 and '"' not in line for line in lines)
    for line in lines:
        _, outcome, util, age, past_due, debt = line.split(",")
        assert "." not in outcome + age + past_due
        assert "." in util and "." in debt
        assert repr(float(util)) == util and repr(float(debt)) == debt


@pytest.mark.parametrize("line", [
    "1,1,0.7661266090000001,45,2,0.8029821290000001",
    "2,0,0.9571510190000001,40,,0.12187620099999999",
    "7,0,0.305682465,57,0,5710.0",
    "36,0,0.0,64,0,0.073538769",
    "53,0,0.9999998999999999,62,0,0.0",
    "91,0,0.039387786,51,0,15466.0",
    "92,0,0.023767432999999998,83,0,0.123797734",
    "100,0,0.032617977,75,0,0.006799093000000001",
])
def test_quoted_lines(line):
    assert "\n" + line + "\n" in csv_string


def test_frame_shape_types_and_index(df):
    assert df.shape == (100, 5)
    assert df.columns.tolist() == COLUMNS
    assert df.dtypes.tolist() == [np.int64, np.float64, np.int64, np.float64, np.float64]
    assert df.index.dtype == np.int64 and df.index.name is None
    assert df.index.tolist() == list(range(1, 101))
    assert df.loc[1].tolist() == [1, 0.7661266090000001, 45, 2.0, 0.8029821290000001]
    assert df.loc[100].tolist() == [0, 0.032617977, 75, 0.0, 0.006799093000000001]
    assert df["SeriousDlqin2yrs"].mean() == pytest.approx(0.07)


def test_fixed_columns(df):
    outcome = df["SeriousDlqin2yrs"]
    assert rows_where(outcome, outcome == 1) == [1, 14, 22, 26, 52, 75, 89]
    assert set(outcome) == {0, 1}
    past_due = df[PAST_DUE]
    assert df.isna().sum().to_dict() == {c: (10 if c == PAST_DUE else 0) for c in COLUMNS}
    assert rows_where(past_due, past_due.isna()) == [2, 4, 33, 39, 46, 48, 58, 61, 63, 69]
    assert rows_where(past_due, past_due == 2) == [1, 30, 35, 67, 97]
    assert rows_where(past_due, past_due == 3) == [14, 37]
    assert rows_where(past_due, past_due == 1) == [3, 5, 31, 38, 41, 57, 68, 75, 87]
    assert (past_due == 0).sum() == 74


def test_open_columns_keep_their_constraints(df):
    util = df["RevolvingUtilizationOfUnsecuredLines"]
    top = 0.9999998999999999
    assert util.min() == 0.0 and util.max() == top and (util < 1).all()
    assert util.nunique() == 95
    assert rows_where(util, util == 0.0) == [36, 66, 86]
    assert rows_where(util, util == top) == [23, 32, 38, 53]

    age = df["age"]
    assert (age.min(), age.max(), age.nunique()) == (24, 83, 48)
    assert rows_where(age, age == 24) == [29, 32]
    assert rows_where(age, age == 83) == [92]

    debt = df["DebtRatio"]
    assert debt.nunique() == 100
    assert debt.idxmin() == 53 and debt.min() == 0.0
    assert debt.idxmax() == 91 and debt.max() == 15466.0
    below = debt[debt < 1]
    assert len(below) == 80 and below.max() == 0.824725092
    above = debt[debt >= 1]
    whole = above[above == np.floor(above)]
    assert len(above) == 20 and len(whole) == 15
    assert debt.loc[45] == 1687.5
    assert rows_where(above, (above > 1) & (above < 3)) == [26, 64, 80, 83]


def test_each_call_gives_an_independent_frame():
    first = get_fyndel()
    second = get_fyndel()
    assert first is not second
    pd.testing.assert_frame_equal(first, second)
    first.iloc[0, 0] = 99
    pd.testing.assert_frame_equal(get_fyndel(), second)


def test_names_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(fyndel, "csv_string", "\n,a\n1,2\n\n")
    assert get_fyndel().to_dict() == {"a": {1: 2}}


def test_takes_no_arguments():
    with pytest.raises(TypeError):
        get_fyndel(1)
    with pytest.raises(TypeError):
        get_fyndel(x=1)
