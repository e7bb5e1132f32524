"""Every native module in the source tree is built and imports as a compiled extension."""

import importlib
import pathlib

import pytest

NATIVE = pathlib.Path(__file__).resolve().parent.parent / "native"
MODULES = sorted(
    ".".join(path.relative_to(NATIVE).with_suffix("").parts)
    for path in (NATIVE / "tessaly").rglob("*.cpp")
)


@pytest.mark.parametrize("name", MODULES)
def test_native_module_imports_compiled(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(".so"), module.__file__
    assert module.__name__ == name
