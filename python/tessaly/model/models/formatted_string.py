"""Models of formatted texts: per-position character histograms."""

from typing import Dict, Optional

import numpy as np
import pandas as pd

from .base import Model


class FormattedStringModel(Model):
    """Learns the lengths of a column's texts and, per position, the characters seen there.

    Suits codes with a fixed layout (account numbers, references, e-mail
    addresses); generated texts follow the layout without repeating the
    originals as a whole: a text that equals one of the column's values (its
    meta's categories) is drawn again.
    """

    # rounds of drawing again the texts that still equal a real value (each round
    # draws only those); a layout that holds few texts beyond the real ones needs many
    _redraws = 1000

    def __init__(self, meta):
        super().__init__(meta)
        self._lengths: Dict[int, float] = {}
        self._positions: list = []  # per position: (characters, probabilities)

    def fit(self, df: pd.DataFrame) -> "FormattedStringModel":
        texts = df[self.name].dropna().astype(str)
        lengths = texts.str.len()
        self._lengths = {int(k): float(v) for k, v in lengths.value_counts(normalize=True).items()}
        self._positions = []
        longest = int(lengths.max()) if len(lengths) else 0
        for i in range(longest):
            chars = texts.str[i]
            counts = chars[chars.str.len() == 1].value_counts(normalize=True)
            self._positions.append((list(counts.index), counts.to_numpy(dtype=np.float64).tolist()))
        self._fitted = True
        return self

    def sample(self, n: Optional[int] = None, produce_nans: bool = True,
               conditions: Optional[pd.DataFrame] = None, associations=None) -> pd.DataFrame:
        n = self._rows(n, conditions)
        if not self._lengths:
            return pd.DataFrame({self.name: pd.Series([None] * n, dtype=object)})
        texts = self._draw(n)
        real = self._real_values()
        if real is not None:
            for _ in range(self._redraws):
                copied = np.flatnonzero(texts.isin(real).to_numpy())
                if len(copied) == 0:
                    break
                texts.iloc[copied] = self._draw(len(copied)).to_numpy()
            else:
                copied = int(texts.isin(real).sum())
                if copied:
                    import warnings
                    warnings.warn(f"Column {self.name!r}: {copied} generated texts equal real values, as the "
                                  "layout learned holds hardly any other texts.", UserWarning, stacklevel=2)
        if produce_nans:
            texts = self.add_nans(texts, self.nan_freq)
        return pd.DataFrame({self.name: texts})

    def _real_values(self):
        try:
            categories = list(self._meta.categories)
        except Exception:  # a meta without categories: nothing to compare with
            return None
        return pd.Index(categories) if categories else None

    def _draw(self, n: int) -> pd.Series:
        lengths = np.random.choice(list(self._lengths), size=n, p=list(self._lengths.values()))
        width = len(self._positions)
        grid = np.full((n, max(width, 1)), "", dtype="<U1")
        for i, (chars, probs) in enumerate(self._positions):
            if chars:
                grid[:, i] = np.random.choice(np.array(chars, dtype="<U1"), size=n, p=np.asarray(probs) / sum(probs))
        grid[np.arange(max(width, 1))[None, :] >= lengths[:, None]] = ""
        return pd.Series(grid.view(f"<U{max(width, 1)}").ravel(), name=self.name, dtype=object)

    def _state(self) -> Dict[str, object]:
        return {"lengths": [[k, v] for k, v in self._lengths.items()],
                "positions": [[list(c), list(p)] for c, p in self._positions]}

    def _set_state(self, d) -> None:
        self._lengths = {int(k): float(v) for k, v in d.get("lengths", [])}
        self._positions = [(list(c), list(p)) for c, p in d.get("positions", [])]
