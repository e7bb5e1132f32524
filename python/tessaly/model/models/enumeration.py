"""The model of an enumerating column (row numbers, sequential ids)."""

from typing import Dict, Optional

import numpy as np
import pandas as pd

from .base import Model


class Enumeration(Model):
    """Generates start, start + step, start + 2 step, ... as the fitted column did."""

    def __init__(self, meta):
        super().__init__(meta)
        self.start = 0
        self.step = 1

    def fit(self, df: pd.DataFrame) -> "Enumeration":
        values = pd.to_numeric(df[self.name], errors="coerce").dropna().to_numpy()
        if len(values):
            self.start = values[0].item()
            if len(values) > 1:
                self.step = np.median(np.diff(values)).item()
        self._fitted = True
        return self

    def sample(self, n: Optional[int] = None, produce_nans: bool = True,
               conditions: Optional[pd.DataFrame] = None, associations=None) -> pd.DataFrame:
        n = self._rows(n, conditions)
        values = self.start + self.step * np.arange(n)
        if float(self.step).is_integer() and float(self.start).is_integer():
            values = values.astype(np.int64)
        return pd.DataFrame({self.name: values})

    def _state(self) -> Dict[str, object]:
        return {"start": self.start, "step": self.step}

    def _set_state(self, d) -> None:
        self.start = d.get("start", 0)
        self.step = d.get("step", 1)
