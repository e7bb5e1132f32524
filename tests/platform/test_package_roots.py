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


# The allocator setting TensorFlow reads, as the package leaves it, once TensorFlow has started.
ALLOCATOR_SETTING = """
import os, tessaly, tensorflow as tf
tf.ones([4, 4])
print(os.environ.get("TF_CPU_ALLOCATOR_USE_BFC"))
"""


@pytest.mark.parametrize("setting, expected, onednn", [
    (None, "true", "0"), (None, "true", "1"), ("false", "false", "1"), ("false", "false", "0")])
def test_package_pools_tensorflow_cpu_memory_unless_the_user_says_otherwise(setting, expected, onednn):
    """Whatever the CPU makes of oneDNN, the package asks for the pool only where the user set nothing."""
    import os

    env = {k: v for k, v in os.environ.items() if k != "TF_CPU_ALLOCATOR_USE_BFC"}
    env["TF_ENABLE_ONEDNN_OPTS"] = onednn
    if setting is not None:
        env["TF_CPU_ALLOCATOR_USE_BFC"] = setting
    out = subprocess.run([sys.executable, "-c", ALLOCATOR_SETTING], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected


# The thread and kernel settings TensorFlow reads, as the package leaves them, on the cores given.
THREAD_SETTINGS = """
import os, sys
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])
import tessaly
print(os.environ.get("TF_NUM_INTRAOP_THREADS"), os.environ.get("TF_ENABLE_ONEDNN_OPTS"))
"""


@pytest.mark.skipif(not hasattr(__import__("os"), "sched_setaffinity"), reason="no CPU affinity here")
@pytest.mark.parametrize("cores, env, expected", [
    (1, {}, "1 0"), (2, {}, "1 0"), (4, {}, "2 0"),
    (2, {"TF_NUM_INTRAOP_THREADS": "2", "TF_ENABLE_ONEDNN_OPTS": "1"}, "2 1")])
def test_package_runs_operations_on_one_thread_each_unless_the_user_says_otherwise(cores, env, expected):
    import os

    if len(os.sched_getaffinity(0)) < cores:
        pytest.skip(f"fewer than {cores} cores here")
    environ = {k: v for k, v in os.environ.items() if k not in ("TF_NUM_INTRAOP_THREADS", "TF_ENABLE_ONEDNN_OPTS")}
    out = subprocess.run([sys.executable, "-c", THREAD_SETTINGS, str(cores)], capture_output=True, text=True,
                         env=environ | env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected
