"""Column difference vectors: values, periods, index and argument checks."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.insight.metrics.metrics_base import ColumnVector
from tessaly.insight.metrics.vectors import DiffVector, FractionalDiffVector

NAN = np.nan


@pytest.mark.parametrize("periods,diff,fractional", [
    (1, [NAN, 2, 3], [NAN, 2 / 3, 0.5]),
    (2, [NAN, NAN, 5], [NAN, NAN, 5 / 6]),
    (-1, [-2, -3, NAN], [-2, -1, NAN]),
    (0, [0, 0, 0], [0, 0, 0]),
])
def test_values(periods, diff, fractional):
    sr = pd.Series([1, 3, 6], index=[10, 20, 30])
    before = sr.copy()
    d = DiffVector(periods)(sr)
    f = FractionalDiffVector(periods=periods)(sr, df_model=object())
    np.testing.assert_allclose(d.to_numpy(dtype=float), diff)
    np.testing.assert_allclose(f.to_numpy(dtype=float), fractional)
    assert d.index.tolist() == f.index.tolist() == [10, 20, 30]
    pd.testing.assert_series_equal(sr, before)


def test_zero_in_the_column():
    sr = pd.Series([0.0, 2.0, 0.0])
    assert FractionalDiffVector(0)(sr).isna().tolist() == [True, False, True]
    out = FractionalDiffVector()(sr)
    assert np.isnan(out[0]) and out[1] == 1.0 and np.isinf(out[2])


@pytest.mark.parametrize("sr,expected", [(pd.Series([5.0]), [NAN]), (pd.Series([], dtype=float), [])])
def test_short_series(sr, expected):
    for vector in (DiffVector(), FractionalDiffVector(3)):
        np.testing.assert_array_equal(vector(sr).to_numpy(), expected)


def test_class_attributes_and_base():
    assert DiffVector.name == "diff_vector" and FractionalDiffVector.name == "fractional_diff_vector"
    assert issubclass(DiffVector, ColumnVector) and issubclass(FractionalDiffVector, ColumnVector)
    assert DiffVector(4).periods == 4 and vars(DiffVector(4)) == {"periods": 4}


@pytest.mark.parametrize("bad,got", [(True, "bool"), (1.0, "float"), (np.int64(1), "numpy.int64")])
def test_periods_must_be_int(bad, got):
    for cls in (DiffVector, FractionalDiffVector):
        with pytest.raises(TypeError, match=re.escape(f"Argument 'periods' has incorrect type (expected int, got {got})")):
            cls(bad)
