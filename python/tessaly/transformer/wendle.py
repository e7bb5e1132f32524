"""Differencing of a time-series table, and its integration back.

A table of entities (rows grouped by an id column, ordered by a time column)
is split in two: the entities that have a single row, kept as they are, and
the rows of the entities that have several, differenced per entity.  Each
differenced column ``c`` becomes two learned columns:

* ``c`` holds the step from the entity's previous row (0 on its first row; for the time
  column, which is always learned so, the entity's next step);
* ``c_level`` holds the entity's starting level (the value of its first row).

A 0/1 marker column tells an entity's first row from its step rows.  The
generated rows are integrated back by starting every entity at the level of
one generated first row and adding the steps of generated step rows.  A level
and a step never share a column, so a single-table synthesizer learns each
distribution on its own and a level can never be drawn as a step: one such
draw would shift the whole rest of its entity.
"""

import re
from typing import Dict, List, Optional

import numpy as np
import pandas as pd

__all__ = ["WendleDifferenceTransformer"]

_NS_PER_SECOND = 1e9


def _free_name(base: str, taken) -> str:
    name = base
    while name in taken:
        name = "_" + name
    return name


def _check_names(value, what: str, optional: bool = False) -> List[str]:
    if value is None and optional:
        return []
    if type(value) is not list:
        raise TypeError(f"{what} must be a list of column names, got {type(value).__name__}")
    return list(value)


def _id_form(ids: pd.Series) -> Optional[tuple]:
    """(prefix, digits, suffix, largest number) when every id is one text around a number of
    one width (such as "F007" or "user-12-a"), else None."""
    if not len(ids):
        return None
    parts = ids.str.extract(r"^(\D*)(\d+)(\D*)$")
    if parts.isna().any().any() or parts[0].nunique() != 1 or parts[2].nunique() != 1:
        return None
    widths = parts[1].str.len()
    padded = widths.nunique() == 1 and parts[1].str.startswith("0").any()
    return parts[0].iloc[0], int(widths.iloc[0]) if padded else 1, parts[2].iloc[0], int(parts[1].astype(int).max())


class WendleDifferenceTransformer:
    """Splits a time-series table into single-row entities and differenced multi-row entities.

    Args:
        df: The table; rows of one entity share ``primary_id_column``.
        primary_id_column: The entity id column.
        primary_wendle_column: The time column that orders the rows of an entity.
        columns_to_diff: Numeric or date-time columns learned as a level and steps.
        columns_to_cast_to_wendle_datatypes: Columns whose generated values are cast back to
            their type in ``df`` (integers are rounded first).
    """

    def __init__(self, df: pd.DataFrame, primary_id_column: str, primary_wendle_column: str,
                 columns_to_diff: List[str], columns_to_cast_to_wendle_datatypes: Optional[List[str]] = None):
        if not isinstance(df, pd.DataFrame):
            raise TypeError(f"df must be a pandas DataFrame, got {type(df).__name__}")
        for what, name in (("primary_id_column", primary_id_column),
                           ("primary_wendle_column", primary_wendle_column)):
            if type(name) is not str:
                raise TypeError(f"{what} must be a column name (str), got {type(name).__name__}")
        diff = _check_names(columns_to_diff, "columns_to_diff")
        cast = _check_names(columns_to_cast_to_wendle_datatypes, "columns_to_cast_to_wendle_datatypes",
                            optional=True)
        if not df.columns.is_unique:
            raise ValueError("The table has repeated column names")
        missing = [c for c in [primary_id_column, primary_wendle_column, *diff, *cast] if c not in df.columns]
        if missing:
            raise KeyError(f"Columns not in the table: {missing}")
        if primary_id_column in diff:
            raise ValueError(f"The id column '{primary_id_column}' cannot be differenced")
        if len(set(diff)) != len(diff):
            raise ValueError(f"columns_to_diff names a column more than once: {diff}")
        for c in diff:
            dtype = df[c].dtype
            if pd.api.types.is_bool_dtype(dtype) or not (
                    pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_datetime64_dtype(dtype)):
                raise TypeError(f"Column '{c}' in columns_to_diff must be numeric or date-time, got {dtype}")

        self.df = df
        self.primary_id_column = primary_id_column
        self.primary_wendle_column = primary_wendle_column
        self.columns_to_diff = diff
        self.columns_to_cast_to_wendle_datatypes = cast
        self._dtypes = df.dtypes.to_dict()
        self._columns = list(df.columns)
        # The time column is learned as a start and steps too, so that every generated entity's
        # times rise by learned steps from a learned start.
        self._differenced = list(diff)
        time_dtype = df[primary_wendle_column].dtype
        if primary_wendle_column not in diff and not pd.api.types.is_bool_dtype(time_dtype) and (
                pd.api.types.is_numeric_dtype(time_dtype) or pd.api.types.is_datetime64_dtype(time_dtype)):
            self._differenced.append(primary_wendle_column)

        taken = set(self._columns)
        self.level_columns: Dict[str, str] = {}
        for c in self._differenced:
            self.level_columns[c] = _free_name(f"{c}_level", taken)
            taken.add(self.level_columns[c])
        self.first_row_column = _free_name("is_first_row", taken)

        # Rows of an entity in time order; entities in order of first
        # appearance.  A missing id is an entity of its own.
        codes, _ = pd.factorize(df[primary_id_column], use_na_sentinel=False)
        order_frame = pd.DataFrame({"g": codes, "t": df[primary_wendle_column].to_numpy()})
        order = order_frame.sort_values(["g", "t"], kind="stable", na_position="last").index.to_numpy()
        rows_per_entity = np.bincount(codes, minlength=0) if len(codes) else np.zeros(0, dtype=np.int64)
        sorted_codes = codes[order]
        multi = rows_per_entity[sorted_codes] > 1

        self.df_1_entry_per_group = df.iloc[order[~multi]].reset_index(drop=True)
        self.df_multi_entry_per_group_diff = self._difference(df.iloc[order[multi]].reset_index(drop=True),
                                                              sorted_codes[multi])
        # Columns that hold one value per real entity hold one value per generated entity.
        others = [c for c in self._columns if c != primary_id_column and c not in self.level_columns]
        per_entity = df[others].groupby(codes).nunique(dropna=False) if others and len(df) else None
        self._constant_columns = [c for c in others if per_entity is not None and per_entity[c].max() <= 1]
        lengths, counts = np.unique(rows_per_entity[rows_per_entity > 1], return_counts=True)
        self.category_counts: Dict[int, int] = {int(k): int(v) for k, v in zip(lengths, counts)}

    def __repr__(self) -> str:
        return (f"WendleDifferenceTransformer(primary_id_column={self.primary_id_column!r}, "
                f"primary_wendle_column={self.primary_wendle_column!r}, columns_to_diff={self.columns_to_diff!r})")

    # -- differencing --------------------------------------------------------------------------

    def _difference(self, rows: pd.DataFrame, codes: np.ndarray) -> pd.DataFrame:
        first = np.ones(len(rows), dtype=bool)
        first[1:] = codes[1:] != codes[:-1]
        entity = np.cumsum(first) - 1
        starts = np.flatnonzero(first)
        out = rows.drop(columns=[self.primary_id_column])
        # Integrated values stay within the real range widened by the largest real step: a run
        # of generated steps could otherwise drift anywhere.
        self._bounds: Dict[str, tuple] = {}
        for c in self._differenced:
            col = rows[c]
            if pd.api.types.is_datetime64_dtype(col.dtype):
                level = col.to_numpy()[starts][entity]
                seconds = self._seconds(col)
                step = np.diff(seconds, prepend=np.nan) / 1.0
                step[first] = 0.0
            else:
                values = col.to_numpy()
                level = values[starts][entity]
                if pd.api.types.is_integer_dtype(col.dtype) and not col.hasnans:
                    step = np.zeros(len(values), dtype=np.int64)
                    step[1:] = values[1:].astype(np.int64) - values[:-1].astype(np.int64)
                else:
                    values = col.to_numpy(dtype=float, na_value=np.nan)
                    step = np.diff(values, prepend=np.nan)
                step[first] = 0
                if c != self.primary_wendle_column and len(values):
                    reach = np.nanmax(np.abs(step.astype(float)), initial=0.0)
                    self._bounds[c] = (np.nanmin(values.astype(float)) - reach,
                                       np.nanmax(values.astype(float)) + reach)
            if c == self.primary_wendle_column and len(step):
                # A first row's step is never used; the time's holds the entity's next step (every
                # entity here has one), so that no zero step is learned and times never repeat.
                step[first] = step[np.flatnonzero(first) + 1]
            out[c] = step
            position = out.columns.get_loc(c) + 1
            out.insert(position, self.level_columns[c], pd.Series(level, dtype=col.dtype))
        out[self.first_row_column] = first.astype(np.int64)
        return out

    @staticmethod
    def _seconds(col: pd.Series) -> np.ndarray:
        ns = col.to_numpy(dtype="datetime64[ns]").astype(np.int64).astype(float)
        ns[col.isna().to_numpy()] = np.nan
        return ns / _NS_PER_SECOND

    # -- integration ---------------------------------------------------------------------------

    def postprocess_wendle_difference_method(self, df: pd.DataFrame,
                                             category_counts: Optional[Dict[int, int]] = None) -> pd.DataFrame:
        """Builds entities from generated difference rows.

        ``category_counts`` maps an entity length to the number of entities of that length
        (the training table's when None).  Every entity takes one generated first row, for its
        level and its other values, and as many generated step rows as it has further rows, in
        time order (unless the time column is differenced); the differenced columns are the level
        plus the running sum of the steps.  Generated rows of
        either kind are reused (drawn again) when there are too few of them.  Entities get new
        ids that no entity of the training table has.
        """
        if not isinstance(df, pd.DataFrame):
            raise TypeError(f"Expected a pandas DataFrame of generated rows, got {type(df).__name__}")
        counts = self.category_counts if category_counts is None else category_counts
        if not isinstance(counts, dict):
            raise TypeError(f"category_counts must be a dict of entity length to count, got {type(counts).__name__}")
        lengths_list, numbers = [], []
        for length, number in counts.items():
            for what, v in (("length", length), ("count", number)):
                if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)):
                    raise TypeError(f"category_counts holds a {what} that is not an integer: {v!r}")
            if length < 1 or number < 0:
                raise ValueError(f"category_counts needs lengths of at least 1 and counts of at least 0, "
                                 f"got {length}: {number}")
            lengths_list.append(int(length))
            numbers.append(int(number))
        missing = [c for c in [self.first_row_column, *self.level_columns.values(), *self._differenced]
                   if c not in df.columns]
        if missing:
            raise KeyError(f"The generated rows lack the columns {missing}")

        lengths = np.repeat(np.asarray(lengths_list, dtype=np.int64), np.asarray(numbers, dtype=np.int64))
        np.random.shuffle(lengths)
        n_entities = len(lengths)
        n_steps = int(lengths.sum()) - n_entities

        marker = pd.to_numeric(df[self.first_row_column], errors="coerce").to_numpy(dtype=float, na_value=np.nan)
        is_first = marker >= 0.5
        firsts = self._take(df, np.flatnonzero(is_first), n_entities, "first")
        steps = self._take(df, np.flatnonzero(~is_first & ~np.isnan(marker)), n_steps, "step")

        # Output row r belongs to entity entity[r] at position pos[r]; a first
        # row comes from `firsts`, the k-th step row overall from steps[k].
        entity = np.repeat(np.arange(n_entities), lengths)
        offsets = np.cumsum(lengths) - lengths
        pos = np.arange(len(entity)) - np.repeat(offsets, lengths)
        first = pos == 0
        source = np.where(first, firsts[entity] if n_entities else entity,
                          steps[np.maximum(np.cumsum(~first) - 1, 0)] if n_steps else entity)
        rows = df.iloc[source].reset_index(drop=True)
        time = self.primary_wendle_column
        if time not in self.level_columns and time in rows.columns:
            # Step rows are exchangeable; putting them in time order gives
            # each entity ordered times without changing its steps.
            key = pd.DataFrame({"e": entity, "s": ~first, "t": rows[time].to_numpy()})
            order = key.sort_values(["e", "s", "t"], kind="stable", na_position="last").index.to_numpy()
            rows = rows.iloc[order].reset_index(drop=True)

        out = pd.DataFrame(index=pd.RangeIndex(len(rows)))
        levels_of = rows.iloc[np.flatnonzero(first)] if n_entities else rows.iloc[:0]
        for c in self._columns:
            if c == self.primary_id_column:
                out[c] = self._new_ids(n_entities)[entity] if n_entities else pd.Series([], dtype=self._dtypes[c])
            elif c in self.level_columns:
                out[c] = self._integrate(c, rows, levels_of, entity, first)
            elif c in rows.columns:
                out[c] = rows[c].to_numpy()
        starts = offsets[entity] if n_entities else entity
        for c in self._constant_columns:
            if c in out.columns:
                out[c] = out[c].to_numpy()[starts]
        for c in self.columns_to_cast_to_wendle_datatypes:
            out[c] = self._cast(out[c], self._dtypes[c])
        return out

    @staticmethod
    def _take(df: pd.DataFrame, available: np.ndarray, n: int, kind: str) -> np.ndarray:
        if n == 0:
            return np.zeros(0, dtype=np.int64)
        if len(available) == 0:
            raise ValueError(f"The generated rows hold no {kind} row of an entity, so no entity can be built; "
                             f"generate more rows")
        if len(available) >= n:
            return available[:n]
        extra = np.random.choice(available, size=n - len(available), replace=True)
        return np.concatenate([available, extra])

    def _integrate(self, c: str, rows: pd.DataFrame, levels_of: pd.DataFrame, entity: np.ndarray,
                   first: np.ndarray) -> pd.Series:
        level_column = self.level_columns[c]
        dtype = self._dtypes[c]
        steps = pd.to_numeric(rows[c], errors="coerce").astype(float)
        steps[first] = 0.0
        # running sum per entity; a missing step stays missing and adds nothing
        running = steps.groupby(entity).cumsum().to_numpy()
        running[np.isnan(steps.to_numpy())] = np.nan
        if pd.api.types.is_datetime64_dtype(dtype):
            level = pd.to_datetime(levels_of[level_column], errors="coerce").to_numpy(dtype="datetime64[ns]")
            level = level[entity] if len(entity) else level
            return pd.Series(level + pd.to_timedelta(running, unit="s").to_numpy())
        level = pd.to_numeric(levels_of[level_column], errors="coerce").to_numpy(dtype=float, na_value=np.nan)
        values = (level[entity] if len(entity) else level) + running
        if c in self._bounds:
            values = np.clip(values, *self._bounds[c])
        if pd.api.types.is_integer_dtype(dtype):
            values = np.round(values)
            if not np.isnan(values).any():
                return pd.Series(values.astype(dtype))
        return pd.Series(values)

    @staticmethod
    def _cast(col: pd.Series, dtype) -> pd.Series:
        if pd.api.types.is_integer_dtype(dtype) and pd.api.types.is_float_dtype(col.dtype):
            col = col.round()
            if col.hasnans and not isinstance(dtype, pd.api.extensions.ExtensionDtype):
                return col
        try:
            return col.astype(dtype)
        except (TypeError, ValueError):
            return col

    def assign_single_row_ids(self, df_single: pd.DataFrame, df_multi: Optional[pd.DataFrame] = None) -> pd.DataFrame:
        """Generated single-row entities with new ids, one each.

        A single-table synthesizer draws the id column like any other, so its ids repeat (which
        would join unrelated rows into one entity) or meet ids of the generated multi-row
        entities.  The new ids are used neither by the training table nor by ``df_multi``.
        """
        if not isinstance(df_single, pd.DataFrame):
            raise TypeError(f"Expected a pandas DataFrame of generated rows, got {type(df_single).__name__}")
        out = df_single.copy()
        exclude = None
        if df_multi is not None and self.primary_id_column in df_multi.columns:
            exclude = df_multi[self.primary_id_column]
        ids = self._new_ids(len(out), exclude)
        if self.primary_id_column in out.columns:
            out[self.primary_id_column] = ids
        else:
            out.insert(min(self._columns.index(self.primary_id_column), out.shape[1]), self.primary_id_column, ids)
        return out

    def _new_ids(self, n: int, exclude: Optional[pd.Series] = None) -> np.ndarray:
        """n ids of the id column's kind that no entity of the training table (or of `exclude`) has."""
        original = self.df[self.primary_id_column]
        used = original if exclude is None or len(exclude) == 0 else pd.concat([original, exclude],
                                                                                 ignore_index=True)
        if pd.api.types.is_numeric_dtype(original.dtype) and not pd.api.types.is_bool_dtype(original.dtype):
            top = pd.to_numeric(used, errors="coerce").max()
            start = 0 if pd.isna(top) else int(np.floor(top)) + 1
            ids = np.arange(start, start + n, dtype=np.int64)
            return ids.astype(original.dtype) if pd.api.types.is_float_dtype(original.dtype) else ids
        taken = set(used.dropna().astype(str))
        form = _id_form(original.dropna().astype(str))
        if form is not None:
            # new ids of the real ones' form: the same text around a number beyond theirs
            prefix, width, suffix, top = form
            for value in taken:
                match = re.fullmatch(re.escape(prefix) + r"(\d+)" + re.escape(suffix), value)
                if match:
                    top = max(top, int(match.group(1)))
            return np.asarray([f"{prefix}{i:0{width}d}{suffix}" for i in range(top + 1, top + 1 + n)], dtype=object)
        ids: List[str] = []
        i = 0
        while len(ids) < n:
            candidate = str(i)
            if candidate not in taken:
                ids.append(candidate)
            i += 1
        return np.asarray(ids, dtype=object)
