"""Transformers: the column transformers and the frame transformer that composes them.

The child transformers are imported where they are used; the frame
transformer is resolved on first access, since it imports the children.
"""

from .exceptions import FittingError, NonInvertibleTransformError, TransformerNotFitError
from .base import Transformer

__all__ = ["DataFrameTransformer", "FittingError", "NonInvertibleTransformError", "Transformer",
           "TransformerNotFitError"]


def __getattr__(name):
    if name == "DataFrameTransformer":
        from .data_frame_transformer import DataFrameTransformer

        globals()[name] = DataFrameTransformer
        return DataFrameTransformer
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
