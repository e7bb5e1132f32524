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
