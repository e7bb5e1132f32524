"""The mock synthesizer: keeps the rows it is given and resamples them."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.common.generative.mock import MockSynthesizer
from tessaly.common.synthesizer import Synthesizer
from tessaly.metadata.data_frame_meta import DataFrameMeta

BAD_ARG = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.fixture
def meta():
    return DataFrameMeta("table", columns=["a", "b"])


@pytest.fixture
def five_rows():
    return pd.DataFrame({"a": [1, 2, 3, 4, 5], "b": list("vwxyz")}, index=[10, 11, 12, 13, 14])


def test_construction(meta):
    synth = MockSynthesizer(meta, extra="passed on")
    assert isinstance(synth, Synthesizer) and synth.df_meta is meta
    assert synth._name == "mock_synthesizer" and synth._get_variables()["name"] == "mock_synthesizer"
    assert MockSynthesizer.__doc__.startswith("Mock synthesizer for testing purposes.")
    with pytest.raises(TypeError, match="multiple values for keyword argument 'name'"):
        MockSynthesizer(meta, name="other")


def test_unlearned_pool_is_a_row_of_ones(meta):
    out = MockSynthesizer(meta).synthesize(3)
    pd.testing.assert_frame_equal(out.reset_index(drop=True), pd.DataFrame({"a": [1.0] * 3, "b": [1.0] * 3}))


@pytest.mark.parametrize("learn_args", [
    pytest.param((None,), id="no_iterations"),
    pytest.param((10, lambda *args: pytest.fail("the callback must not be called"), 5), id="callback_given"),
])
def test_learned_rows_are_resampled(meta, five_rows, learn_args):
    synth = MockSynthesizer(meta)
    assert synth.learn(five_rows, *learn_args) is None
    out = synth.synthesize(12)
    assert len(out) == 12 and list(out.columns) == ["a", "b"]
    assert set(out.index) <= set(five_rows.index)
    pd.testing.assert_frame_equal(out, five_rows.loc[out.index])
    assert len(synth.synthesize(1)) == 1
    # the pool is a copy: changing the caller's frame afterwards leaves it alone
    five_rows.loc[10, "a"] = 99
    assert 99 not in synth.synthesize(50)["a"].values


def test_resampling_covers_the_pool(meta, five_rows):
    synth = MockSynthesizer(meta)
    synth.learn(five_rows, None)
    assert set(synth.synthesize(500).index) == set(five_rows.index)


@pytest.mark.parametrize("num_rows", [0, -2])
def test_non_positive_row_count_is_refused(meta, num_rows):
    with pytest.raises(ValueError, match=re.escape(f"num_rows must be greater than zero, not {num_rows}.")):
        MockSynthesizer(meta).synthesize(num_rows)


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda s, df: s.synthesize(True), BAD_ARG.format("num_rows", "int", "bool"), id="rows_bool"),
    pytest.param(lambda s, df: s.synthesize(2.0), BAD_ARG.format("num_rows", "int", "float"), id="rows_float"),
    pytest.param(lambda s, df: s.synthesize(np.int64(2)), BAD_ARG.format("num_rows", "int", "numpy.int64"),
                 id="rows_numpy"),
    pytest.param(lambda s, df: s.learn(df), "learn() takes at least 3 positional arguments (2 given)",
                 id="iterations_missing"),
    pytest.param(lambda s, df: s.learn(df, 1.0), BAD_ARG.format("num_iterations", "int", "float"),
                 id="iterations_float"),
    pytest.param(lambda s, df: s.learn(df, 1, None, True), BAD_ARG.format("callback_freq", "int", "bool"),
                 id="freq_bool"),
    pytest.param(lambda s, df: s.learn(df, 1, None, 0, "surplus"), "learn() takes at most 5 positional arguments",
                 id="surplus_positional"),
    pytest.param(lambda s, df: s.synthesize(1, True, None, "surplus"),
                 "synthesize() takes at most 4 positional arguments", id="surplus_synthesize"),
])
def test_argument_refusals(meta, five_rows, call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call(MockSynthesizer(meta), five_rows)


def test_missing_values_filled_when_not_produced(meta, monkeypatch):
    """ffill then bfill down each drawn column; a column missing everywhere stays missing."""
    synth = MockSynthesizer(meta)
    drawn = pd.DataFrame({"a": [np.nan, 1.0, np.nan, 2.0], "b": [np.nan] * 4}, index=[3, 0, 3, 1])
    monkeypatch.setattr(pd.DataFrame, "sample", lambda self, n, replace: drawn.copy())
    filled = synth.synthesize(4, produce_nans=False)
    assert filled["a"].tolist() == [1.0, 1.0, 1.0, 2.0] and filled["b"].isna().all()
    assert list(filled.index) == [3, 0, 3, 1]
    kept = synth.synthesize(4)
    pd.testing.assert_frame_equal(kept, drawn)


def test_failed_learn_keeps_the_previous_pool(meta, five_rows):
    class Failing(MockSynthesizer):
        def preprocess(self, df):
            raise RuntimeError("broken preprocessing")

    synth = Failing(meta)
    with pytest.raises(RuntimeError, match="broken preprocessing"):
        synth.learn(five_rows, None)
    assert synth.synthesize(2)["a"].tolist() == [1.0, 1.0]
