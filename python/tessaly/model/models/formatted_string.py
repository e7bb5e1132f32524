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
    # draws only those); a layout that holds few texts beyond the real ones needs many.
    # After the first rounds the texts are drawn from the layout of all lengths together,
    # which holds more texts than the real ones where each length's layout holds none
    # (user1@x.com .. user99@x.com).
    _redraws = 1000
    _redraws_by_length = 20

    def __init__(self, meta):
        super().__init__(meta)
        self._lengths: Dict[int, float] = {}
        self._positions: list = []  # per position: (characters, probabilities)
        # the same for the texts of each length: texts whose layout shifts with their length
        # (user7@x.com, user42@x.com) keep it; empty in a model stored before it was learned
        self._by_length: Dict[int, list] = {}

    def fit(self, df: pd.DataFrame) -> "FormattedStringModel":
        texts = df[self.name].dropna().astype(str)
        lengths = texts.str.len()
        self._lengths = {int(k): float(v) for k, v in lengths.value_counts(normalize=True).items()}
        longest = int(lengths.max()) if len(lengths) else 0
        self._positions = self._layout(texts, longest)
        self._by_length = {length: self._layout(texts[lengths == length], length) for length in self._lengths}
        self._fitted = True
        return self

    @staticmethod
    def _layout(texts: pd.Series, width: int) -> list:
        layout = []
        for i in range(width):
            chars = texts.str[i]
            counts = chars[chars.str.len() == 1].value_counts(normalize=True)
            layout.append((list(counts.index), counts.to_numpy(dtype=np.float64).tolist()))
        return layout

    def sample(self, n: Optional[int] = None, produce_nans: bool = True,
               conditions: Optional[pd.DataFrame] = None, associations=None) -> pd.DataFrame:
        n = self._rows(n, conditions)
        if not self._lengths:
            return pd.DataFrame({self.name: pd.Series([None] * n, dtype=object)})
        texts = self._draw(n)
        real = self._real_values()
        if real is not None:
            for round_ in range(self._redraws):
                copied = np.flatnonzero(texts.isin(real).to_numpy())
                if len(copied) == 0:
                    break
                texts.iloc[copied] = self._draw(len(copied), round_ < self._redraws_by_length).to_numpy()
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

    def _draw(self, n: int, by_length: bool = True) -> pd.Series:
        lengths = np.random.choice(list(self._lengths), size=n, p=list(self._lengths.values()))
        width = len(self._positions)
        grid = np.full((n, max(width, 1)), "", dtype="<U1")
        if self._by_length and by_length:
            for length in np.unique(lengths):
                rows = np.flatnonzero(lengths == length)
                self._fill(grid, rows, self._by_length.get(int(length), self._positions)[:width])
        else:
            self._fill(grid, slice(None), self._positions)
        grid[np.arange(max(width, 1))[None, :] >= lengths[:, None]] = ""
        return pd.Series(grid.view(f"<U{max(width, 1)}").ravel(), name=self.name, dtype=object)

    @staticmethod
    def _fill(grid: np.ndarray, rows, layout: list) -> None:
        count = len(grid[rows])
        for i, (chars, probs) in enumerate(layout):
            if chars:
                grid[rows, i] = np.random.choice(np.array(chars, dtype="<U1"), size=count,
                                                 p=np.asarray(probs) / sum(probs))

    def _state(self) -> Dict[str, object]:
        return {"lengths": [[k, v] for k, v in self._lengths.items()],
                "positions": [[list(c), list(p)] for c, p in self._positions],
                "by_length": [[k, [[list(c), list(p)] for c, p in layout]] for k, layout in self._by_length.items()]}

    def _set_state(self, d) -> None:
        self._lengths = {int(k): float(v) for k, v in d.get("lengths", [])}
        self._positions = [(list(c), list(p)) for c, p in d.get("positions", [])]
        self._by_length = {int(k): [(list(c), list(p)) for c, p in layout] for k, layout in d.get("by_length", [])}
