"""The models of a table, in column order, sampled jointly under the table's rules."""

from collections.abc import Mapping
from typing import Dict, List, Optional

import pandas as pd

from .models.base import Model, model_class

# metas that stand for several columns of the table, annotated or not
GROUP_KINDS = ("Person", "Address")


class DataFrameModel(Mapping):
    """A mapping from column (or column group) name to its model."""

    def __init__(self, meta):
        self._meta = meta
        self._models: Dict[str, Model] = {}

    @property
    def meta(self):
        return self._meta

    def update(self, mapping) -> None:
        items = mapping.items() if hasattr(mapping, "items") else mapping
        for name, model in items:
            self._models[name] = model

    def __getitem__(self, name) -> Model:
        if name in self._models:
            return self._models[name]
        # a member column of a group resolves to the group's model
        for model in self._models.values():
            member_names = getattr(model.meta, "keys", None)
            if callable(member_names) and name in member_names():
                return model
        raise KeyError(name)

    def __contains__(self, name) -> bool:
        try:
            self[name]
        except (KeyError, TypeError):
            return False
        return True

    def __iter__(self):
        return iter(self._models)

    def __len__(self) -> int:
        return len(self._models)

    @property
    def children(self) -> List[Model]:
        return list(self._models.values())

    @property
    def num_rows(self) -> Optional[int]:
        rows = getattr(self._meta, "num_rows", None)
        if rows is not None:
            return rows
        counts = [m.meta.num_rows for m in self._models.values() if getattr(m.meta, "num_rows", None) is not None]
        return max(counts) if counts else None

    def fit(self, df: pd.DataFrame) -> "DataFrameModel":
        from ..metadata.data_frame_meta import text_labelled

        df = text_labelled(df)
        for model in self._models.values():
            model.fit(df)
        return self

    def sample(self, n: Optional[int] = None, produce_nans: bool = True,
               conditions: Optional[pd.DataFrame] = None, associations=None) -> pd.DataFrame:
        """``n`` rows of every model's columns; row i is conditioned on row i of ``conditions``
        (and on the columns sampled before it) and indexed like it."""
        if n is None:
            n = len(conditions) if conditions is not None else self.num_rows
        if n is None:
            raise ValueError("sample needs a row count n or a conditions frame")
        n = int(n)
        if conditions is not None and len(conditions) != n:
            raise ValueError(f"The conditions frame has {len(conditions)} rows, but {n} rows were asked for")
        index = conditions.index if conditions is not None else pd.RangeIndex(n)
        if conditions is not None:
            # a view with the row positions as labels: the models only read the conditions, and a
            # copy of a frame of generated rows would hold them twice
            known = conditions.copy(deep=False)
            known.index = pd.RangeIndex(n)
        else:
            known = pd.DataFrame(index=range(n))
        associations = list(associations) if associations else []
        groups = set(getattr(self._meta, "annotations", None) or ())
        parts = []
        for model in self._models.values():
            part = model.sample(n, produce_nans=produce_nans, conditions=known, associations=associations)
            part = part.reset_index(drop=True)
            meta = model.meta
            # a column-group model (its meta names the members by labels) may hand back the
            # joined column: the table has the member columns.  Another meta with children
            # (a column of JSON documents) is a column of the table itself.
            if (meta.name in part.columns and (meta.name in groups or type(meta).__name__ in GROUP_KINDS)
                    and getattr(meta, "labels", None) is not None
                    and getattr(meta, "children", None) and hasattr(meta, "convert_df_for_children")):
                meta.convert_df_for_children(part)
            parts.append(part)
            fresh = [c for c in part.columns if c not in known.columns]
            known = pd.concat([known, part[fresh]], axis=1, copy=False) if fresh else known
        if parts:
            result = pd.concat(parts, axis=1)
            result = result.loc[:, ~result.columns.duplicated(keep="last")]
        else:
            result = pd.DataFrame(index=range(n))
        result.index = index
        return result

    def diagnostics(self) -> Dict[str, Dict[str, object]]:
        report: Dict[str, Dict[str, object]] = {}
        for name, model in self._models.items():
            entry: Dict[str, object] = {"model": type(model).__name__, "meta": type(model.meta).__name__,
                                        "nan_freq": model.nan_freq}
            try:
                entry["num_categories"] = len(model.categories)
            except Exception:  # continuous models and unextracted metas have no categories
                pass
            report[name] = entry
        return report

    def to_dict(self) -> Dict[str, object]:
        return {"class_name": type(self).__name__, "meta": self._meta.to_dict(),
                "models": [m.to_dict() for m in self._models.values()],
                "names": list(self._models)}

    @classmethod
    def from_dict(cls, d: Dict[str, object]) -> "DataFrameModel":
        from ..metadata.base.meta import Meta

        meta = Meta.from_name_and_dict(d["meta"]["class_name"], d["meta"])
        model = cls(meta)
        models = [Model.from_dict(m) for m in d.get("models", [])]
        names = d.get("names") or [m.name for m in models]
        model.update(zip(names, models))
        return model

    def __repr__(self) -> str:
        return f"DataFrameModel({', '.join(f'{k}: {type(v).__name__}' for k, v in self._models.items())})"
