"""The address column group.

An address meta names one column that carries a whole address as one text
(its parts joined with "|", a missing part written "<NA>"; a backslash or
"|" inside a part is escaped as "\\\\" or "\\p", so any text survives) and has one
``String`` child per column of its ``AddressLabels`` record.  The raw table
holds the child columns; the joined column exists only inside the model
code, between ``revert_df_from_children`` and ``convert_df_for_children``.
"""

from contextlib import contextmanager
from dataclasses import asdict, fields
from typing import Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from ...config import AddressLabels, AddressRecord
from ...util.locale.locale import Provider, _validate_locales
from .categorical import String

_MISSING_PART = "<NA>"
_SEPARATOR = "|"


def _has(parts: pd.Series, chars: str) -> bool:
    # one scan over the joined texts: most columns hold nothing to escape
    joined = "".join(parts.tolist())
    return any(c in joined for c in chars)


def _escape(parts: pd.Series) -> pd.Series:
    if not _has(parts, "\\" + _SEPARATOR):
        return parts
    return parts.str.replace("\\", "\\\\", regex=False).str.replace(_SEPARATOR, "\\p", regex=False)


def _unescape(parts: pd.Series) -> pd.Series:
    if not _has(parts, "\\"):
        return parts
    return parts.str.replace(r"\\(.)", lambda m: _SEPARATOR if m.group(1) == "p" else m.group(1), regex=True)


def _record_fields() -> List[str]:
    return [f.name for f in fields(AddressRecord)]


class Address(String):
    """Describe the address columns of a table as one group.

    ``params`` maps each ``AddressRecord`` field to the column holding it (``None``
    when the group lacks that part), in record-field order; that order is the
    order of the children and of the parts of the joined column.
    """

    def __init__(self, name: str, labels: Optional[AddressLabels] = None,
                 locales: Optional[Union[str, Sequence[str]]] = None, children: Optional[Sequence[String]] = None,
                 nan_freq: Optional[float] = None, num_rows: Optional[int] = None,
                 categories: Optional[Sequence[str]] = None):
        labels = labels if labels is not None else AddressLabels()
        if not isinstance(labels, AddressLabels):
            raise TypeError(f"labels must be an AddressLabels record, got {type(labels).__name__}")
        params: Dict[str, Optional[str]] = {f: getattr(labels, f, None) for f in _record_fields()}
        columns = [c for c in params.values() if c]
        if not columns:
            raise ValueError("At least one of labels must be given")
        if name in columns:
            raise ValueError("Value of 'name' can't be equal to any other label.")
        if len(set(columns)) < len(columns):
            raise ValueError("There can't be any duplicated labels.")
        self._labels = labels
        self._params = params
        self.locales = self._format_locales(locales)
        if children is None:
            children = [String(c, nan_freq=None, num_rows=num_rows) for c in columns]
        super().__init__(name, children=list(children), categories=categories, nan_freq=nan_freq,
                         num_rows=num_rows)

    @staticmethod
    def _format_locales(locales) -> Optional[Tuple[str, ...]]:
        if locales is None:
            return None
        if isinstance(locales, str):
            locales = [locales]
        if not isinstance(locales, (list, tuple)) or not all(isinstance(x, str) for x in locales):
            raise ValueError(f"Invalid type for locales: {type(locales)}")
        if not locales:
            return None
        _validate_locales(list(locales), provider_type=Provider.ADDRESS)
        return tuple(locales)

    # --- the group -------------------------------------------------------------------------
    @property
    def labels(self) -> AddressLabels:
        return self._labels

    @property
    def params(self) -> Dict[str, Optional[str]]:
        return dict(self._params)

    @property
    def nan_freq(self) -> Optional[float]:
        """The share of rows whose whole address is missing, ``None`` while unknown."""
        return self.__dict__.get("_nan_freq")

    @nan_freq.setter
    def nan_freq(self, value) -> None:
        String.nan_freq.fset(self, value)

    def _columns(self) -> List[str]:
        return [c.name for c in self.children]

    def __getitem__(self, column: str) -> String:
        for child in self.children:
            if child.name == column:
                return child
        raise KeyError(column)

    def extract(self, df: pd.DataFrame) -> "Address":
        """Extracts the children from their columns and the group from the joined column; a
        frame that holds the joined column only is split first."""
        columns = self._columns()
        if all(c in df.columns for c in columns):
            frame = df[columns].copy()
        else:
            frame = df[[self.name]].copy()
            self.convert_df_for_children(frame)
        for child in self.children:
            child.extract(frame[[child.name]])
        self.revert_df_from_children(frame)
        return super().extract(frame)

    # --- split and join -------------------------------------------------------------------
    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Replaces column ``name`` of ``df`` by the child columns, in place."""
        columns = self._columns()
        if self.name not in df.columns:
            raise KeyError(self.name)
        for c in columns:
            if c in df.columns:
                raise ValueError(f"cannot insert {c}, already exists")
        position = df.columns.get_loc(self.name)
        values = df[self.name]
        missing = values.isna().to_numpy()
        text = values.astype(object).where(~missing, "").astype(str)
        parts = text.str.split(_SEPARATOR, n=len(columns) - 1, expand=True) if len(columns) > 1 else text.to_frame()
        df.drop(columns=[self.name], inplace=True)
        for i, c in enumerate(columns):
            if i in parts.columns:
                part = parts[i].astype(object)
                keep = part.notna() & (part != _MISSING_PART) & ~missing
                part = _unescape(part.where(keep, "")).where(keep, None)
            else:
                part = pd.Series(None, index=df.index, dtype=object)
            df.insert(position + i, c, part.to_numpy(dtype=object))

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Replaces the child columns of ``df`` by column ``name``, in place; a row with no part
        at all has a missing address."""
        columns = self._columns()
        if self.name in df.columns:
            raise ValueError(f"cannot insert {self.name}, already exists")
        position = min(df.columns.get_loc(c) for c in columns)
        parts = df[columns]
        missing = parts.isna()
        text = parts.astype(object).where(~missing, "").astype(str).apply(_escape)
        text = text.where(~missing, _MISSING_PART)
        joined = text.iloc[:, 0]
        for c in text.columns[1:]:
            joined = joined + _SEPARATOR + text[c]
        joined = joined.astype(object).where(~missing.all(axis=1).to_numpy(), None)
        df.drop(columns=columns, inplace=True)
        df.insert(position, self.name, joined.to_numpy(dtype=object))

    def unfold(self, df: pd.DataFrame):
        """A context under which ``df`` holds the child columns; the frame gets its former
        columns back on exit, also when the block raises."""

        @contextmanager
        def unfolding() -> Iterator[pd.DataFrame]:
            columns = self._columns()
            if all(c in df.columns for c in columns) or self.name not in df.columns:
                yield df
                return
            position = df.columns.get_loc(self.name)
            kept = df[self.name].copy()
            self.convert_df_for_children(df)
            try:
                yield df
            finally:
                df.drop(columns=[c for c in columns if c in df.columns], inplace=True)
                df.insert(min(position, len(df.columns)), self.name, kept)

        return unfolding()

    # --- dictionary form ------------------------------------------------------------------
    def to_dict(self) -> Dict[str, object]:
        d = super().to_dict()
        d["labels"] = asdict(self._labels)
        d["locales"] = None if self.locales is None else list(self.locales)
        return d

    @classmethod
    def from_dict(cls, d: Dict[str, object]) -> "Address":
        labels = d.get("labels") or {}
        if not isinstance(labels, dict):
            raise TypeError(f"'labels' of an address meta must be a mapping, got {type(labels).__name__}")
        children = cls.children_from_dict(d)
        return cls(name=d["name"], labels=AddressLabels(**labels), locales=d.get("locales"),
                   children=children or None, nan_freq=d.get("nan_freq"), num_rows=d.get("num_rows"),
                   categories=d.get("categories"))


__all__ = ["Address"]
