"""Models of discrete columns: a histogram of the seen categories."""

from typing import Dict, Generic, List, Optional

import numpy as np
import pandas as pd

from .base import M, V, Model


def _is_missing(v) -> bool:
    return v is None or (isinstance(v, float) and np.isnan(v)) or v is pd.NaT or v is pd.NA


def _key(v):
    """A condition value as the binding dictionary keys it (missing values as None)."""
    if _is_missing(v):
        return None
    return v.item() if isinstance(v, np.generic) else v


class DiscreteModel(Model[M, V], Generic[M, V]):
    """A model over a finite set of categories, read from the meta; subscriptable with the
    meta and value types (``DiscreteModel[Address, str]``)."""

    def __init__(self, meta):
        super().__init__(meta)
        self._probabilities: Optional[np.ndarray] = None

    @property
    def categories(self) -> List:
        # the meta raises MetaNotExtractedError until it has been extracted
        return list(self._meta.categories)

    @property
    def probabilities(self) -> np.ndarray:
        if self._probabilities is None:
            k = len(self.categories)
            return np.full(k, 1.0 / k) if k else np.zeros(0)
        return self._probabilities

    @classmethod
    def from_model(cls, model: "DiscreteModel") -> "DiscreteModel":
        new = cls(model.meta)
        new._probabilities = None if model._probabilities is None else model._probabilities.copy()
        new._fitted = model._fitted
        return new

    def fit(self, df: pd.DataFrame) -> "DiscreteModel":
        categories = self.categories
        column = df[self.name]
        counts = column.dropna().value_counts()
        weights = np.array([float(counts.get(c, 0.0)) for c in categories], dtype=np.float64)
        total = weights.sum()
        self._probabilities = weights / total if total > 0 else np.full(len(categories), 1.0 / max(len(categories), 1))
        self._fitted = True
        return self

    # --- sampling ------------------------------------------------------------------------
    def _output(self, values: np.ndarray) -> pd.Series:
        dtype = getattr(self._meta, "pd_dtype", "object")
        sr = pd.Series(values, name=self.name)
        if dtype != "object" and sr.notna().all():
            try:
                return sr.astype(dtype)
            except (TypeError, ValueError):
                return sr
        return sr

    def sample(self, n: Optional[int] = None, produce_nans: bool = True,
               conditions: Optional[pd.DataFrame] = None, associations=None) -> pd.DataFrame:
        n = self._rows(n, conditions)
        categories = self.categories
        probs = self.probabilities
        values = np.empty(n, dtype=object)
        if len(categories) == 0:
            values[:] = None
            return pd.DataFrame({self.name: self._output(values)})
        cats = np.empty(len(categories), dtype=object)
        cats[:] = categories
        constrained = np.zeros(n, dtype=bool)
        bindings = self._bindings(conditions, associations)
        nan_freq = self.nan_freq if produce_nans else 0.0
        if bindings:
            frame = conditions.reset_index(drop=True)
            others = [other for other, _ in bindings]
            # one draw per distinct combination of the bound columns' values
            keys = frame[others].astype(object).where(frame[others].notna(), None)
            groups = keys.groupby(others, dropna=False, sort=False).indices
            index_of = {_key(c): i for i, c in enumerate(categories)}
            for combo, rows in groups.items():
                combo = combo if isinstance(combo, tuple) else (combo,)
                allowed = None
                for (other, table), value in zip(bindings, combo):
                    entry = table.get(_key(value))
                    if entry is None:
                        continue
                    allowed_here = set(_key(v) for v in entry)
                    allowed = allowed_here if allowed is None else allowed & allowed_here
                if allowed is None:
                    continue
                weights = np.zeros(len(categories) + 1)
                for v in allowed:
                    if v is not None and v in index_of:
                        weights[index_of[v]] = probs[index_of[v]]
                seen = weights.sum()
                if seen > 0:
                    # the allowed values keep their relative frequencies, and a missing value
                    # keeps the column's own share whatever the bound value is
                    weights *= (1.0 - nan_freq) / seen
                if None in allowed and nan_freq > 0:
                    weights[-1] = nan_freq if seen > 0 else 1.0
                if weights.sum() <= 0:
                    # nothing seen fits: fall back to the marginal for these rows
                    continue
                weights /= weights.sum()
                draw = np.random.choice(len(weights), size=len(rows), p=weights)
                picked = np.empty(len(rows), dtype=object)
                inside = draw < len(categories)
                picked[inside] = cats[draw[inside]]
                picked[~inside] = None
                values[rows] = picked
                constrained[rows] = True
        free = ~constrained
        if free.any():
            values[free] = cats[np.random.choice(len(categories), size=int(free.sum()), p=probs)]
            if nan_freq > 0:
                blank = free & (np.random.random_sample(n) < nan_freq)
                values[blank] = None
        return pd.DataFrame({self.name: self._output(values)})

    def _bindings(self, conditions, associations):
        """(other column, {other value: allowed values of this column}) for every rule binding
        this column to a column that the conditions frame holds."""
        if conditions is None or not associations:
            return []
        found = []
        for rule in associations:
            bound = list(getattr(rule, "associations", []) or [])
            if self.name not in bound:
                continue
            table = getattr(rule, "binding_dict", None) or {}
            mine = table.get(self.name, {})
            for other in bound:
                if other != self.name and other in conditions.columns and other in mine:
                    found.append((other, mine[other]))
        return found

    def _state(self) -> Dict[str, object]:
        return {"probabilities": None if self._probabilities is None else self._probabilities.tolist()}

    def _set_state(self, d) -> None:
        p = d.get("probabilities")
        self._probabilities = None if p is None else np.asarray(p, dtype=np.float64)


class Histogram(DiscreteModel):
    """The default model of a discrete column."""
