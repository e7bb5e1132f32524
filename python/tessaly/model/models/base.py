"""The base of every column model: fitted on the raw table, samples its column(s)."""

from typing import Dict, Generic, Optional, TypeVar

import numpy as np
import pandas as pd

from ...util.subclasses import get_all_subclasses

M = TypeVar("M")
V = TypeVar("V")


class Model(Generic[M, V]):
    """A model of one column (or one column group) described by its meta.

    ``sample`` returns a frame of ``n`` rows holding the model's columns with a
    fresh range index; callers align it with their own rows.
    """

    def __init__(self, meta: M):
        self._meta = meta
        self._fitted = False

    @property
    def meta(self) -> M:
        return self._meta

    @property
    def name(self) -> str:
        return self._meta.name

    @property
    def nan_freq(self) -> float:
        freq = getattr(self._meta, "nan_freq", None)
        return 0.0 if freq is None else float(freq)

    @property
    def columns(self) -> list:
        return [self.name]

    def fit(self, df: pd.DataFrame) -> "Model":
        self._fitted = True
        return self

    def sample(self, n: Optional[int] = None, produce_nans: bool = True,
               conditions: Optional[pd.DataFrame] = None, associations=None) -> pd.DataFrame:
        raise NotImplementedError

    def add_nans(self, sr: pd.Series, nan_freq: Optional[float] = None) -> pd.Series:
        """``sr`` with a share ``nan_freq`` of its cells blanked at random (None: unchanged)."""
        if nan_freq is None or nan_freq <= 0 or len(sr) == 0:
            return sr
        blank = np.random.random_sample(len(sr)) < nan_freq
        if not blank.any():
            return sr
        if pd.api.types.is_integer_dtype(sr.dtype) and not isinstance(sr.dtype, pd.api.extensions.ExtensionDtype):
            sr = sr.astype("Int64")
        elif pd.api.types.is_bool_dtype(sr.dtype):
            sr = sr.astype(object)
        sr = sr.copy()
        sr[blank] = None
        return sr

    @staticmethod
    def _rows(n, conditions) -> int:
        if n is None:
            if conditions is None:
                raise ValueError("sample needs a row count n or a conditions frame")
            n = len(conditions)
        n = int(n)
        if n < 0:
            raise ValueError(f"Cannot sample a negative number of rows ({n})")
        return n

    # --- state ---------------------------------------------------------------------------
    def _state(self) -> Dict[str, object]:
        """The fitted state beyond the meta, as plain values (lists, numbers, texts)."""
        return {}

    def _set_state(self, state: Dict[str, object]) -> None:
        pass

    def to_dict(self) -> Dict[str, object]:
        d = {"class_name": type(self).__name__, "meta": self._meta.to_dict(), "fitted": self._fitted}
        d.update(self._state())
        return d

    @classmethod
    def from_dict(cls, d: Dict[str, object]) -> "Model":
        model_cls = model_class(d["class_name"], cls)
        from ...metadata.base.meta import Meta

        meta = Meta.from_name_and_dict(d["meta"]["class_name"], d["meta"])
        model = model_cls._from_meta_and_dict(meta, d)
        model._fitted = bool(d.get("fitted", False))
        model._set_state(d)
        return model

    @classmethod
    def _from_meta_and_dict(cls, meta, d) -> "Model":
        return cls(meta)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name})"

    # identity semantics: models are used as cache keys and are always true
    __hash__ = object.__hash__

    def __bool__(self) -> bool:
        return True


def model_class(class_name: str, base: type = Model) -> type:
    """The model class of that name: ``base`` itself or one of its subclasses."""
    import tessaly.model  # noqa: F401  (registers every model class)

    if base.__name__ == class_name:
        return base
    for sub in get_all_subclasses(Model):
        if sub.__name__ == class_name:
            return sub
    raise KeyError(class_name)
