"""Import guard for native modules that a checkout may not have built yet.

A package that re-exports a native module imports it through ``_optional``:
when the module itself is absent the package still imports and the names are
simply missing.  Any other failure, such as a broken module or a missing
dependency inside it, propagates.  With TESSALY_REQUIRE_NATIVE=1 in the
environment an absent module is an error too (the import check of the test
suite runs that way).
"""

import importlib
import os
from types import ModuleType
from typing import Optional


def _optional(module_name: str) -> Optional[ModuleType]:
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if exc.name != module_name or os.environ.get("TESSALY_REQUIRE_NATIVE") == "1":
            raise
        return None


def _reexport(namespace: dict, module_name: str, names) -> bool:
    """Copies ``names`` from an optional module into ``namespace``; tells whether it was there."""
    module = _optional(module_name)
    if module is None:
        return False
    for name in names:
        namespace[name] = getattr(module, name)
    return True
