"""Rules that generated rows must obey.

The exceptions, the rule base, the leaves and the interval parsers are
loaded eagerly.  The expression nodes (function, comparator, logic) import
from this package and are imported by their users.  ``Association`` lives in
a compiled module that itself imports from this package, so it is resolved
on first access (PEP 562) to keep the import order free of cycles.
"""

from .exceptions import AssociatedRuleOverlap, GenerationError, InvalidMarginal
from .base import Expression, GenericRule
from .node import Column, UnhappyFlowNode, Value
from .parse import parse_date_interval, parse_float_interval

__all__ = [
    "Association",
    "AssociatedRuleOverlap",
    "Column",
    "Expression",
    "GenerationError",
    "GenericRule",
    "InvalidMarginal",
    "UnhappyFlowNode",
    "Value",
    "parse_date_interval",
    "parse_float_interval",
]

_LAZY = {"Association": ".association"}


def __getattr__(name):
    module_name = _LAZY.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module_name, __name__), name)
    # Cache so later lookups skip this hook and return the very same object.
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
