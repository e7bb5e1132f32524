"""Builds the metadata tree of a table from its columns."""

from typing import List, Optional, Sequence, Union

import pandas as pd

from .data_frame_meta import DataFrameMeta
from .exceptions import UnknownDateFormatError


class MetaExtractor:
    """Chooses one meta per column from the column's data and extracts the table's metadata."""

    @staticmethod
    def extract(df: Union[pd.DataFrame, pd.Series], annotations: Optional[Sequence] = None,
                associations: Optional[Sequence] = None) -> DataFrameMeta:
        if isinstance(df, pd.Series):
            df = df.to_frame()
        annotations = list(annotations) if annotations else []
        grouped = set()
        for annotation in annotations:
            grouped.update(annotation.keys())
        children: List = []
        for column in df.columns:
            if column in grouped:
                continue
            children.append(_meta_for_column(str(column), df[column]))
        children.extend(annotations)
        df_meta = DataFrameMeta(name="df_meta", children=children,
                                annotations=[a.name for a in annotations],
                                associations=list(associations) if associations else [])
        return df_meta.extract(df)


def _meta_for_column(name: str, sr: pd.Series):
    from . import value

    dtype = sr.dtype
    if pd.api.types.is_bool_dtype(dtype) and hasattr(value, "Bool"):
        return value.Bool(name)
    if pd.api.types.is_integer_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype):
        values = sr.dropna()
        if hasattr(value, "IntegerBool") and len(values) and values.isin([0, 1]).all():
            return value.IntegerBool(name)
        return value.Integer(name)
    if pd.api.types.is_float_dtype(dtype):
        return value.Float(name)
    if pd.api.types.is_datetime64_any_dtype(dtype) and hasattr(value, "DateTime"):
        return value.DateTime(name)
    if pd.api.types.is_timedelta64_dtype(dtype) and hasattr(value, "TimeDelta"):
        return value.TimeDelta(name)
    if isinstance(dtype, pd.CategoricalDtype) and dtype.ordered and hasattr(value, "OrderedString"):
        return value.OrderedString(name)
    if (pd.api.types.is_object_dtype(dtype) or pd.api.types.is_string_dtype(dtype)) \
            and hasattr(value, "get_date_format"):
        try:
            date_format = value.get_date_format(sr)
        except UnknownDateFormatError:
            date_format = None
        if date_format is not None:
            return value.DateTime(name, date_format=date_format)
    return value.String(name)
