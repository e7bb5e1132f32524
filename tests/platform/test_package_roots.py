"""Package roots re-export the synthesizers lazily, as the very objects of their modules."""

import subprocess
import sys

import pytest


def test_root_import_stays_light():
    """Importing the package root must not import TensorFlow."""
    code = "import sys, tessaly, tessaly.complex; print('tensorflow' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_lazy_names_are_the_module_objects():
    import tessaly
    import tessaly.complex
    import tessaly.complex.plurion as plurion

    assert tessaly.PlurionSynthesizer is plurion.PlurionSynthesizer
    assert tessaly.complex.PlurionSynthesizer is plurion.PlurionSynthesizer
    assert "PlurionSynthesizer" in dir(tessaly) and "Kathon" in dir(tessaly.complex)


def test_unknown_names_raise_attribute_error():
    import tessaly

    with pytest.raises(AttributeError, match="has no attribute 'Nope'"):
        tessaly.Nope


# Whether TensorFlow's CPU tensors come from its pooling allocator (only that one keeps statistics).
POOLED = """
import tessaly, tensorflow as tf
tf.ones([256, 256])
try:
    tf.config.experimental.get_memory_info("CPU:0")
    print("pooled")
except ValueError:
    print("system")
"""


@pytest.mark.parametrize("setting, expected", [(None, "pooled"), ("false", "system")])
def test_package_pools_tensorflow_cpu_memory_unless_the_user_says_otherwise(setting, expected):
    import os

    env = {k: v for k, v in os.environ.items() if k != "TF_CPU_ALLOCATOR_USE_BFC"}
    if setting is not None:
        env["TF_CPU_ALLOCATOR_USE_BFC"] = setting
    out = subprocess.run([sys.executable, "-c", POOLED], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected
