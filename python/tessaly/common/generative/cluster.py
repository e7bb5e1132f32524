"""Clustering of a column's values, so that a column with many values is learned as a few codes.

Each distinct value of the column is described by the per-value means of the feature columns
(standardised) and the values are grouped by k-means into at most ``codes`` clusters; without
features the values are bucketed by frequency rank.  ``sample(code)`` draws a member value of a
cluster with the probability of its count in the fitted frame.
"""

from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd


class Cluster:
    def __init__(self, column: str, features: Optional[List[str]] = None, codes: int = 10):
        if int(codes) < 1:
            raise ValueError(f"A cluster needs at least one code. Received: codes={codes!r}")
        self.column = column
        self.features = [f for f in (features or []) if f != column]
        self.codes = int(codes)
        self.custmap: Dict[Any, int] = {}
        self.members: Dict[int, List[Any]] = {}
        self.weights: Dict[int, np.ndarray] = {}
        self._fitted = False

    def fit(self, df: pd.DataFrame) -> "Cluster":
        series = df[self.column]
        present = series.notna()
        counts = series[present].value_counts(sort=True)
        values = list(counts.index)
        k = max(1, min(self.codes, len(values)))
        if not values:
            labels = np.zeros(0, dtype=np.int64)
        elif self.features and len(values) > k:
            from sklearn.cluster import KMeans

            means = df.loc[present, self.features].astype("float64").groupby(series[present]).mean()
            means = means.reindex(values).to_numpy()
            std = means.std(axis=0)
            means = (means - means.mean(axis=0)) / np.where(std > 0, std, 1.0)
            labels = KMeans(n_clusters=k, n_init=10).fit_predict(means)
        else:
            # frequency-rank buckets: values of similar frequency share a code
            labels = (np.arange(len(values)) * k) // max(len(values), 1)
        self.custmap = {value: int(label) for value, label in zip(values, labels)}
        self.members, self.weights = {}, {}
        for code in sorted(set(int(x) for x in labels)):
            chosen = [i for i, label in enumerate(labels) if int(label) == code]
            self.members[code] = [values[i] for i in chosen]
            weight = counts.to_numpy()[chosen].astype("float64")
            self.weights[code] = weight / weight.sum()
        self._fitted = True
        return self

    def transform(self, df: pd.DataFrame) -> pd.DataFrame:
        """A copy of ``df`` in which the column holds cluster codes (missing values stay missing;
        a value never seen in fitting is missing too)."""
        out = df.copy()
        out[self.column] = out[self.column].map(self.custmap).astype("float64")
        return out

    def sample(self, code, seed: Optional[int] = None):
        """One member value of the cluster ``code``; the same value for the same seed."""
        if code is None or (isinstance(code, float) and np.isnan(code)) or code is pd.NA:
            return np.nan
        key = int(code)
        if key not in self.members:
            raise KeyError(f"Cluster of column {self.column!r} has no code {code!r}")
        members = self.members[key]
        if seed is None:
            index = np.random.choice(len(members), p=self.weights[key])
        else:
            index = np.random.default_rng(_seed_value(seed)).choice(len(members), p=self.weights[key])
        return members[int(index)]

    def to_dict(self) -> Dict[str, Any]:
        return {"column": self.column, "features": list(self.features), "codes": self.codes,
                "custmap": dict(self.custmap), "members": {k: list(v) for k, v in self.members.items()},
                "weights": {k: np.asarray(v) for k, v in self.weights.items()}, "fitted": self._fitted}

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "Cluster":
        cluster = cls(d["column"], features=d.get("features"), codes=d.get("codes", 10))
        cluster.custmap = dict(d.get("custmap", {}))
        cluster.members = {int(k): list(v) for k, v in d.get("members", {}).items()}
        cluster.weights = {int(k): np.asarray(v, dtype="float64") for k, v in d.get("weights", {}).items()}
        cluster._fitted = bool(d.get("fitted", bool(cluster.members)))
        return cluster


def _seed_value(seed) -> int:
    """Any hashable id as a stable non-negative seed (text ids hash the same in every process)."""
    if isinstance(seed, (int, np.integer)) and not isinstance(seed, bool):
        return abs(int(seed))
    import zlib

    return zlib.crc32(repr(seed).encode("utf-8", "surrogatepass"))
