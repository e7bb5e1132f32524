"""Assessment of synthetic against original data.

``Assessor`` is imported on first use, so that importing the package costs
nothing and the native assessor can import this package back.
"""

_LAZY = {"Assessor": "tessaly.testing.assessor"}

__all__ = list(_LAZY)


def __getattr__(name):
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(_LAZY[name]), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
