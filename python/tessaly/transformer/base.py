"""The base of every column transformer."""

from typing import Any, Dict, List

import pandas as pd

from .exceptions import FittingError, NonInvertibleTransformError, TransformerNotFitError
from ..util.subclasses import get_all_subclasses


class Transformer:
    """Transforms the columns of a frame into the form the engine learns, and back.

    A child works on the column ``name``.  ``fit`` learns from a frame and
    returns the transformer; ``transform`` and ``inverse_transform`` return the
    frame to use afterwards (usually the given frame, changed in place) and
    accept keyword options they do not use.
    """

    def __init__(self, name: str):
        self.name = name
        self._fitted = False

    def __repr__(self) -> str:
        return f"{self.__class__.__name__}(name={self.name})"

    def is_fitted(self) -> bool:
        return self._fitted

    def fit(self, df: pd.DataFrame) -> "Transformer":
        self._fitted = True
        return self

    def transform(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame:
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame:
        return df

    @property
    def in_columns(self) -> List[str]:
        return [self.name]

    @property
    def out_columns(self) -> List[str]:
        return [self.name]

    def to_dict(self) -> Dict[str, Any]:
        """The transformer's class and a shallow copy of its state."""
        return {
            "class_name": self.__class__.__name__,
            "module": self.__class__.__module__,
            "state": dict(self.__dict__),
        }

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "Transformer":
        """Rebuilds a transformer written by ``to_dict``, as ``cls`` or one of its subclasses.

        Only classes derived from ``Transformer`` are considered, and none of
        their constructors runs: the stored state is set as it was.
        """
        class_name = d["class_name"]
        candidates = [cls, *get_all_subclasses(cls)]
        module = d.get("module")
        chosen = None
        for candidate in candidates:
            if candidate.__name__ == class_name and (module is None or candidate.__module__ == module):
                chosen = candidate
                break
        if chosen is None:
            raise KeyError(class_name)
        obj = chosen.__new__(chosen)
        obj.__dict__.update(d["state"])
        return obj


__all__ = ["FittingError", "NonInvertibleTransformError", "Transformer", "TransformerNotFitError"]
