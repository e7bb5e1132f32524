"""help() on the entry points a user calls shows what each does, its arguments, what it returns and
an example."""

import importlib
import re

import pytest

ENTRY_POINTS = [
    ("tessaly.complex.plurion", "PlurionSynthesizer",
     ["from_df", "learn", "fit", "synthesize", "sample", "export_model", "import_model", "diagnostics"]),
    ("tessaly.complex.kathon", "Kathon", ["learn", "synthesize", "export_model", "import_model"]),
    ("tessaly.complex.wendle", "WendleSynthesizer", ["learn", "synthesize", "export_model"]),
    ("tessaly.complex.hovrik", "WendleDifferenceSynthesizer", ["from_df", "learn", "fit", "synthesize", "sample"]),
    ("tessaly.complex.ploven", "PlovenSynthesizer", ["learn", "synthesize", "export_model"]),
    ("tessaly.complex.fenwist", "Fenwist", ["learn", "fit", "impute_mask", "impute_nans", "impute_outliers"]),
]


def _params(fn):
    import inspect
    return [p for p in inspect.signature(fn).parameters if p not in ("self", "cls")]


@pytest.mark.parametrize("module, cls, methods", ENTRY_POINTS, ids=[c for _, c, _ in ENTRY_POINTS])
def test_every_entry_point_explains_itself(module, cls, methods):
    klass = getattr(importlib.import_module(module), cls)
    for name in methods:
        fn = getattr(klass, name)
        doc = fn.__doc__ or ""
        assert "Returns:" in doc and ">>> " in doc, f"{cls}.{name}"
        for param in _params(fn):
            assert re.search(rf"^\s+\**{param}:", doc, re.M), f"{cls}.{name} does not explain {param}"


def test_sequence_synthesizers_say_how_to_generate_many_entities():
    from tessaly.complex.kathon import Kathon
    from tessaly.complex.wendle import WendleSynthesizer

    for klass in (Kathon, WendleSynthesizer):
        doc = klass.synthesize.__doc__
        assert "n steps of one new entity" in doc and ".assign(id=i)" in doc


def test_differencing_synthesizer_says_from_df_learns_and_what_it_counts():
    from tessaly.complex import hovrik

    assert "from_df also learns" in hovrik.WendleDifferenceSynthesizer.from_df.__doc__
    doc = hovrik.WendleDifferenceSynthesizer.synthesize.__doc__
    assert "number of entities of a single row" in doc and "{number of rows:" in doc
    assert hovrik.__doc__.startswith("The differencing time-series synthesizer.")
