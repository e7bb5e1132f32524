"""Model files: a synthesizer without one refuses to export or import, and writes nothing."""

import io

import numpy as np
import pandas as pd
import pytest

from tessaly.common.generative.mock import MockSynthesizer
from tessaly.complex.hovrik import WendleDifferenceSynthesizer
from tessaly.complex.ploven import PlovenSynthesizer
from tessaly.complex.quenlar import Quenlar
from tessaly.metadata.factory import MetaExtractor
from tessaly.privacy.sanitizer import Sanitizer


def frame():
    return pd.DataFrame({"a_id": np.arange(20), "x": np.linspace(0.0, 1.0, 20)})


def linked():
    return PlovenSynthesizer({"A": MetaExtractor.extract(frame())}, [])


def mock():
    return MockSynthesizer(MetaExtractor.extract(frame()))


@pytest.mark.parametrize("make, name", [
    pytest.param(linked, "PlovenSynthesizer", id="linked_tables"),
    pytest.param(mock, "MockSynthesizer", id="mock"),
    pytest.param(lambda: Sanitizer.__new__(Sanitizer), "Sanitizer", id="sanitizer"),
])
def test_synthesizers_without_a_model_file_refuse_and_write_nothing(make, name, tmp_path):
    synth = make()
    message = f"{name} has no model file: what it learned can be neither exported nor imported."
    buffer, path = io.BytesIO(), tmp_path / "model.tessaly"
    for target in (buffer, str(path)):
        with pytest.raises(NotImplementedError, match=message):
            synth.export_model(target)
    assert buffer.getvalue() == b"" and not path.exists()
    with pytest.raises(NotImplementedError, match=message):
        type(synth).import_model(io.BytesIO(b""))


def test_a_synthesizer_that_writes_but_cannot_read_its_file_says_so():
    with pytest.raises(NotImplementedError, match="Quenlar has no import from a model file."):
        Quenlar.import_model(io.BytesIO(b""))


def test_the_differencing_synthesizer_has_no_model_file():
    synth = WendleDifferenceSynthesizer.__new__(WendleDifferenceSynthesizer)
    for call in (synth.export_model, WendleDifferenceSynthesizer.import_model):
        with pytest.raises(NotImplementedError):
            call()
