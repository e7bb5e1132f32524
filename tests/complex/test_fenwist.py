"""The imputer: masked, missing and outlying cells replaced by a trained synthesizer's
deterministic reconstruction, progress reports, copies and argument checks."""

import io
import logging
import re
import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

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


@pytest.mark.parametrize("rows", [200, 800])  # 800: cells of the text column are kept back from learning
def test_a_table_labelled_by_numbers_is_filled_under_its_own_labels(rows):
    df = table(n=rows, seed=4).set_axis([0, 1, 2.5], axis=1)
    holed = df.copy()
    holed.iloc[::5, 0] = np.nan
    holed.iloc[1::5, 2] = None
    synth = PlurionSynthesizer(MetaExtractor.extract(holed), config=PlurionConfig(capacity=16, latent_size=4,
                                                                                  batch_size=64))
    imputer = Fenwist(synth)
    unknown = []
    synth._engine.choose_category_fills = lambda feed, observed, truth: unknown.append(observed) or {}
    imputer.learn(holed, 5, verbose=0)
    if rows > 200:  # the kept-back cells reach the engine as unknown under the meta's names
        (observed,) = unknown
        assert (~observed["2.5"]).sum() == int(0.1 * holed[2.5].notna().sum())
    out = imputer.impute_nans(holed)
    assert list(out.columns) == [0, 1, 2.5] and not out.isna().any().any()
    pd.testing.assert_frame_equal(out.where(holed.notna()), holed.where(holed.notna()), check_dtype=False)


def test_rows_that_share_a_label_are_filled_row_for_row(trained):
    """A label that several rows share selects them all: the frame and its mask are matched by
    position, and each masked cell gets its own row's fill, as under unique labels."""
    imputer, df = trained
    mask = pd.DataFrame(False, index=df.index, columns=df.columns)
    mask.iloc[::7, 0] = True
    mask.iloc[3::11, 2] = True
    unique = imputer.impute_mask(df, mask, produce_nans=False)
    shared = df.set_axis(np.arange(len(df)) // 3)
    out = imputer.impute_mask(shared, mask.set_axis(shared.index), produce_nans=False)
    pd.testing.assert_frame_equal(out.reset_index(drop=True), unique.reset_index(drop=True))
    assert out.index.equals(shared.index) and not (out != shared).to_numpy()[~mask.to_numpy()].any()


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


# ---------------------------------------------------------------------------
# every column kind, and what the fill is worth

def kinds_table(n=600, seed=3):
    """One column of every kind, each with missing cells; "shallow" has too many categories
    for the engine and is sampled directly; "y" and "t" follow "x"."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    df = pd.DataFrame({
        "x": x,
        "y": 3 * x + rng.normal(0, 0.2, n),
        "n": rng.poisson(4, n).astype(np.int64),
        "d": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 900, n), unit="D"),
        "t": np.where(x > 0, "up", "down").astype(object),
        "b": (rng.random(n) < 0.3).astype(object),
        "cat": pd.Categorical(rng.choice(["p", "q", "r"], n)),
        "shallow": np.array([f"s{i}" for i in rng.integers(0, 60, n)], dtype=object),
    })
    holes = pd.DataFrame(rng.random(df.shape) < 0.1, columns=df.columns)
    holes["x"] = False
    return df, df.mask(holes), holes


@pytest.fixture(scope="module")
def kinds():
    df, holed, holes = kinds_table()
    synth = PlurionSynthesizer(MetaExtractor.extract(holed), config=PlurionConfig(capacity=32, latent_size=8,
                                                                                  batch_size=64))
    imputer = Fenwist(synth)
    imputer.learn(holed, 400, verbose=0)
    return imputer, df, holed, holes


def test_every_column_kind_is_filled_and_nothing_outside_the_mask_changes(kinds):
    imputer, _, holed, holes = kinds
    assert "shallow" in imputer.synthesizer._df_model_shallow
    # beside the missing cells, the mask holds cells with values (their reconstruction replaces them)
    extra = pd.DataFrame(False, index=holed.index, columns=holed.columns)
    extra.iloc[::7] = True
    outside = ~(holes | extra)
    for out in (imputer.impute_nans(holed), imputer.impute_mask(holed, holes | extra, produce_nans=False)):
        assert out.isna().sum().to_dict() == dict.fromkeys(holed.columns, 0)
        pd.testing.assert_frame_equal(out.where(outside), holed.where(outside), check_dtype=False)
        assert out["d"].dtype.kind == "M" and set(out["t"]) == {"up", "down"}
        assert set(out["b"]) <= {True, False} and set(out["cat"]) <= {"p", "q", "r"}


def test_a_complete_table_keeps_its_boolean_and_integer_dtypes(kinds):
    """Learned with missing cells, "b" and "n" were objects and floats; the complete table's
    columns are bool and int64, and their fills are written in those dtypes."""
    imputer, df, _, holes = kinds
    complete = df.assign(b=df["b"].astype(bool))
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        out = imputer.impute_mask(complete, holes, produce_nans=False)
    assert out["b"].dtype == bool and out["n"].dtype == np.int64
    assert out["n"][holes["n"]].between(0, 30).all()


def test_outliers_are_filled_with_values_and_nothing_else_changes(kinds):
    imputer, df, _, _ = kinds
    wild = df.copy()
    wild.loc[[5, 50], "y"] = [1e3, -1e3]
    out = imputer.impute_outliers(wild)
    lo, hi = np.percentile(wild["y"], [2.5, 97.5])
    marked = (wild["y"] < lo) | (wild["y"] > hi)
    assert out["y"][marked].notna().all() and out["y"][marked].abs().max() < 50
    pd.testing.assert_series_equal(out["y"][~marked], wild["y"][~marked])
    pd.testing.assert_frame_equal(out.drop(columns=["x", "y", "n"]), wild.drop(columns=["x", "y", "n"]))


def test_missing_cells_are_filled_from_their_row_better_than_a_plain_fill(kinds):
    """Columns "y" and "t" follow "x", which is never missing: the fill must use it."""
    imputer, df, holed, holes = kinds
    out = imputer.impute_nans(holed)
    y, t = holes["y"], holes["t"]
    error = (out["y"][y] - df["y"][y]).abs().mean()
    assert error < 0.5 * (holed["y"].mean() - df["y"][y]).abs().mean()
    assert (out["t"][t] == df["t"][t]).mean() > 0.8
    # the engine's columns repeat exactly; the directly sampled one is drawn again
    pd.testing.assert_frame_equal(imputer.impute_nans(holed).drop(columns="shallow"), out.drop(columns="shallow"))


def test_a_column_the_rest_of_the_row_says_nothing_about_is_filled_with_its_mode(kinds):
    """"b" is drawn apart from every other column, 30 % true: no cell may be guessed better
    than by the mode, and guessing anything else loses accuracy."""
    imputer, df, holed, holes = kinds
    filled = imputer.impute_nans(holed)["b"][holes["b"]]
    assert (filled == False).mean() >= 0.9  # noqa: E712


def test_a_number_with_a_point_mass_is_filled_from_its_row():
    """"m" is 0 where x < 0.3 and grows with x above: a fill must take the mass or an
    ordinary value as x says, not a value between them."""
    rng = np.random.default_rng(5)
    x = rng.normal(size=600)
    df = pd.DataFrame({"x": x, "m": np.where(x < 0.3, 0.0, 100 + 50 * x),
                       "c": rng.choice(["p", "q"], 600).astype(object)})
    m = pd.Series(rng.random(600) < 0.1)
    holed = df.assign(m=df["m"].mask(m))
    imputer = Fenwist(PlurionSynthesizer(MetaExtractor.extract(holed),
                                         config=PlurionConfig(capacity=32, latent_size=8, batch_size=64)))
    imputer.learn(holed, 400, verbose=0)
    filled = imputer.impute_nans(holed)["m"][m]
    assert (filled - df["m"][m]).abs().mean() < 0.3 * (holed["m"].mean() - df["m"][m]).abs().mean()
    assert ((filled == 0) == (x[m] < 0.3)).mean() > 0.8


@pytest.mark.parametrize("values", [None, []])
def test_get_values_returns_the_synthesizers_list_or_none(values):
    class Bare:
        _global_step = 0

        def _get_values(self):
            return values

    assert Fenwist(Bare())._get_values() is values
    Bare._get_values = lambda self: ()
    with pytest.raises(TypeError, match="Expected list or None, got tuple"):
        Fenwist(Bare())._get_values()


def factor_table(n=2000, seed=2):
    """Four numbers linear in two hidden factors plus noise, and two categories that follow the
    factors; a tenth of every column missing."""
    rng = np.random.default_rng(seed)
    f = rng.normal(size=(n, 2))
    x = f @ np.array([[1.0, 0.0], [0.0, 1.0], [0.7, 0.7], [0.8, -0.5]]).T + 0.35 * rng.normal(size=(n, 4))
    df = pd.DataFrame(x, columns=["p", "q", "r", "s"])
    df["c"] = np.where(f[:, 0] + 0.3 * rng.normal(size=n) > 0, "hi", "lo").astype(object)
    df["k"] = np.array(["u", "v", "w"], dtype=object)[np.digitize(f[:, 1] + 0.3 * rng.normal(size=n), [-0.5, 0.5])]
    holes = pd.DataFrame(rng.random(df.shape) < 0.1, columns=df.columns)
    return df, df.mask(holes), holes


def test_numbers_that_share_factors_are_filled_as_well_as_a_regression_on_the_rest():
    """The imputer's learn teaches the engine to fill a row's missing cells from the rest of
    the row: each number must come back about as well as scikit-learn's IterativeImputer
    (a linear regression on the other numbers, the best fill here) brings it back."""
    from sklearn.impute import IterativeImputer

    tf.keras.utils.set_random_seed(0)
    df, holed, holes = factor_table()
    imputer = Fenwist(PlurionSynthesizer(MetaExtractor.extract(holed)))
    imputer.learn(holed, 2000, verbose=0)
    out = imputer.impute_nans(holed)
    numbers = ["p", "q", "r", "s"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        regression = IterativeImputer(random_state=0).fit_transform(holed[numbers].to_numpy())
    ours = [(out[c][holes[c]] - df[c][holes[c]]).abs().mean() for c in numbers]
    theirs = [np.abs(regression[holes[c].to_numpy(), i] - df[c][holes[c]]).mean() for i, c in enumerate(numbers)]
    assert np.mean(ours) < 1.05 * np.mean(theirs)
    assert (out["c"][holes["c"]] == df["c"][holes["c"]]).mean() > 0.85


def test_an_engine_trained_on_whole_rows_fills_from_a_fitted_code():
    """A synthesizer trained on its own hides nothing from its encoder, so its synthesis is
    as before; the imputer then decodes rows from latent codes fitted to their known cells."""
    df, holed, holes = kinds_table()
    synth = PlurionSynthesizer(MetaExtractor.extract(holed), config=PlurionConfig(capacity=32, latent_size=8,
                                                                                  batch_size=64))
    synth.learn(holed, 400, verbose=0)
    assert synth._engine.hidden_share == 0
    out = Fenwist(synth).impute_nans(holed)
    assert not out.isna().any().any()
    y = holes["y"]
    assert (out["y"][y] - df["y"][y]).abs().mean() < 0.5 * (holed["y"].mean() - df["y"][y]).abs().mean()


def learned(holed, seed, capacity, batch_size, iterations):
    tf.keras.utils.set_random_seed(seed)
    imputer = Fenwist(PlurionSynthesizer(MetaExtractor.extract(holed),
                                         config=PlurionConfig(capacity=capacity, latent_size=8, batch_size=batch_size)))
    imputer.learn(holed, iterations, verbose=0)
    return imputer


def zeros_and_three_groups(rng, n):
    """30 % of 0, the others in three separated groups (500, 3 000, 9 000)."""
    groups = np.choose(rng.choice(3, n, p=[0.4, 0.35, 0.25]),
                       [rng.normal(500, 120, n), rng.normal(3000, 400, n), rng.normal(9000, 900, n)])
    return np.where(rng.random(n) < 0.3, 0.0, np.abs(groups).round(2))


def learned_seeing_its_table(holed, seed, iterations):
    """A small synthesizer learned through an imputer, and the table its learn was given."""
    tf.keras.utils.set_random_seed(seed)
    synth = PlurionSynthesizer(MetaExtractor.extract(holed), config=PlurionConfig(capacity=32, latent_size=8,
                                                                                  batch_size=128))
    seen = []
    learn = synth.learn
    synth.learn = lambda **kwargs: (seen.append(kwargs["df_train"].copy()), learn(**kwargs))[1]
    imputer = Fenwist(synth)
    imputer.learn(holed, iterations, verbose=0)
    (trained,) = seen
    return synth, imputer, trained


def test_a_number_with_a_point_mass_that_nothing_else_tells_is_filled_near_its_median():
    """"b" is drawn apart from the rest: 30 % of it 0, the others in three separated groups
    (500, 3 000, 9 000), so its median (near 600) errs far less than the middle of its
    ordinary values (3 000).  Its fill must err less than the column's mean does."""
    rng = np.random.default_rng(3)
    n = 3000
    x = rng.normal(size=n)
    df = pd.DataFrame({"x": x, "y": 2 * x + 0.3 * rng.normal(size=n), "b": zeros_and_three_groups(rng, n),
                       "c": np.where(x + 0.5 * rng.normal(size=n) > 0, "hi", "lo").astype(object)})
    holes = pd.DataFrame(rng.random(df.shape) < 0.1, columns=df.columns)
    holed = df.mask(holes)
    imputer = learned(holed, seed=1, capacity=64, batch_size=256, iterations=800)
    b = holes["b"]
    error = (imputer.impute_nans(holed)["b"][b] - df["b"][b]).abs().mean()
    assert error < (holed["b"].mean() - df["b"][b]).abs().mean()


def test_a_number_nothing_else_tells_is_filled_with_its_median(tmp_path):
    """"x" is whole; "y" and "w" (32-bit floats) follow it; "b" (30 % 0, the rest in three
    groups), "d" (a date in a zone), "k" (integers) and "t" (durations) are drawn apart from
    everything.  Learning sees every number as it is; the columns nothing tells are filled
    with their median, the others from their row, each in its own dtype, and a model file
    keeps the choice."""
    rng = np.random.default_rng(5)
    n = 2000
    x = rng.normal(size=n)
    df = pd.DataFrame({"x": x, "y": 2 * x + 0.3 * rng.normal(size=n), "b": zeros_and_three_groups(rng, n),
                       "d": pd.Timestamp("2021-03-01", tz="Europe/Paris")
                       + pd.to_timedelta(rng.integers(0, 900, n), unit="D"),
                       "k": rng.integers(0, 50, n).astype(np.int64),
                       "w": (x + 0.2 * rng.normal(size=n)).astype(np.float32),
                       "t": pd.to_timedelta(rng.integers(0, 100, n), unit="h")})
    holes = pd.DataFrame(rng.random(df.shape) < 0.1, columns=df.columns)
    holes["x"] = False
    holed = df.mask(holes)
    synth, imputer, trained = learned_seeing_its_table(holed, seed=2, iterations=400)
    pd.testing.assert_frame_equal(trained, holed)
    fills = synth._engine.number_fills
    assert set(fills) == {"b", "d", "k", "t"}
    out = imputer.impute_nans(holed)
    assert not out.isna().any().any()
    assert out.dtypes.equals(holed.dtypes) and imputer.impute_mask(df, holes).dtypes.equals(df.dtypes)
    assert (out["b"][holes["b"]] == trained["b"].median()).all()
    assert (out["d"][holes["d"]] == trained["d"].median()).all()
    assert (out["k"][holes["k"]] == round(trained["k"].median())).all()
    assert (out["t"][holes["t"]] == trained["t"].median()).all()
    y = holes["y"]
    assert (out["y"][y] - df["y"][y]).abs().mean() < 0.3 * (holed["y"].median() - df["y"][y]).abs().mean()
    pd.testing.assert_frame_equal(out[~holes], holed[~holes])  # the known cells stay
    path = tmp_path / "imputer.model"
    with open(path, "wb") as f:
        synth.export_model(f)
    again = PlurionSynthesizer.import_model(str(path))
    assert again._engine.number_fills == fills
    pd.testing.assert_frame_equal(Fenwist(again).impute_nans(holed), out)
    # a model file written before the choice was kept fills every number from its row
    stored = synth._engine.to_dict()
    del stored["config"]["number_fills"]
    assert type(synth._engine).from_dict(stored).number_fills == {}


def test_a_category_another_category_fixes_is_found_far_above_its_mode():
    """"plan" follows "group" in 19 rows of 20, "z" follows "x", "w" is noise; with more than
    one chunk of rows to fill, each row's category must come from its own row."""
    rng = np.random.default_rng(7)
    n = 3000
    group = rng.choice(list("abcd"), n, p=[0.4, 0.3, 0.2, 0.1])
    plan = pd.Series(group).map({"a": "basic", "b": "plus", "c": "pro", "d": "plus"}).to_numpy()
    plan = np.where(rng.random(n) < 0.05, rng.choice(["basic", "plus", "pro"], n), plan)
    x = rng.normal(size=n)
    df = pd.DataFrame({"x": x, "w": rng.normal(size=n), "group": group.astype(object), "plan": plan.astype(object),
                       "z": np.where(x > 0, "up", "down").astype(object)})
    holes = pd.DataFrame(rng.random(df.shape) < 0.15, columns=df.columns)
    holed = df.mask(holes)
    imputer = learned(holed, seed=2, capacity=32, batch_size=128, iterations=400)
    assert imputer.synthesizer._engine.hidden_share > 0
    out = imputer.impute_nans(holed)
    assert not out.isna().any().any()
    shown = holes["plan"] & ~holes["group"]
    mode = (df["plan"][shown] == holed["plan"].mode()[0]).mean()
    assert mode < 0.5 and (out["plan"][shown] == df["plan"][shown]).mean() > 0.85
    assert (out["z"][holes["z"]] == df["z"][holes["z"]]).mean() > 0.85
    # the group comes back from the plan where that tells it ("pro" only from "c")
    told = holes["group"] & ~holes["plan"] & (df["plan"] == "pro")
    assert (out["group"][told] == "c").mean() > 0.8
    # a model file keeps what the imputer learned: the imported synthesizer fills alike
    stored = io.BytesIO()
    imputer.synthesizer.export_model(stored)
    stored.seek(0)
    again = Fenwist(PlurionSynthesizer.import_model(stored)).impute_nans(holed)
    pd.testing.assert_frame_equal(again, out)


def test_learn_keeps_known_category_cells_back_and_fills_each_column_as_they_chose(tmp_path):
    """"c" follows "x"; "noise" is drawn apart, 80 % "a"; "rare" has too few known cells to
    spare any.  Learning sees a share of the known text and boolean cells missing, the numbers
    whole; the column the row says nothing about is filled with its mode, the others from
    their row, and a model file keeps the choices."""
    rng = np.random.default_rng(4)
    n = 1500
    x = rng.normal(size=n)
    df = pd.DataFrame({"x": x, "flag": x > 0.3, "c": np.where(x > -0.2, "hi", "lo").astype(object),
                       "noise": rng.choice(["a", "b"], n, p=[0.8, 0.2]).astype(object),
                       "rare": np.where(rng.random(n) < 0.05, "r", None).astype(object)})
    holes = pd.DataFrame(rng.random(df.shape) < 0.1, columns=df.columns)
    holed = df.mask(holes)
    synth, imputer, trained = learned_seeing_its_table(holed, seed=4, iterations=300)
    kept = trained.isna() & holed.notna()
    assert kept["x"].sum() == 0 and kept["rare"].sum() == 0
    for name in ("flag", "c", "noise"):
        assert kept[name].sum() == int(0.1 * holed[name].notna().sum())
    pd.testing.assert_frame_equal(trained.where(~kept), holed.where(~kept))  # nothing else changed
    # generation is calibrated towards the table's own share of missing cells, not the larger
    # one it learned from
    for name in ("flag", "c", "noise"):
        assert synth._engine.df_value[name].frequencies.numpy()[0] == pytest.approx(holed[name].isna().mean())
    assert synth.synthesize(4000)[["flag", "c", "noise"]].isna().mean().between(0.06, 0.14).all()
    fills = synth._engine.category_fills
    assert fills.get("noise") == "mode" and fills.get("c") != "mode"
    out = imputer.impute_nans(holed)
    assert not out.isna().any().any()
    assert (out["noise"][holes["noise"]] == "a").all()
    assert (out["c"][holes["c"]] == df["c"][holes["c"]]).mean() > 0.9
    path = tmp_path / "imputer.model"
    with open(path, "wb") as f:
        synth.export_model(f)
    with open(path, "rb") as f:
        again = PlurionSynthesizer.import_model(f)
    assert again._engine.category_fills == fills
    assert again._engine.category_led == synth._engine.category_led
    assert set(synth._engine.category_led) <= {"flag", "c"}  # never a column filled with its mode
    pd.testing.assert_frame_equal(Fenwist(again).impute_nans(holed), out)
    # a model file written before the choices were kept fills every column the default way
    stored = synth._engine.to_dict()
    del stored["config"]["category_fills"], stored["config"]["category_led"]
    older = type(synth._engine).from_dict(stored)
    assert older.category_fills == {} and older.category_led == {}


def test_a_column_without_any_value_stays_missing_and_learning_warns_of_nothing():
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"x": rng.normal(size=700), "empty": np.full(700, np.nan)})
    holed = df.assign(x=df["x"].mask(rng.random(700) < 0.1))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        imputer = learned(holed, 0, 16, 64, 5)
        out = imputer.impute_nans(holed)
    assert out["x"].notna().all() and out["empty"].isna().all()
