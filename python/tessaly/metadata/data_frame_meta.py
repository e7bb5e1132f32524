"""The metadata tree of a table."""

from typing import Dict, List, Optional, Sequence

import numpy as np
import pandas as pd

from .base.meta import Meta


def meta_name_of(label) -> str:
    """The name of the meta that describes the column of this label: the label as text."""
    return label if isinstance(label, str) else str(label)


def text_labelled(df: pd.DataFrame) -> pd.DataFrame:
    """``df`` with its column labels as texts (the same frame when they already are).

    Repeated labels are refused, and so are distinct labels that read the same as
    texts (``1`` and ``"1"``): a meta could not tell their columns apart.
    """
    names = [meta_name_of(c) for c in df.columns]
    seen = set()
    for label, name in zip(df.columns, names):
        if name in seen:
            raise ValueError(f"Column label {label!r} occurs more than once; "
                             f"every column of a table needs a label of its own")
        seen.add(name)
    if all(isinstance(c, str) for c in df.columns):
        return df
    return df.set_axis(names, axis=1)


class DataFrameMeta(Meta):
    """The metas of a table's columns, its column groups (annotations) and its association rules.

    ``children`` holds the top-level metas in table order: the ungrouped column
    metas and the annotation metas, whose own children are their member columns.
    """

    def __init__(self, name: str, children: Optional[Sequence[Meta]] = None,
                 num_rows: Optional[int] = None, annotations: Optional[Sequence[str]] = None,
                 associations: Optional[Sequence] = None, columns: Optional[Sequence[str]] = None):
        super().__init__(name=name, children=children, num_rows=num_rows)
        self.annotations: List[str] = list(annotations) if annotations else []
        self._associations: List = list(associations) if associations else []
        self._columns: Optional[List[str]] = list(columns) if columns is not None else None
        # the input's dtype of every column, in table order (see restore_dtypes)
        self.dtypes: Optional[List[Optional[Dict[str, object]]]] = None
        self.primary_key: Optional[str] = None
        self.foreign_keys: List = []
        self.id_index: Optional[str] = None
        self.time_index: Optional[str] = None

    # --- structure -----------------------------------------------------------------
    @property
    def associations(self) -> List:
        return self._associations

    @associations.setter
    def associations(self, value) -> None:
        self._associations = list(value) if value else []

    @property
    def columns(self) -> List[str]:
        """The table's column names in table order, members of column groups included: the names
        of their metas, which are the column labels as texts (see ``labelled``)."""
        if self._columns is not None:
            return [meta_name_of(c) for c in self._columns]
        names: List[str] = []
        for child in self.children:
            if child.name in self.annotations:
                names.extend(member.name for member in child.children)
            else:
                names.append(child.name)
        return names

    def __getitem__(self, name: str) -> Meta:
        name = meta_name_of(name)
        for child in self.children:
            if child.name == name:
                return child
        for child in self.children:
            if child.name in self.annotations:
                for member in child.children:
                    if member.name == name:
                        return member
        raise KeyError(name)

    def __setitem__(self, name: str, meta: Meta) -> None:
        name = meta_name_of(name)
        for i, child in enumerate(self.children):
            if child.name == name:
                self.children[i] = meta
                return
        for child in self.children:
            if child.name in self.annotations:
                for i, member in enumerate(child.children):
                    if member.name == name:
                        child.children[i] = meta
                        return
        self.children.append(meta)

    def __contains__(self, name) -> bool:
        return name in self.keys() or name in self.columns or (
            not isinstance(name, str) and meta_name_of(name) in self.keys())

    def copy(self) -> "DataFrameMeta":
        """A new tree over the same column-meta objects; item assignment changes only the copy."""
        other = DataFrameMeta(name=self.name, children=list(self.children), num_rows=self.num_rows,
                              annotations=list(self.annotations), associations=list(self.associations),
                              columns=self._columns)
        other.dtypes = self.dtypes
        other.primary_key = self.primary_key
        other.foreign_keys = list(self.foreign_keys)
        other.id_index = self.id_index
        other.time_index = self.time_index
        return other

    def set_indices(self, df: pd.DataFrame) -> pd.DataFrame:
        """A new frame indexed by (id_index, time_index), sorted.

        Without a time column the second level is the row number within each entity
        (named "step"), so selecting one entity and resetting the index still work.
        """
        if self.id_index is None:
            raise ValueError("set_indices needs id_index to be set")
        if self.time_index is None:
            step = df.groupby(self.id_index, sort=False).cumcount().rename("step")
            return df.set_index([df[self.id_index], step]).drop(columns=[self.id_index]).sort_index()
        return df.set_index([self.id_index, self.time_index]).sort_index()

    # --- extraction ----------------------------------------------------------------
    def extract(self, df: pd.DataFrame) -> "DataFrameMeta":
        frame = text_labelled(df)
        for child in self.children:
            _visit_meta(child, frame, child.name in self.annotations, update=False)
        super().extract(frame)
        if self._columns is None:
            self._columns = list(df.columns)
        self.dtypes = [_dtype_record(df[c].dtype) if c in df.columns else None for c in self._columns]
        for association in self.associations:
            association.extract(frame, self)
        return self

    def update_meta(self, df: pd.DataFrame) -> "DataFrameMeta":
        # the base refuses an unextracted tree before any child is touched
        super().update_meta(df)
        frame = text_labelled(df)
        for child in self.children:
            _visit_meta(child, frame, child.name in self.annotations, update=True)
        return self

    # --- dictionary form ---------------------------------------------------------------
    def to_dict(self) -> Dict[str, object]:
        d = super().to_dict()
        d.update({
            "annotations": list(self.annotations),
            "associations": [a.to_dict() for a in self.associations],
            "columns": None if self._columns is None else list(self._columns),
            "primary_key": self.primary_key,
            "id_index": self.id_index,
            "time_index": self.time_index,
        })
        if self.dtypes is not None:  # a tree read from an older file has none: it is stored without
            d["dtypes"] = self.dtypes
        return d

    @classmethod
    def from_dict(cls, d: Dict[str, object]) -> "DataFrameMeta":
        associations = []
        if d.get("associations"):
            from .rules import Association
            associations = [Association.from_dict(a) for a in d["associations"]]
        meta = cls(name=d["name"], children=Meta.children_from_dict(d), num_rows=d.get("num_rows"),
                   annotations=d.get("annotations"), associations=associations, columns=d.get("columns"))
        meta.primary_key = d.get("primary_key")
        meta.id_index = d.get("id_index")
        meta.time_index = d.get("time_index")
        meta.dtypes = d.get("dtypes")
        for association in associations:
            _restore_binding_dict(association, meta)
        return meta

    def restore_dtypes(self, df: pd.DataFrame) -> pd.DataFrame:
        """``df`` with every column in the dtype the extracted table had (categories and their order
        included), where the values allow it (an integer or boolean column holding missing values, for
        one, keeps the dtype it has), under the labels that table gave them (see ``labelled``)."""
        if not self.dtypes or self._columns is None:
            return self.labelled(df)
        for column, record in zip(self.columns, self.dtypes):
            if record is None or column not in df.columns:
                continue
            dtype = _dtype_of(record)
            series = df[column]
            if dtype is None or series.dtype == dtype:
                continue
            if isinstance(dtype, np.dtype) and dtype.kind in "biu" and series.isna().any():
                continue
            try:
                if _coarser_datetime(series.dtype, dtype):
                    df[column] = _floored_datetimes(series.to_numpy(), dtype)
                else:
                    df[column] = series.astype(dtype)
            except (TypeError, ValueError, OverflowError):
                continue
        return self.labelled(df)

    def labelled(self, df: pd.DataFrame, labels: Optional[Sequence] = None) -> pd.DataFrame:
        """``df``, whose columns are named by their metas, under ``labels`` (by default those the
        extracted table gave them; the same frame when every label is a text): a table labelled 0,
        1, ... comes back so."""
        labels = self._columns if labels is None else labels
        if labels is None or all(isinstance(c, str) for c in labels):
            return df
        label_of = {meta_name_of(c): c for c in labels}
        return df.set_axis([label_of.get(c, c) for c in df.columns], axis=1)

    def __repr__(self) -> str:
        return f"DataFrameMeta(name={self.name}, columns={self.columns})"


def _coarser_datetime(given, wanted) -> bool:
    """True where both are plain datetime64 dtypes and ``wanted`` has the coarser unit: a cast
    that cannot overflow."""
    if not (isinstance(given, np.dtype) and isinstance(wanted, np.dtype) and given.kind == wanted.kind == "M"):
        return False
    (a, count_a), (b, count_b) = np.datetime_data(given), np.datetime_data(wanted)
    units = ["s", "ms", "us", "ns"]
    return count_a == count_b == 1 and a in units and b in units and units.index(b) < units.index(a)


def _floored_datetimes(values: np.ndarray, wanted: np.dtype) -> np.ndarray:
    """``values.astype(wanted)`` for a coarser unit (see ``_coarser_datetime``): each time floored
    to the unit, as numpy and pandas floor it, NaT kept.  By integer division, at a sixth of the
    time of numpy's cast (which itself takes a twentieth of pandas')."""
    counts = values.view(np.int64)
    per = np.timedelta64(1, np.datetime_data(wanted)[0]) // np.timedelta64(1, np.datetime_data(values.dtype)[0])
    floored = counts // per
    nat = np.iinfo(np.int64).min
    np.copyto(floored, counts, where=counts == nat)
    return floored.view(wanted)


def _dtype_record(dtype) -> Optional[Dict[str, object]]:
    """A dtype in the dictionary form model files keep; None for one that form cannot hold."""
    if isinstance(dtype, pd.CategoricalDtype):
        categories = dtype.categories
        if categories.dtype.kind not in "biufO" or not all(
                isinstance(c, (str, int, float, bool, np.generic)) for c in categories):
            return None
        return {"dtype": "category", "categories": categories.tolist(), "ordered": bool(dtype.ordered),
                "categories_dtype": str(categories.dtype)}
    return {"dtype": str(dtype)}


def _dtype_of(record: Dict[str, object]):
    try:
        if record["dtype"] == "category":
            categories = pd.Index(record["categories"], dtype=record.get("categories_dtype"))
            return pd.CategoricalDtype(categories, ordered=bool(record["ordered"]))
        return pd.api.types.pandas_dtype(record["dtype"])
    except (KeyError, TypeError, ValueError):
        return None


def _restore_binding_dict(association, df_meta: DataFrameMeta) -> None:
    """Gives a rule read back from its dictionary form the binding dictionary that its stored
    mask implies, so that models sampling outside the engine keep the rule.

    The mask holds the combinations of categories; which values of a column occur beside
    a missing value of another it does not record.  A missing value of a column stays
    allowed beside every value of the others when the column has missing values at all.
    """
    mask = getattr(association, "binding_mask", None)
    if mask is None or getattr(association, "binding_dict", None) is not None:
        return
    from .rules.association import _find_meta

    names = list(association.associations)
    metas = [_find_meta(df_meta, name) for name in names]
    if any(m is None for m in metas):
        return
    categories = [list(m.categories) for m in metas]
    mask = np.asarray(mask)
    if mask.ndim < len(names) or tuple(mask.shape[:len(names)]) != tuple(len(c) for c in categories):
        return
    binding: Dict[str, Dict[str, Dict[object, list]]] = {}
    for i, name in enumerate(names):
        with_missing = (metas[i].nan_freq or 0) > 0
        binding[name] = {}
        for j, other in enumerate(names):
            if j == i:
                continue
            others = tuple(k for k in range(mask.ndim) if k not in (i, j))
            pairs = mask.any(axis=others) if others else mask.astype(bool)
            if i > j:
                pairs = pairs.T  # rows: this column's categories
            binding[name][other] = {
                b: [categories[i][a] for a in np.flatnonzero(pairs[:, k])] + ([np.nan] if with_missing else [])
                for k, b in enumerate(categories[j])}
    association.binding_dict = binding


def _visit_meta(meta: Meta, df: pd.DataFrame, is_group: bool, update: bool) -> None:
    """Extracts (or updates) one top-level meta and the child metas that describe parts of it.

    Update walks exactly the metas that extraction reached, so every meta of the
    tree counts the same rows.
    """
    def visit(m, frame):
        if update:
            m.update_meta(frame)
        else:
            m.extract(frame)

    if is_group:
        # a column group: the members from their own columns, then the joined column
        for member in meta.children:
            _visit_meta(member, df, False, update)
        if hasattr(meta, "revert_df_from_children"):
            frame = df.copy()
            meta.revert_df_from_children(frame)
            visit(meta, frame)
        else:
            visit(meta, df)
        return
    if meta.name not in df.columns:
        raise KeyError(f"Column {meta.name!r} of the metadata is missing from the frame")
    column = df[[meta.name]]
    visit(meta, column)
    if meta.children and hasattr(meta, "convert_df_for_children"):
        frame = column.copy()
        meta.convert_df_for_children(frame)
        for child in meta.children:
            visit(child, frame)
