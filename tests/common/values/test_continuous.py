"""ContinuousValue: noise for missing inputs, the weighted per-row loss, shapes and configuration."""

import re

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.values import ContinuousValue, Value
from tessaly.common.values import continuous as continuous_module
from tessaly.config import ContinuousConfig

NAN = float("nan")


def test_widths_columns_and_metric():
    v = ContinuousValue("c")
    assert (v.learned_input_size(), v.learned_output_size()) == (1, 1)
    assert v.columns() == ["c"]
    assert isinstance(v.loss_metric, tf.keras.metrics.Mean) and v.loss_metric.name == "c-loss"
    assert v.get_weights() == []


def test_missing_inputs_are_noise_and_others_exact():
    v = ContinuousValue("c")
    xs = tf.constant([1.0, NAN, 3.0])
    first, second = v.unify_inputs(xs).numpy(), v.unify_inputs(xs).numpy()
    assert first.shape == (3, 1)
    assert first[0, 0] == 1.0 and first[2, 0] == 3.0
    assert np.isfinite(first[1, 0]) and first[1, 0] != second[1, 0]
    np.testing.assert_array_equal(v(tf.constant([0.5, -2.0])).numpy(), [[0.5], [-2.0]])


def test_noise_is_standard_normal():
    draws = ContinuousValue("c").unify_inputs(tf.fill([20000], NAN)).numpy()
    assert abs(draws.mean()) < 0.05 and abs(draws.std() - 1.0) < 0.05


@pytest.mark.parametrize("weight, y, xs, expected", [
    pytest.param(0.5, [[2.0]], [1.0], [0.5], id="weighted"),
    pytest.param(1.0, [[7.0], [1.0]], [NAN, 3.0], [0.0, 4.0], id="missing_input_no_error"),
    pytest.param(0.0, [[2.0], [5.0]], [1.0, 1.0], [0.0, 0.0], id="zero_weight"),
])
def test_loss_per_row(weight, y, xs, expected):
    v = ContinuousValue("c", ContinuousConfig(continuous_weight=weight))
    loss = v.loss(y=tf.constant(y), xs=tf.constant(xs))
    assert loss.shape == (len(expected),)
    np.testing.assert_allclose(loss.numpy(), expected)


def test_outputs_and_pass_through():
    v = ContinuousValue("c")
    y = tf.constant([[1.0], [2.0]])
    np.testing.assert_array_equal(v.output_tensors(y, sample=False).numpy(), [1.0, 2.0])
    np.testing.assert_array_equal(v.output_tensors(y).numpy(), v.output_tensors(y, sample=True).numpy())
    passed = v.pass_x_to_y(tf.constant([1.0, NAN]))
    assert passed.shape == (2, 1) and passed[0, 0] == 1.0 and np.isnan(passed[1, 0])


def test_output_signature():
    spec = ContinuousValue("c").compute_output_signature(tf.TensorSpec(shape=(None,)))
    assert spec.shape.as_list() == [None, 1] and spec.dtype == tf.float32


def test_config_round_trip_and_default_record_untouched():
    v = ContinuousValue("c", ContinuousConfig(continuous_weight=3.0))
    config = v.get_config()
    assert config == {"name": "c", "config": {"continuous_weight": 3.0}}
    snapshot = {"name": "c", "config": {"continuous_weight": 3.0}}
    w = ContinuousValue.from_config(config)
    assert config == snapshot
    assert (w.name, w.weight) == ("c", 3.0)
    u = Value.from_dict_and_class(v.to_dict())
    assert type(u) is ContinuousValue and u.weight == 3.0

    default = inspect_default()
    a, b = ContinuousValue("a"), ContinuousValue("b")
    assert a.weight == b.weight == default.continuous_weight == 1.0
    assert default == ContinuousConfig()


def inspect_default():
    import inspect

    return inspect.signature(continuous_module.ContinuousValue.__init__).parameters["config"].default


@pytest.mark.parametrize("d, error, text", [
    pytest.param(None, TypeError, "argument after ** must be a mapping, not NoneType", id="none"),
    pytest.param({"name": "c", "config": None}, TypeError, "argument after ** must be a mapping, not NoneType",
                 id="config_none"),
    pytest.param({"name": "c"}, KeyError, "config", id="no_config"),
    pytest.param({"name": "c", "config": {"bogus": 1}}, TypeError, "bogus", id="unknown_field"),
    pytest.param({"name": "c", "config": {}, "extra": 1}, TypeError, "extra", id="unknown_entry"),
])
def test_from_config_refusals(d, error, text):
    with pytest.raises(error, match=re.escape(text)):
        ContinuousValue.from_config(d)


def test_record_without_weight_field():
    with pytest.raises(AttributeError):
        ContinuousValue("c", object())


def test_graph_functions_trace_once():
    """unify_inputs and loss run as TensorFlow ops only: one trace for a fixed batch shape."""
    v = ContinuousValue("c")
    traces = []

    @tf.function
    def step(xs, y):
        traces.append(1)
        return v.unify_inputs(xs), v.loss(y=y, xs=xs)

    for _ in range(3):
        step(tf.constant([1.0, NAN]), tf.constant([[0.0], [1.0]]))
    assert len(traces) == 1
