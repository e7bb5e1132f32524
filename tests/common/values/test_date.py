"""DateValue: children, widths, inputs, learned input layout, loss and configuration."""

import re

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.values import CategoricalValue, ContinuousValue, DateValue, Value
from tessaly.config import CategoricalConfig, ContinuousConfig

CHILDREN = [("hour", 25), ("dow", 8), ("day", 32), ("month", 13)]


def date_inputs(n=3):
    xs = tf.constant(np.linspace(-1.0, 1.0, n), tf.float32)
    parts = [tf.constant(np.arange(n) % k, tf.int64) for _, k in CHILDREN]
    return xs, parts


def test_children_columns_and_widths():
    v = DateValue("t")
    assert v.columns() == ["t", "t_hour", "t_dow", "t_day", "t_month"]
    assert [c.name for c in v.child_values] == v.columns()[1:]
    assert v.child_values is not v.child_values
    for (attr, k), child in zip(CHILDREN, v.child_values):
        assert getattr(v, attr) is child
        assert isinstance(child, CategoricalValue)
        assert child.num_categories == k and child.similarity_based
    assert v.learned_output_size() == 1
    assert v.learned_input_size() == 1 + sum(c.learned_input_size() for c in v.child_values)
    assert isinstance(v, ContinuousValue)


def test_input_tensors_in_child_order():
    inputs = DateValue("t").input_tensors()
    assert list(inputs) == ["t", "t_hour", "t_dow", "t_day", "t_month"]
    assert inputs["t"].dtype == "float32" and inputs["t_hour"].dtype == "int64"


def test_learned_input_is_own_column_then_children_blocks():
    v = DateValue("t")
    xs, parts = date_inputs()
    out = v.unify_inputs(xs, *parts)
    assert out.shape == (3, v.learned_input_size())
    np.testing.assert_array_equal(out[:, 0].numpy(), xs.numpy())
    start = 1
    for child, part in zip(v.child_values, parts):
        width = child.learned_input_size()
        np.testing.assert_array_equal(out[:, start:start + width].numpy(), child.unify_inputs(part).numpy())
        start += width


def test_inherited_call_cannot_drive_a_date_value():
    with pytest.raises(TypeError):
        DateValue("t").unify_inputs(tf.ones(3))


def test_output_and_loss_are_the_continuous_ones():
    v = DateValue("t", continuous_config=ContinuousConfig(continuous_weight=2.0))
    y = tf.constant([[2.0], [0.0]])
    np.testing.assert_array_equal(v.output_tensors(y, sample=True).numpy(), [2.0, 0.0])
    np.testing.assert_allclose(v.loss(y=y, xs=tf.constant([1.0, float("nan")])).numpy(), [2.0, 0.0])


def test_default_records_shared_and_untouched():
    """Two date values built without records share both defaults; the eight children share one."""
    a, b = DateValue("a"), DateValue("b")
    import inspect

    params = inspect.signature(DateValue.__init__).parameters
    categorical, continuous = params["categorical_config"].default, params["continuous_config"].default
    assert all(child.config is categorical for child in a.child_values + b.child_values)
    assert a.weight == b.weight == continuous.continuous_weight
    assert categorical == CategoricalConfig() and continuous == ContinuousConfig()


def test_config_round_trip_without_mutating_argument():
    v = DateValue("t", CategoricalConfig(embedding_size=3), ContinuousConfig(continuous_weight=0.5))
    config = v.get_config()
    assert list(config) == ["name", "continuous_config", "categorical_config"]
    assert config["continuous_config"] == {"continuous_weight": 0.5}
    assert config["categorical_config"]["embedding_size"] == 3
    snapshot = {k: dict(val) if isinstance(val, dict) else val for k, val in config.items()}
    w = DateValue.from_config(config)
    assert config == snapshot
    assert type(w) is DateValue and w.name == "t" and w.columns() == v.columns()
    assert w.learned_input_size() == v.learned_input_size() == 1 + 4 * 3
    assert type(Value.from_dict_and_class(v.to_dict())) is DateValue


def test_from_config_of_subclass_rebuilds_subclass():
    class Subdate(DateValue):
        pass

    assert type(Subdate.from_config(DateValue("t").get_config())) is Subdate


@pytest.mark.parametrize("mutate, error, text", [
    pytest.param(lambda d: d.pop("categorical_config"), KeyError, "categorical_config", id="no_categorical"),
    pytest.param(lambda d: d.pop("continuous_config"), KeyError, "continuous_config", id="no_continuous"),
    pytest.param(lambda d: d.__setitem__("categorical_config", None), TypeError,
                 "argument after ** must be a mapping, not NoneType", id="null_categorical"),
])
def test_from_config_refusals_leave_argument_unchanged(mutate, error, text):
    d = DateValue("t").get_config()
    mutate(d)
    before = dict(d)
    with pytest.raises(error, match=re.escape(text)):
        DateValue.from_config(d)
    assert d == before


def test_from_config_requires_a_dict():
    with pytest.raises(TypeError, match=re.escape("Argument 'd' has incorrect type (expected dict, got NoneType)")):
        DateValue.from_config(None)


def test_children_weights_travel_with_the_date_value():
    v = DateValue("t")
    assert len(v.get_weights()) == 8  # embeddings and frequencies of four children
    w = Value.from_dict_and_class(v.to_dict())
    for a, b in zip(v.get_weights(), w.get_weights()):
        np.testing.assert_array_equal(a, b)
