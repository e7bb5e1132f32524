"""The Gaussian encoding of the single-table engine."""

import numpy as np
import tensorflow as tf

from tessaly.common.encodings.encoding import Encoding
from tessaly.common.encodings.gaussian import GaussianEncoding


def test_mean_and_positive_stddev():
    encoding = GaussianEncoding(input_size=5, encoding_size=3)
    assert isinstance(encoding, Encoding)
    x = 50.0 * tf.random.normal((64, 5))
    mu, sigma = encoding(x)
    assert mu.shape == sigma.shape == (64, 3)
    expected = tf.nn.softplus(encoding.stddev(x)) + 1e-4
    np.testing.assert_allclose(sigma.numpy(), expected.numpy(), rtol=1e-6)
    assert float(tf.reduce_min(sigma)) >= np.float32(1e-4)


def test_sample_and_rebuild():
    encoding = GaussianEncoding(4, 2)
    assert encoding.sample(7).shape == (7, 2)
    again = GaussianEncoding.from_config(encoding.get_config())
    again.set_weights(encoding.get_weights())
    x = tf.random.normal((3, 4))
    for a, b in zip(again(x), encoding(x)):
        np.testing.assert_allclose(a.numpy(), b.numpy(), rtol=1e-6)


def test_kl_of_the_encoding_is_differentiable():
    encoding = GaussianEncoding(4, 2)
    x = tf.random.normal((8, 4))
    with tf.GradientTape() as tape:
        mu, sigma = encoding(x)
        loss = Encoding.diagonal_normal_kl_divergence(mu, sigma)
    grads = tape.gradient(loss, encoding.trainable_weights)
    assert len(grads) == 4 and all(g is not None for g in grads)
    assert float(loss) >= 0.0


def test_encoder_encoding_decoder_path_learns(step):
    """Gradients reach every layer of the engine's path and a compiled step lowers the loss."""
    from tessaly.common.transformations.mlp import MlpTransformation
    from tessaly.common.transformations.resnet import ResnetTransformation

    rng = np.random.default_rng(0)
    latent = rng.normal(size=(512, 2)).astype(np.float32)
    data = tf.constant(np.concatenate([latent, latent @ [[1.0, -2.0], [0.5, 1.0]]], axis=1), tf.float32)
    encoder = ResnetTransformation("encoder", 4, [16, 16])
    encoding = GaussianEncoding(16, 2)
    decoder = MlpTransformation("decoder", 2, [16, 4], batch_norm=False, activation="none")
    weights = encoder.trainable_weights + encoding.trainable_weights + decoder.trainable_weights
    optimizer = tf.keras.optimizers.Adam(1e-2)

    @tf.function
    def train(x):
        with tf.GradientTape() as tape:
            mu, sigma = encoding(encoder(x, training=True))
            y = decoder(mu + sigma * tf.random.normal(tf.shape(mu)))
            kl = Encoding.diagonal_normal_kl_divergence(mu, sigma)
            loss = tf.reduce_mean(tf.square(y - x)) + 0.01 * encoding.increase_beta_multiplier(0, 50) * kl
        grads = tape.gradient(loss, weights)
        optimizer.apply_gradients(zip(grads, weights))
        step.assign_add(1)
        return loss, [g is not None for g in grads]

    first, reached = train(data)
    assert all(reached)
    for _ in range(150):
        last, _ = train(data)
    assert float(last) < 0.3 * float(first)
