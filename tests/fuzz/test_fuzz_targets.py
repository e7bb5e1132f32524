"""The fuzz targets run, and find nothing on a fixed set of inputs.

The inputs are seeded, so a failure here names an input that can be
replayed; the long runs are scripts/fuzz's.
"""

import importlib.util
import random
from pathlib import Path

import pytest

HERE = Path(__file__).parent
TARGETS = sorted(p.stem for p in HERE.glob("fuzz_*.py"))


def load(name):
    spec = importlib.util.spec_from_file_location(name, HERE / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def inputs(count=150, seed=20261219):
    rng = random.Random(seed)
    yield b""
    yield b"\xff" * 64
    yield bytes(range(256))
    for _ in range(count):
        yield rng.randbytes(rng.randint(0, 400))


@pytest.mark.parametrize("target", TARGETS)
def test_target_finds_nothing_on_fixed_inputs(target):
    one_input = load(target).one_input
    for data in inputs():
        one_input(data)

