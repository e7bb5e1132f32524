"""The residual network: one residual block per layer size."""

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.module import module_registry
from tessaly.common.transformations.residual import ResidualTransformation
from tessaly.common.transformations.resnet import ResnetTransformation


def block_shape(block):
    return (block.name, block.input_size, block.output_size, block.depth, block.identity_transformation is not None)


@pytest.mark.parametrize("input_size, layer_sizes, depths, blocks", [
    pytest.param(32, [64, 64], 2, [("ResidualLayer_0", 32, 64, 2, True), ("ResidualLayer_1", 64, 64, 2, False)],
                 id="default_depths"),
    pytest.param(8, [8, 4], [1, 3], [("ResidualLayer_0", 8, 8, 1, False), ("ResidualLayer_1", 8, 4, 3, True)],
                 id="depth_per_block"),
    pytest.param(8, [6, 6, 2], None, [("ResidualLayer_0", 8, 6, 2, True), ("ResidualLayer_1", 6, 6, 2, False),
                                      ("ResidualLayer_2", 6, 2, 2, True)], id="depths_none"),
    pytest.param(5, [5], [4, 9, 9], [("ResidualLayer_0", 5, 5, 4, False)], id="surplus_depths_ignored"),
])
def test_blocks(input_size, layer_sizes, depths, blocks):
    net = ResnetTransformation("encoder", input_size, layer_sizes, depths=depths, batch_norm=False,
                               activation="tanh")
    assert net.output_size == layer_sizes[-1]
    assert [block_shape(b) for b in net.layers] == blocks
    assert all(type(b) is ResidualTransformation and b.batch_norm is False and b.activation == "tanh"
               for b in net.layers)
    assert net.layer_sizes is layer_sizes and net.depths is depths


@pytest.mark.parametrize("layer_sizes, depths", [([], 2), ([4, 4, 4], [2, 2])], ids=["no_sizes", "short_depths"])
def test_index_errors(layer_sizes, depths):
    with pytest.raises(IndexError):
        ResnetTransformation("encoder", 4, layer_sizes, depths=depths)


@pytest.mark.parametrize("training", [False, True])
@pytest.mark.parametrize("direct", [False, True], ids=["keras_call", "direct_call"])
def test_output_chains_the_blocks_in_the_mode_of_the_call(training, direct):
    net = ResnetTransformation("encoder", 6, [8, 3])
    x = 2.0 + tf.random.normal((32, 6))
    expected = x
    for block in net.layers:
        expected = block(expected, training=training)
    got = (net.call if direct else net)(x, training=training, unused=0)
    np.testing.assert_allclose(got.numpy(), expected.numpy(), rtol=1e-5, atol=1e-6)


def test_regularization_losses_concatenated_in_block_order(monkeypatch):
    monkeypatch.setattr(ResidualTransformation, "regularization_losses", property(lambda self: [self.name, "x"]))
    net = ResnetTransformation("encoder", 4, [4, 4])
    assert net.regularization_losses == ["ResidualLayer_0", "x", "ResidualLayer_1", "x"]


@pytest.mark.parametrize("depths", [2, None, [1, 2]])
def test_config_and_rebuild(depths):
    net = ResnetTransformation("decoder", 4, [8, 2], depths=depths)
    config = net.get_config()
    assert config == {"name": "decoder", "input_size": 4, "layer_sizes": [8, 2], "depths": depths,
                      "batch_norm": True, "activation": "relu"}
    assert list(config)[-4:] == ["layer_sizes", "depths", "batch_norm", "activation"]
    again = ResnetTransformation.from_config(config)
    again.set_weights(net.get_weights())
    x = tf.random.normal((6, 4))
    np.testing.assert_allclose(again(x).numpy(), net(x).numpy(), rtol=1e-6)


def test_registry_builds_encoder_and_decoder_from_the_synthesizer_keywords():
    """The registry entry takes the keywords the synthesizer passes once the None ones are dropped."""
    cls = module_registry["resnet"]
    assert cls is ResnetTransformation and set(module_registry) == {"resnet", "mlp"}
    keywords = dict(depths=None, layer_sizes=[16, 16], activation="leaky_relu", batch_norm=True)
    encoder = cls(name="encoder", input_size=16, **keywords)
    decoder = cls(name="decoder", input_size=4, **keywords)
    assert decoder(encoder(tf.zeros((3, 16)))[:, :4]).shape == (3, 16)


def test_traced_once_for_a_fixed_shape():
    net = ResnetTransformation("encoder", 8, [8, 8])
    step = tf.function(lambda x: net(x, training=True))
    for _ in range(3):
        step(tf.random.normal((16, 8)))
    assert step.experimental_get_tracing_count() == 1
