"""The imputer: masked, missing and outlying cells replaced by a trained synthesizer's
deterministic reconstruction, progress reports, copies and argument checks."""

import logging
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from tessaly.complex.fenwist import Fenwist
from tessaly.complex.plurion import PlurionSynthesizer
from tessaly.config import PlurionConfig
from tessaly.metadata.factory import MetaExtractor

TYPE_TEXT = "Argument '{}' has incorrect type (expected {}, got {})"


def table(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return pd.DataFrame({
        "x": x,
        "k": (10 * x).round().astype(np.int64) + rng.integers(-3, 4, n),
        "c": rng.choice(["a", "b", "c"], n).astype(object),
    })


@pytest.fixture(scope="module")
def trained():
    df = table()
    synth = PlurionSynthesizer(MetaExtractor.extract(df), config=PlurionConfig(capacity=32, latent_size=8,
                                                                              batch_size=64))
    imputer = Fenwist(synth)
    imputer.learn(df, 50, verbose=0)
    return imputer, df


class Spy:
    """Stands in for the synthesizer: records the rows handed to the reconstruction."""

    def __init__(self, real):
        self.real = real
        self._global_step = real._global_step
        self.calls = []

    def _encode_deterministic(self, rows, produce_nans=False):
        self.calls.append((rows.copy(), produce_nans))
        return self.real._encode_deterministic(rows, produce_nans=produce_nans)


@pytest.fixture
def spied(trained):
    imputer, df = trained
    spy = Spy(imputer.synthesizer)
    return Fenwist(spy), spy, df.copy()


# ---------------------------------------------------------------------------
# impute_mask

def test_only_masked_cells_change_and_only_their_rows_are_reconstructed(spied):
    imputer, spy, df = spied
    mask = pd.DataFrame(False, index=df.index, columns=df.columns)
    mask.loc[[4, 9], "x"] = True
    mask.loc[9, "c"] = True
    before = df.copy()
    out = imputer.impute_mask(df, mask)
    (rows, produce_nans), = spy.calls
    assert list(rows.index) == [4, 9] and list(rows.columns) == list(df.columns)
    assert produce_nans is True
    pd.testing.assert_frame_equal(df, before)
    assert out is not df
    unchanged = ~mask
    pd.testing.assert_frame_equal(out.where(unchanged), before.where(unchanged))
    reconstruction = spy.real._encode_deterministic(before.loc[[4, 9]], produce_nans=True)
    assert out.loc[4, "x"] == pytest.approx(reconstruction.loc[4, "x"])


def test_inplace_changes_and_returns_the_callers_frame(spied):
    imputer, _, df = spied
    mask = pd.DataFrame(False, index=df.index, columns=df.columns)
    mask.loc[2, "x"] = True
    assert imputer.impute_mask(df, mask, inplace=True) is df


@pytest.mark.parametrize("inplace", [False, True])
def test_mask_of_another_size_is_refused_before_any_change(spied, inplace):
    imputer, spy, df = spied
    before = df.copy()
    mask = pd.DataFrame(True, index=df.index[:10], columns=df.columns)
    text = f"Given dataframe and mask must have same size, given df.size={df.size} and mask.size={mask.size}"
    with pytest.raises(ValueError, match=re.escape(text) + "$"):
        imputer.impute_mask(df, mask, inplace=inplace)
    pd.testing.assert_frame_equal(df, before)
    assert spy.calls == []


# ---------------------------------------------------------------------------
# progress and the nothing-to-do paths

def with_nans(df):
    df.loc[[3, 8], "x"] = np.nan
    df.loc[5, "c"] = None
    return df


def with_outliers(df):
    df.loc[7, "x"] = 40.0
    return df


@pytest.mark.parametrize("call, prepare, expected", [
    pytest.param(lambda f, df, cb: f.impute_mask(df, df.isna(), progress_callback=cb), with_nans,
                 [60, 73, 86, 100], id="mask"),
    pytest.param(lambda f, df, cb: f.impute_nans(df, progress_callback=cb), with_nans,
                 [0, 60, 73, 86, 100], id="nans"),
    pytest.param(lambda f, df, cb: f.impute_outliers(df, progress_callback=cb), with_outliers,
                 [0, 60, 73, 86, 100], id="outliers"),
    pytest.param(lambda f, df, cb: f.impute_mask(df, df.isna(), progress_callback=cb), lambda df: df,
                 [100], id="mask_nothing"),
    pytest.param(lambda f, df, cb: f.impute_nans(df, progress_callback=cb), lambda df: df,
                 [0, 100], id="nans_nothing"),
    pytest.param(lambda f, df, cb: f.impute_outliers(df, 0.0, progress_callback=cb), lambda df: df,
                 [0, 100], id="outliers_nothing"),
])
def test_progress_sequences(spied, call, prepare, expected):
    imputer, spy, df = spied
    df = prepare(df)
    seen = []
    out = call(imputer, df, seen.append)
    assert seen == expected
    assert out is not df
    # the reconstruction runs once exactly when there is something to impute
    assert len(spy.calls) == (1 if 60 in expected else 0)


def test_impute_nans_fills_every_missing_cell_and_warns_when_there_is_none(spied, caplog):
    imputer, spy, df = spied
    holed = with_nans(df.copy())
    out = imputer.impute_nans(holed)
    assert not out.isna().any().any()
    assert spy.calls[0][1] is False
    pd.testing.assert_frame_equal(out.drop(index=[3, 5, 8]), df.drop(index=[3, 5, 8]))
    with caplog.at_level(logging.WARNING, logger="tessaly.complex.fenwist"):
        same = imputer.impute_nans(df)
    assert "Given df doesn't contain NaNs. Returning it as it is." in caplog.messages
    pd.testing.assert_frame_equal(same, df)


# ---------------------------------------------------------------------------
# outliers

def test_outliers_outside_the_band_are_imputed_bounds_excluded(spied):
    imputer, spy, df = spied
    x = df["x"].to_numpy()
    lo, hi = np.percentile(x, [2.5, 97.5])
    out = imputer.impute_outliers(df)
    (rows, _), = spy.calls
    marked_x = (x < lo) | (x > hi)
    k = df["k"].to_numpy()
    klo, khi = np.percentile(k, [2.5, 97.5])
    marked_k = (k < klo) | (k > khi)
    assert set(rows.index) == set(df.index[marked_x | marked_k])
    # reconstruction starts from values clipped into the band
    assert rows["x"].between(lo, hi).all() and rows["k"].between(klo, khi).all()
    assert rows["k"].dtype == df["k"].dtype
    pd.testing.assert_series_equal(out["x"][~marked_x], df["x"][~marked_x])
    pd.testing.assert_series_equal(out["c"], df["c"])


def test_a_missing_value_does_not_switch_off_outlier_imputation(spied):
    """The bounds of a column holding a missing value must still be finite."""
    imputer, spy, df = spied
    df.loc[0, "x"] = np.nan
    df.loc[1, "x"] = 60.0
    out = imputer.impute_outliers(df)
    (rows, _), = spy.calls
    assert 1 in rows.index and 0 not in rows.index
    assert out.loc[1, "x"] != 60.0 and np.isnan(out.loc[0, "x"])


def test_unsigned_boolean_text_and_empty_columns_are_never_marked():
    df = pd.DataFrame({"u": np.arange(100, dtype=np.uint8), "b": np.arange(100) % 2 == 0,
                       "t": [str(i) for i in range(100)], "empty": np.full(100, np.nan)})
    df.loc[0, "u"] = 255

    class Refusing:
        _global_step = 0

        def _encode_deterministic(self, rows, produce_nans=False):
            raise AssertionError("nothing to impute")

    seen = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = Fenwist(Refusing()).impute_outliers(df, progress_callback=seen.append)
    assert seen == [0, 100]
    pd.testing.assert_frame_equal(out, df)


# ---------------------------------------------------------------------------
# learning, forwarding and argument checks

def test_learn_forwards_by_keyword_and_checks_its_arguments(trained):
    imputer, df = trained
    assert Fenwist.fit is Fenwist.learn

    class Recorder:
        _global_step = 0

        def learn(self, **kwargs):
            self.kwargs = kwargs

    recorder = Recorder()
    Fenwist(recorder).learn(df, None)
    assert recorder.kwargs == {"df_train": df, "num_iterations": None, "callbacks": None, "verbose": 1}
    with pytest.raises(TypeError, match=re.escape("learn() takes at least 3 positional arguments (2 given)")):
        imputer.learn(df)
    with pytest.raises(TypeError, match=re.escape(TYPE_TEXT.format("verbose", "int", "bool"))):
        imputer.learn(df, 5, verbose=True)
    with pytest.raises(TypeError, match=re.escape(TYPE_TEXT.format("num_iterations", "int", "float"))):
        imputer.learn(df, 5.0)


def test_forwarded_queries_and_text(trained):
    imputer, _ = trained
    synth = imputer.synthesizer
    assert repr(imputer) == f"Fenwist(synthesizer={synth})"
    assert imputer._global_step is not None
    values = imputer._get_values()
    assert isinstance(values, list) and values
    assert imputer._get_losses() is synth._get_losses()
    with pytest.raises(TypeError, match=re.escape(TYPE_TEXT.format("data", "dict", "list"))):
        imputer._get_losses([])


def test_synthesizer_without_global_step_is_refused():
    with pytest.raises(AttributeError, match="_global_step"):
        Fenwist(object())


def test_outlier_share_takes_any_real_number_and_refuses_text():
    class Idle:
        _global_step = 0

    df = pd.DataFrame({"x": np.arange(10.0)})
    imputer = Fenwist(Idle())
    for share in (0, np.float64(0.0)):
        pd.testing.assert_frame_equal(imputer.impute_outliers(df, share), df)
    with pytest.raises(TypeError, match=re.escape("must be real number, not str")):
        imputer.impute_outliers(df, "0.05")
