"""Assessor: what each report hands to the plotting functions and metrics, and what it logs and returns."""

import inspect
import io
import logging
import re

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.backends.backend_pdf import PdfPages
from sklearn.linear_model import LogisticRegression

import tessaly.testing.assessor as assessor_module
from tessaly.metadata.factory import MetaExtractor
from tessaly.model import DataFrameModel
from tessaly.testing import Assessor

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.fixture
def frames():
    rng = np.random.default_rng(7)
    n = 240
    df = pd.DataFrame({
        "age": rng.normal(40, 10, n),
        "city": rng.choice(["Leeds", "York", "Bath"], n),
        "income": rng.lognormal(10, 0.4, n),
        "kids": rng.integers(0, 3, n),
    })
    df["churn"] = np.where(df["age"] / 10 + rng.normal(size=n) > 4, "yes", "no")
    synth = df.sample(frac=1.0, replace=True, random_state=3).reset_index(drop=True)
    synth["age"] = synth["age"] * 1.1
    return df, synth


@pytest.fixture
def meta(frames):
    return MetaExtractor.extract(frames[0])


class Recorder:
    """A stand-in for an outside function: records its calls and returns a fixed result."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def fake_metric_class(name="fake"):
    class FakeMetric:
        built = []

        def __init__(self, **kwargs):
            self.kwargs = kwargs
            FakeMetric.built.append(self)

    FakeMetric.name = name
    return FakeMetric


@pytest.fixture
def assessor(meta):
    return Assessor(meta)


def test_construction_keeps_meta_and_builds_model_and_sets_style(meta, monkeypatch):
    style = Recorder()
    monkeypatch.setattr(assessor_module, "set_plotting_style", style)
    a = Assessor(meta)
    assert a.df_meta is meta
    assert isinstance(a.df_model, DataFrameModel)
    assert list(a.df_model) == meta.columns
    assert style.calls == [((), {})]
    assert Assessor.__doc__ == ("A universal set of utilities that let you to assess the quality of synthetic "
                                "against original data.")
    assert assessor_module.logger.name == "tessaly.testing.assessor"


def test_signatures():
    assert str(inspect.signature(Assessor.show_kendall_tau_matrices)) == (
        "(self, df_orig: 'pd.DataFrame', df_synth: 'pd.DataFrame', max_p_value: 'float' = 1.0)")
    assert str(inspect.signature(Assessor.utility)) == (
        "(self, df_orig: 'pd.DataFrame', df_synth: 'pd.DataFrame', target: 'str', "
        "model: 'str' = 'GradientBoosting') -> 'float'")


@pytest.mark.parametrize("method, plot_name", [
    ("show_first_order_metric_distances", "show_first_order_metric_distances"),
    ("show_second_order_metric_distances", "show_second_order_metric_distances"),
])
def test_distance_report_logs_and_returns_pair(assessor, frames, monkeypatch, caplog, method, plot_name):
    plot = Recorder([0.5, 0.25])
    monkeypatch.setattr(assessor_module, plot_name, plot)
    metric = fake_metric_class("my metric")()
    with caplog.at_level(logging.INFO, logger="tessaly.testing.assessor"):
        result = getattr(assessor, method)(*frames, metric)
    assert result == (0.5, 0.25) and type(result) is tuple
    assert [r.getMessage() for r in caplog.records] == ["Maximum my metric dist:\t0.50",
                                                        "Average my metric dist:\t0.25"]
    assert all(r.levelno == logging.INFO and not r.args for r in caplog.records)
    args, kwargs = plot.calls[0]
    if method.startswith("show_first"):
        assert args == () and kwargs["df_orig"] is frames[0] and kwargs["df_synth"] is frames[1]
    else:
        assert args[0] is frames[0] and args[1] is frames[1] and list(kwargs) == ["metric"]
    assert kwargs["metric"] is metric


@pytest.mark.parametrize("result, error", [
    pytest.param([0.5], "not enough values to unpack (expected 2, got 1)", id="one"),
    pytest.param((1, 2, 3), "too many values to unpack (expected 2)", id="three"),
])
def test_distance_report_with_wrong_result_logs_nothing(assessor, frames, monkeypatch, caplog, result, error):
    monkeypatch.setattr(assessor_module, "show_first_order_metric_distances", Recorder(result))
    with caplog.at_level(logging.INFO), pytest.raises(ValueError, match=re.escape(error)):
        assessor.show_first_order_metric_distances(*frames, fake_metric_class()())
    assert caplog.records == []


def test_distance_report_metric_without_name(assessor, frames, monkeypatch, caplog):
    plot = Recorder((1, 2))
    monkeypatch.setattr(assessor_module, "show_second_order_metric_distances", plot)
    with caplog.at_level(logging.INFO), pytest.raises(AttributeError):
        assessor.show_second_order_metric_distances(*frames, object())
    assert len(plot.calls) == 1 and caplog.records == []


def test_log_formats_values_and_name(assessor, frames, monkeypatch, caplog):
    monkeypatch.setattr(assessor_module, "show_first_order_metric_distances", Recorder((1, 0.12345)))
    with caplog.at_level(logging.INFO):
        assessor.show_first_order_metric_distances(*frames, fake_metric_class(3)())
    assert [r.getMessage() for r in caplog.records] == ["Maximum 3 dist:\t1.00", "Average 3 dist:\t0.12"]


MEMBERS = [
    ("show_ks_distances", "KolmogorovSmirnovDistanceTest", "show_first_order_metric_distances", {"check"}, ()),
    ("show_emd_distances", "EarthMoversDistance", "show_first_order_metric_distances", {"check"}, ()),
    ("show_kendall_tau_matrices", "KendallTauCorrelationTest", "show_second_order_metric_matrices",
     {"check", "max_p_value"}, ()),
    ("show_spearman_rho_matrices", "SpearmanRhoCorrelationTest", "show_second_order_metric_matrices",
     {"check", "max_p_value"}, ()),
    ("show_cramers_v_matrices", "CramersV", "show_second_order_metric_matrices", set(), ()),
    ("show_categorical_logistic_r2_matrices", "R2Mcfadden", "show_second_order_metric_matrices", {"check"}, ()),
    ("show_kendall_tau_distances", "KendallTauCorrelationTest", "show_second_order_metric_distances",
     {"check", "max_p_value"}, ()),
    ("show_spearman_rho_distances", "SpearmanRhoCorrelationTest", "show_second_order_metric_distances",
     {"check", "max_p_value"}, ()),
    ("show_cramers_v_distances", "CramersV", "show_second_order_metric_distances", {"check"}, ()),
    ("show_categorical_logistic_r2_distances", "R2Mcfadden", "show_second_order_metric_distances", {"check"}, ()),
]


@pytest.mark.parametrize("member, metric_name, report, keywords, _", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_members_build_fresh_metrics_and_call_report_through_instance(meta, frames, monkeypatch, member,
                                                                      metric_name, report, keywords, _):
    metric_cls = fake_metric_class(metric_name)
    monkeypatch.setattr(assessor_module, metric_name, metric_cls)
    calls = []

    class Sub(Assessor):
        pass

    def override(self, *args, **kwargs):
        calls.append((args, kwargs))
        return (0.0, 0.0)

    setattr(Sub, report, override)
    sub = Sub(meta)
    first = getattr(sub, member)(*frames)
    getattr(sub, member)(*frames)
    assert first == ((0.0, 0.0) if "distances" in member else None)
    one, two = metric_cls.built
    assert set(one.kwargs) == keywords and one is not two
    if "check" in keywords:
        assert type(one.kwargs["check"]).__name__ == "SDKCheck" and one.kwargs["check"] is not two.kwargs["check"]
    if "max_p_value" in keywords:
        assert one.kwargs["max_p_value"] == 1.0 and type(one.kwargs["max_p_value"]) is float
    args, kwargs = calls[0]
    if report == "show_first_order_metric_distances":
        assert args[0] is frames[0] and args[1] is frames[1] and args[2] is one and kwargs == {}
    else:
        assert args == () and kwargs["df_orig"] is frames[0] and kwargs["df_synth"] is frames[1]
        assert kwargs["metric"] is one


@pytest.mark.parametrize("value, expected", [(1, 1.0), (0.05, 0.05), (np.float32(0.5), 0.5)])
def test_max_p_value_reaches_metric_as_float(assessor, frames, monkeypatch, value, expected):
    metric_cls = fake_metric_class()
    monkeypatch.setattr(assessor_module, "SpearmanRhoCorrelationTest", metric_cls)
    monkeypatch.setattr(assessor_module, "show_second_order_metric_distances", Recorder((0, 0)))
    assessor.show_spearman_rho_distances(*frames, max_p_value=value)
    got = metric_cls.built[0].kwargs["max_p_value"]
    assert got == pytest.approx(expected) and type(got) is float


def test_max_p_value_text_refused_before_anything(assessor, frames, monkeypatch):
    metric_cls = fake_metric_class()
    plot = Recorder()
    monkeypatch.setattr(assessor_module, "KendallTauCorrelationTest", metric_cls)
    monkeypatch.setattr(assessor_module, "show_second_order_metric_matrices", plot)
    with pytest.raises(TypeError):
        assessor.show_kendall_tau_matrices(*frames, "0.5")
    assert metric_cls.built == [] and plot.calls == []


def test_matrix_reports_return_none_and_log_nothing(assessor, frames, monkeypatch, caplog):
    monkeypatch.setattr(assessor_module, "show_second_order_metric_matrices", Recorder((1, 2)))
    with caplog.at_level(logging.INFO):
        assert assessor.show_second_order_metric_matrices(*frames, fake_metric_class()()) is None
        assert assessor.show_cramers_v_matrices(*frames) is None
    assert caplog.records == []


@pytest.mark.parametrize("result", [None, "anything"])
def test_standard_metrics_passes_meta_and_returns_result(assessor, frames, monkeypatch, result):
    plot = Recorder(result)
    monkeypatch.setattr(assessor_module, "plot_standard_metrics", plot)
    assert assessor.show_standard_metrics(*frames) is result
    args, kwargs = plot.calls[0]
    assert args == (frames[0], frames[1], assessor.df_meta) and kwargs == {"ax": None}


def test_show_distributions_defaults(assessor, frames, monkeypatch):
    plot = Recorder("ignored")
    monkeypatch.setattr(assessor_module, "show_distributions", plot)
    assert assessor.show_distributions(*frames) is None
    args, kwargs = plot.calls[0]
    assert args == (frames[0], frames[1], assessor.df_model)
    assert kwargs == {"remove_outliers": 0.01, "figsize": None, "cols": 2, "sample_size": 10000,
                      "mask_cols": False, "pdf_stream": None}


@pytest.mark.parametrize("kwargs, passed", [
    ({"remove_outliers": 0}, {"remove_outliers": 0.0}),
    ({"figsize": (3, 4)}, {"figsize": (3, 4)}),
    ({"mask_cols": "yes"}, {"mask_cols": "yes"}),
])
def test_show_distributions_passes_values(assessor, frames, monkeypatch, kwargs, passed):
    plot = Recorder()
    monkeypatch.setattr(assessor_module, "show_distributions", plot)
    assessor.show_distributions(*frames, **kwargs)
    for key, value in passed.items():
        assert plot.calls[0][1][key] == value and type(plot.calls[0][1][key]) is type(value)


@pytest.mark.parametrize("kwargs, message", [
    ({"cols": True}, TYPE_ERROR.format("cols", "int", "bool")),
    ({"cols": 3.0}, TYPE_ERROR.format("cols", "int", "float")),
    ({"cols": np.int64(3)}, TYPE_ERROR.format("cols", "int", "numpy.int64")),
    ({"figsize": [3, 4]}, TYPE_ERROR.format("figsize", "tuple", "list")),
    ({"sample_size": 10.0}, TYPE_ERROR.format("sample_size", "int", "float")),
    ({"remove_outliers": "x", "cols": True}, None),
])
def test_show_distributions_type_errors(assessor, frames, monkeypatch, kwargs, message):
    plot = Recorder()
    monkeypatch.setattr(assessor_module, "show_distributions", plot)
    with pytest.raises(TypeError, match=re.escape(message) if message else "real number"):
        assessor.show_distributions(*frames, **kwargs)
    assert plot.calls == []


def test_classification_plots_pass_keywords(assessor, frames, monkeypatch):
    plot, plot_test = Recorder(), Recorder()
    monkeypatch.setattr(assessor_module, "plot_classification_metrics", plot)
    monkeypatch.setattr(assessor_module, "plot_classification_metrics_test", plot_test)
    clf, test = object(), frames[0].iloc[:10]
    assert assessor.plot_classification_metrics(frames[0], frames[1], "churn", test, clf) is None
    assert plot.calls == [((), {"target": "churn", "df_train1": frames[0], "df_train2": frames[1],
                                "df_test": test, "clf": clf, "names": None})]
    assessor.plot_classification_metrics_test(frames[0], test, frames[1], "churn", clf, names=("a", "b"))
    assert plot_test.calls == [((), {"target": "churn", "df_train": frames[0], "df_test1": test,
                                     "df_test2": frames[1], "clf": clf, "names": ("a", "b")})]


@pytest.mark.parametrize("kwargs, message", [
    ({"target": 1}, TYPE_ERROR.format("target", "str", "int")),
    ({"target": "churn", "names": ["a", "b"]}, TYPE_ERROR.format("names", "tuple", "list")),
])
def test_classification_plot_type_errors(assessor, frames, monkeypatch, kwargs, message):
    plot = Recorder()
    monkeypatch.setattr(assessor_module, "plot_classification_metrics", plot)
    with pytest.raises(TypeError, match=re.escape(message)):
        assessor.plot_classification_metrics(frames[0], frames[1], df_test=frames[0], clf=None, **kwargs)
    assert plot.calls == []


class FakeScore:
    built = []
    result = (0.91, 0.87, "AUC", "extra")

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        FakeScore.built.append(self)

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return self.result


@pytest.fixture
def fake_score(monkeypatch):
    FakeScore.built = []
    monkeypatch.setattr(assessor_module, "PredictiveModellingScore", FakeScore)
    return FakeScore


def test_utility_builds_score_logs_and_returns_synthetic(assessor, fake_score, caplog):
    orig = pd.DataFrame({"a": [1], "y": [0], "b": [2]})
    synth = pd.DataFrame({"z": [1]})
    with caplog.at_level(logging.INFO):
        assert assessor.utility(orig, synth, "y") == 0.87
    score = fake_score.built[0]
    assert score.kwargs == {"model": "GradientBoosting", "y_label": "y", "x_labels": ["a", "b"], "df_test": synth}
    assert type(score.kwargs["x_labels"]) is list and score.calls == [{"df": orig}]
    assert [r.getMessage() for r in caplog.records] == ["AUC (orig): 0.91", "AUC (synth): 0.87"]


@pytest.mark.parametrize("kwargs, message", [
    ({"target": 1}, TYPE_ERROR.format("target", "str", "int")),
    ({"target": "y", "model": None}, TYPE_ERROR.format("model", "str", "NoneType")),
])
def test_utility_type_errors(assessor, fake_score, kwargs, message):
    orig = pd.DataFrame({1: [1], "y": [0]})
    with pytest.raises(TypeError, match=re.escape(message)):
        assessor.utility(orig, orig, **kwargs)
    assert fake_score.built == []


def test_utility_wrong_result_size(assessor, fake_score, monkeypatch, caplog):
    monkeypatch.setattr(FakeScore, "result", (1, 2, 3))
    with caplog.at_level(logging.INFO), pytest.raises(ValueError, match="not enough values to unpack"):
        assessor.utility(pd.DataFrame({"y": [1]}), None, "y")
    assert caplog.records == []


@pytest.mark.parametrize("model", ["Logistic", "LinearSVM", "MLP"])
@pytest.mark.parametrize("target", ["churn", "income"])
def test_utility_of_a_copy_equals_the_original_score(assessor, frames, model, target, caplog):
    df, _ = frames
    with caplog.at_level(logging.INFO):
        score = assessor.utility(df, df.copy(), target, model=model)
    orig_line, synth_line = (r.getMessage() for r in caplog.records)
    assert orig_line.split(": ")[1] == synth_line.split(": ")[1] == f"{score:.2f}"


def test_lazy_package_attribute():
    import tessaly.testing as testing

    assert testing.Assessor is assessor_module.Assessor
    with pytest.raises(AttributeError):
        testing.NoSuchThing


# --- the real plotting platform, end to end ---------------------------------------------------------

def test_reports_render_into_pdf_stream(assessor, frames, caplog):
    df, synth = frames
    with caplog.at_level(logging.INFO):
        ks = assessor.show_ks_distances(df, synth)
        emd = assessor.show_emd_distances(df, synth)
        kendall = assessor.show_kendall_tau_distances(df, synth)
        cramers = assessor.show_cramers_v_distances(df, synth)
        r2 = assessor.show_categorical_logistic_r2_distances(df, synth)
        assessor.show_spearman_rho_matrices(df, synth, max_p_value=0.5)
        assessor.show_cramers_v_matrices(df, synth)
        table = assessor.show_standard_metrics(df, synth)
        assessor.plot_classification_metrics(df, synth, "churn", df, LogisticRegression())
        assessor.plot_classification_metrics_test(df, df, synth, "churn", LogisticRegression())
        score = assessor.utility(df, synth, "churn", model="Linear")
    for maximum, average in (ks, emd, kendall, cramers, r2):
        assert 0.0 <= average <= maximum
    assert ks[0] > 0.05  # the synthetic age is stretched
    assert list(table.columns) == ["average", "maximum"] and len(table) == 5
    assert 0.0 <= score <= 1.0
    assert len(caplog.records) == 12
    stream = io.BytesIO()
    with PdfPages(stream) as pdf:
        assessor.show_distributions(df, synth, pdf_stream=pdf, sample_size=100, cols=3)
        for number in plt.get_fignums():
            pdf.savefig(plt.figure(number))
    assert stream.getvalue().startswith(b"%PDF") and len(plt.get_fignums()) == 11


def test_distributions_masked_titles(assessor, frames):
    assessor.show_distributions(*frames, mask_cols=True, cols=5)
    fig = plt.gcf()
    titles = [ax.get_title() for ax in fig.axes if ax.get_title()]
    assert titles == [f"column {i}" for i in range(5)]


def test_reports_on_frames_no_metric_applies_to(meta, caplog):
    """Texts only: no column or pair to measure gives NaN figures, never a failed plot."""
    df = pd.DataFrame({"city": ["Leeds", "York", "Leeds"], "empty": [np.nan] * 3})
    a = Assessor(MetaExtractor.extract(df))
    with caplog.at_level(logging.INFO):
        maximum, average = a.show_ks_distances(df, df)
        assert np.isnan(maximum) and np.isnan(average)
        assert a.show_kendall_tau_matrices(df, df) is None
        assert all(np.isnan(v) for v in a.show_spearman_rho_distances(df, df))
        assert a.show_standard_metrics(df, df).isna().all().all()
        a.show_distributions(df, df.iloc[:0])
    assert caplog.records[0].getMessage() == "Maximum kolmogorov_smirnov_distance dist:\tnan"
