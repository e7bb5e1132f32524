"""Rules that generated rows must obey.

The exceptions are loaded eagerly.  ``Association`` lives in a compiled module
that itself imports from this package, so it is resolved on first access
(PEP 562) to keep the import order free of cycles.
"""

from .exceptions import AssociatedRuleOverlap, GenerationError, InvalidMarginal

__all__ = ["Association", "AssociatedRuleOverlap", "GenerationError", "InvalidMarginal"]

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
