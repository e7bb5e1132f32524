"""Which columns a statistic applies to: continuous or categorical."""

import pandas as pd


class SDKCheck:
    """Classifies a column by its values.

    Numbers (and dates) with more distinct values than ``categorical_threshold``
    are continuous; texts, booleans, categoricals and numbers with few distinct
    values are categorical.  A column may be neither (all missing, a single value).
    """

    categorical_threshold = 20

    def is_continuous(self, sr: pd.Series) -> bool:
        if pd.api.types.is_bool_dtype(sr.dtype) or isinstance(sr.dtype, pd.CategoricalDtype):
            return False
        numeric = pd.api.types.is_numeric_dtype(sr.dtype) or pd.api.types.is_datetime64_any_dtype(sr.dtype) \
            or pd.api.types.is_timedelta64_dtype(sr.dtype)
        return bool(numeric and sr.nunique(dropna=True) > self.categorical_threshold)

    def is_categorical(self, sr: pd.Series) -> bool:
        distinct = sr.nunique(dropna=True)
        if distinct < 2:
            return False
        if pd.api.types.is_bool_dtype(sr.dtype) or isinstance(sr.dtype, pd.CategoricalDtype):
            return True
        if pd.api.types.is_numeric_dtype(sr.dtype):
            return bool(distinct <= self.categorical_threshold)
        if pd.api.types.is_datetime64_any_dtype(sr.dtype) or pd.api.types.is_timedelta64_dtype(sr.dtype):
            return False
        # texts: categorical unless nearly every row is different (free text, identifiers)
        return bool(distinct <= max(self.categorical_threshold, 0.5 * sr.notna().sum()))
