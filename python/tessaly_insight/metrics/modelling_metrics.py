"""How well a model trained on synthetic data predicts the original data."""

from typing import List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from tessaly.common.check import SDKCheck

from . import numeric_values

MODELS = ("Linear", "Logistic", "LinearSVM", "GradientBoosting", "RandomForest", "MLP")

# Every estimator is seeded, so a score is the same on every run.
RANDOM_STATE = 0
HOLDOUT_SHARE = 0.3


def _estimator(model: str, classification: bool):
    """The estimator named ``model``: a classifier for a categorical target, else a regressor.

    Features arrive standardised or one-hot encoded (``feature_matrices``); the
    estimators that depend on scale (logistic, support-vector, neural network)
    standardise them again on their own training data, and the support-vector
    and neural-network regressors also learn a standardised target.  For a
    continuous target "Logistic" is ridge regression (the L2-penalised linear
    model, as LogisticRegression's default penalty) and "LinearSVM" the linear
    support-vector regressor.
    """
    from sklearn import ensemble, linear_model, neural_network, svm
    from sklearn.compose import TransformedTargetRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    def scaled(estimator):
        return make_pipeline(StandardScaler(), estimator)

    def scaled_target(regressor):
        return TransformedTargetRegressor(regressor=scaled(regressor), transformer=StandardScaler())

    if model == "GradientBoosting":
        cls = ensemble.GradientBoostingClassifier if classification else ensemble.GradientBoostingRegressor
        return cls(random_state=RANDOM_STATE)
    if model == "RandomForest":
        cls = ensemble.RandomForestClassifier if classification else ensemble.RandomForestRegressor
        return cls(random_state=RANDOM_STATE)
    if model == "Linear":
        if classification:
            return linear_model.LogisticRegression(max_iter=1000, random_state=RANDOM_STATE)
        return linear_model.LinearRegression()
    if model == "Logistic":
        if classification:
            return scaled(linear_model.LogisticRegression(max_iter=1000, random_state=RANDOM_STATE))
        return scaled(linear_model.Ridge(alpha=1.0))
    if model == "LinearSVM":
        if classification:
            return scaled(svm.LinearSVC(max_iter=10000, random_state=RANDOM_STATE))
        return scaled_target(svm.LinearSVR(max_iter=10000, random_state=RANDOM_STATE))
    if model == "MLP":
        if classification:
            return scaled(neural_network.MLPClassifier(max_iter=500, random_state=RANDOM_STATE))
        return scaled_target(neural_network.MLPRegressor(max_iter=500, random_state=RANDOM_STATE))
    raise ValueError(f"Unknown model {model!r}; choose one of {', '.join(MODELS)}")


def _fit(estimator, x, y):
    import warnings

    from sklearn.exceptions import ConvergenceWarning

    # a model that has not fully converged on a small table still scores
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return estimator.fit(x, y)


def _class_scores(estimator, x) -> np.ndarray:
    """One score per class and row, summing to one: probabilities, or a softmax of the decision values."""
    if hasattr(estimator, "predict_proba"):
        return estimator.predict_proba(x)
    decision = np.asarray(estimator.decision_function(x), dtype=float)
    if decision.ndim == 1:
        decision = np.column_stack([-decision, decision])
    decision = np.exp(decision - decision.max(axis=1, keepdims=True))
    return decision / decision.sum(axis=1, keepdims=True)


def feature_matrices(frames: Sequence[pd.DataFrame], x_labels: Sequence, check: Optional[SDKCheck] = None
                     ) -> List[np.ndarray]:
    """The feature columns of several frames as float matrices with the same columns.

    Continuous columns become floats standardised by the first frame (missing
    values its median); categorical columns are one-hot encoded over the categories of all
    frames, so a category that only one frame holds still has its column.
    """
    check = check if check is not None else SDKCheck()
    parts: List[List[np.ndarray]] = [[] for _ in frames]
    for label in x_labels:
        first = frames[0][label]
        if check.is_continuous(first):
            columns = [numeric_values(f[label]).to_numpy() for f in frames]
            known = np.isfinite(columns[0]).any()
            fill = np.nanmedian(columns[0]) if known else 0.0
            # standardised by the first frame: dates in nanoseconds would swamp a linear model
            shift = np.nanmean(columns[0]) if known else 0.0
            scale = np.nanstd(columns[0]) if known else 1.0
            scale = scale if np.isfinite(scale) and scale > 0 else 1.0
            for part, col in zip(parts, columns):
                part.append(((np.where(np.isnan(col), fill, col) - shift) / scale).reshape(-1, 1))
        else:
            texts = [f[label].astype(str).to_numpy() for f in frames]
            categories = np.unique(np.concatenate(texts))
            for part, col in zip(parts, texts):
                part.append((col[:, None] == categories[None, :]).astype(float))
    return [np.hstack(p) if p else np.zeros((len(f), 0)) for p, f in zip(parts, frames)]


class PredictiveModellingScore:
    """Scores an estimator trained on the original and on the synthetic data.

    Calling it with the original frame ``df`` splits ``df`` into 70% for training
    and 30% holdout, and ``df_test`` (the synthetic frame) alike; the estimator
    named by ``model`` (one of ``MODELS``) is trained once on each training part,
    and both are scored on the original holdout: ROC AUC for a categorical
    target, R² for a continuous one. Split and estimators are seeded, so a
    synthetic frame that copies the original scores exactly as the original
    (its model never sees the rows of the holdout). The call returns (original
    score, synthetic score, score label, None).
    """

    def __init__(self, model: str = "GradientBoosting", y_label: Optional[str] = None,
                 x_labels: Optional[List[str]] = None, df_test: Optional[pd.DataFrame] = None,
                 check: Optional[SDKCheck] = None):
        self.model = model
        self.y_label = y_label
        self.x_labels = list(x_labels) if x_labels is not None else None
        self.df_test = df_test
        self.check = check if check is not None else SDKCheck()

    def __call__(self, df: pd.DataFrame) -> Tuple[float, float, str, None]:
        from sklearn.model_selection import train_test_split

        if self.model not in MODELS:
            raise ValueError(f"Unknown model {self.model!r}; choose one of {', '.join(MODELS)}")
        if self.df_test is None:
            raise ValueError("PredictiveModellingScore needs the synthetic frame as 'df_test'")
        if self.y_label not in df.columns:
            raise KeyError(f"Target column {self.y_label!r} is not a column of the original frame")
        x_labels = self.x_labels if self.x_labels is not None else [c for c in df.columns if c != self.y_label]
        if not x_labels:
            raise ValueError("PredictiveModellingScore needs at least one feature column")
        classification = self.check.is_categorical(df[self.y_label])
        frame = df[df[self.y_label].notna()]
        synth = self.df_test[self.df_test[self.y_label].notna()]
        train, holdout = train_test_split(frame, test_size=HOLDOUT_SHARE, random_state=RANDOM_STATE)
        if len(synth) > 1:
            synth, _ = train_test_split(synth, test_size=HOLDOUT_SHARE, random_state=RANDOM_STATE)
        x_train, x_holdout, x_synth = feature_matrices([train, holdout, synth], x_labels, self.check)
        if classification:
            y_train, y_holdout, y_synth = (f[self.y_label].astype(str).to_numpy() for f in (train, holdout, synth))
            classes = np.unique(np.concatenate([y_train, y_holdout, y_synth]))
            if len(np.unique(y_holdout)) < 2:
                raise ValueError(f"The holdout of target {self.y_label!r} holds a single class; "
                                 f"ROC AUC needs at least two")
            orig = self._roc_auc(x_train, y_train, x_holdout, y_holdout, classes)
            synth_score = self._roc_auc(x_synth, y_synth, x_holdout, y_holdout, classes)
            return orig, synth_score, "ROC AUC", None
        from sklearn.metrics import r2_score

        y_train, y_holdout, y_synth = (numeric_values(f[self.y_label]).to_numpy() for f in (train, holdout, synth))
        scores = []
        for x, y in ((x_train, y_train), (x_synth, y_synth)):
            est = _fit(_estimator(self.model, classification=False), x, y)
            scores.append(float(r2_score(y_holdout, est.predict(x_holdout))))
        return scores[0], scores[1], "R2", None

    def _roc_auc(self, x, y, x_holdout, y_holdout, classes) -> float:
        from sklearn.metrics import roc_auc_score

        if len(np.unique(y)) < 2:
            # a model that has seen one class ranks nothing
            return 0.5
        est = _fit(_estimator(self.model, classification=True), x, y)
        proba = np.zeros((len(x_holdout), len(classes)))
        proba[:, np.searchsorted(classes, est.classes_)] = _class_scores(est, x_holdout)
        present = np.isin(classes, y_holdout)
        if present.sum() == 2:
            positive = classes[present][1]
            column = int(np.searchsorted(classes, positive))
            return float(roc_auc_score(y_holdout == positive, proba[:, column]))
        proba = proba[:, present]
        proba = proba / np.clip(proba.sum(axis=1, keepdims=True), 1e-12, None)
        return float(roc_auc_score(y_holdout, proba, multi_class="ovr", labels=classes[present]))
