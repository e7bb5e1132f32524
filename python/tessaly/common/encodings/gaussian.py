"""The Gaussian latent encoding of the single-table engine."""

import tensorflow as tf

from tessaly.common.encodings.encoding import Encoding
from tessaly.common.module import tensorflow_name_scoped
from tessaly.common.transformations import LinearTransformation

# keeps sigma away from zero, where the KL term and its gradient blow up
_MIN_STDDEV = 1e-4


class GaussianEncoding(Encoding):
    """Encodes x as a diagonal Gaussian: two linear heads, sigma = softplus + 1e-4."""

    def __init__(self, input_size, encoding_size, name="encoding"):
        super().__init__(input_size=input_size, encoding_size=encoding_size, name=name)
        self.mean = LinearTransformation(name="mean", input_size=input_size, output_size=encoding_size)
        self.stddev = LinearTransformation(name="stddev", input_size=input_size, output_size=encoding_size)

    @tensorflow_name_scoped
    def call(self, x, condition=()):
        x = tf.cast(x, tf.float32)
        mu = self.mean(x)
        sigma = tf.nn.softplus(self.stddev(x)) + _MIN_STDDEV
        return mu, sigma

    @tensorflow_name_scoped
    def sample(self, n, condition=(), identifier=None):
        return tf.random.normal(shape=(n, self.encoding_size), dtype=tf.float32)
