"""What both sequence synthesizers hand back: real steps only, time going forward, the input's
time type, empty requests, the entity's constants and model files."""

import io
import re
import zipfile

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tessaly.common.binary_builder import ModelBinary, ModelFileError
from tessaly.common.generative.deep_state import STEP_MASK, _names
from tessaly.complex.kathon import Kathon
from tessaly.complex.wendle import WendleSynthesizer
from tessaly.config import DeepStateConfig

SYNTHESIZERS = [pytest.param(Kathon, id="events"), pytest.param(WendleSynthesizer, id="series")]


def mixed_lengths(entities=120, integer_time=False, seed=0):
    """Half the entities have 4 steps and half 12; no value is missing anywhere."""
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(entities):
        t = int(rng.integers(0, 10)) if integer_time else float(rng.integers(0, 10))
        x = float(rng.normal())
        for _ in range(4 if e % 2 else 12):
            t += int(rng.integers(1, 3)) if integer_time else float(rng.uniform(0.5, 1.5))
            x = 0.8 * x + float(rng.normal(scale=0.5))
            rows.append({"id": e, "t": t, "y": x, "k": "ab"[int(x > 0)], "c": float(e % 3)})
    return pd.DataFrame(rows)


def trained(cls, df, steps=150, **kwargs):
    config = DeepStateConfig(capacity=16, latent_size=4, batch_size=32, max_time_steps=12)
    synth = cls(df, "id", "t", event_cols=["y", "k"], config=config, **kwargs)
    synth.learn(epochs=1, steps_per_epoch=steps)
    return synth


@pytest.fixture(scope="module", params=SYNTHESIZERS)
def mixed(request):
    return trained(request.param, mixed_lengths(), const_cols=["c"])


@pytest.mark.parametrize("produce_nans", [True, False])
def test_every_generated_step_is_a_real_one_and_time_rises(mixed, produce_nans):
    """Short entities end where long ones go on: the end is never generated as empty rows."""
    for _ in range(40):
        out = mixed.synthesize(12, produce_nans=produce_nans)
        assert len(out) == 12
        assert not out[["y", "k"]].isna().all(axis=1).any()
        assert (np.diff(out["t"].to_numpy(dtype=float)) > 0).all(), out["t"].tolist()


def test_steps_beyond_the_learned_length_go_on(mixed):
    out = mixed.synthesize(30)
    assert len(out) == 30 and out["y"].notna().all() and out["t"].is_monotonic_increasing


def test_no_step_gives_an_empty_frame_of_the_columns_and_a_negative_count_is_refused(mixed):
    one = mixed.synthesize(1)
    empty = mixed.synthesize(0)
    assert len(empty) == 0 and list(empty.columns) == list(one.columns)
    assert empty.dtypes.to_dict() == one.dtypes.to_dict()
    with pytest.raises(ValueError, match=re.escape(
            "n is the number of steps to generate and cannot be negative, got -1")):
        mixed.synthesize(-1)


def test_an_id_without_its_constants_names_the_constant_columns(mixed):
    message = ("df_const is None but df_value_const.learned_input_size != 0. Ensure that df_const is supplied "
               "with the column names ['c']")
    with pytest.raises(ValueError, match=re.escape(message)):
        mixed.synthesize(5, id=3)
    out = mixed.synthesize(5, id=3, df_const=pd.DataFrame({"c": [1.0]}))
    assert (out["id"] == 3).all() and len(out) == 5


@pytest.mark.parametrize("cls", SYNTHESIZERS)
def test_integer_times_come_back_as_integers_and_ids_need_no_constants(cls):
    df = mixed_lengths(entities=16, integer_time=True)
    synth = trained(cls, df.drop(columns=["c"]))
    out = synth.synthesize(6, id=2)
    assert out["t"].dtype == df["t"].dtype and out["t"].is_monotonic_increasing
    assert (out["id"] == 2).all()


def test_filler_steps_do_not_reach_the_loss():
    """Whatever a filler step holds, the engine's loss is the same."""
    engine = trained(Kathon, mixed_lengths(entities=8))._engine
    steps = 12
    real = np.ones((2, steps), np.float32)
    real[:, 4:] = 0.0
    data = {v.name: tf.zeros((2, 1), dtype=v.dtype) for c in (engine.df_value_id, engine.df_value_const)
            for v in _names(c)}
    data[STEP_MASK] = tf.constant(real)
    losses = []
    for filler in (0, 1):
        for v in _names(engine.df_value_wendle):
            values = np.where(real > 0, 0.0, filler * (3.0 if tf.as_dtype(v.dtype).is_floating else 1))
            data[v.name] = tf.cast(tf.constant(values), v.dtype)
        tf.random.set_seed(1)
        losses.append(float(engine._compute_losses(data)["wendle_loss"]))
    assert losses[0] == pytest.approx(losses[1])


# --- model files -------------------------------------------------------------------------------------

@pytest.fixture(scope="module", params=SYNTHESIZERS)
def holey(request):
    """Trained on a frame whose text and number columns both miss values."""
    df = mixed_lengths(entities=16)
    df.loc[::5, "k"] = None
    df.loc[::7, "y"] = np.nan
    return trained(request.param, df, steps=20, const_cols=["c"])


def model_file(synth) -> bytes:
    buffer = io.BytesIO()
    synth.export_model(buffer)
    return buffer.getvalue()


def seeded(synth, **kwargs):
    tf.random.set_seed(5)
    np.random.seed(5)
    return synth.synthesize(6, **kwargs)


@pytest.mark.parametrize("through", ["path", "file_object"])
def test_an_imported_model_generates_what_its_original_did(holey, tmp_path, through):
    data = model_file(holey)
    if through == "path":
        path = tmp_path / "model.tessaly"
        path.write_bytes(data)
        source = str(path)
    else:
        source = io.BytesIO(data)
    back = type(holey).import_model(source)
    assert type(back) is type(holey)
    for kwargs in ({}, {"produce_nans": False}, {"id": 3, "df_const": pd.DataFrame({"c": [0.0]})}):
        pd.testing.assert_frame_equal(seeded(back, **kwargs), seeded(holey, **kwargs))
    assert seeded(back, produce_nans=False)[["y", "k"]].notna().all().all()


def test_a_stored_dictionary_without_config_or_clusters_imports_with_defaults(holey):
    variables = ModelBinary.from_file_or_path(io.BytesIO(model_file(holey))).get_model_dict()
    del variables["config"], variables["clusters"]
    buffer = io.BytesIO()
    ModelBinary.write(buffer, variables)
    buffer.seek(0)
    back = type(holey).import_model(buffer)
    assert back.config == DeepStateConfig() and back.clusters == {}
    assert (back.bs, back.max_time_steps) == (DeepStateConfig().batch_size, DeepStateConfig().max_time_steps)
    out = back.synthesize(4, id=3, df_const=pd.DataFrame({"c": [0.0]}))
    assert list(out.columns) == list(holey.columns) and len(out) == 4


def zip_of_other_things() -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("notes.txt", "no model here")
    return buffer.getvalue()


@pytest.mark.parametrize("cls", SYNTHESIZERS)
@pytest.mark.parametrize("data, message", [
    (b"", "Not a model file"),
    (b"not a zip", "Not a model file"),
    (zip_of_other_things(), "Not a model file: the member .* is missing"),
])
def test_a_file_that_holds_no_model_is_refused(cls, data, message, tmp_path):
    path = tmp_path / "other.bin"
    path.write_bytes(data)
    for source in (io.BytesIO(data), str(path)):
        with pytest.raises(ModelFileError, match=message):
            cls.import_model(source)
