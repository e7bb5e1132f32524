"""Sanitizer: no generated row reproduces an original one after binning; replacements, progress and errors."""

import logging
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from tessaly.privacy.sanitizer import Sanitizer
from tessaly.privacy.utils import bin_df, compute_bin_width

ALL_COPIES = "All tessaly samples are in the original dataset."


def shortfall(attempts):
    return (f"After {attempts} attempts, the number of tessaly rows < 'num_rows' as there is an overlap "
            "between synthetic and original data.")


class Scripted:
    """Stands in for a learned synthesizer: hands out scripted generations and records every call.

    A generation is a callable of the requested row count returning a frame of that many rows.
    """

    df_meta = None
    _df_model = None

    def __init__(self, *generations):
        self.generations = list(generations)
        self.calls = []

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        self.calls.append((num_rows, produce_nans, progress_callback is not None))
        if progress_callback is not None:
            progress_callback(0)
        if num_rows <= 0:
            raise ValueError(f"Given 'num_rows' must be greater than zero, given '{num_rows}'.")
        make = self.generations[min(len(self.calls), len(self.generations)) - 1]
        frame = make(num_rows)
        if progress_callback is not None:
            progress_callback(50)
            progress_callback(100)
        return frame


@pytest.fixture
def orig():
    rng = np.random.default_rng(7)
    return pd.DataFrame({"x": rng.uniform(0, 1, 300), "c": rng.choice(["a", "b", "c"], 300).astype(object)})


def copies(orig):
    return lambda n: orig.sample(n, replace=True).reset_index(drop=True)


def fresh(orig, offset=5.0):
    """Rows whose float column lies outside the original range: never copies."""
    return lambda n: pd.DataFrame({"x": np.linspace(0, 1, n) + offset, "c": ["a"] * n}, index=np.arange(n) + 1000)


def mixed(orig, share_new):
    def make(n):
        k = int(round(n * share_new))
        return pd.concat([fresh(orig)(k), copies(orig)(n - k)], ignore_index=True)
    return make


def no_copies_in(result, orig, sanitizer):
    return all(Sanitizer.find_unique(result, orig, sanitizer.distances))


def test_all_new_rows_run_one_generation(orig):
    synth = Scripted(fresh(orig))
    seen = []
    out = Sanitizer(synth, orig).synthesize(40, produce_nans=False, progress_callback=seen.append)
    assert seen == [0, 0, 50, 100, 99, 100]
    assert synth.calls == [(40, False, True)]
    assert out.index.tolist() == list(range(40))
    assert out["x"].tolist() == pytest.approx(list(np.linspace(0, 1, 40) + 5.0))


def test_copies_are_replaced(orig):
    """A synthesizer that emits copies still yields n rows, none a copy, indexed 0..n-1."""
    synth = Scripted(mixed(orig, 0.5), mixed(orig, 0.5))
    sanitizer = Sanitizer(synth, orig)
    seen = []
    out = sanitizer.synthesize(100, progress_callback=seen.append)
    assert len(out) == 100 and out.index.tolist() == list(range(100))
    assert no_copies_in(out, orig, sanitizer)
    assert seen == [0, 0, 50, 100, 99, 100]
    # further generations: sized from the first fill ratio, without the callback
    assert synth.calls[0] == (100, True, True)
    assert synth.calls[1] == (round(50 / 0.5 * 1.1), True, False)


def test_generation_size_rounds_half_to_even(orig):
    # 99 of 100 kept: (100 - 99) / 0.99 * 1.1 = 1.111.. -> 1; repeated until full
    synth = Scripted(mixed(orig, 0.99), fresh(orig))
    out = Sanitizer(synth, orig).synthesize(100)
    assert [c[0] for c in synth.calls] == [100, 1]
    assert len(out) == 100


def test_regeneration_size_is_capped(orig):
    """A fill ratio near zero does not ask for about num_rows squared rows."""
    synth = Scripted(mixed(orig, 0.005), fresh(orig))
    Sanitizer(synth, orig).synthesize(200)
    assert synth.calls[1][0] == 2000


def test_all_copies_raise_after_99(orig):
    synth = Scripted(copies(orig))
    seen = []
    with pytest.raises(ValueError, match=re.escape(ALL_COPIES)):
        Sanitizer(synth, orig).synthesize(30, progress_callback=seen.append)
    assert seen[-1] == 99 and len(synth.calls) == 1


@pytest.mark.parametrize("attempts, further", [(3, 3), (1, 1), (0, 1), (-2, 1)])
def test_persistent_shortfall(orig, attempts, further):
    synth = Scripted(mixed(orig, 0.2), copies(orig))
    seen = []
    sanitizer = Sanitizer(synth, orig, max_synthesis_attempts=attempts)
    with pytest.raises(ValueError, match=re.escape(shortfall(further))):
        sanitizer.synthesize(50, progress_callback=seen.append)
    assert len(synth.calls) == 1 + further
    assert seen[-2:] == [99, 100]


def test_surplus_is_sampled(orig):
    synth = Scripted(mixed(orig, 0.5), fresh(orig))
    out = Sanitizer(synth, orig).synthesize(10)
    assert len(out) == 10 and out.index.tolist() == list(range(10))
    assert (out["x"] >= 5).all()


def test_num_rows_checks(orig):
    seen = []
    with pytest.raises(TypeError, match=re.escape("Argument 'num_rows' has incorrect type (expected int, got float)")):
        Sanitizer(Scripted(fresh(orig)), orig).synthesize(5.0)
    with pytest.raises(ValueError, match=re.escape("Given 'num_rows' must be greater than zero, given '0'.")):
        Sanitizer(Scripted(fresh(orig)), orig).synthesize(0, progress_callback=seen.append)
    assert seen == [0, 0]


# ---------------------------------------------------------------------------
# construction

def test_construction_state(orig):
    synth = Scripted(fresh(orig))
    given = orig.copy()
    sanitizer = Sanitizer(synth, given, distance_step=1 / 4)
    assert sanitizer.synthesizer is synth
    assert sanitizer.df_orig is not given and sanitizer.df_orig.equals(given)
    assert type(sanitizer.distance_step) is float and sanitizer.distance_step == 0.25
    assert (sanitizer.float_decimal, sanitizer.oversynthesis_ratio, sanitizer.max_synthesis_attempts) == (5, 1.1, 3)
    assert sanitizer.distances == compute_bin_width(given, None, None, 0.25)
    assert list(sanitizer.distances) == ["x", "c"] and sanitizer.distances["c"] is None
    given.loc[0, "x"] = 99.0
    assert sanitizer.df_orig.loc[0, "x"] != 99.0


@pytest.mark.parametrize("step", [0, 1, 1.5, -0.1, float("nan")])
def test_step_outside_open_interval_refused(orig, step):
    with pytest.raises(AssertionError):
        Sanitizer(Scripted(), orig, distance_step=step)


def test_step_refused_under_optimisation():
    """The check does not vanish when Python runs with -O."""
    code = ("import pandas as pd\n"
            "from tessaly.privacy.sanitizer import Sanitizer\n"
            "class S:\n    df_meta = None\n    _df_model = None\n"
            "try:\n    Sanitizer(S(), pd.DataFrame({'x': [1.0]}), distance_step=0)\n"
            "except AssertionError:\n    print('refused')\n")
    run = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=300)
    assert run.stdout.strip().endswith("refused"), run.stderr[-2000:]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"distance_step": "0.1"}, TypeError, None),
        ({"max_synthesis_attempts": True}, TypeError,
         "Argument 'max_synthesis_attempts' has incorrect type (expected int, got bool)"),
        ({"max_synthesis_attempts": 2.0}, TypeError,
         "Argument 'max_synthesis_attempts' has incorrect type (expected int, got float)"),
    ],
)
def test_constructor_argument_types(orig, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        Sanitizer(Scripted(), orig, **kwargs)


def test_integer_step_converted(orig):
    class Half(int):
        pass
    with pytest.raises(AssertionError):
        Sanitizer(Scripted(), orig, distance_step=Half(1))


# ---------------------------------------------------------------------------
# the uniqueness test

@pytest.fixture
def grid():
    orig = pd.DataFrame({"a": ["p", "q"], "b": ["r", "s"], "x": [0.10, 0.50]})
    synth = pd.DataFrame({
        "a": ["p", "p", "q", "p", "p"],
        "b": ["r", "s", "s", "r", "r"],
        "x": [0.101, 0.10, 0.50, 0.90, 0.101],
    })
    return orig, synth, {"a": None, "b": None, "x": 0.01}


@pytest.mark.parametrize(
    "n, expected",
    [
        pytest.param(None, [False, True, False, True, False], id="all_columns"),
        pytest.param(3, [False, True, False, True, False], id="n_equals_k"),
        pytest.param(2, [False, True, False, True, False], id="pairs"),
        pytest.param(1, [False, False, False, True, False], id="single_columns"),
    ],
)
def test_find_unique_combinations(grid, n, expected):
    """Same bin equals copy; a smaller n is stricter; repeated generated rows are judged alike."""
    orig, synth, distances = grid
    assert Sanitizer.find_unique(synth, orig, distances, n_col_intersect=n) == expected


def test_find_unique_n_too_large_before_binning(grid):
    orig, synth, distances = grid
    with pytest.raises(ValueError, match=re.escape(
            "Given n_cols can't be larger than the number of learned columns (3), given 4")):
        Sanitizer.find_unique(synth.drop(columns="x"), orig, distances, n_col_intersect=4)


def test_find_unique_negative_n(grid):
    orig, synth, distances = grid
    with pytest.raises(ValueError):
        Sanitizer.find_unique(synth, orig, distances, n_col_intersect=-1)


def test_find_unique_logs_categorical_overlap(grid, caplog):
    orig, synth, distances = grid
    with caplog.at_level(logging.DEBUG, logger="tessaly.privacy.sanitizer"):
        flags = Sanitizer.find_unique(synth, orig, distances, n_col_intersect=2, skip_categorical=True)
    assert flags == [False, True, False, True, False]  # mixed pairs are still evaluated
    messages = [r.getMessage() for r in caplog.records]
    assert ("2/3 columns are categorical or have few unique values. For given 'n_cols=2' there may be strong "
            "overlap between original and synthetic data-sets") in messages
    assert "Skipping combination ('a', 'b') as it only contains categorical values" in messages


def test_skip_categorical_only_keeps_nothing(orig):
    distances = {"c": None}
    synth = Scripted(lambda n: pd.DataFrame({"x": [9.0] * n, "c": ["zz"] * n}))
    assert Sanitizer.find_unique(synth.generations[0](3), orig, distances, skip_categorical=True) == [False] * 3
    sanitizer = Sanitizer(synth, orig)
    sanitizer.distances = distances
    with pytest.raises(ValueError, match=re.escape(ALL_COPIES)):
        sanitizer.synthesize(3, skip_categorical=True)


@pytest.mark.parametrize(
    "orig_values, synth_values, expected",
    [
        pytest.param([1.0, np.nan], [np.nan, 2.0], [False, True], id="missing_matches_missing"),
        pytest.param([1, 2], [1.0, 3.0], [False, True], id="int_matches_float"),
        pytest.param(["1", "2"], [1, 2], [True, True], id="text_is_not_number"),
        pytest.param([], [1.0], [True], id="no_original_rows"),
    ],
)
def test_find_unique_by_value(orig_values, synth_values, expected):
    orig = pd.DataFrame({"v": pd.Series(orig_values, dtype=object if orig_values and
                                        isinstance(orig_values[0], str) else None)})
    synth = pd.DataFrame({"v": synth_values})
    assert Sanitizer.find_unique(synth, orig, {"v": None}) == expected


def test_find_unique_argument_types(grid):
    orig, synth, distances = grid
    with pytest.raises(TypeError, match=re.escape("Argument 'distances' has incorrect type")):
        Sanitizer.find_unique(synth, orig, list(distances))
    with pytest.raises(TypeError, match=re.escape("Argument 'n_col_intersect' has incorrect type")):
        Sanitizer.find_unique(synth, orig, distances, n_col_intersect=True)


def test_bin_df_labels(grid):
    orig, synth, distances = grid
    binned = bin_df(synth, distances)
    assert list(binned.columns) == ["a", "b", "x"] and binned.index.equals(synth.index)
    assert binned["x"].tolist()[:2] == [binned["x"].iloc[1]] * 2  # 0.101 and 0.10 share a bin
    wide = pd.DataFrame({"x": [np.inf, -np.inf, np.nan, 1e300, 0.0]})
    labels = bin_df(wide, {"x": 1e-3})["x"]
    assert labels.nunique() == 5


def test_bin_width_from_the_range_without_outliers():
    rng = np.random.default_rng(1)
    values = np.concatenate([rng.uniform(0, 10, 1000), [1e9]])
    df = pd.DataFrame({"f": values, "few": np.tile([0.5, 1.5], 501)[:1001], "i": np.arange(1001),
                       "const": 1.0})
    widths = compute_bin_width(df, None, None, 0.01)
    assert type(widths) is dict
    assert widths["f"] == pytest.approx(0.1, rel=0.05)
    assert widths["few"] is None and widths["i"] is None and widths["const"] is None


# ---------------------------------------------------------------------------
# with a learned synthesizer

def test_with_learned_synthesizer():
    from tessaly.complex.plurion import PlurionSynthesizer
    from tessaly.config import PlurionConfig
    from tessaly.metadata.factory import MetaExtractor

    rng = np.random.default_rng(3)
    n = 400
    x = rng.normal(size=n)
    table = pd.DataFrame({"x": x, "y": 2 * x + rng.normal(0, 0.3, n),
                          "kind": np.where(x > 0, "high", "low").astype(object),
                          "colour": rng.choice(["red", "green"], n).astype(object)})
    synth = PlurionSynthesizer(MetaExtractor.extract(table),
                               config=PlurionConfig(capacity=32, latent_size=8, batch_size=64))
    synth.learn(table, num_iterations=60, verbose=0)
    sanitizer = Sanitizer(synth, table, distance_step=1e-2)
    assert list(sanitizer.distances) == list(table.columns)
    assert sanitizer.distances["x"] is not None and sanitizer.distances["kind"] is None
    out = sanitizer.synthesize(200)
    assert len(out) == 200 and out.index.tolist() == list(range(200))
    assert list(out.columns) == list(table.columns)
    assert no_copies_in(out, table, sanitizer)
