"""The single-table synthesizer: construction, model split, learning, batched synthesis,
rules, encoding, persistence and construction from a frame."""

import gc
import io
import json
import random
import re
import subprocess
import sys
import textwrap
import warnings
import weakref
from dataclasses import asdict

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

import tessaly.complex.plurion as plurion
from tessaly.complex.plurion import IncompatibleSynthesizerVersion, PlurionSynthesizer
from tessaly.config import PlurionConfig
from tessaly.metadata import DataFrameMeta
from tessaly.metadata.factory import MetaExtractor
from tessaly.metadata.rules import Association
from tessaly.common.values import CategoricalValue
from tessaly.model import ContinuousModel, DataFrameModel, DeepCategorical, Enumeration, Histogram


def small_table(n=600, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    kind = np.where(x + rng.normal(0, 0.5, n) > 0, "high", "low")
    return pd.DataFrame({
        "x": x,
        "y": 2 * x + rng.normal(0, 0.3, n),
        "kind": kind.astype(object),
        "colour": rng.choice(["red", "green", "blue"], n).astype(object),
        "size": np.where(kind == "high", rng.choice(["L", "XL"], n), rng.choice(["S", "M"], n)).astype(object),
    })


def fast_config(**kw):
    fields = dict(capacity=32, latent_size=8, batch_size=64, synthesis_batch_size=None)
    fields.update(kw)
    return PlurionConfig(**fields)


@pytest.fixture(scope="module")
def table():
    return small_table()


@pytest.fixture(scope="module")
def trained(table):
    """One trained synthesizer, read-only for the tests that use it."""
    meta = MetaExtractor.extract(table, associations=[Association(["kind", "size"])])
    synth = PlurionSynthesizer(meta, config=fast_config())
    synth.learn(table, num_iterations=101, verbose=0)
    return synth


# ---------------------------------------------------------------------------
# construction

class Recorder:
    """Stands in for a network class and the engine: records the keywords it is built with."""
    calls = []

    def __init__(self, **kwargs):
        Recorder.calls.append(kwargs)


@pytest.fixture
def recorded(monkeypatch):
    Recorder.calls = []
    monkeypatch.setattr(plurion, "module_registry", {"resnet": Recorder, "mlp": Recorder})
    monkeypatch.setattr(plurion, "PlurionEngine", Recorder)

    class FakeOptimizers:
        @staticmethod
        def optimizer(name):
            return lambda **kw: ("plain", name, kw)

        @staticmethod
        def optimizer_privacy(name):
            return lambda **kw: ("private", name, kw)

    monkeypatch.setattr(plurion, "Optimizers", FakeOptimizers)
    return Recorder.calls


@pytest.mark.parametrize("fields,encoder", [
    (dict(num_layers=3, capacity=16), dict(name="encoder", input_size=16, layer_sizes=[16, 16, 16],
                                           activation="relu", batch_norm=False)),
    (dict(num_layers=0, capacity=16), dict(name="encoder", input_size=16, output_size=16,
                                           activation="relu", batch_norm=False)),
    (dict(num_layers=None, capacity=8, residual_depths=[2], activation=None),
     dict(name="encoder", input_size=8, depths=[2], output_size=8, batch_norm=False)),
])
def test_network_keywords(table, recorded, fields, encoder):
    synth = PlurionSynthesizer(MetaExtractor.extract(table), config=PlurionConfig(latent_size=5, **fields))
    enc, dec, engine = recorded
    assert enc == encoder and list(enc) == list(encoder)
    assert dec == {**encoder, "name": "decoder", "input_size": 5}
    assert engine["name"] == "vae" and engine["encoder"] is not None
    assert synth.optimizer[0] == "plain" and set(synth.optimizer[2]) == {"name", "learning_rate", "clipnorm"}


def test_private_optimizer_keywords(table, recorded):
    config = PlurionConfig(cadmere=True, clip_gradients=None)
    synth = PlurionSynthesizer(MetaExtractor.extract(table), config=config)
    kind, name, kw = synth.optimizer
    assert (kind, name) == ("private", "adam")
    assert list(kw) == ["name", "learning_rate", "noise_multiplier", "num_microbatches", "l2_norm_clip"]
    assert synth._cadmere is True


@pytest.mark.parametrize("fields", [dict(), dict(beta=0.5, beta_warmup_steps=7, loss_scale=0.2, calibrate_marginals=False,
                                                draw_from_posterior=False, max_precision_weight=4.0,
                                                posterior_temperature=0.5)])
def test_engine_takes_the_synthesizers_own_settings(table, fields):
    config = PlurionConfig(**fields)
    engine = PlurionSynthesizer(MetaExtractor.extract(table), config=config)._engine
    names = ("beta", "beta_warmup_steps", "loss_scale", "calibrate_marginals", "draw_from_posterior",
             "max_precision_weight", "posterior_temperature")
    got = tuple(getattr(engine, n) for n in names)
    assert got == tuple(getattr(config, n) for n in names)
    again = type(engine).from_dict(engine.to_dict())
    assert tuple(getattr(again, n) for n in names) == got


@pytest.mark.parametrize("rows, limit, share", [(600, 5_000, (600 / 5_000) ** 0.5), (600, None, 1.0), (600, 600, 1.0),
                                                 (600, 0, 1.0), (1, 5_000, (1 / 5_000) ** 0.5)])
def test_a_small_table_reports_a_smaller_loss_to_early_stopping(table, rows, limit, share):
    frame = table.iloc[:rows]
    synth = PlurionSynthesizer(MetaExtractor.extract(frame), config=fast_config(loss_scale_rows=limit))
    synth.learn(frame, num_iterations=1, verbose=0)
    assert synth._engine.loss_scale == pytest.approx(synth.config.loss_scale * share)
    # a later learn on more rows reports at that table's scale
    synth.learn(table, num_iterations=1, verbose=0)
    expected = synth.config.loss_scale * (min(len(table) / limit, 1.0) ** 0.5 if limit else 1.0)
    assert synth._engine.loss_scale == pytest.approx(expected)


def test_construction_state(table):
    meta = MetaExtractor.extract(table)
    a, b = PlurionSynthesizer(meta), PlurionSynthesizer(meta)
    assert a.config == PlurionConfig() and a.config is not b.config
    assert a._losses == {} and a._privacy_config is None and a._cadmere is False
    assert a.df_meta is meta and a._df_meta is meta
    assert a._steps_per_epoch is None and a.n_training_epochs is None
    assert repr(a) == f"PlurionSynthesizer(df_meta={meta}, type_overrides=None)"
    assert a.epsilon is None
    assert PlurionSynthesizer.fit is PlurionSynthesizer.learn
    assert PlurionSynthesizer.sample is PlurionSynthesizer.synthesize


@pytest.mark.parametrize("overrides,got", [((), "tuple"), ("x", "str")])
def test_type_overrides_must_be_a_list(table, overrides, got):
    message = f"Argument 'type_overrides' has incorrect type (expected list, got {got})"
    with pytest.raises(TypeError, match=re.escape(message)):
        PlurionSynthesizer(MetaExtractor.extract(table), type_overrides=overrides)


def test_type_override_makes_a_numeric_column_categorical(table):
    meta = MetaExtractor.extract(table)
    override = Histogram(meta["x"])
    synth = PlurionSynthesizer(meta, type_overrides=[override])
    assert synth._df_model["x"] is override and synth.type_overrides[0] is override


# ---------------------------------------------------------------------------
# shallow and deep split

def split_of(df, make_models):
    meta = MetaExtractor.extract(df)
    model = DataFrameModel(meta)
    model.update(make_models(meta))
    return PlurionSynthesizer._split_df_model(model)


@pytest.mark.parametrize("categories,deep", [(10, True), (11, False)])
def test_discrete_threshold_is_the_root_of_the_rows(categories, deep):
    df = pd.DataFrame({"c": [f"v{i % categories}" for i in range(100)]})
    shallow_out, deep_out = split_of(df, lambda m: {"c": Histogram(m["c"])})
    assert ("c" in deep_out) is deep and ("c" in shallow_out) is (not deep)
    assert shallow_out.meta.name == "shallow_models" and deep_out.meta.name == "deep_models"


def test_split_by_model_type():
    df = pd.DataFrame({"id": np.arange(100), "x": np.random.rand(100),
                       "c": [f"v{i}" for i in range(100)]})

    class Unknown:
        name = "u"

    shallow_out, deep_out = split_of(df, lambda m: {"id": Enumeration(m["id"]), "x": ContinuousModel(m["x"]),
                                                    "c": DeepCategorical(m["c"]), "u": Unknown()})
    assert list(shallow_out) == ["id"] and list(deep_out) == ["x", "c"]
    assert shallow_out["id"].meta is not None


def test_split_refuses_a_model_without_rows():
    model = DataFrameModel(DataFrameMeta(name="empty"))
    with pytest.raises(AssertionError):
        PlurionSynthesizer._split_df_model(model)


# ---------------------------------------------------------------------------
# training pipeline

@pytest.mark.parametrize("iterations,epochs", [(99, 2), (100, 2), (101, 3), (0, 0), (1, 1)])
def test_epochs_from_iterations(iterations, epochs):
    assert PlurionSynthesizer._calculate_epochs_from_iterations(iterations, 50) == epochs


def test_learn_trains_whole_epochs(trained):
    assert int(trained.optimizer.iterations.numpy()) == 150
    assert trained._engine.optimizer is trained.optimizer
    assert trained._steps_per_epoch == 50 and trained.n_training_epochs == 3


def test_learning_frees_its_compiled_step_and_a_second_learn_builds_it_anew(table, monkeypatch):
    """The step of several steps per call is a tracked dependency of the engine, which would
    keep it (its graphs and kernels) alive as long as the engine, one more after every learn."""
    from tessaly.common.generative.engine import PlurionEngine

    steps, make = [], PlurionEngine.make_train_function

    def recorded(engine, force=False):
        step = make(engine, force)
        if not steps or steps[-1]() is not step:
            steps.append(weakref.ref(step))
        return step

    monkeypatch.setattr(PlurionEngine, "make_train_function", recorded)
    synth = PlurionSynthesizer.from_df(table, config=fast_config())
    for learned in (1, 2):
        synth.learn(table, verbose=0)
        gc.collect()
        assert len(steps) == learned and [step() for step in steps] == [None] * learned
    assert synth._engine.steps_per_execution > 1
    assert len(synth.synthesize(30, produce_nans=False)) == 30


def test_callbacks(table):
    synth = PlurionSynthesizer(MetaExtractor.extract(table), config=fast_config())
    fixed = synth.create_callbacks(150, verbose=0)
    assert [type(c).__name__ for c in fixed] == ["SimpleManager"]
    free = synth.create_callbacks(None, verbose=2)
    assert [type(c).__name__ for c in free] == ["Ostrane", "ReduceLROnPlateau", "_RateSchedule"]
    assert free[0].patience == 10 and free[0].min_delta == 0.0001 and free[1].factor == 0.5
    assert (free[2].below, free[2].decays, free[2].warmup, free[2].peak, free[2].every) == (
        0.005, 5, 5, 2.0, PlurionConfig().rate_decay_every)
    for off in (None, 0.0):
        plain = PlurionSynthesizer(MetaExtractor.extract(table), config=fast_config(rate_decay_below=off))
        assert [type(c).__name__ for c in plain.create_callbacks(None)] == ["Ostrane", "ReduceLROnPlateau"]
    # an engine that hides cells (the imputer's) waits for a fall a quarter as large
    synth._engine.set_hidden_share(0.25)
    assert synth.create_callbacks(None)[2].below == pytest.approx(0.005 / 4)
    synth._engine.set_hidden_share(0.0)
    assert synth.create_callbacks(None)[2].below == 0.005


def run_schedule(losses, rate=0.01, optimizer=None, **kw):
    """Drives the rate schedule through one epoch per loss; the rates each epoch trained at, and
    the epoch after which it stopped training (None: never)."""
    schedule = plurion._RateSchedule(**kw)
    model = type("Model", (), {})()
    model.optimizer = optimizer or type("Optimizer", (), {"learning_rate": rate})()
    model.stop_training = False
    schedule.set_model(model)
    rates = []
    for epoch, loss in enumerate(losses):
        schedule.on_epoch_begin(epoch)
        rates.append(float(np.asarray(model.optimizer.learning_rate)))
        schedule.on_epoch_end(epoch, {"total_loss": loss})
        if model.stop_training:
            return rates, epoch + 1
    return rates, None


@pytest.mark.parametrize("every,decayed", [
    (2, [0.005, 0.005, 0.0025, 0.0025, 0.00125, 0.00125, 0.00125]),
    (1, [0.005, 0.0025, 0.00125, 0.00125]),
])
def test_rate_schedule_warms_up_then_decays_once_the_loss_slows(every, decayed):
    # falling 10 % an epoch for 8 epochs, then by 0.1 % of itself
    losses = [0.9 ** i for i in range(8)] + [0.9 ** 7 * 0.999 ** i for i in range(1, 30)]
    rates, stopped = run_schedule(losses, below=0.005, decays=3, warmup=4, every=every)
    assert rates[:4] == pytest.approx([0.0025, 0.005, 0.0075, 0.01])
    # the fall over the last 5 epochs is below 0.5 % an epoch after epoch 13: halved then and
    # every `every` epochs, 3 times, and stopped every + 1 epochs after the last halving
    assert rates[4:13] == pytest.approx([0.01] * 9)
    assert rates[13:] == pytest.approx(decayed)
    assert stopped == 13 + len(decayed)


@pytest.mark.parametrize("losses", [
    [1.0 - 0.05 * i for i in range(19)] + [0.04],  # falling fast throughout
    [1.0] * 5 + [float("nan")] * 10,  # not finite: left to early stopping
    [1.0] * 5 + [float("inf")] * 10,
])
def test_rate_schedule_keeps_the_rate(losses):
    rates, stopped = run_schedule(losses, below=0.005, decays=4, warmup=0)
    assert rates == [0.01] * len(losses) and stopped is None


def test_rate_schedule_without_halvings_stops_after_the_slowdown():
    rates, stopped = run_schedule([1.0] * 20, below=0.005, decays=0, warmup=0)
    assert stopped == 7 and rates == [0.01] * 7


@pytest.mark.parametrize("stepped,warmup,top", [(0, 2, 0.006), (0, 0, 0.006), (40, 2, 0.003), (40, 0, 0.003)])
def test_rate_schedule_peaks_above_the_rate_of_a_fresh_optimizer_only(stepped, warmup, top):
    optimizer = tf.keras.optimizers.Adam(learning_rate=0.003)
    optimizer.iterations.assign(stepped)
    rates, _ = run_schedule([1.0 - 0.1 * i for i in range(4)], optimizer=optimizer, below=0.005, decays=2,
                            warmup=warmup, peak=2.0)
    assert rates[-1] == pytest.approx(top, rel=1e-6) and rates[0] == pytest.approx(top / max(warmup, 1), rel=1e-6)


@pytest.mark.parametrize("kw,message", [
    (dict(below=0.005, decays=4, peak=0.0), "peak must be positive"),
    (dict(below=0.0, decays=4), "below must be positive"),
    (dict(below=float("nan"), decays=4), "below must be positive"),
    (dict(below=0.005, decays=-1), "decays must not be negative"),
    (dict(below=0.005, decays=4, warmup=-1), "warmup must not be negative"),
    (dict(below=0.005, decays=4, every=0), "every must be at least 1"),
])
def test_rate_schedule_rejects_bad_settings(kw, message):
    with pytest.raises(ValueError, match=message):
        plurion._RateSchedule(**kw)


class FitSpy:
    """Replaces the engine's fit: records the call and advances the optimizer as training would."""

    def __init__(self, synth, stop_after=None):
        self.synth, self.stop_after, self.calls = synth, stop_after, []

    def __call__(self, data, steps_per_epoch, epochs, callbacks, verbose, shuffle=True):
        assert shuffle is False  # the dataset reshuffles itself; Keras would warn of ignoring it
        self.calls.append(dict(steps_per_epoch=steps_per_epoch, epochs=epochs, callbacks=list(callbacks),
                               verbose=verbose))
        steps = steps_per_epoch * epochs if self.stop_after is None else self.stop_after
        self.synth.optimizer.iterations.assign_add(steps)


@pytest.mark.parametrize("verbose,callback_verbosity,fit_verbosity", [(2, 2, 0), (-1, 0, 1), (-2, 0, 2)])
def test_fit_engine_verbosity_and_callbacks(table, verbose, callback_verbosity, fit_verbosity):
    synth = PlurionSynthesizer(MetaExtractor.extract(table), config=fast_config())
    spy = synth._engine.fit = FitSpy(synth)
    mine = [object(), object()]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synth.fit_engine(None, epochs=None, callbacks=mine, verbose=verbose)
    assert len(mine) == 5 and spy.calls[0]["epochs"] == 400 and spy.calls[0]["verbose"] == fit_verbosity
    assert mine[2]._verbose == callback_verbosity


def test_convergence_warning_counts_this_call_only(table):
    """The warning compares the steps of this call with its own maximum, not the optimizer's total."""
    synth = PlurionSynthesizer(MetaExtractor.extract(table), config=fast_config())
    text = "Model possibly hasn't finished learning."
    synth._engine.fit = FitSpy(synth, stop_after=1000)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        synth.fit_engine(None, epochs=None)
    assert not any(text in str(w.message) for w in seen)
    synth._engine.fit = FitSpy(synth)
    with pytest.warns(UserWarning, match=re.escape(text)):
        synth.fit_engine(None, epochs=None)
    synth._engine.fit = FitSpy(synth)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        synth.fit_engine(None, epochs=3)
    assert not any(text in str(w.message) for w in seen)


def test_dataset_elements(table, trained):
    pre = trained._fit_transform_df(table.copy())
    data = trained.create_tf_dataset(pre)
    element = next(iter(data))
    assert sorted(element) == sorted(trained._df_transformer.out_columns)
    assert all(tuple(t.shape) == (64, 1) for t in element.values())


# a table of fewer rows than a batch is learned in batches of its row count, unless asked otherwise
@pytest.mark.parametrize("rows, batch, buffer, at_most_rows, shape", [
    (150, 64, None, True, 64), (40, 64, None, True, 40), (40, 64, None, False, 64), (150, 64, 20, True, 64),
    (40, 64, 20, True, 40)])
def test_dataset_passes_are_permutations_of_the_rows(trained, rows, batch, buffer, at_most_rows, shape):
    config = fast_config(batch_size=batch, buffer_size=buffer, batch_at_most_rows=at_most_rows,
                         shuffle_whole_table=True)
    synth = PlurionSynthesizer(trained.df_meta, config=config)
    frame = _numbered_rows(rows)
    passes = 3
    stream = _row_stream(synth.create_tf_dataset(frame), -(-passes * rows // shape), shape)
    for k in range(passes):
        chunk = np.asarray(stream[k * rows:(k + 1) * rows])
        np.testing.assert_array_equal(np.sort(chunk), np.arange(rows))
    assert stream[:rows] != list(range(rows))
    # nothing in the pipeline is tuned: the tuning thread would hold up deleting its iterator
    assert synth.create_tf_dataset(frame).options().autotune.enabled is False


def _numbered_rows(rows: int) -> pd.DataFrame:
    return pd.DataFrame({"row": np.arange(rows, dtype=np.float64), "code": np.zeros(rows, np.int64)})


def _row_stream(data, batches: int, shape: int) -> list:
    stream = []
    for element in data.take(batches):
        assert tuple(element["row"].shape) == (shape, 1) and element["code"].dtype.name == "int64"
        stream.extend(element["row"].numpy()[:, 0])
    return stream


# a batch of every row is the table as it stands, unless asked otherwise or under differential privacy
@pytest.mark.parametrize("rows, batch, buffer, cadmere, in_order", [
    (40, 64, None, False, True), (40, 64, 20, False, True), (64, 64, None, False, True),
    (40, 64, None, True, False), (150, 64, None, False, False)])
def test_whole_table_batches_keep_the_rows_order(trained, rows, batch, buffer, cadmere, in_order):
    synth = PlurionSynthesizer(trained.df_meta, config=fast_config(batch_size=batch, buffer_size=buffer,
                                                                   cadmere=cadmere))
    shape = min(rows, batch)
    stream = _row_stream(synth.create_tf_dataset(_numbered_rows(rows)), 3, shape)
    if in_order:
        assert stream == list(range(rows)) * 3
    else:
        assert stream[:shape] != list(range(shape))
    assert synth.create_tf_dataset(_numbered_rows(rows)).options().autotune.enabled is False


def test_custom_loss_weight_reaches_the_engine_as_float(table):
    synth = PlurionSynthesizer(MetaExtractor.extract(table), config=fast_config())
    seen = []
    synth._engine.set_custom_loss = lambda fn, w: seen.append((fn, w))
    synth.learn(table, num_iterations=0, verbose=0, custom_loss_weight=2)
    assert seen == [(None, 2.0)] and type(seen[0][1]) is float
    assert int(synth.optimizer.iterations.numpy()) == 0


def test_categorical_frequencies(trained, table):
    from tessaly.common.values import CategoricalValue

    pre = trained._fit_transform_df(table.copy())
    for value in trained._engine.df_value.values():
        if isinstance(value, CategoricalValue):
            freqs = value.frequencies.numpy()
            assert len(freqs) == value.num_categories_with_nan
            expected = pre[value.name].value_counts(normalize=True)
            for code, share in expected.items():
                if 0 <= code < len(freqs):
                    assert freqs[int(code)] == pytest.approx(share, abs=1e-6)


def test_losses_without_data(trained):
    assert trained._get_losses() == {}


# ---------------------------------------------------------------------------
# synthesis

@pytest.mark.parametrize("batch,rows,progress,calls", [
    (None, 10, [0, 98, 100], [10]),
    (4, 10, [0, 49, 98, 100], [2, 4, 4]),
    (3, 10, [0, 33, 65, 98, 100], [1, 3, 3, 3]),
    (10, 40, [0, 24, 49, 74, 98, 100], [10, 10, 10, 10]),
    (10, 10, [0, 98, 100], [10]),
    (20, 10, [0, 98, 100], [10]),
])
def test_batches_and_progress(trained, monkeypatch, batch, rows, progress, calls):
    monkeypatch.setattr(trained.config, "synthesis_batch_size", batch)
    engine = trained._engine
    original = engine.synthesize_batches
    counts = []

    def spy(sizes, association_rules):
        for size, out in zip(sizes, original(sizes, association_rules=association_rules)):
            counts.append(int(size))
            yield out

    monkeypatch.setattr(engine, "synthesize_batches", spy, raising=False)
    seen = []
    out = trained.synthesize(rows, progress_callback=seen.append)
    assert seen == progress and counts == calls
    assert len(out) == rows and list(out.columns) == trained.df_meta.columns


def test_hundred_rows_in_batches_of_eight(trained, monkeypatch):
    monkeypatch.setattr(trained.config, "synthesis_batch_size", 8)
    seen = []
    trained.synthesize(100, progress_callback=seen.append)
    assert seen[0] == 0 and seen[-1] == 100 and len(seen) == 14 and seen[-2] == 98


@pytest.mark.parametrize("bad,got", [(True, "bool"), (np.int64(3), "numpy.int64"), (3.0, "float")])
def test_num_rows_must_be_int(trained, bad, got):
    seen = []
    message = f"Argument 'num_rows' has incorrect type (expected int, got {got})"
    with pytest.raises(TypeError, match=re.escape(message)):
        trained.synthesize(bad, progress_callback=seen.append)
    assert seen == []


@pytest.mark.parametrize("rows", [0, -3])
def test_num_rows_must_be_positive(trained, rows):
    seen = []
    with pytest.raises(ValueError, match=re.escape(f"Given 'num_rows' must be greater than zero, given '{rows}'.")):
        trained.synthesize(rows, progress_callback=seen.append)
    assert seen == [0]


def test_generated_rows_keep_the_rule_and_the_columns(trained, table):
    out = trained.synthesize(3000, produce_nans=False)
    assert list(out.columns) == list(table.columns)
    assert not out.isna().any().any()
    real = set(zip(table["kind"], table["size"]))
    assert set(zip(out["kind"], out["size"])) <= real


def test_rule_over_a_continuous_column_is_refused(table):
    meta = MetaExtractor.extract(table)
    synth = PlurionSynthesizer(meta, config=fast_config())
    meta.associations.append(Association(["x", "kind"]))
    with pytest.raises(ValueError) as info:
        synth.synthesize(5)
    text = str(info.value)
    assert text.startswith("Association rule 'Association(associations=['x', 'kind'], nan_associations=[])' "
                           "contains a column 'x' that is modeled as a continuous column.")
    assert text.endswith("type_overrides=[Histogram(df_meta['x'])]\n... )")


def test_rule_over_an_unmodelled_column_names_it(table):
    """A rule column that no model generates is named, not checked against another column's model."""
    meta = MetaExtractor.extract(table)
    synth = PlurionSynthesizer(meta, config=fast_config())
    meta.associations.append(Association(["kind", "missing"]))
    with pytest.raises(ValueError, match="contains a column 'missing' that no model of this synthesizer generates"):
        synth.synthesize(5)


def test_split_of_rules(trained):
    engine_rule, other, empty = Association(["kind", "size"]), Association(["kind", "elsewhere"]), Association([])
    ours, rest = trained._split_engine_non_engine_associations([engine_rule, other, empty])
    assert ours == [engine_rule, empty] and rest == [other]
    with pytest.raises(TypeError, match=re.escape("expected list, got tuple")):
        trained._split_engine_non_engine_associations((engine_rule,))


def test_all_shallow_table_skips_the_engine():
    df = pd.DataFrame({"code": [f"c{i}" for i in range(200)]})
    synth = PlurionSynthesizer.from_df(df, config=fast_config())
    synth.learn(df, verbose=0)
    assert synth._steps_per_epoch is None
    seen = []
    out = synth.synthesize(7, progress_callback=seen.append)
    assert seen == [0, 100] and list(out.columns) == ["code"] and len(out) == 7
    # codes all distinct are identifiers: new ones of the same form, none of the real ones
    assert out["code"].str.match(r"^c\d{1,3}$").all() and not out["code"].isin(df["code"]).any()


# column names TensorFlow would refuse in its own names: a lone surrogate, separators, blanks,
# nothing at all, other scripts, a NUL; each kind of column (deep and shallow) bears some
HOSTILE = ["\udcff", "a/b", " ", "", "\u540d\u524d", "\x00", "\U0001f600", "..", "_-", "a b:c", "-loss",
           "\ud800x", "id\udcff"]


def test_hostile_column_names_learn_synthesize_and_round_trip(tmp_path):
    rng = np.random.default_rng(5)
    n = 200
    makers = [lambda: rng.normal(size=n), lambda: rng.choice(["r", "g", None], n).astype(object),
              lambda: pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 900, n), unit="D"),
              lambda: rng.integers(0, 4, n)]
    df = pd.DataFrame({name: makers[i % 4]() for i, name in enumerate(HOSTILE[:-1])})
    df[HOSTILE[-1]] = [f"row {i}" for i in range(n)]  # a shallow column
    df.iloc[::7, 0] = np.nan
    synth = PlurionSynthesizer.from_df(df, config=fast_config())
    assert HOSTILE[-1] in synth._df_model_shallow and "\udcff" in synth._df_model_deep
    synth.learn(df, num_iterations=3, verbose=0)
    out = synth.synthesize(20, produce_nans=False)
    assert list(out.columns) == HOSTILE and len(out) == 20
    assert not out[HOSTILE[:-1]].isna().any().any()
    path = tmp_path / "m.tessaly"
    synth.export_model(str(path))
    assert list(PlurionSynthesizer.import_model(str(path)).synthesize(5).columns) == HOSTILE


@pytest.mark.parametrize("labels", [[0, 1, 2], [0, "b", 2.5], ["a", 1, "c"]])
def test_non_text_labels_learn_synthesize_and_round_trip(tmp_path, labels):
    rng = np.random.default_rng(2)
    n = 200
    df = pd.DataFrame(dict(zip(labels, [rng.normal(size=n), rng.choice(["r", "g", None], n).astype(object),
                                        pd.Categorical(rng.choice(["p", "q"], n))])))
    synth = PlurionSynthesizer.from_df(df, config=fast_config())
    synth.learn(df, num_iterations=3, verbose=0)
    out = synth.synthesize(20, produce_nans=False)
    assert list(out.columns) == labels and not out.isna().any().any()
    assert isinstance(out[labels[2]].dtype, pd.CategoricalDtype)  # dtypes restored under the labels
    path = tmp_path / "m.tessaly"
    synth.export_model(str(path))
    assert list(PlurionSynthesizer.import_model(str(path)).synthesize(5).columns) == labels
    with pytest.raises(ValueError, match=f"lacks the columns '{labels[0]}'"):
        synth.learn(df.drop(columns=[labels[0]]), num_iterations=1, verbose=0)


def test_empty_table_gives_rows_without_columns():
    synth = PlurionSynthesizer(DataFrameMeta(name="t").extract(pd.DataFrame(index=range(3))), config=fast_config())
    seen = []
    out = synth.synthesize(4, progress_callback=seen.append)
    assert out.shape == (4, 0) and seen == [0]


# ---------------------------------------------------------------------------
# encoding

def test_encode(trained, table):
    picked = table.iloc[[5, 1, 9]].copy()
    before = picked.copy()
    latent = trained._encode(picked)
    width = trained.config.latent_size
    assert list(latent.columns) == [f"m_{i}" for i in range(width)] + [f"s_{i}" for i in range(width)]
    assert latent.shape == (3, 2 * width) and latent.index.tolist() == [0, 1, 2]
    assert (latent[[f"s_{i}" for i in range(width)]] > 0).all().all()
    pd.testing.assert_frame_equal(picked, before)


def test_deterministic_reconstruction(trained, table):
    picked = table.iloc[[7, 3, 11, 2]].copy()
    picked.loc[picked.index[0], "colour"] = np.nan
    before = picked.copy()
    first = trained._encode_deterministic(picked)
    second = trained._encode_deterministic(picked)
    pd.testing.assert_frame_equal(first, second)
    assert first.index.tolist() == [7, 3, 11, 2] and list(first.columns) == list(table.columns)
    pd.testing.assert_frame_equal(picked, before)
    assert not first.isna().any().any()


# ---------------------------------------------------------------------------
# persistence

def test_export_import_round_trip(trained, tmp_path):
    buffer = io.BytesIO()
    trained.export_model(buffer)
    buffer.seek(0)
    again = PlurionSynthesizer.import_model(buffer)
    assert type(again) is PlurionSynthesizer
    assert again.config == trained.config and again._cadmere is False and again.type_overrides is None
    assert again._losses == {} and again.optimizer is not trained.optimizer
    out = again.synthesize(200, produce_nans=False)
    assert list(out.columns) == trained.df_meta.columns and len(out) == 200
    assert set(zip(out["kind"], out["size"])) <= set(zip(small_table()["kind"], small_table()["size"]))
    latent_a = trained._encode(small_table().head(20))
    latent_b = again._encode(small_table().head(20))
    pd.testing.assert_frame_equal(latent_a, latent_b, atol=1e-5)

    path = tmp_path / "model.tessaly"
    with open(path, "wb") as f:
        trained.export_model(f, title="t", description="d", author="a")
    class Sub(PlurionSynthesizer):
        pass
    from_path = Sub.import_model(str(path))
    assert type(from_path) is PlurionSynthesizer


@pytest.mark.parametrize("version,ok", [("2.8", True), ("2.10", True), ("3.0", True),
                                        ("2.7.9", False), ("2.8rc1", False), (None, False)])
def test_version_check(version, ok):
    d = {} if version is None else {"version": version}
    if ok:
        PlurionSynthesizer.check_model_dict_compatibility(d)
    else:
        message = f"Attemped to load model with version: {version}. Required: >= 2.8"
        with pytest.raises(IncompatibleSynthesizerVersion, match=re.escape(message)):
            PlurionSynthesizer.check_model_dict_compatibility(d)
    assert issubclass(IncompatibleSynthesizerVersion, ValueError)


@pytest.mark.parametrize("change, message", [
    (lambda v: v.update(version="not a version"), "InvalidVersion"),
    (lambda v: v.update(version=28), "Invalid version: 28"),
    (lambda v: v.pop("df_meta"), "KeyError: 'df_meta'"),
    (lambda v: v.update(df_model="a text"), "does not hold a usable model: TypeError"),
    (lambda v: v.update(config={"latent_size": "eight", "no_such_field": 1}), "no_such_field"),
    (lambda v: v["engine"]["latent_prior"].update(mean_codes=np.zeros((3, 2), np.int16)),
     "ValueError: latent_prior mean_codes must be a non-empty"),
    (lambda v: v["engine"]["latent_prior"].update(dimensions=np.array([0, 99])),
     "ValueError: latent_prior dimensions must be increasing indices below"),
    (lambda v: v["engine"]["latent_prior"].pop("log_deviation_offsets"), "KeyError: 'log_deviation_offsets'"),
])
def test_import_of_a_malformed_model_dictionary_is_a_model_file_error(trained, change, message):
    from tessaly.common.binary_builder import ModelBinary, ModelFileError

    buffer = io.BytesIO()
    trained.export_model(buffer)
    variables = ModelBinary.from_file_or_path(io.BytesIO(buffer.getvalue())).get_model_dict()
    change(variables)
    buffer = io.BytesIO()
    ModelBinary.write(buffer, variables)
    buffer.seek(0)
    with pytest.raises(ModelFileError, match=re.escape(message)):
        PlurionSynthesizer.import_model(buffer)
    # an old model keeps its own refusal
    variables["version"] = "2.7"
    buffer = io.BytesIO()
    ModelBinary.write(buffer, variables)
    buffer.seek(0)
    with pytest.raises(IncompatibleSynthesizerVersion):
        PlurionSynthesizer.import_model(buffer)


def test_variables_dictionary(trained):
    variables = trained._get_variables()
    assert list(variables)[-11:] == ["config", "type_overrides", "cadmere", "privacy_config", "epsilon", "df_meta",
                                     "df_model", "df_model_shallow", "df_model_deep", "df_transformer", "engine"]
    assert variables["config"] == asdict(trained.config) and variables["epsilon"] is None
    slim = {k: v for k, v in variables.items() if k not in ("config", "type_overrides", "cadmere",
                                                            "privacy_config", "epsilon")}
    again = PlurionSynthesizer._from_dict(slim)
    assert again.config == PlurionConfig() and again._cadmere is False and again._engine.epsilon is None
    with pytest.raises(KeyError):
        PlurionSynthesizer._from_dict({k: v for k, v in variables.items() if k != "engine"})


def test_title_must_be_text(trained):
    with pytest.raises(TypeError, match=re.escape("Argument 'title' has incorrect type (expected str, got int)")):
        trained.export_model(io.BytesIO(), title=3)


# ---------------------------------------------------------------------------
# privacy budget

class EngineStub:
    pass


def with_budget(cadmere, value, has_epsilon=True):
    synth = PlurionSynthesizer.__new__(PlurionSynthesizer)
    synth._cadmere = cadmere
    synth._engine = EngineStub()
    if has_epsilon:
        synth._engine.epsilon = value
    return synth


@pytest.mark.parametrize("cadmere,value,has_epsilon,expected", [
    (False, 1.5, True, None), (True, None, False, None), (True, None, True, None), (True, 1.5, True, 1.5),
    (True, np.float64(2.5), True, 2.5), (True, np.float32(0.5), True, 0.5),
])
def test_epsilon(cadmere, value, has_epsilon, expected):
    result = with_budget(cadmere, value, has_epsilon).epsilon
    assert result == expected and (result is None or type(result) is float)


@pytest.mark.parametrize("value,got", [("1.0", "str"), (True, "bool"), ([1.0], "list")])
def test_epsilon_refuses_what_is_no_number(value, got):
    with pytest.raises(TypeError, match=re.escape(f"Expected float, got {got}")):
        with_budget(True, value).epsilon


def test_engine_budget_reaches_the_synthesizer(trained, monkeypatch):
    monkeypatch.setattr(trained, "_cadmere", True)
    trained._engine.epsilon = np.float64(0.75)
    try:
        assert trained.epsilon == 0.75 and type(trained.epsilon) is float
        assert trained._get_variables()["epsilon"] == 0.75
    finally:
        trained._engine.epsilon = None


# ---------------------------------------------------------------------------
# construction from a frame, diagnostics

def test_from_df(table):
    class Sub(PlurionSynthesizer):
        pass

    overrides = []
    synth = Sub.from_df(table, config=fast_config(), model_overrides=overrides)
    assert type(synth) is Sub and synth.type_overrides is overrides
    assert synth.df_meta.columns == list(table.columns)
    with pytest.raises(TypeError, match=re.escape("Argument 'annotations' has incorrect type (expected list, got tuple)")):
        PlurionSynthesizer.from_df(table, annotations=())


def test_diagnostics(trained):
    report = trained.diagnostics()
    assert set(report) >= set(trained._df_model_deep)
    assert all(isinstance(v, dict) and "is_deep" in v for v in report.values())
    assert all(report[name]["is_deep"] for name in trained._df_model_deep)


@pytest.mark.parametrize("column", [
    pytest.param(np.random.default_rng(0).choice([1.0, 2.0], 300), id="every_value_a_point_mass"),
    pytest.param(np.full(300, np.nan), id="all_missing_float"),
])
def test_degenerate_numeric_columns_learn_and_synthesize(column):
    df = pd.DataFrame({"a": column, "b": np.random.default_rng(1).normal(size=300)})
    synth = PlurionSynthesizer.from_df(df, config=fast_config())
    synth.learn(df, num_iterations=50, verbose=0)
    out = synth.synthesize(100)
    assert len(out) == 100
    assert set(out["a"].dropna()) <= set(df["a"].dropna())
    assert out["a"].isna().all() == df["a"].isna().all()


# ---------------------------------------------------------------------------
# batched synthesis: inversion per batch

@pytest.fixture(scope="module")
def mixed():
    """A synthesizer over an integer and a boolean column (the second with missing values), a
    number and a shallow (unique text) column, trained briefly."""
    rng = np.random.default_rng(8)
    n = 400
    df = pd.DataFrame({
        "count": rng.poisson(3.0, n),
        "flag": rng.random(n) < 0.4,
        "amount": np.round(rng.gamma(2.0, 10.0, n), 2),
        "code": [f"c{i}" for i in range(n)],
    })
    df["flag"] = df["flag"].astype(object)
    df.loc[rng.random(n) < 0.2, "flag"] = np.nan
    synth = PlurionSynthesizer.from_df(df, config=fast_config())
    synth.learn(df, num_iterations=20, verbose=0)
    return synth


def _batches_with_and_without_missing(synth, counts):
    """Engine outputs of the given batch sizes; only the last batch holds missing values (code 0 of
    the categorical values, the missing marker of the indicators)."""
    engine = synth._engine
    batches = []
    for k, count in enumerate(counts):
        out = {name: np.asarray(v).copy() for name, v in engine.synthesize(count).items()}
        for name in out:
            if name.endswith("_nan"):
                out[name][:] = 1
            elif isinstance(engine.df_value[name], CategoricalValue):
                out[name] = np.maximum(out[name], 1)
        if k == len(counts) - 1:
            for name in out:
                if name.endswith("_nan") or isinstance(engine.df_value.get(name), CategoricalValue):
                    out[name][::3] = 0 if not name.endswith("_nan") else 2
        batches.append(out)
    return batches


@pytest.mark.parametrize("produce_nans", [True, False])
def test_batches_inverted_one_by_one_give_the_rows_of_one_inverse(mixed, monkeypatch, produce_nans):
    counts = [3, 8, 8]
    batches = _batches_with_and_without_missing(mixed, counts)
    whole = {name: np.concatenate([b[name] for b in batches]) for name in batches[0]}
    expected = mixed._df_transformer.inverse_transform(pd.DataFrame.from_dict(whole), produce_nans=produce_nans,
                                                       inplace=True)
    # an integer and a boolean column that hold missing values only in the last batch
    first = mixed._df_transformer.inverse_transform(pd.DataFrame.from_dict(dict(batches[0])))
    assert (first["count"].dtype, first["flag"].dtype) == (np.int64, bool)
    if produce_nans:
        assert (expected["count"].dtype, expected["flag"].dtype) == (np.float64, object)

    monkeypatch.setattr(mixed.config, "synthesis_batch_size", 8)
    monkeypatch.setattr(mixed._engine, "synthesize_batches", lambda counts, association_rules: iter(batches),
                        raising=False)
    out = mixed.synthesize(sum(counts), produce_nans=produce_nans)
    assert list(out.columns) == mixed.df_meta.columns and isinstance(out.index, pd.RangeIndex)
    assert out["code"].notna().all()
    if not produce_nans:
        # a missing code takes the code of another row of its own batch: those rows are drawn
        assert out.notna().all().all()
        drawn = pd.DataFrame({n: whole[n] == 0 for n in whole if n in ("count", "flag")}).any(axis=1)
        out, expected = out[~drawn], expected[~drawn]
    # the synthesizer gives every column back in the learned table's dtype where its values allow
    expected = mixed.df_meta.restore_dtypes(expected.copy())
    pd.testing.assert_frame_equal(out[list(expected.columns)], expected, check_exact=True)


def test_one_generation_graph_serves_every_batch_size(trained, monkeypatch):
    monkeypatch.setattr(trained.config, "synthesis_batch_size", 7)
    trained.synthesize(17)  # batches of 3 and 7 rows
    trained.synthesize(40)  # 5 and 7
    rules = trained._split_engine_non_engine_associations(trained.df_meta.associations)[0]
    graphs = trained._engine._generation_function(rules)
    assert (graphs.pieces or graphs.from_codes).experimental_get_tracing_count() == 1
    from_codes = graphs.from_codes
    decoded = trained._engine.decode(np.zeros((5, trained.config.latent_size)), association_rules=rules)
    trained._engine.decode(np.zeros((9, trained.config.latent_size)), association_rules=rules)
    assert from_codes.experimental_get_tracing_count() == 1 and all(len(v) == 5 for v in decoded.values())


def test_shallow_columns_join_the_engine_columns_in_metadata_order(mixed):
    n = 6
    deep = pd.DataFrame({"amount": np.arange(n, dtype=float), "extra": 1, "count": np.arange(n) * 2,
                         "flag": [True, False] * 3, "code": "from the engine"})
    for index in (pd.RangeIndex(n), pd.Index([5, 3, 1, 0, 2, 4])):
        frame = deep.set_axis(index)
        before = frame.copy()
        out = mixed._shallow_synthesize(frame, produce_nans=False)
        assert list(out.columns) == mixed.df_meta.columns and out.index.equals(index)
        assert out["code"].str.startswith("c").all()  # the shallow model's column wins
        pd.testing.assert_frame_equal(out[["count", "flag", "amount"]], frame[["count", "flag", "amount"]])
        pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("epochs, callbacks, cadmere, per_call", [
    pytest.param(None, None, False, PlurionConfig().steps_per_execution, id="early_stopping_alone"),
    pytest.param(3, None, False, 1, id="counted_iterations"),
    pytest.param(None, "mine", False, 1, id="callers_callbacks"),
    pytest.param(None, None, True, 1, id="privacy_budget"),
])
def test_steps_per_call_only_where_no_callback_watches_single_steps(table, epochs, callbacks, cadmere, per_call):
    synth = PlurionSynthesizer(MetaExtractor.extract(table), config=fast_config(cadmere=cadmere))
    synth._engine.fit = FitSpy(synth)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synth.fit_engine(None, epochs=epochs, callbacks=[object()] if callbacks else None)
    assert synth._engine.steps_per_execution == per_call


def test_several_steps_per_call_train_exact_epochs(table):
    synth = PlurionSynthesizer.from_df(table, config=fast_config())
    data = synth.create_tf_dataset(synth.preprocess_df(table))
    synth._engine.set_steps_per_execution(25)
    history = synth._engine.fit(data, steps_per_epoch=50, epochs=2, verbose=0)
    assert int(synth.optimizer.iterations.numpy()) == 100 and len(history.history["total_loss"]) == 2
    with pytest.raises(ValueError, match="steps_per_execution must be at least 1"):
        synth._engine.set_steps_per_execution(0)


def test_the_engines_step_loop_trains_as_keras_loop_does(table, monkeypatch):
    """Seeded, the engine's loop over several steps per call reaches the weights and logs of
    Keras's own loop; a dataset that runs out mid-call keeps the steps run so far."""
    from tessaly.common.generative.engine import PlurionEngine

    def train(keras_loop: bool, batches=None):
        with monkeypatch.context() as m:
            if keras_loop:
                m.setattr(PlurionEngine, "make_train_function", tf.keras.Model.make_train_function)
            tf.random.set_seed(5)
            np.random.seed(5)
            synth = PlurionSynthesizer.from_df(table, config=fast_config())
            data = synth.create_tf_dataset(synth.preprocess_df(table))
            synth._engine.set_steps_per_execution(25)
            if batches is None:
                history = synth._engine.fit(data, steps_per_epoch=50, epochs=2, verbose=0)
            else:
                history = synth._engine.fit(data.take(batches), epochs=1, verbose=0)
            return synth, history.history

    (ours, ours_logs), (keras, keras_logs) = train(False), train(True)
    # TensorFlow's threaded reductions may sum in another order from run to run, so the
    # two loops agree to rounding, not bit for bit; a skipped or repeated step is far off
    assert ours_logs.keys() == keras_logs.keys()
    for key in ours_logs:
        np.testing.assert_allclose(ours_logs[key], keras_logs[key], rtol=1e-5, err_msg=key)
    for a, b in zip(ours._engine.variables, keras._engine.variables):
        np.testing.assert_allclose(a.numpy(), b.numpy(), rtol=1e-4, atol=1e-6)
    short, logs = train(False, batches=60)
    assert int(short.optimizer.iterations.numpy()) == 60 and len(logs["total_loss"]) == 1


# ---------------------------------------------------------------------------
# missing values on request

KINDS = ["number", "date", "text", "flag", "category"]


def table_with_missing_values(n=1200, seed=11, distinct=4):
    """Every column kind with about a tenth of its cells missing; `distinct` values per discrete column."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "number": rng.normal(size=n),
        "date": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 900, n), unit="D"),
        "text": rng.choice([f"t{i}" for i in range(distinct)], n).astype(object),
        "flag": (rng.random(n) < 0.4).astype(object),
        "category": rng.integers(0, distinct, n).astype(float),
    })
    for column in df.columns:
        df.loc[rng.random(n) < 0.1, column] = pd.NaT if column == "date" else np.nan
    return df


@pytest.fixture(scope="module", params=["deep", "shallow"])
def with_missing(request):
    """A synthesizer of every column kind with missing values: all deep, or the discrete kinds
    shallow (histograms of more values than the engine takes; a flag has too few to be one)."""
    shallow = request.param == "shallow"
    random.seed(5), np.random.seed(5), tf.random.set_seed(5)
    df = table_with_missing_values(distinct=60 if shallow else 4)
    meta = MetaExtractor.extract(df)
    overrides = [Histogram(meta[c]) for c in ("date", "text", "category")] if shallow else None
    synth = PlurionSynthesizer(meta, config=fast_config(), type_overrides=overrides)
    synth.learn(df, num_iterations=400, verbose=0)
    assert shallow == ("text" in synth._df_model_shallow)
    return synth, df


def test_no_missing_values_unless_asked_for(with_missing):
    synth, df = with_missing
    out = synth.synthesize(10_000, produce_nans=False)
    assert out.notna().all().to_dict() == dict.fromkeys(KINDS, True)
    real = df.isna().mean()
    shares = synth.synthesize(10_000, produce_nans=True).isna().mean()
    assert (abs(shares - real) < 0.01).to_dict() == dict.fromkeys(KINDS, True), (shares - real).to_dict()


# ---------------------------------------------------------------------------
# a column of JSON documents whose members hold arrays

def test_json_documents_with_arrays_learn_synthesize_and_round_trip(tmp_path):
    from tessaly.metadata.value import Float, JSON

    rng = np.random.default_rng(5)
    docs = []
    for i in range(240):
        doc = {"n": int(rng.integers(0, 4)),
               "user": {"age": int(rng.integers(20, 60)), "tags": ["a", "b", "c"][: int(rng.integers(0, 4))]}}
        if i % 3 == 0:
            del doc["n"]  # a missing member
        if i % 4 == 0:
            doc["user"]["pets"] = [{"kind": "cat"}] * int(rng.integers(1, 3))
        docs.append(json.dumps(doc))
    df = pd.DataFrame({"x": rng.normal(size=240), "doc": docs})
    meta = DataFrameMeta(name="df_meta", children=[Float("x"), JSON.from_series(df["doc"])]).extract(df)
    synth = PlurionSynthesizer(meta, config=fast_config())
    synth.learn(df, num_iterations=10, verbose=0)

    def check(out):
        assert list(out.columns) == ["x", "doc"] and len(out) == 50
        parsed = [json.loads(t) for t in out["doc"]]
        assert all(isinstance(d["user"]["tags"], list) for d in parsed)
        assert any("pets" in d["user"] and d["user"]["pets"][0] == {"kind": "cat"} for d in parsed)

    check(synth.synthesize(50, produce_nans=False))
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    check(PlurionSynthesizer.import_model(buffer).synthesize(50))
    path = tmp_path / "json.tessaly"
    synth.export_model(str(path))
    again = PlurionSynthesizer.import_model(str(path))
    assert [type(c).__name__ for c in again.df_meta["doc"].children] == [
        type(c).__name__ for c in synth.df_meta["doc"].children]
    check(again.synthesize(50))

# ---------------------------------------------------------------------------
# rules through a model file

RULES = {"shallow": ("a", "b"), "deep": ("c", "d"), "mixed": ("e", "f")}


def table_with_rules(n=900, seed=21):
    """Pairs of columns that only some value pairs join: two shallow columns (more values than the
    engine takes), two deep ones, and a deep one with a shallow one."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 40, n)
    c = rng.integers(0, 4, n)
    f = rng.integers(0, 50, n)
    return pd.DataFrame({
        "a": [f"a{i}" for i in a], "b": [f"b{(7 * i) % 40 + (i % 2) * 40}" for i in a],
        "c": [f"c{i}" for i in c], "d": [f"d{(i * 3 + k) % 6}" for i, k in zip(c, rng.integers(0, 2, n))],
        "e": [f"e{i % 5}" for i in f], "f": [f"f{i}" for i in f],
        "x": rng.normal(size=n),
    })


def broken_pairs(out, real):
    return {name: int((~pd.MultiIndex.from_frame(out[list(cols)]).isin(
        pd.MultiIndex.from_frame(real[list(cols)]))).sum()) for name, cols in RULES.items()}


def test_rules_hold_before_and_after_a_model_file(tmp_path):
    df = table_with_rules()
    meta = MetaExtractor.extract(df, associations=[Association(list(cols)) for cols in RULES.values()])
    synth = PlurionSynthesizer(meta, config=fast_config())
    synth.learn(df, num_iterations=100, verbose=0)
    engine_rules, other_rules = synth._split_engine_non_engine_associations(meta.associations)
    assert [r.associations for r in engine_rules] == [["c", "d"]]
    assert set(synth._df_model_shallow) == {"a", "b", "f"}
    none_broken = dict.fromkeys(RULES, 0)
    out = synth.synthesize(10_000)
    assert broken_pairs(out, df) == none_broken and not out.isna().any().any()

    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    path = tmp_path / "rules.tessaly"
    synth.export_model(str(path))
    for source in (buffer, str(path)):
        again = PlurionSynthesizer.import_model(source)
        out = again.synthesize(10_000)
        assert broken_pairs(out, df) == none_broken and not out.isna().any().any()


def one_to_one_table(n=3000, seed=0):
    """A code and a name of 20 values in a 1:1 mapping, a group the code lies in, and two free columns."""
    rng = np.random.default_rng(seed)
    k = rng.choice(20, n, p=np.arange(20, 0, -1) / 210)
    return pd.DataFrame({"code": [f"C{i}" for i in k], "name": [f"item {chr(97 + i)}" for i in k],
                         "group": np.array(["north", "south", "east", "west"])[k % 4],
                         "day": rng.choice(["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"], n),
                         "amount": np.round(rng.gamma(2, 10, n) * (1 + k % 3), 2)})


def unseen_pair_share(out, real, columns=("code", "name", "group", "day")):
    """The share of rows of ``out`` holding a pair of values of ``columns`` that no row of ``real`` holds."""
    from itertools import combinations

    unseen = np.zeros(len(out), bool)
    for a, b in combinations(columns, 2):
        unseen |= ~pd.MultiIndex.from_frame(out[[a, b]]).isin(pd.MultiIndex.from_frame(real[[a, b]]))
    return unseen.mean()


def test_synthesized_rows_keep_a_one_to_one_mapping_and_a_hierarchy(tmp_path):
    # Drawn from N(0, I), a third of such rows mixed the codes and names of different items.
    tf.keras.utils.set_random_seed(4)
    df = one_to_one_table()
    synth = PlurionSynthesizer.from_df(df)
    synth.learn(df, num_iterations=600, verbose=0)
    assert unseen_pair_share(synth.synthesize(5000), df) < 0.08
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    synth.export_model(str(tmp_path / "mapping.tessaly"))
    for source in (buffer, str(tmp_path / "mapping.tessaly")):
        again = PlurionSynthesizer.import_model(source)
        assert again._engine._latent_prior is not None
        assert unseen_pair_share(again.synthesize(5000), df) < 0.08


# ---------------------------------------------------------------------------
# the same seed, the same model and rows

SEEDED_RUN = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd, tensorflow as tf
    out = sys.argv[1]
    for seed in map(int, sys.argv[2:]):
        np.random.seed(seed)
        tf.random.set_seed(seed)
        from tessaly.complex.plurion import PlurionSynthesizer
        from tessaly.config import PlurionConfig
        from tessaly.metadata.factory import MetaExtractor
        from tessaly.metadata.rules import Association
        rng = np.random.default_rng(0)
        n = 300
        kind = rng.choice(["a", "b", "c"], n)
        df = pd.DataFrame({"x": rng.normal(size=n), "kind": kind.astype(object),
                           "sub": [k + str(rng.integers(2)) for k in kind],
                           "day": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 300, n), unit="D"),
                           "code": [f"u{i}" for i in range(n)]})
        df.loc[rng.random(n) < 0.1, "x"] = np.nan
        # a rule without an allowance stores the memory free at its creation
        meta = MetaExtractor.extract(df, associations=[Association(["kind", "sub"], allocated_memory="1gb")])
        synth = PlurionSynthesizer(meta, config=PlurionConfig(capacity=16, latent_size=4, batch_size=32))
        synth.learn(df, num_iterations=60, verbose=0)
        synth.export_model(f"{out}-{seed}.tessaly")
        synth.synthesize(500).to_pickle(f"{out}-{seed}.pkl")
""")


def test_the_same_seeds_give_the_same_model_file_and_rows_in_fresh_processes(tmp_path):
    """numpy's and TensorFlow's global seeds fix everything, without Python's random module seeded."""
    for name, seeds in (("first", ["0", "1"]), ("second", ["0"])):
        done = subprocess.run([sys.executable, "-c", SEEDED_RUN, str(tmp_path / name), *seeds],
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
    assert (tmp_path / "first-0.tessaly").read_bytes() == (tmp_path / "second-0.tessaly").read_bytes()
    first, second = (pd.read_pickle(tmp_path / f"{name}-0.pkl") for name in ("first", "second"))
    pd.testing.assert_frame_equal(first, second)
    other = pd.read_pickle(tmp_path / "first-1.pkl")
    assert not other["x"].equals(first["x"]) and not other["code"].equals(first["code"])


def test_reconstruction_without_missing_values_takes_the_category_the_row_points_to():
    """A row whose text is missing gets, under produce_nans=False, the text its number goes with
    more often than a category drawn from the others would (half the rows)."""
    np.random.seed(4), tf.random.set_seed(4)
    rng = np.random.default_rng(4)
    n = 600
    x = rng.normal(size=n)
    df = pd.DataFrame({"x": x, "sign": np.where(x > 0, "pos", "neg").astype(object)})
    df.loc[rng.random(n) < 0.3, "sign"] = np.nan
    synth = PlurionSynthesizer(MetaExtractor.extract(df), config=fast_config())
    synth.learn(df, num_iterations=300, verbose=0)
    holed = df[df["sign"].isna()]
    out = synth._encode_deterministic(holed, produce_nans=False)
    assert out["sign"].notna().all()
    assert (out["sign"].to_numpy() == np.where(holed["x"] > 0, "pos", "neg")).mean() > 0.6
    assert synth._encode_deterministic(holed, produce_nans=True)["sign"].isna().mean() > 0.5
