"""The engines of the synthesizers."""

from .engine import PlurionEngine

__all__ = ["PlurionEngine"]
