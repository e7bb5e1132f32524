"""The leaves of a rule tree and the node that logic operators drop.

Column names and constants are outside input.  Their texts are literals
that cannot change what the surrounding expression does: the pandas text
quotes them as Python literals, the SQL text quotes identifiers with doubled
double quotes and texts with doubled single quotes.
"""

import datetime as _dt
import keyword
import math
from typing import Any, List

import numpy as np

from .base import GenericRule

__all__ = ["GenericRule", "Column", "Value", "UnhappyFlowNode", "check_frame_name"]


def check_frame_name(df_name: str) -> str:
    """The frame name goes into pandas text bare, so it must be a plain identifier."""
    if type(df_name) is not str:
        raise TypeError(
            f"Argument 'df_name' has incorrect type (expected str, got {type(df_name).__name__:.200s})"
        )
    if not df_name.isidentifier() or keyword.iskeyword(df_name):
        raise ValueError(f"Given df_name={df_name!r} is not an identifier")
    return df_name


def _plain(value: Any) -> Any:
    # numpy scalars render as the Python value they hold
    if isinstance(value, np.generic) and not isinstance(value, np.datetime64):
        return value.item()
    return value


def _pd_literal(value: Any) -> str:
    value = _plain(value)
    if value is None or isinstance(value, (bool, int, str)):
        return repr(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "float('nan')"
        if math.isinf(value):
            return "float('inf')" if value > 0 else "(-float('inf'))"
        return repr(value)
    if isinstance(value, np.datetime64):
        return f"pd.Timestamp({str(value)!r})"
    if isinstance(value, (_dt.datetime, _dt.date)):
        return f"pd.Timestamp({value.isoformat()!r})"
    raise TypeError(f"Given value {value!r} of type {type(value).__name__} has no pandas literal")


def _sql_text(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def _sql_literal(value: Any) -> str:
    value = _plain(value)
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, str):
        return _sql_text(value)
    if isinstance(value, (int, float)):
        if isinstance(value, float) and math.isnan(value):
            return "NULL"
        if isinstance(value, float) and math.isinf(value):
            return "9e999" if value > 0 else "(-9e999)"
        text = repr(value)
        # a bare leading minus after another minus would open an SQL comment
        return f"({text})" if value < 0 else text
    if isinstance(value, np.datetime64):
        return _sql_text(str(value).replace("T", " "))
    if isinstance(value, _dt.datetime):
        return _sql_text(value.isoformat(sep=" "))
    if isinstance(value, _dt.date):
        return _sql_text(value.isoformat())
    raise TypeError(f"Given value {value!r} of type {type(value).__name__} has no SQL literal")


class Column(GenericRule):
    """A leaf naming a column of the frame."""

    def __init__(self, column_name: str) -> None:
        if isinstance(column_name, bool) or not isinstance(column_name, (str, int)):
            raise TypeError(
                f"Given column_name must be text, given {column_name!r} of type {type(column_name).__name__}"
            )
        self.column_name = column_name
        super().__init__()

    def to_pd_str(self, df_name: str) -> str:
        return f"{check_frame_name(df_name)}[{self.column_name!r}]"

    def to_sql_str(self) -> str:
        return '"' + str(self.column_name).replace('"', '""') + '"'

    def get_children(self) -> List[GenericRule]:
        return [self]

    def __repr__(self) -> str:
        return f"Column({self.column_name!r})"


class Value(GenericRule):
    """A leaf holding a constant: a text, a number, a boolean, a date or None."""

    def __init__(self, value: Any) -> None:
        self.value = value
        super().__init__()

    def to_pd_str(self, df_name: str) -> str:
        check_frame_name(df_name)
        return _pd_literal(self.value)

    def to_sql_str(self) -> str:
        return _sql_literal(self.value)

    def get_children(self) -> List[GenericRule]:
        return [self]

    def __repr__(self) -> str:
        return f"Value({self.value!r})"


class UnhappyFlowNode(GenericRule):
    """Stands for a rule that could not be built; logic operators leave it out."""
