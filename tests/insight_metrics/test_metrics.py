"""Column and column-pair metrics checked against SciPy and scikit-learn directly."""

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from tessaly_insight.metrics import (CramersV, EarthMoversDistance, KendallTauCorrelationTest,
                                     KolmogorovSmirnovDistanceTest, R2Mcfadden, SpearmanRhoCorrelationTest,
                                     TwoColumnMetric)
from tessaly_insight.metrics.modelling_metrics import MODELS, PredictiveModellingScore, feature_matrices

rng = np.random.default_rng(11)
N = 300
CONT_A = pd.Series(rng.normal(size=N))
CONT_B = pd.Series(CONT_A * 0.5 + rng.normal(size=N))
CAT_A = pd.Series(rng.choice(["x", "y", "z"], N))
CAT_B = pd.Series(np.where(rng.random(N) < 0.7, CAT_A, "w"))


def test_every_metric_is_a_named_two_column_metric():
    metrics = [KolmogorovSmirnovDistanceTest(), EarthMoversDistance(), KendallTauCorrelationTest(),
               SpearmanRhoCorrelationTest(), CramersV(), R2Mcfadden()]
    assert all(isinstance(m, TwoColumnMetric) for m in metrics)
    assert len({m.name for m in metrics}) == 6 and all(isinstance(m.name, str) for m in metrics)


def test_ks_matches_scipy_and_ignores_missing():
    a = CONT_A.copy()
    a[:10] = np.nan
    got = KolmogorovSmirnovDistanceTest()(a, CONT_B)
    assert got == pytest.approx(stats.ks_2samp(a.dropna(), CONT_B).statistic)


def test_ks_on_dates():
    dates = pd.Series(pd.date_range("2020-01-01", periods=N, freq="h"))
    later = pd.Series(pd.date_range("2020-01-04", periods=N, freq="h"))
    expected = stats.ks_2samp(dates.astype("int64"), later.astype("int64")).statistic
    assert KolmogorovSmirnovDistanceTest()(dates, later) == pytest.approx(expected)


def test_emd_in_standard_deviations_of_the_original():
    shifted = CONT_A * 3.0 + 10.0
    got = EarthMoversDistance()(shifted, shifted + 3.0 * CONT_A.std(ddof=0))
    assert got == pytest.approx(1.0)
    a, b = CONT_A.to_numpy(), CONT_B.to_numpy()
    assert EarthMoversDistance()(CONT_A, CONT_B) == pytest.approx(
        stats.wasserstein_distance((a - a.mean()) / a.std(), (b - a.mean()) / a.std()))


@pytest.mark.parametrize("metric_cls, reference", [
    (KendallTauCorrelationTest, stats.kendalltau),
    (SpearmanRhoCorrelationTest, stats.spearmanr),
])
def test_rank_correlations_match_scipy_on_complete_rows(metric_cls, reference):
    a, b = CONT_A.copy(), CONT_B.copy()
    a[3], b[7] = np.nan, np.nan
    keep = a.notna() & b.notna()
    expected = reference(a[keep], b[keep])
    assert metric_cls()(a, b) == pytest.approx(expected.statistic)
    noise = pd.Series(rng.normal(size=N))
    p_value = reference(CONT_A, noise).pvalue
    assert np.isnan(metric_cls(max_p_value=p_value / 2)(CONT_A, noise))
    assert not np.isnan(metric_cls(max_p_value=min(1.0, p_value * 2))(CONT_A, noise))


def test_cramers_v_matches_contingency_formula():
    table = pd.crosstab(CAT_A, CAT_B).to_numpy()
    chi2 = stats.chi2_contingency(table, correction=False).statistic
    expected = np.sqrt(chi2 / table.sum() / (min(table.shape) - 1))
    assert CramersV()(CAT_A, CAT_B) == pytest.approx(expected)
    assert CramersV()(CAT_A, CAT_A) == pytest.approx(1.0)


def test_r2_mcfadden_bounds():
    assert R2Mcfadden()(CAT_A, CAT_A) > 0.95
    noise = pd.Series(rng.choice(["p", "q"], N))
    assert 0.0 <= R2Mcfadden()(CONT_A, noise) < 0.05
    informative = pd.Series(np.where(CONT_A > 0, "pos", "neg"))
    assert R2Mcfadden()(CONT_A, informative) > 0.5


@pytest.mark.parametrize("metric, a, b", [
    pytest.param(KolmogorovSmirnovDistanceTest(), CAT_A, CAT_B, id="ks_categorical"),
    pytest.param(EarthMoversDistance(), CONT_A, CAT_B, id="emd_mixed"),
    pytest.param(KendallTauCorrelationTest(), CAT_A, CONT_B, id="kendall_categorical"),
    pytest.param(CramersV(), CONT_A, CONT_B, id="cramers_continuous"),
    pytest.param(R2Mcfadden(), CAT_A, CONT_B, id="r2_continuous_target"),
])
def test_metrics_refuse_columns_their_check_does_not_admit(metric, a, b):
    assert metric(a, b) is None


class TestPredictiveModellingScore:
    @pytest.fixture
    def frames(self):
        n = 400
        df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(["u", "v"], n), "noise": rng.normal(size=n)})
        df["y"] = np.where(df["a"] + (df["b"] == "u") + rng.normal(size=n) * 0.3 > 0.5, "yes", "no")
        df["r"] = 2 * df["a"] + rng.normal(size=n) * 0.1
        synth = df.sample(frac=1.0, replace=True, random_state=1).reset_index(drop=True)
        return df, synth

    def test_categorical_target_scores_roc_auc(self, frames):
        df, synth = frames
        result = PredictiveModellingScore(model="Linear", y_label="y", x_labels=["a", "b", "noise"],
                                          df_test=synth)(df=df)
        assert len(result) == 4 and result[2] == "ROC AUC" and result[3] is None
        assert 0.8 < result[0] <= 1.0 and 0.8 < result[1] <= 1.0

    def test_continuous_target_scores_r2(self, frames):
        df, synth = frames
        orig, synth_score, label, _ = PredictiveModellingScore(model="Linear", y_label="r", x_labels=["a", "b"],
                                                               df_test=synth)(df=df)
        assert label == "R2" and orig > 0.9 and synth_score > 0.9

    def test_synthetic_target_of_one_class_scores_chance(self, frames):
        df, synth = frames
        synth = synth.assign(y="yes")
        _, synth_score, _, _ = PredictiveModellingScore(model="Linear", y_label="y", x_labels=["a"],
                                                        df_test=synth)(df=df)
        assert synth_score == 0.5

    def test_multiclass_target(self, frames):
        df, synth = frames
        df = df.assign(k=pd.cut(df["a"], [-np.inf, -0.5, 0.5, np.inf], labels=["lo", "mid", "hi"]).astype(str))
        synth = synth.assign(k="lo")
        synth.loc[:100, "k"] = "hi"  # "mid" never occurs in the synthetic frame
        orig, synth_score, label, _ = PredictiveModellingScore(model="Linear", y_label="k", x_labels=["a"],
                                                               df_test=synth)(df=df)
        assert label == "ROC AUC" and orig > 0.9 and 0.0 <= synth_score <= 1.0

    @pytest.mark.parametrize("model", MODELS)
    @pytest.mark.parametrize("target, label, floor", [("y", "ROC AUC", 0.8), ("r", "R2", 0.8)])
    def test_every_model_learns_either_target(self, frames, model, target, label, floor):
        df, synth = frames
        score = PredictiveModellingScore(model=model, y_label=target, x_labels=["a", "b", "noise"], df_test=synth)
        orig, synth_score, got_label, _ = score(df=df)
        assert got_label == label and orig > floor and synth_score > floor
        assert score(df=df)[:2] == (orig, synth_score)  # seeded: the same on every call

    @pytest.mark.parametrize("model", MODELS)
    @pytest.mark.parametrize("target", ["y", "r"])
    def test_copy_of_the_original_scores_as_the_original(self, frames, model, target):
        df, _ = frames
        orig, synth_score, _, _ = PredictiveModellingScore(model=model, y_label=target, x_labels=["a", "b", "noise"],
                                                           df_test=df.copy())(df=df)
        assert synth_score == orig

    def test_multiclass_target_with_decision_scores(self, frames):
        df, synth = frames
        df = df.assign(k=pd.cut(df["a"], [-np.inf, -0.5, 0.5, np.inf], labels=["lo", "mid", "hi"]).astype(str))
        orig, synth_score, _, _ = PredictiveModellingScore(model="LinearSVM", y_label="k", x_labels=["a"],
                                                           df_test=df.copy())(df=df)
        assert orig == synth_score and orig > 0.8

    @pytest.mark.parametrize("kwargs, error, text", [
        ({"model": "Bogus"}, ValueError, "Unknown model 'Bogus'"),
        ({"y_label": "missing"}, KeyError, "missing"),
        ({"df_test": None}, ValueError, "needs the synthetic frame"),
    ])
    def test_errors(self, frames, kwargs, error, text):
        df, synth = frames
        args = {"model": "Linear", "y_label": "y", "x_labels": ["a"], "df_test": synth, **kwargs}
        with pytest.raises(error, match=text):
            PredictiveModellingScore(**args)(df=df)


def test_feature_matrices_share_categories_across_frames():
    x = np.arange(30.0)
    first = pd.DataFrame({"c": ["a", "b"] * 15, "x": np.where(x == 3, np.nan, x)})
    second = pd.DataFrame({"c": ["z", "a"] * 15, "x": x})
    m1, m2 = feature_matrices([first, second], ["c", "x"])
    assert m1.shape == m2.shape == (30, 4)
    np.testing.assert_array_equal(m1[:2, :3], [[1, 0, 0], [0, 1, 0]])
    np.testing.assert_array_equal(m2[:2, :3], [[0, 0, 1], [1, 0, 0]])
    # continuous features standardised by the first frame, its gaps filled with its median
    assert np.isfinite(m1).all() and abs(m1[:, 3].mean()) < 0.1
