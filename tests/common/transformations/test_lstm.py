"""The LSTM layer: single sequences and batches, the packed state and the three output modes."""

import subprocess
import sys

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.transformations.lstm import LstmTransformation


def close(a, b):
    np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("shape, flags, output_size, expected", [
    pytest.param((7, 3), {}, 5, (7, 5), id="single_sequences"),
    pytest.param((7, 3), dict(return_sequences=False), 5, (5,), id="single_last_step"),
    pytest.param((2, 7, 3), {}, 5, (2, 7, 5), id="batch_sequences"),
    pytest.param((2, 7, 3), dict(return_sequences=False), 5, (2, 5), id="batch_last_step"),
    pytest.param((7, 3), dict(return_state=True), 8, (8,), id="single_state"),
    pytest.param((2, 7, 3), dict(return_state=True), 8, (2, 8), id="batch_state"),
    pytest.param((7, 3), dict(return_state=True, return_state_and_x=True), 8, (8,), id="state_wins"),
    pytest.param((7, 3), dict(return_state_and_x=True), 6, ((12,), (7, 6)), id="single_state_and_x"),
    pytest.param((2, 7, 3), dict(return_state_and_x=True, return_sequences=False), 6, ((2, 12), (2, 6)),
                 id="batch_state_and_x"),
])
def test_output_shapes(shape, flags, output_size, expected):
    layer = LstmTransformation("lstm", 3, output_size, **flags)
    got = layer(tf.random.normal(shape))
    if isinstance(got, tuple):
        assert tuple(t.shape for t in got) == expected
    else:
        assert got.shape == expected


def test_state_holds_h_then_c():
    layer = LstmTransformation("lstm", 4, 8, return_state=True)
    assert layer.units == 4 and len(layer.weights) == 3  # built by the constructor
    x = tf.random.normal((6, 4))
    outputs, h, c = layer.lstm(x[tf.newaxis])
    state = layer(x)
    close(state[:4], h[0])
    close(state[4:], c[0])
    close(h[0], outputs[0, -1])


@pytest.mark.parametrize("input_size, output_size, batch", [
    pytest.param(4, 8, None, id="single_input_equals_units"),
    pytest.param(3, 10, None, id="single_input_differs"),
    pytest.param(3, 10, 2, id="batched_input_differs"),
])
def test_stepping_equals_one_run_over_the_concatenation(input_size, output_size, batch):
    """A state handed back continues the sequence: h and c are the halves of its last axis."""
    layer = LstmTransformation("lstm", input_size, output_size, return_state=True)
    lead = () if batch is None else (batch,)
    x = tf.random.normal(lead + (9, input_size))
    whole = layer(x)
    first = layer(x[..., :4, :])
    close(layer(x[..., 4:, :], state=first), whole)
    # stepping one entry at a time gives the same end state
    state = None
    for t in range(9):
        state = layer(x[..., t:t + 1, :], state=state)
    close(state, whole)


def test_state_and_x_continue_together():
    layer = LstmTransformation("lstm", 3, 6, return_state_and_x=True)
    x = tf.random.normal((8, 3))
    whole_state, whole_outputs = layer(x)
    state, head = layer(x[:5])
    state, tail = layer(x[5:], state=state)
    close(state, whole_state)
    close(tf.concat([head, tail], axis=0), whole_outputs)


def test_integer_state_is_cast():
    layer = LstmTransformation("lstm", 2, 4, return_state=True)
    x = tf.random.normal((3, 2))
    close(layer(x, state=tf.constant([1, 0, -1, 2])), layer(x, state=tf.constant([1.0, 0.0, -1.0, 2.0])))


def test_extra_keywords_change_nothing():
    layer = LstmTransformation("lstm", 2, 3)
    x = tf.random.normal((2, 5, 2))
    close(layer(x, training=True, unused="x"), layer(x))


@pytest.mark.parametrize("batched", [False, True])
def test_ground_truth_stands_in_from_the_second_step(batched):
    layer = LstmTransformation("lstm", 2, 3)
    shape = (2, 6, 2) if batched else (6, 2)
    x, truth = tf.random.normal(shape), tf.random.normal(shape)
    forced = tf.concat([x[..., :1, :], truth[..., 1:, :]], axis=-2)
    close(layer(x, ground_truth=truth), layer(forced))


def test_odd_state_width_refused_with_and_without_assertions():
    with pytest.raises(AssertionError) as raised:
        LstmTransformation("lstm", 4, 7, return_state=True)
    assert raised.value.args == ()
    LstmTransformation("lstm", 4, 7, return_state_and_x=True)  # the pair does not halve the width
    code = ("from tessaly.common.transformations.lstm import LstmTransformation\n"
            "try:\n    LstmTransformation('lstm', 4, 7, return_state=True)\n"
            "except AssertionError as e:\n    print('refused', e.args)\n")
    run = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=300,
                         env={"PYTHONPATH": ":".join(sys.path), "TF_CPP_MIN_LOG_LEVEL": "3"})
    assert run.stdout.strip().splitlines()[-1] == "refused ()", run.stderr


def test_config_and_rebuild():
    layer = LstmTransformation("lstm", 3, 5)
    config = layer.get_config()
    assert config == {"name": "lstm", "input_size": 3, "output_size": 5, "return_state": False,
                      "return_sequences": True, "return_state_and_x": False}
    state_layer = LstmTransformation("lstm", 3, 8, return_state=True, return_sequences=False)
    again = LstmTransformation.from_config(state_layer.get_config())
    assert again.units == 4
    again.set_weights(state_layer.get_weights())
    x = tf.random.normal((4, 3))
    close(again(x), state_layer(x))


def test_traced_once_for_a_fixed_shape():
    layer = LstmTransformation("lstm", 3, 8, return_state=True)
    step = tf.function(lambda x, s: layer(x, state=s))
    for _ in range(3):
        step(tf.random.normal((5, 3)), tf.zeros((8,)))
    assert step.experimental_get_tracing_count() == 1
