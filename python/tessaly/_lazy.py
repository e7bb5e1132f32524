"""PEP 562 lazy re-exports for package roots whose members import heavy modules."""

import importlib
from typing import Callable, Dict, Tuple


def lazy_exports(package: str, namespace: dict, table: Dict[str, str]) -> Tuple[Callable, Callable]:
    """``__getattr__`` and ``__dir__`` that import ``name`` from ``table[name]`` on first access.

    The value is cached in the package namespace, so later lookups return the very
    same object without passing through the hook again.
    """

    def __getattr__(name):
        module_name = table.get(name)
        if module_name is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(module_name, package), name)
        namespace[name] = value
        return value

    def __dir__():
        return sorted(set(namespace) | set(table))

    return __getattr__, __dir__
