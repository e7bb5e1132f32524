"""Bases of the column metrics and column vectors."""

import pandas as pd


class ColumnVector:
    """A callable that maps one column to a new series of the same length and index.

    Subclasses set the class attribute ``name`` and define ``__call__(sr, df_model=None)``.
    """

    name: str = "column_vector"

    def __call__(self, sr: pd.Series, df_model=None) -> pd.Series:
        raise NotImplementedError
