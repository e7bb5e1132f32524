"""The state-space base: construction and column roles, engine set-up per part, sequence
training and the variables dictionary."""

import re
from dataclasses import asdict

import numpy as np
import pandas as pd
import pytest

import tessaly.complex.quenlar as quenlar_module
from tessaly.common.generative import DeepStateSpaceModel
from tessaly.common.values import CategoricalValue
from tessaly.complex.quenlar import Quenlar
from tessaly.config import DeepStateConfig
from tessaly.metadata import DataFrameMeta
from tessaly.model import DataFrameModel

STEPS = 4


def step_frame(entities=6, steps=STEPS, seed=0):
    """Already in step form: `steps` rows per entity, contiguous and in order."""
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(entities):
        level = float(rng.normal(3, 1))
        for s in range(steps):
            rows.append({"id": e, "t": float(s), "kind": str(rng.choice(["a", "b", "c"])),
                         "y": level + float(rng.normal()), "level": level, "x": float(rng.normal())})
    return pd.DataFrame(rows)


class Steps(Quenlar):
    """A minimal subclass: the frame is used as it is; roles from the lists."""

    def preprocess_df(self, df, pad=True):
        return df.copy()

    def _split_df_model(self, df_model):
        parts = [DataFrameModel(DataFrameMeta(name=n)) for n in ("id", "const", "wendle", "exogenous")]
        for part, cols in zip(parts, ([self.id_idx], self.const_cols, self.event_cols + [self.time_idx],
                                      self.exog_cols)):
            part.update({c: df_model[c] for c in cols})
        return tuple(parts)


def tiny_config(**fields):
    values = dict(capacity=8, latent_size=2, batch_size=4, max_time_steps=STEPS)
    values.update(fields)
    return DeepStateConfig(**values)


def build(df=None, **kw):
    args = dict(event_cols=["kind", "y"], const_cols=["level"], exog_cols=["x"], config=tiny_config())
    args.update(kw)
    return Steps(step_frame() if df is None else df, "id", "t", **args)


def type_message(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


# --- construction ----------------------------------------------------------------------------------

def test_base_stops_at_the_preprocessing_hook_with_roles_already_set():
    seen = []

    class Probe(Quenlar):
        def preprocess_df(self, df, pad=True):
            seen.append((self, pad))
            return Quenlar.preprocess_df(self, df, pad=pad)

    df = step_frame(2)
    with pytest.raises(NotImplementedError) as info:
        Probe(df, "id", "t", event_cols=[])
    assert info.value.args == ()
    obj, pad = seen[0]
    assert pad is True
    assert list(obj.columns) == list(df.columns)
    assert obj.event_cols == [] and obj.const_cols == [] and obj.exog_cols == [] and obj.sample_cols == []
    assert obj.associations == [] and obj.clusters == {}
    assert (obj.bs, obj.max_time_steps, obj.constant_fill) == (64, 30, True)
    assert not hasattr(obj, "continuous_only_time_idx") and not hasattr(obj, "_engine")
    with pytest.raises(NotImplementedError):
        Quenlar(df, "id", "t")


@pytest.mark.parametrize("kwargs,name,expected,got", [
    pytest.param({"id_idx": None}, "id_idx", "str", "NoneType", id="id_none"),
    pytest.param({"time_idx": 3}, "time_idx", "str", "int", id="time_int"),
    pytest.param({"event_cols": ("y",)}, "event_cols", "list", "tuple", id="events_tuple"),
    pytest.param({"sample_cols": ("y",)}, "sample_cols", "list", "tuple", id="samples_tuple"),
    pytest.param({"associations": ()}, "associations", "list", "tuple", id="associations_tuple"),
])
def test_argument_types_are_checked_before_anything_runs(kwargs, name, expected, got):
    args = {"id_idx": "id", "time_idx": "t"}
    args.update(kwargs)
    called = []

    class Probe(Steps):
        def preprocess_df(self, df, pad=True):
            called.append(1)
            return df

    with pytest.raises(TypeError, match=re.escape(type_message(name, expected, got))):
        Probe(step_frame(2), **args)
    assert not called


def test_caller_config_is_copied_and_defaults_are_per_instance():
    """Engine set-up switches flags on the record: the caller's record must not change."""
    config = tiny_config()
    q = build(config=config)
    assert q.config is not config and q.config == q._engine.engine_config
    assert q._engine.engine_config is q.config
    assert config.value_factory_config.dates_as_continuous is False
    assert config.meta_transformer_config.continuous_only_dates is False
    assert q.config.value_factory_config.dates_as_continuous is True
    assert q.config.meta_transformer_config.continuous_only_dates is True
    a, b = build(config=None), build(config=None)
    assert a.config is not b.config


def test_columns_are_those_of_the_callers_frame():
    class Adds(Steps):
        def preprocess_df(self, df, pad=True):
            return df.assign(extra=1.0)

    df = step_frame()
    q = Adds(df, "id", "t", event_cols=["y"], config=tiny_config())
    assert list(q.columns) == list(df.columns)
    assert "extra" in q.df_processed.columns


# --- engine set-up ---------------------------------------------------------------------------------

def test_parts_values_and_transformers():
    q = build()
    assert list(q.df_model_id.keys()) == ["id"]
    assert list(q.df_model_const.keys()) == ["level"]
    assert list(q.df_model_wendle.keys()) == ["kind", "y", "t"]
    assert list(q.df_model_exog.keys()) == ["x"]
    assert q.df_model_wendle["y"] is q.df_model["y"]
    assert isinstance(q._engine, DeepStateSpaceModel)
    assert set(q._engine.df_value_wendle.keys()) >= {"kind", "y", "t"}
    assert set(q.df_transformer.in_columns) == {"id", "level", "kind", "y", "t", "x"}
    assert set(q.df_transformer_id.in_columns) == {"id"}


@pytest.mark.parametrize("flag,rows", [(True, None), (False, STEPS)])
def test_rows_per_entity_set_on_the_time_meta_only_when_asked(flag, rows):
    df = step_frame(3)
    extracted = quenlar_module.MetaExtractor.extract(df)["t"].num_rows
    q = Steps(df, "id", "t", event_cols=["y"], config=tiny_config(), continuous_only_time_idx=flag)
    assert q.df_meta["t"].num_rows == (extracted if rows is None else rows)


@pytest.mark.parametrize("result", [(), (1, 2, 3), (1, 2, 3, 4, 5)])
def test_a_split_of_other_than_four_parts_is_refused(result):
    class Odd(Steps):
        def _split_df_model(self, df_model):
            return result

    with pytest.raises(ValueError, match="values to unpack"):
        Odd(step_frame(2), "id", "t", config=tiny_config())


# --- training --------------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs,name,got", [
    ({"epochs": True}, "epochs", "bool"),
    ({"steps_per_epoch": np.int64(3)}, "steps_per_epoch", "numpy.int64"),
    ({"epochs": None}, "epochs", "NoneType"),
])
def test_learn_argument_types(kwargs, name, got):
    with pytest.raises(TypeError, match=re.escape(type_message(name, "int", got))):
        build().learn(**kwargs)


def test_learn_trains_for_epochs_times_steps_and_seeds_frequencies(monkeypatch):
    created = []
    real = quenlar_module.SimpleManager

    def spy(*args, **kwargs):
        created.append((args, kwargs))
        return real(*args, **{**kwargs, "verbose": 0})

    monkeypatch.setattr(quenlar_module, "SimpleManager", spy)
    q = build()
    before = q.df_processed.copy()
    history = q.learn(epochs=2, steps_per_epoch=3)
    assert created == [(("total_loss",), {"steps": 6, "verbose": 1})]
    assert len(history.history["total_loss"]) >= 1
    assert int(q._engine.optimizer.iterations.numpy()) == 6
    pd.testing.assert_frame_equal(q.df_processed, before)
    transformed = q.df_transformer.transform(q.df_processed.copy())
    for value in q._engine.df_value_wendle.values():
        if isinstance(value, CategoricalValue):
            counts = transformed[value.name].value_counts(normalize=True)
            expected = [float(counts.get(code, 0.0)) for code in range(value.num_categories_with_nan)]
            np.testing.assert_allclose(value.frequencies.numpy(), expected, rtol=1e-6)


def test_second_learn_starts_from_the_step_rows():
    """A second learn refits on the step rows, not on an already transformed frame."""
    q = build()
    q.learn(epochs=1, steps_per_epoch=2)
    q.learn(epochs=1, steps_per_epoch=2)
    assert q.df_processed["kind"].isin(["a", "b", "c"]).all()
    assert int(q._engine.optimizer.iterations.numpy()) == 4


@pytest.mark.parametrize("low_memory,workers", [(True, 1), (False, None)])
def test_low_memory_transforms_with_one_worker(low_memory, workers):
    q = build(config=tiny_config(low_memory=low_memory))
    seen = []
    original = q.df_transformer.fit_transform

    def spy(df, **kwargs):
        seen.append(kwargs)
        return original(df, **kwargs)

    q.df_transformer.fit_transform = spy
    q.learn(epochs=1, steps_per_epoch=1)
    assert seen == [{"max_workers": workers, "inplace": True}]


def test_rows_not_a_multiple_of_the_step_count_fail_in_the_reshape():
    df = step_frame(3).iloc[:-1]
    q = Steps(df, "id", "t", event_cols=["y"], config=tiny_config())
    with pytest.raises(ValueError):
        q.learn(epochs=1, steps_per_epoch=1)


def test_base_synthesize_checks_then_refuses():
    q = build()
    with pytest.raises(TypeError, match=re.escape(type_message("n", "int", "float"))):
        q.synthesize(1.5)
    with pytest.raises(TypeError, match=re.escape(type_message("expression_rules", "list", "tuple"))):
        q.synthesize(3, expression_rules=())
    with pytest.raises(NotImplementedError):
        q.synthesize(3)


# --- variables dictionary --------------------------------------------------------------------------

def test_variables_dictionary():
    q = build(exog_cols=None)
    variables = q._get_variables()
    keys = list(variables)
    own = ["id_idx", "time_idx", "event_cols", "const_cols", "exog_cols", "sample_cols", "columns", "config",
           "df_meta", "df_model", "df_transformer_id", "df_transformer_wendle", "df_transformer_const",
           "df_transformer_exog", "engine", "clusters"]
    assert keys[-len(own):] == own
    assert variables["exog_cols"] is None and q.exog_cols == []
    assert variables["event_cols"] is q.event_cols
    assert variables["config"] is q.config
    assert variables["config"].value_factory_config.dates_as_continuous is True
    assert list(variables["columns"]) == list(step_frame().columns)
    assert type(variables["engine"]) is dict and "weights" in variables["engine"]
    asdict(variables["config"])


def test_set_variables_needs_exactly_a_dict():
    q = build()
    with pytest.raises(TypeError, match=re.escape(type_message("variables", "dict", "list"))):
        q._set_variables([])
    q._set_variables({"name": "again"})
    assert q._name == "again"
