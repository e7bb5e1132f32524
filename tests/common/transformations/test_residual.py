"""The residual block: its dense stack, projection, batch normalisation and activation."""

import inspect

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common import util
from tessaly.common.transformations import BatchNorm, DenseTransformation, LinearTransformation
from tessaly.common.transformations import residual
from tessaly.common.transformations.residual import ResidualTransformation

ACTIVATIONS = {
    "relu": tf.nn.relu,
    "leaky_relu": lambda x: tf.where(x >= 0, x, 0.2 * x),
    "softplus": lambda x: tf.math.log(1.0 + tf.exp(x)),
    "tanh": tf.math.tanh,
}


def dense_shape(layer):
    return (layer.name, layer.input_size, layer.output_size, layer.batch_norm, layer.activation)


def recompute(block, x, training):
    """The block's output rebuilt from its sub-layers, each called on its own."""
    h = x
    for layer in block.layers:
        h = layer(h, training=training)
    skip = x if block.identity_transformation is None else block.identity_transformation(x)
    h = skip + h
    if block.bn is not None:
        h = block.bn(h, training=training)
    return ACTIVATIONS[block.activation](h)


@pytest.mark.parametrize("kwargs, stack, projection, bn", [
    pytest.param(dict(input_size=8, output_size=8),
                 [("Dense_0", 8, 8, True, "relu"), ("Dense_1", 8, 8, False, "relu")], None, 8, id="default"),
    pytest.param(dict(input_size=8, output_size=4),
                 [("Dense_0", 8, 8, True, "relu"), ("Dense_1", 8, 4, False, "relu")], (8, 4), 4, id="projection"),
    pytest.param(dict(input_size=6, output_size=3, depth=1), [("Dense_0", 6, 3, False, "relu")], (6, 3), 3,
                 id="depth_1"),
    pytest.param(dict(input_size=5, output_size=5, depth=3, batch_norm=False, activation="tanh"),
                 [("Dense_0", 5, 5, False, "tanh"), ("Dense_1", 5, 5, False, "tanh"),
                  ("Dense_2", 5, 5, False, "relu")], None, None, id="no_batch_norm"),
    pytest.param(dict(input_size=4, output_size=4, depth=0), [("Dense_-1", 4, 4, False, "relu")], None, 4,
                 id="depth_0_keeps_final_layer"),
])
def test_structure(kwargs, stack, projection, bn):
    """Hidden layers carry the block's settings, the last one the dense defaults; projection only on a width change."""
    block = ResidualTransformation(name="block", **kwargs)
    assert [dense_shape(layer) for layer in block.layers] == stack
    assert all(type(layer) is DenseTransformation for layer in block.layers)
    if projection is None:
        assert block.identity_transformation is None
    else:
        t = block.identity_transformation
        assert type(t) is LinearTransformation and (t.name, t.input_size, t.output_size) == ("idtransform", *projection)
    if bn is None:
        assert block.bn is None
    else:
        assert type(block.bn) is BatchNorm and (block.bn.name, block.bn.input_size) == ("batch_norm", bn)
    # every sub-layer's variables are the block's own
    owned = {id(v) for layer in block.layers for v in layer.weights}
    assert owned <= {id(v) for v in block.weights}


@pytest.mark.parametrize("activation", sorted(ACTIVATIONS))
@pytest.mark.parametrize("input_size, output_size", [(8, 8), (8, 4)], ids=["same_width", "projected"])
@pytest.mark.parametrize("training", [False, True], ids=["inference", "training"])
def test_output_equals_recomputation(activation, input_size, output_size, training):
    """activation(bn(skip + stack(x))), the skip path projected when the widths differ."""
    block = ResidualTransformation("block", input_size, output_size, activation=activation)
    x = tf.random.normal((16, input_size))
    got = block(x, training=training)
    assert got.shape == (16, output_size)
    np.testing.assert_allclose(got.numpy(), recompute(block, x, training).numpy(), rtol=1e-5, atol=1e-6)
    if activation == "tanh":
        assert np.all(np.abs(got.numpy()) <= 1.0)


def test_training_flag_reaches_batch_norm_only_through_the_call():
    """Training mode normalises with the batch statistics, inference with the moving ones."""
    block = ResidualTransformation("block", 4, 4, depth=1)
    x = 5.0 + 3.0 * tf.random.normal((64, 4))
    trained = block(x, training=True).numpy()
    inferred = block(x, training=False).numpy()
    assert not np.allclose(trained, inferred)
    # an extra keyword goes to the batch normalisation and changes nothing there
    np.testing.assert_allclose(block(x, training=False, unused=1).numpy(), inferred, rtol=1e-6)
    # without batch normalisation the keywords reach nothing
    plain = ResidualTransformation("plain", 4, 4, batch_norm=False)
    np.testing.assert_allclose(plain(x, training=True, unused=1).numpy(), plain(x).numpy(), rtol=1e-6)


@pytest.mark.parametrize("activation", ["none", "Relu", "sigmoid"])
def test_unknown_activation_fails_every_call_not_construction(activation):
    block = ResidualTransformation("block", 4, 4, depth=1, activation=activation)
    x = tf.ones((2, 4))
    for _ in range(2):
        with pytest.raises(NotImplementedError) as raised:
            block.call(x)
        assert raised.value.args == ()
    with pytest.raises(NotImplementedError):
        block(x)


def test_regularization_losses_in_stack_order_then_projection(monkeypatch):
    for cls in (DenseTransformation, LinearTransformation):
        monkeypatch.setattr(cls, "regularization_losses", property(lambda self: [self.name + ":a", self.name + ":b"]))
    projected = ResidualTransformation("block", 6, 3)
    assert projected.regularization_losses == ["Dense_0:a", "Dense_0:b", "Dense_1:a", "Dense_1:b",
                                               "idtransform:a", "idtransform:b"]
    assert ResidualTransformation("block", 3, 3, depth=1).regularization_losses == ["Dense_0:a", "Dense_0:b"]
    monkeypatch.undo()
    assert ResidualTransformation("block", 3, 3).regularization_losses == []


def test_config_and_rebuild():
    block = ResidualTransformation("block", 8, 4, depth=3, batch_norm=True, activation="softplus")
    config = block.get_config()
    assert config == {"name": "block", "input_size": 8, "output_size": 4,
                      "depth": 3, "activation": "softplus", "batch_norm": True}
    assert list(config)[-3:] == ["depth", "activation", "batch_norm"]
    assert block.get_config() is not config
    again = ResidualTransformation.from_config(config)
    again.set_weights(block.get_weights())
    x = tf.random.normal((5, 8))
    np.testing.assert_allclose(again(x).numpy(), block(x).numpy(), rtol=1e-6)


def test_signature_and_module_namespace():
    """Keras reads these signatures; the module offers get_initializer without calling it."""
    assert str(inspect.signature(ResidualTransformation.__init__)) == (
        "(self, name: 'str', input_size: 'int', output_size: 'int', depth: 'int' = 2, "
        "batch_norm: 'bool' = True, activation: 'str' = 'relu')")
    assert list(inspect.signature(ResidualTransformation("b", 2, 2).call).parameters) == ["inputs", "kwargs"]
    assert residual.get_initializer is util.get_initializer
    with pytest.raises(TypeError):
        ResidualTransformation("block", 4)


def test_traced_once_for_a_fixed_shape():
    block = ResidualTransformation("block", 8, 4)
    step = tf.function(lambda x: block(x, training=True))
    for _ in range(4):
        step(tf.random.normal((32, 8)))
    assert step.experimental_get_tracing_count() == 1


def test_direct_call_runs_every_batch_norm_in_the_given_mode():
    """Without Keras' call context the training flag of call() still reaches the hidden layers."""
    block = ResidualTransformation("block", 4, 3)
    x = 3.0 + 2.0 * tf.random.normal((32, 4))
    np.testing.assert_allclose(block.call(x, training=True).numpy(), recompute(block, x, True).numpy(),
                               rtol=1e-5, atol=1e-6)
