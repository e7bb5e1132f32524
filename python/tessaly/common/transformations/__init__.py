"""Layer bases of the engine's networks.

The network layers themselves (residual, resnet, mlp, modulation, lstm) are
imported from their own modules; they are not re-exported here, so that
importing this package never needs them built.
"""

from .transformation import Transformation
from .dense import DenseTransformation
from .linear import LinearTransformation
from .batch_norm import BatchNorm

__all__ = ["Transformation", "DenseTransformation", "LinearTransformation", "BatchNorm"]
