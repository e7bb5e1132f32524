"""The multi-layer perceptron: one dense layer per layer size, keywords passed to each."""

import re

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.module import module_registry
from tessaly.common.transformations import DenseTransformation
from tessaly.common.transformations.mlp import MlpTransformation


def dense_shape(layer):
    return (layer.name, layer.input_size, layer.output_size, layer.batch_norm, layer.activation)


@pytest.mark.parametrize("input_size, layer_sizes, kwargs, layers", [
    pytest.param(8, [16], {}, [("layer0", 8, 16, True, "relu")], id="one_layer_defaults"),
    pytest.param(10, [64, 32], dict(batch_norm=False, activation="tanh"),
                 [("layer0", 10, 64, False, "tanh"), ("layer1", 64, 32, False, "tanh")], id="two_layers"),
    pytest.param(3, (4, 5, 6), dict(activation="none"),
                 [("layer0", 3, 4, True, "none"), ("layer1", 4, 5, True, "none"), ("layer2", 5, 6, True, "none")],
                 id="tuple_of_sizes"),
])
def test_layers(input_size, layer_sizes, kwargs, layers):
    mlp = MlpTransformation("mlp", input_size, layer_sizes, **kwargs)
    assert mlp.output_size == layer_sizes[-1]
    assert [dense_shape(layer) for layer in mlp.layers] == layers
    assert all(type(layer) is DenseTransformation for layer in mlp.layers)
    assert mlp.layer_sizes is layer_sizes
    assert mlp(tf.zeros((2, input_size))).shape == (2, layer_sizes[-1])


def test_output_chains_the_layers():
    mlp = MlpTransformation("mlp", 5, [7, 3])
    x = tf.random.normal((12, 5))
    expected = mlp.layers[1](mlp.layers[0](x, training=True), training=True)
    np.testing.assert_allclose(mlp(x, training=True).numpy(), expected.numpy(), rtol=1e-5, atol=1e-6)


def test_call_forwards_its_keywords_to_every_layer():
    mlp = MlpTransformation("mlp", 3, [4, 2])
    seen = []
    for layer in mlp.layers:
        original = layer.call

        def recording(inputs, _original=original, _name=layer.name, **kwargs):
            seen.append((_name, dict(kwargs)))
            return _original(inputs, **kwargs)

        layer.call = recording
    mlp(tf.ones((2, 3)), extra=7)
    assert [(name, kwargs.get("extra")) for name, kwargs in seen] == [("layer0", 7), ("layer1", 7)]


def test_regularization_losses_flat_in_layer_order(monkeypatch):
    losses = {"layer0": ["a"], "layer1": [], "layer2": ["b", "c"]}
    monkeypatch.setattr(DenseTransformation, "regularization_losses", property(lambda self: losses[self.name]))
    assert MlpTransformation("mlp", 2, [2, 2, 2]).regularization_losses == ["a", "b", "c"]
    monkeypatch.undo()
    assert MlpTransformation("mlp", 2, [2]).regularization_losses == []


def test_config_and_rebuild():
    mlp = MlpTransformation("mlp", 10, [64, 32], batch_norm=False, activation="softplus")
    config = mlp.get_config()
    assert config == {"name": "mlp", "input_size": 10, "layer_sizes": [64, 32], "batch_norm": False,
                      "activation": "softplus"}
    again = MlpTransformation.from_config(config)
    again.set_weights(mlp.get_weights())
    x = tf.random.normal((4, 10))
    np.testing.assert_allclose(again(x).numpy(), mlp(x).numpy(), rtol=1e-6)


@pytest.mark.parametrize("call, error, text", [
    pytest.param(lambda: MlpTransformation("mlp", 4, [4], depths=2), TypeError,
                 "__init__() got an unexpected keyword argument 'depths'", id="depths"),
    pytest.param(lambda: MlpTransformation("mlp", 4, [4], output_size=4), TypeError,
                 "__init__() got an unexpected keyword argument 'output_size'", id="output_size"),
    pytest.param(lambda: MlpTransformation("mlp", 4, []), IndexError, None, id="no_sizes"),
    pytest.param(lambda: MlpTransformation("mlp", 4), TypeError, None, id="missing_sizes"),
    pytest.param(lambda: MlpTransformation("mlp", 2, [2]).call(tf.ones((1, 2)), tf.ones((1, 2))), TypeError, None,
                 id="second_positional"),
])
def test_refused(call, error, text):
    with pytest.raises(error, match=None if text is None else re.escape(text)):
        call()


def test_registry_entry_serves_the_synthesizer_keywords_without_depths():
    cls = module_registry["mlp"]
    assert cls is MlpTransformation
    network = cls(name="encoder", input_size=6, layer_sizes=[8, 8], activation="relu", batch_norm=True)
    assert network(tf.zeros((2, 6))).shape == (2, 8)
