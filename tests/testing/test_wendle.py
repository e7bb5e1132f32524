"""Time-series assessor: indexed frames, lagged correlations between entities and their figures."""

import io
import re
import types
import warnings

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.backends.backend_pdf import PdfPages

import tessaly.testing.wendle as wendle_module
from tessaly.metadata import DataFrameMeta
from tessaly.metadata.factory import MetaExtractor
from tessaly.model import ContinuousModel, DataFrameModel, ModelFactory
from tessaly.testing.assessor import Assessor
from tessaly.testing.wendle import WendleAssessor

scaled_correlation = WendleAssessor.scaled_correlation


class IndexedMeta(DataFrameMeta):
    """Table metadata that indexes a frame by entity and time, or by entity and row number."""

    def set_indices(self, df):
        if self.time_index is None:
            return df.set_index([self.id_index, df.groupby(self.id_index).cumcount().rename("step")])
        return df.set_index([self.id_index, self.time_index]).sort_index()


def sequences(ids, steps=40, seed=0):
    rng = np.random.default_rng(seed)
    parts = []
    for i in ids:
        t = np.arange(steps)
        parts.append(pd.DataFrame({
            "id": i, "t": t,
            "v": np.sin(t / 3 + i) + rng.normal(size=steps) * 0.1,
            "w": rng.normal(size=steps).cumsum(),
            "c": rng.choice(["a", "b"], steps),
        }))
    return pd.concat(parts, ignore_index=True)


def make_synth(df, meta_cls=IndexedMeta):
    """What the assessor reads of a sequence synthesizer: id and time names, its meta and sequence models."""
    base = MetaExtractor.extract(df)
    meta = meta_cls(name="df_meta", children=base.children, num_rows=base.num_rows)
    model = ModelFactory()(meta)
    seq = DataFrameModel(meta)
    seq.update({name: model[name] for name in ("v", "c", "w")})
    return types.SimpleNamespace(id_idx="id", time_idx="t", df_meta=meta, df_model_wendle=seq)


@pytest.fixture
def data():
    df_orig = sequences([1, 2, 3], seed=1)
    df_synth = sequences([2, 3, 4], seed=2)
    df_synth["t"] = df_synth["t"].astype("int32")
    return make_synth(df_orig), df_orig, df_synth


@pytest.fixture
def assessor(data):
    return WendleAssessor(*data)


def test_construction(data):
    synth, df_orig, df_synth = data
    before = (df_orig.copy(), df_synth.copy())
    a = WendleAssessor(synth, df_orig, df_synth)
    assert isinstance(a, Assessor)
    assert (a.id_idx, a.time_idx) == ("id", "t") and a.df_meta is synth.df_meta
    assert (synth.df_meta.id_index, synth.df_meta.time_index) == ("id", "t")
    # the first assessor built on a fresh meta already indexes by entity and time
    assert a.df_orig.index.names == ["id", "t"] and a.df_synth.index.names == ["id", "t"]
    assert a.df_orig.index.get_level_values("t").dtype == np.int64
    assert list(a.identifiers) == [2, 3] and a.identifiers.name == "id"
    assert isinstance(a.identifiers, pd.Index)
    assert a.categorical == ["c"] and a.continuous == ["v", "w"]
    assert isinstance(a.df_model, DataFrameModel)
    pd.testing.assert_frame_equal(df_orig, before[0])
    pd.testing.assert_frame_equal(df_synth, before[1])


def test_original_takes_synthetic_types():
    df_orig = sequences([1, 2])
    df_synth = sequences([1, 2])
    df_synth["v"] = df_synth["v"].astype("float32")
    df_orig["w"] = df_orig["w"].round().astype("int64")  # float in the synthetic frame
    a = WendleAssessor(make_synth(df_orig), df_orig, df_synth)
    assert a.df_orig["w"].dtype == np.float64 and a.df_orig["v"].dtype == np.float64


def test_given_identifiers_and_type_checks(data):
    a = WendleAssessor(*data, identifiers=[3, 1])
    assert list(a.identifiers) == [3, 1]
    for bad in ((3, 1), pd.Index([3])):
        with pytest.raises(TypeError, match=re.escape("Argument 'identifiers' has incorrect type (expected list")):
            WendleAssessor(*data, identifiers=bad)
    with pytest.raises(TypeError, match=re.escape("Argument 'columns' has incorrect type (expected list")):
        a.show_series(("v",))
    with pytest.raises(TypeError, match=re.escape("Argument 'columns' has incorrect type (expected list")):
        a.show_auto_associations("v")


def test_module_constants_and_style():
    assert wendle_module.COLOR_SYNTH == "#ff515e" and wendle_module.COLOR_ORIG == "#3a327b"
    assert plt.rcParams["axes.prop_cycle"].by_key()["color"][:2] == ["#3a327b", "#ff515e"]


# --- scaled_correlation -----------------------------------------------------------------------------

def reference_scaled_correlation(x, y, window=20, lags=100, num_samples=50):
    """The estimate written out with numpy, one window at a time."""
    lags = min(len(x) - window - 1, lags)
    s = len(x) - lags - window
    offsets = np.stack([np.random.randint(0, n, size=num_samples) for n in range(s, s + lags)][::-1]) \
        if lags > 0 else np.zeros((0, num_samples), dtype=int)
    values = np.full((num_samples, max(lags, 0)), np.nan)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for m in range(num_samples):
            for lag in range(lags):
                o = offsets[lag][m]
                values[m, lag] = np.corrcoef(np.stack((x[o + lag:o + lag + window], y[o:o + window])))[0][1]
        return np.nanmean(values, axis=0)


@pytest.mark.parametrize("n, window, lags, samples", [
    (30, 20, 100, 50), (200, 5, 30, 17), (50, 2, 3, 1), (40, 10, 29, 8),
])
def test_scaled_correlation_matches_reference(n, window, lags, samples):
    rng = np.random.default_rng(n)
    x, y = rng.normal(size=n).cumsum(), rng.normal(size=n).cumsum()
    np.random.seed(5)
    ours = scaled_correlation(x, y, window=window, lags=lags, num_samples=samples)
    np.random.seed(5)
    ref = reference_scaled_correlation(x, y, window, lags, samples)
    assert ours.dtype == np.float64 and ours.shape == (min(n - window - 1, lags),)
    np.testing.assert_allclose(ours, ref, rtol=1e-12, atol=1e-12)


def test_scaled_correlation_lag_count_and_offset_ranges(monkeypatch):
    draws = []
    real = np.random.randint

    def recording(low, high, size):
        draws.append((low, high, size))
        return real(low, high, size=size)

    monkeypatch.setattr(np.random, "randint", recording)
    x = np.sin(np.arange(30) / 2.0)
    out = scaled_correlation(x, x)
    assert out.shape == (9,)
    # drawn for the largest lag first: lag 8 from 0 only, lag 0 from 0 ... 8
    assert draws == [(0, n, 50) for n in range(1, 10)]
    assert out[0] == pytest.approx(1.0, abs=1e-12)


def test_scaled_correlation_last_two_values_never_used():
    x = np.sin(np.arange(30) / 2.0)
    y = x.copy()
    np.random.seed(1)
    a = scaled_correlation(x, y, window=5, lags=10)
    x2, y2 = x.copy(), y.copy()
    x2[-2:] = [1e6, -1e6]
    y2[-2:] = [-1e6, 1e6]
    np.random.seed(1)
    np.testing.assert_array_equal(scaled_correlation(x2, y2, window=5, lags=10), a)


@pytest.mark.parametrize("x, y, expected", [
    pytest.param(np.arange(21.0), np.arange(21.0), [], id="shorter_than_window_plus_two"),
    pytest.param(np.arange(5.0), np.arange(5.0), [], id="very_short"),
    pytest.param(np.ones(30), np.arange(30.0), [np.nan] * 9, id="constant_windows_give_nan"),
])
def test_scaled_correlation_edges(x, y, expected):
    np.testing.assert_array_equal(scaled_correlation(x, y), np.array(expected, dtype=float))


def test_scaled_correlation_skips_constant_windows():
    x = np.r_[np.zeros(10), np.sin(np.arange(20.0))]
    np.random.seed(3)
    out = scaled_correlation(x, x, window=5, lags=3, num_samples=200)
    assert out[0] == pytest.approx(1.0)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"x": np.arange(30.0), "y": np.arange(29.0)}, ValueError, "x and y must have the same length, got 30 and 29"),
    ({"x": np.arange(30.0), "y": np.arange(30.0), "window": 0}, ValueError, "window must be at least 1, got 0"),
    ({"x": np.arange(30.0), "y": np.arange(30.0), "window": 2.0}, TypeError, "cannot be interpreted as an integer"),
    ({"x": np.zeros((30, 2)), "y": np.zeros((30, 2)), "window": 3}, ValueError, "one-dimensional"),
])
def test_scaled_correlation_bad_input(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        scaled_correlation(**kwargs)


def test_scaled_correlation_refuses_offsets_out_of_range(monkeypatch):
    monkeypatch.setattr(np.random, "randint", lambda low, high, size: np.full(size, 10 ** 6))
    with pytest.raises(ValueError, match="window offset out of range"):
        scaled_correlation(np.arange(30.0), np.arange(30.0))


# --- figures --------------------------------------------------------------------------------------

def test_auto_associations_layout(assessor):
    assessor.show_auto_associations(max_diff=10, window=5, num_samples=5)
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (20.0, 19.0)
    assert fig._suptitle.get_text() == "Autocorrelation"
    bands = [ax for ax in fig.axes if ax.get_title() in ("v", "w")]
    assert [ax.get_title() for ax in bands] == ["v", "w"]
    assert bands[0].title.get_fontsize() == 16
    spec = bands[0].get_subplotspec().get_gridspec()
    params = spec.get_subplot_params(fig)
    assert params.bottom == pytest.approx(1 / 19) and params.top == pytest.approx(17 / 19)
    headings = [ax.get_title() for ax in fig.axes if ax.get_title() in ("2", "3")]
    assert headings == ["2", "3", "2", "3"]
    labels = [ax.get_ylabel() for ax in fig.axes if ax.get_ylabel()]
    assert labels == ["2", "3", "2", "3"]
    cells = [ax for ax in fig.axes if ax.containers]
    assert len(cells) == 8 and all(len(ax.containers) == 2 for ax in cells)
    orig_stem, synth_stem = cells[0].containers
    np.testing.assert_allclose(orig_stem.markerline.get_xdata(), np.arange(10))
    np.testing.assert_allclose(synth_stem.markerline.get_xdata(), np.arange(10) + 0.2)
    assert orig_stem.markerline.get_ydata()[0] == pytest.approx(1.0)  # an entity with itself at lag 0


@pytest.mark.parametrize("columns", [["c"], ["v", "c"], ["nope"]])
def test_auto_associations_refuses_non_continuous_column_before_drawing(assessor, columns):
    bad = [c for c in columns if c not in ("v", "w")][0]
    with pytest.raises(ValueError, match=re.escape(f"The provided column '{bad}' is not a continuous column.")):
        assessor.show_auto_associations(columns)
    assert plt.get_fignums() == []


@pytest.mark.parametrize("identifiers, cells", [
    pytest.param([2], 1, id="single_entity"),
    pytest.param([2, 2], 4, id="one_distinct_id_given_twice"),
])
def test_auto_associations_entity_counts(data, identifiers, cells):
    a = WendleAssessor(*data, identifiers=identifiers)
    a.show_auto_associations(["v"], max_diff=5, num_samples=3)
    assert len([ax for ax in plt.gcf().axes if ax.containers]) == cells


def test_auto_associations_stems_stop_with_the_series(data):
    synth, df_orig, df_synth = data
    short_o = df_orig[df_orig["t"] < 12]
    short_s = df_synth[df_synth["t"] < 12]
    a = WendleAssessor(synth, short_o, short_s, identifiers=[2])
    a.show_auto_associations(["w"], max_diff=30, window=5, num_samples=4)
    (cell,) = [ax for ax in plt.gcf().axes if ax.containers]
    assert [len(c.markerline.get_xdata()) for c in cell.containers] == [6, 6]  # 12 - 5 - 1 lags


def test_show_series_hands_indexed_frames_over(assessor, monkeypatch):
    calls = []
    monkeypatch.setattr(wendle_module, "plot_multi_index_dataframes", lambda *a, **k: calls.append((a, k)))
    assessor.show_series(["v"])
    (frames, meta), kwargs = calls[0]
    assert meta is assessor.df_meta and list(frames[0].columns[:2]) == ["id", "t"]
    pd.testing.assert_frame_equal(frames[1], assessor.df_synth.reset_index())
    assert kwargs == {"columns_to_plot": ["v"], "categories_to_group_plots": [2, 3], "ax": None}
    assert plt.get_fignums() == []
    assessor.show_series(figsize=(7, 3))
    assert tuple(plt.gcf().get_size_inches()) == (7.0, 3.0) and calls[1][1]["ax"] is plt.gcf().axes[0]


def test_series_figures_render_into_pdf(assessor):
    assessor.show_series()
    fig = plt.gcf()
    assert [ax.get_title() for ax in fig.axes][:2] == ["v: 2", "v: 3"]
    assert {ax.get_title() for ax in fig.axes} >= {"c: 2", "w: 3"}
    assessor.show_series(["w"], figsize=(8, 3))
    assessor.show_auto_associations(["v"], max_diff=5, num_samples=3)
    stream = io.BytesIO()
    with PdfPages(stream) as pdf:
        for number in plt.get_fignums():
            pdf.savefig(plt.figure(number))
    assert stream.getvalue().startswith(b"%PDF") and len(plt.get_fignums()) == 3


@pytest.mark.parametrize("y, x, drawn", [
    pytest.param(pd.Series([1.0]), None, None, id="one_value_draws_nothing"),
    pytest.param(pd.Series([3.0, 1.0, 2.0]), None, [0, 1, 2], id="default_positions"),
    pytest.param(pd.Series([3.0, 1.0]), pd.Series([10, 20]), [10, 20], id="given_positions"),
])
def test_plot_series_positions(y, x, drawn):
    fig, ax = plt.subplots()
    WendleAssessor.plot_series(y, x, ax=ax)
    if drawn is None:
        assert len(ax.lines) == 0
    else:
        np.testing.assert_array_equal(ax.lines[0].get_xdata(), drawn)
        assert all(t.get_rotation() == 45 for t in ax.get_xticklabels())


def test_plot_series_text_gaps_keywords_and_current_axes():
    fig, ax = plt.subplots()
    WendleAssessor.plot_series(pd.Series(["1", "x", "3"]), color="red", linestyle=":")
    line = ax.lines[0]
    np.testing.assert_array_equal(line.get_ydata(), [1.0, np.nan, 3.0])
    assert line.get_color() == "red" and line.get_linestyle() == ":"
