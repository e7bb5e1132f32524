"""The regular time-series synthesizer on the sequence base."""

import io
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tessaly.common.binary_builder import ModelFileError

from tessaly.complex.quenlar import Quenlar
from tessaly.complex.wendle import WendleSynthesizer
from tessaly.config import DeepStateConfig


def series(lengths=(4, 2, 3), seed=0):
    rng = np.random.default_rng(seed)
    rows = []
    for e, length in enumerate(lengths):
        # rows arrive out of time order: preprocessing orders each entity by time
        for s in rng.permutation(length):
            rows.append({"id": e, "t": int(s), "y": float(e) + 0.1 * float(s), "c": float(e)})
    return pd.DataFrame(rows)


def config():
    return DeepStateConfig(capacity=8, latent_size=2, batch_size=2, max_time_steps=4)


def test_entities_are_ordered_by_time_and_filled_up_with_marked_rows():
    w = WendleSynthesizer(series(), "id", "t", event_cols=["y"], const_cols=["c"], config=config())
    assert isinstance(w, Quenlar)
    p = w.df_processed
    assert p.groupby(level=0).size().to_list() == [4, 4, 4]
    # the time is learned as the entity's start and the steps between its rows
    assert p.loc[0, "t_0"].to_list() == [0] * 4 and p.loc[0, "t"].to_list()[1:] == [1, 1, 1]
    assert p.loc[1, "c"].to_list() == [1.0] * 4 and p.loc[1, "y"].to_list() == [1.0, 1.1, 1.1, 1.1]
    assert w._pad_rows.tolist() == [False] * 4 + [False, False, True, True] + [False] * 3 + [True]
    assert [list(m.keys()) for m in (w.df_model_id, w.df_model_const, w.df_model_wendle, w.df_model_exog)] == \
        [["id"], ["c", "t_0"], ["y", "t"], []]


def test_generation_gives_the_training_columns():
    w = WendleSynthesizer(series(), "id", "t", event_cols=["y"], const_cols=["c"], config=config())
    w.learn(epochs=1, steps_per_epoch=2)
    out = w.synthesize(3)
    assert list(out.columns) == ["t", "y", "c"] and len(out) == 3
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'n' has incorrect type (expected int, got bool)")):
        w.synthesize(True)


@pytest.mark.parametrize("through_path", [False, True])
def test_a_model_file_gives_back_the_synthesizer_that_wrote_it(tmp_path, through_path):
    df = series(lengths=(5, 4, 6, 3), seed=1)
    df.loc[::4, "y"] = np.nan
    w = WendleSynthesizer(df, "id", "t", event_cols=["y"], const_cols=["c"], config=config())
    w.learn(epochs=1, steps_per_epoch=3)
    if through_path:
        target = tmp_path / "series.tessaly"
        w.export_model(str(target))
        back = WendleSynthesizer.import_model(str(target))
    else:
        buffer = io.BytesIO()
        w.export_model(buffer)
        buffer.seek(0)
        back = WendleSynthesizer.import_model(buffer)
    for kwargs in (dict(), dict(id=1, df_const=pd.DataFrame({"c": [1.0]}))):
        outs = []
        for synth in (w, back):
            tf.random.set_seed(3)
            np.random.seed(3)
            outs.append(synth.synthesize(4, **kwargs))
        pd.testing.assert_frame_equal(*outs)


def test_a_file_that_is_no_model_is_refused():
    with pytest.raises(ModelFileError, match="Not a model file"):
        WendleSynthesizer.import_model(io.BytesIO(b"not a zip"))
