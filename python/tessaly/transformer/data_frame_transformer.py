"""The transformer of a whole table: the child transformers of its column models, chained."""

import warnings
from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, Optional, Sequence

import pandas as pd

from .base import Transformer
from .date_part import DatePartTransformer
from .quantile import QuantileNormalTransformer


@contextmanager
def _adding_columns():
    """Children add their columns one by one; on a wide table pandas then warns of a fragmented
    frame at every further column, although each column is only read and written whole."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
        yield


def _is_date_meta(meta) -> bool:
    import tessaly.metadata.value as value

    date_time = getattr(value, "DateTime", None)
    return date_time is not None and isinstance(meta, date_time)


def _is_integer_meta(meta) -> bool:
    return str(getattr(meta, "dtype", "")).startswith(("int", "uint"))


class DataFrameTransformer(Transformer):
    """Applies its children in order; the inverse runs them backwards.

    Each child works on the frame the previous one returned, so children may
    add or drop columns.  ``out_columns`` splices every child's out-columns in
    place of its in-columns.
    """

    def __init__(self, name: str = "data_frame_transformer", transformers: Optional[Sequence[Transformer]] = None):
        super().__init__(name)
        self._transformers: List[Transformer] = list(transformers or [])

    # --- construction ----------------------------------------------------------------------
    @classmethod
    def from_meta(cls, df_model, config=None) -> "DataFrameTransformer":
        """An unfitted transformer for the given column models."""
        from ..config import MetaTransformerConfig
        from ..model.models.continuous import ContinuousModel
        from ..model.models.histogram import DiscreteModel

        config = MetaTransformerConfig() if config is None else config
        children: List[Transformer] = []
        for model in df_model.children:
            name = model.name
            meta = model.meta
            if isinstance(model, ContinuousModel):
                nan = model.nan_freq > 0
                if _is_date_meta(meta):
                    children.append(DatePartTransformer(name, date_format=getattr(meta, "date_format", None),
                                                        parts=not config.continuous_only_dates))
                    masses = 0
                else:
                    masses = getattr(model, "point_masses", 0)
                if nan:
                    from .child.nan import NanTransformer
                    children.append(NanTransformer(name))
                children.append(QuantileNormalTransformer(
                    name, n_masses=masses, mass_share=getattr(model, "point_mass_share", 0.1),
                    integer=_is_integer_meta(meta) and not _is_date_meta(meta)))
                from .child.urnow import Urnow
                children.append(Urnow(name, config=config.urnow_config))
            elif type(model).__name__ == "PostcodeModel":
                from .child.postcode import PostcodeTransformer
                from .child.categorical import CategoricalTransformer
                children.append(PostcodeTransformer.from_meta(model))
                children.append(CategoricalTransformer(name, categories=list(model.categories)))
            elif isinstance(model, DiscreteModel):
                from .child.categorical import CategoricalTransformer
                children.append(CategoricalTransformer.from_model(model))
            else:
                raise TypeError(f"No engine transformer for the model {type(model).__name__} of column {name!r}")
        return cls(name="data_frame_transformer", transformers=children)

    # --- the children -----------------------------------------------------------------------
    def __iter__(self) -> Iterator[Transformer]:
        return iter(self._transformers)

    def __len__(self) -> int:
        return len(self._transformers)

    def __add__(self, other: "DataFrameTransformer") -> "DataFrameTransformer":
        return DataFrameTransformer(name=self.name, transformers=[*self._transformers, *other])

    def __repr__(self) -> str:
        return f"DataFrameTransformer(name={self.name}, transformers={self._transformers})"

    @property
    def in_columns(self) -> List[str]:
        columns: List[str] = []
        produced = set()
        for child in self._transformers:
            for c in child.in_columns:
                if c not in produced and c not in columns:
                    columns.append(c)
            produced.update(child.out_columns)
        return columns

    @property
    def out_columns(self) -> List[str]:
        columns: List[str] = []
        for child in self._transformers:
            ins, outs = child.in_columns, child.out_columns
            positions = [columns.index(c) for c in ins if c in columns]
            if positions:
                at = min(positions)
                for c in ins:
                    if c in columns and c not in outs:
                        columns.remove(c)
                fresh = [c for c in outs if c not in columns]
                # new columns go right after the first in-column they derive from
                anchor = ins[0] if ins[0] in columns else None
                at = columns.index(anchor) + 1 if anchor is not None else min(at, len(columns))
                columns[at:at] = fresh
            else:
                columns.extend(c for c in outs if c not in columns)
        return columns

    # --- fitting and transforming ---------------------------------------------------------------
    def fit(self, df: pd.DataFrame) -> "DataFrameTransformer":
        frame = self._input(df).copy()
        with _adding_columns():
            for child in self._transformers:
                child.fit(frame)
                frame = child.transform(frame)
        self._fitted = True
        return self

    def transform(self, df: pd.DataFrame, inplace: bool = False, max_workers: Optional[int] = None,
                  **kwargs) -> pd.DataFrame:
        frame = df if inplace else df.copy()
        frame = self._input(frame)
        with _adding_columns():
            for child in self._transformers:
                frame = child.transform(frame)
        return frame

    def fit_transform(self, df: pd.DataFrame, max_workers: Optional[int] = None, inplace: bool = False,
                      **kwargs) -> pd.DataFrame:
        self.fit(df)
        return self.transform(df, inplace=inplace, max_workers=max_workers)

    def inverse_transform(self, df: pd.DataFrame, produce_nans: bool = True, inplace: bool = False,
                          max_workers: Optional[int] = None, **kwargs) -> pd.DataFrame:
        frame = df if inplace else df.copy()
        for child in reversed(self._transformers):
            frame = child.inverse_transform(frame, produce_nans=produce_nans)
        return frame

    @staticmethod
    def _input(df: pd.DataFrame) -> pd.DataFrame:
        from ..metadata.data_frame_meta import text_labelled

        return text_labelled(df)

    # --- dictionary form ---------------------------------------------------------------------
    def to_dict(self) -> Dict[str, Any]:
        return {"class_name": type(self).__name__, "name": self.name, "fitted": self._fitted,
                "transformers": [child.to_dict() for child in self._transformers]}

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "DataFrameTransformer":
        # every child class must be loaded for the class-name lookup of the base
        import tessaly.transformer.child.categorical  # noqa: F401
        import tessaly.transformer.child.nan  # noqa: F401
        import tessaly.transformer.child.urnow  # noqa: F401

        children = [Transformer.from_dict(child) for child in d.get("transformers", [])]
        transformer = cls(name=d.get("name", "data_frame_transformer"), transformers=children)
        transformer._fitted = True
        return transformer
