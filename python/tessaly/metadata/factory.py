"""Builds the metadata tree of a table from its columns."""

from typing import List, Optional, Sequence, Union

import numpy as np
import pandas as pd

from .data_frame_meta import DataFrameMeta, meta_name_of, text_labelled
from .exceptions import UnknownDateFormatError


class MetaExtractor:
    """Chooses one meta per column from the column's data and extracts the table's metadata."""

    @staticmethod
    def extract(df: Union[pd.DataFrame, pd.Series], annotations: Optional[Sequence] = None,
                associations: Optional[Sequence] = None) -> DataFrameMeta:
        if isinstance(df, pd.Series):
            df = df.to_frame()
        if not isinstance(df, pd.DataFrame):
            raise TypeError(f"Expected a pandas DataFrame or Series, got {type(df).__name__}")
        # refuses repeated labels (also labels that collide once written as texts)
        frame = text_labelled(df)
        annotations = list(annotations) if annotations else []
        grouped = set()
        for annotation in annotations:
            grouped.update(annotation.keys())
        children: List = []
        for label, column in zip(df.columns, frame.columns):
            if column in grouped:
                continue
            children.append(_meta_for_column(column, frame[column]))
        children.extend(annotations)
        df_meta = DataFrameMeta(name="df_meta", children=children,
                                annotations=[a.name for a in annotations],
                                associations=list(associations) if associations else [])
        return df_meta.extract(df)


_INT64_MAX = np.iinfo(np.int64).max


def _meta_for_column(name: str, sr: pd.Series):
    from . import value

    dtype = sr.dtype
    if pd.api.types.is_bool_dtype(dtype) and hasattr(value, "Bool"):
        return value.Bool(name)
    if pd.api.types.is_integer_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype):
        values = sr.dropna()
        if pd.api.types.is_unsigned_integer_dtype(dtype) and len(values) \
                and int(values.max()) > _INT64_MAX:
            # the integer metas hold signed 64-bit values: wrapping would turn these into
            # negative categories, so the column is refused rather than silently changed
            raise ValueError(
                f"Column {name!r} holds unsigned integers of 2**63 or more, which a 64-bit signed "
                f"integer column cannot hold exactly; convert the column to float or text first")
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
            and hasattr(value, "get_date_format") and sr.notna().any():
        # an empty or all-missing column matches any format; it is text until shown otherwise
        try:
            date_format = value.get_date_format(sr)
        except UnknownDateFormatError:
            date_format = None
        if date_format is not None:
            return value.DateTime(name, date_format=date_format)
    return value.String(name)


__all__ = ["MetaExtractor", "meta_name_of"]
