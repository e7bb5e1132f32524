"""Feature-wise modulation of an input by two projections of a condition."""

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.transformations import DenseTransformation
from tessaly.common.transformations.modulation import ModulationTransformation


def projection_shape(layer):
    return (type(layer), layer.name, layer.input_size, layer.output_size, layer.bias, layer.batch_norm,
            layer.activation)


def test_projections():
    layer = ModulationTransformation("anything", 8, 3)
    assert (layer.input_size, layer.output_size, layer.condition_size) == (8, 8, 3)
    assert projection_shape(layer.offset) == (DenseTransformation, "offset", 3, 8, False, False, "none")
    assert projection_shape(layer.scale) == (DenseTransformation, "scale", 3, 8, False, False, "none")
    assert len(layer.trainable_weights) == 2


def test_output_is_scaled_and_offset_input():
    layer = ModulationTransformation("mod", 4, 2)
    x, c = tf.random.normal((5, 4)), tf.random.normal((5, 2))
    scale = c.numpy() @ layer.scale.get_weights()[0]
    offset = c.numpy() @ layer.offset.get_weights()[0]
    got = layer(x, condition=c)
    np.testing.assert_allclose(got.numpy(), x.numpy() * scale + offset, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(layer(x, c, unused=3).numpy(), got.numpy(), rtol=1e-6)


def test_zero_condition_gives_zero_output():
    layer = ModulationTransformation("mod", 6, 3)
    got = layer(100.0 * tf.random.normal((4, 6)), condition=tf.zeros((4, 3)))
    assert np.array_equal(got.numpy(), np.zeros((4, 6), np.float32))


def test_condition_is_required():
    layer = ModulationTransformation("mod", 2, 2)
    with pytest.raises(TypeError):
        layer.call(tf.ones((1, 2)))
    with pytest.raises(TypeError):
        ModulationTransformation("mod", 2)


def test_config_and_rebuild():
    layer = ModulationTransformation("mod", 8, 3)
    config = layer.get_config()
    assert config == {"name": "mod", "input_size": 8, "condition_size": 3}
    again = ModulationTransformation.from_config(config)
    again.set_weights(layer.get_weights())
    x, c = tf.random.normal((2, 8)), tf.random.normal((2, 3))
    np.testing.assert_allclose(again(x, condition=c).numpy(), layer(x, condition=c).numpy(), rtol=1e-6)


def test_operations_run_in_the_call_scope_and_trace_once():
    layer = ModulationTransformation("mod", 3, 2)
    step = tf.function(lambda x, c: layer(x, condition=c))
    for _ in range(3):
        step(tf.random.normal((4, 3)), tf.random.normal((4, 2)))
    assert step.experimental_get_tracing_count() == 1
    graph = step.get_concrete_function(tf.TensorSpec((4, 3)), tf.TensorSpec((4, 2))).graph
    assert any("/call/" in op.name for op in graph.get_operations() if op.type == "Mul")
