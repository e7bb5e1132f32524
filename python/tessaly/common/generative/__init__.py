"""The engines of the synthesizers."""

from .engine import PlurionEngine
from .deep_state import DeepStateSpaceModel
from .cluster import Cluster

__all__ = ["PlurionEngine", "DeepStateSpaceModel", "Cluster"]
