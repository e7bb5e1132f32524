"""Missing values as a category: what extraction and synthesis see inside the block, the
column list of association rules, restoring the class attributes and refusing misuse."""

import re
import types

import numpy as np
import pandas as pd
import pytest

from tessaly.complex.plurion import PlurionSynthesizer
from tessaly.config import PlurionConfig
from tessaly.metadata.factory import MetaExtractor
from tessaly.metadata.rules import Association
from tessaly.metadata.rules.zoriel import NanAsValidCategory


def originals():
    return (MetaExtractor.__dict__["extract"].__func__, PlurionSynthesizer.__dict__["synthesize"],
            PlurionSynthesizer.__dict__["sample"])


def assert_restored(saved):
    assert isinstance(MetaExtractor.__dict__["extract"], staticmethod)
    assert (MetaExtractor.extract, PlurionSynthesizer.synthesize, PlurionSynthesizer.sample) == saved
    assert MetaExtractor.extract is saved[0] and PlurionSynthesizer.synthesize is saved[1]
    assert PlurionSynthesizer.sample is saved[2]


@pytest.fixture
def saved():
    before = originals()
    yield before
    # a failing test must not leave wrappers installed for the rest of the suite
    MetaExtractor.extract = staticmethod(before[0])
    PlurionSynthesizer.synthesize, PlurionSynthesizer.sample = before[1], before[2]


@pytest.fixture
def recorded(monkeypatch, saved):
    """Extraction and synthesis replaced by recorders that the block then wraps."""
    seen = {}

    def extract(df, *args, **kwargs):
        seen["df"], seen["args"], seen["kwargs"] = df, args, kwargs
        return "meta"

    def synthesize(synth_self, num_rows, produce_nans=True):
        seen["self"] = synth_self
        frame = seen["frame"]
        seen["returned"] = frame
        return frame

    monkeypatch.setattr(MetaExtractor, "extract", staticmethod(extract))
    monkeypatch.setattr(PlurionSynthesizer, "synthesize", synthesize)
    monkeypatch.setattr(PlurionSynthesizer, "sample", synthesize)
    return seen


def frame_with_holes():
    return pd.DataFrame({"num": [1.0, np.nan, 3.0], "cat": ["a", None, "b"], "other": [np.nan, 2.0, 2.0]})


def dummy_synth():
    return types.SimpleNamespace()


def test_placeholders_are_unique_per_instance():
    first, second = NanAsValidCategory(), NanAsValidCategory()
    assert re.fullmatch(r"__ZORIEL_[0-9a-f]{32}__", first.placeholder)
    assert first.placeholder != second.placeholder
    assert first.columns_to_process is None
    assert first.original_extract is None and first.original_synthesize is None


def test_extraction_sees_placeholders_in_every_column_and_the_caller_frame_is_kept(recorded):
    df = frame_with_holes()
    before = df.copy()
    ctx = NanAsValidCategory()
    with ctx as entered:
        assert entered is ctx
        assert MetaExtractor.extract(df, None, associations=[]) == "meta"
        assert MetaExtractor().extract(df) == "meta"
    seen = recorded["df"]
    pd.testing.assert_frame_equal(df, before)
    assert seen is not df
    assert list(seen["num"]) == [1.0, ctx.placeholder, 3.0]
    assert seen["cat"][1] == ctx.placeholder and seen["other"][0] == ctx.placeholder


def test_frame_given_by_keyword_reaches_the_extraction_filled(recorded):
    ctx = NanAsValidCategory()
    with ctx:
        MetaExtractor.extract(df=frame_with_holes(), annotations=None)
    assert recorded["df"]["num"][1] == ctx.placeholder
    assert recorded["kwargs"] == {"annotations": None}


@pytest.mark.parametrize("method", ["synthesize", "sample"])
def test_synthesis_turns_placeholders_back_into_missing_values(recorded, method):
    """Both names of the synthesis must undo the placeholder, or its text reaches the caller."""
    ctx = NanAsValidCategory()
    recorded["frame"] = pd.DataFrame({"cat": ["a", ctx.placeholder], "num": [ctx.placeholder, 2.0]})
    synth = dummy_synth()
    with ctx:
        out = getattr(PlurionSynthesizer, method)(synth, 2)
    assert recorded["self"] is synth
    assert out is not recorded["returned"]
    assert out["cat"].isna().tolist() == [False, True] and out["num"].isna().tolist() == [True, False]
    # a numeric column generated beside the placeholder is numeric again
    assert out["num"].dtype == np.float64


def test_association_columns_limit_the_replacement(recorded):
    rules = [Association(associations=["cat"], nan_associations=["num"])]
    ctx = NanAsValidCategory(rules)
    assert ctx.columns_to_process == ["cat", "num"]
    df = frame_with_holes()
    recorded["frame"] = pd.DataFrame({"cat": [ctx.placeholder], "num": [ctx.placeholder], "other": [ctx.placeholder]})
    with ctx:
        MetaExtractor.extract(df)
        out = PlurionSynthesizer.synthesize(dummy_synth(), 1)
    seen = recorded["df"]
    assert seen["cat"][1] == ctx.placeholder and seen["num"][1] == ctx.placeholder
    assert np.isnan(seen["other"][0])
    assert out is recorded["returned"]
    assert out["cat"].isna().all() and out["num"].isna().all() and out["other"][0] == ctx.placeholder


def test_empty_rule_list_processes_no_column(recorded):
    ctx = NanAsValidCategory([])
    recorded["frame"] = pd.DataFrame({"cat": [ctx.placeholder]})
    df = frame_with_holes()
    with ctx:
        MetaExtractor.extract(df)
        out = PlurionSynthesizer.synthesize(dummy_synth(), 1)
    pd.testing.assert_frame_equal(recorded["df"], df)
    assert out["cat"][0] == ctx.placeholder


def test_listed_column_missing_from_the_frames(recorded):
    ctx = NanAsValidCategory([Association(associations=["absent"])])
    recorded["frame"] = pd.DataFrame({"cat": ["a"]})
    with ctx:
        text = "A column in the association is not present in the dataframe: 'absent'"
        with pytest.raises(KeyError, match=re.escape(text)):
            MetaExtractor.extract(frame_with_holes())
        assert "df" not in recorded
        # a synthetic frame without the column is returned as it is
        assert PlurionSynthesizer.synthesize(dummy_synth(), 1) is recorded["returned"]


@pytest.mark.parametrize("associations, got", [((), "tuple"), ("cat", "str")])
def test_associations_must_be_a_list(associations, got):
    text = f"Argument 'associations' has incorrect type (expected list, got {got})"
    with pytest.raises(TypeError, match=re.escape(text)):
        NanAsValidCategory(associations)


def test_class_attributes_are_restored_after_the_block_and_after_an_exception(saved):
    ctx = NanAsValidCategory()
    with ctx:
        assert MetaExtractor.extract is not saved[0]
        assert PlurionSynthesizer.synthesize.__name__ == "wrapped_synthesize"
        assert MetaExtractor.extract.__name__ == "wrapped_extract"
        assert ctx.original_extract is saved[0] and ctx.original_synthesize is saved[1]
    assert_restored(saved)
    with pytest.raises(ZeroDivisionError):
        with ctx:
            1 / 0
    assert_restored(saved)


def test_misuse_is_refused_without_touching_the_class_attributes(saved):
    ctx = NanAsValidCategory()
    with pytest.raises(RuntimeError, match=re.escape("NanAsValidCategory was left without being entered.")):
        ctx.__exit__(None, None, None)
    assert_restored(saved)
    with ctx:
        installed = (MetaExtractor.extract, PlurionSynthesizer.synthesize)
        with pytest.raises(RuntimeError, match="already active"):
            ctx.__enter__()
        assert (MetaExtractor.extract, PlurionSynthesizer.synthesize) == installed
    assert_restored(saved)


def test_nested_blocks_restore_in_turn_and_refuse_leaving_out_of_turn(recorded):
    outer, inner = NanAsValidCategory(), NanAsValidCategory()
    before = (MetaExtractor.extract, PlurionSynthesizer.synthesize, PlurionSynthesizer.sample)
    with outer:
        with inner:
            MetaExtractor.extract(frame_with_holes())
            assert recorded["df"]["num"][1] == inner.placeholder
            with pytest.raises(RuntimeError, match="reverse order"):
                outer.__exit__(None, None, None)
        MetaExtractor.extract(frame_with_holes())
        assert recorded["df"]["num"][1] == outer.placeholder
    assert (MetaExtractor.extract, PlurionSynthesizer.synthesize, PlurionSynthesizer.sample) == before


def test_trained_synthesizer_generates_missing_values_not_placeholders(saved):
    rng = np.random.default_rng(2)
    n = 200
    df = pd.DataFrame({"x": np.where(rng.random(n) < 0.3, np.nan, rng.normal(size=n)),
                       "c": np.where(rng.random(n) < 0.3, None, rng.choice(["a", "b"], n)).astype(object)})
    ctx = NanAsValidCategory()
    with ctx:
        meta = MetaExtractor.extract(df)
        assert ctx.placeholder in meta["c"].categories
        synth = PlurionSynthesizer(meta, config=PlurionConfig(capacity=32, latent_size=8, batch_size=64))
        synth.learn(df, num_iterations=50, verbose=0)
        for out in (synth.synthesize(100), synth.sample(100)):
            assert not (out == ctx.placeholder).any().any()
            assert out["c"].isna().any()
    assert_restored(saved)
