"""Training steps through the engine's networks beside the same network in plain Keras.

An encoder and a decoder of two residual blocks each (capacity 128, latent
32, batch 1 024), with a Gaussian encoding between them and a KL term scaled
by the warm-up factor, trained by one compiled step (forward, loss,
gradients, Adam update).  The same architecture written from Keras
Dense/BatchNormalization layers runs in the same process.  Reports steps
per second after tracing, the time of the first (tracing) call and the
size of the traced graph; the native layers only act while the step is
traced, so the graphs are the same and the per-step figures agree within
the noise of the machine.  (Two traces each: the optimizer creates its
variables on the first call.)

Run: .venv/bin/python benchmarks/bench_layers.py [steps]
"""

import sys
import time

import tensorflow as tf

from tessaly.common.encodings.encoding import Encoding
from tessaly.common.encodings.gaussian import GaussianEncoding
from tessaly.common.transformations.resnet import ResnetTransformation

WIDTH, LATENT, BATCH = 128, 32, 1024


class KerasBlock(tf.keras.layers.Layer):
    """The residual block of the same shape: hidden dense with batch norm, last dense, projection."""

    def __init__(self, input_size, output_size, **kwargs):
        super().__init__(**kwargs)
        self.hidden = tf.keras.layers.Dense(input_size)
        self.hidden_bn = tf.keras.layers.BatchNormalization()
        self.last = tf.keras.layers.Dense(output_size)
        self.projection = tf.keras.layers.Dense(output_size) if input_size != output_size else None
        self.bn = tf.keras.layers.BatchNormalization()

    def call(self, x, training=None):
        h = tf.nn.relu(self.hidden_bn(self.hidden(x), training=training))
        skip = x if self.projection is None else self.projection(x)
        return tf.nn.relu(self.bn(skip + tf.nn.relu(self.last(h)), training=training))


def keras_network(input_size):
    inputs = tf.keras.Input((input_size,))
    x = KerasBlock(input_size, WIDTH)(inputs)
    x = KerasBlock(WIDTH, WIDTH)(x)
    return tf.keras.Model(inputs, x)


def ours():
    return (ResnetTransformation("encoder", WIDTH, [WIDTH, WIDTH]),
            ResnetTransformation("decoder", LATENT, [WIDTH, WIDTH]))


def theirs():
    return keras_network(WIDTH), keras_network(LATENT)


def make_step(encoder, decoder, head):
    optimizer = tf.keras.optimizers.Adam(1e-3)
    variables = None

    @tf.function
    def step(x):
        nonlocal variables
        with tf.GradientTape() as tape:
            mu, sigma = head(encoder(x, training=True))
            z = mu + sigma * tf.random.normal(tf.shape(mu))
            y = decoder(z, training=True)
            kl = head.increase_beta_multiplier() * Encoding.diagonal_normal_kl_divergence(mu, sigma)
            loss = tf.reduce_mean(tf.square(y - x)) + kl
        if variables is None:
            variables = encoder.trainable_weights + decoder.trainable_weights + head.trainable_weights
        optimizer.apply_gradients(zip(tape.gradient(loss, variables), variables))
        return loss

    return step


def measure(build, steps):
    counter = tf.Variable(0, dtype=tf.int64)
    tf.summary.experimental.set_step(counter)
    encoder, decoder = build()
    step = make_step(encoder, decoder, GaussianEncoding(WIDTH, LATENT))
    x = tf.random.normal((BATCH, WIDTH))
    start = time.perf_counter()
    step(x).numpy()
    first = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(steps):
        counter.assign_add(1)
        loss = step(x)
    loss.numpy()
    rate = steps / (time.perf_counter() - start)
    ops = len(step.get_concrete_function(x).graph.get_operations())
    return first, rate, step.experimental_get_tracing_count(), ops


def main(steps):
    print(f"batch {BATCH}, width {WIDTH}, latent {LATENT}, {steps} steps")
    for label, build in [("plain Keras", theirs), ("tessaly resnet", ours)] * 2:
        first, rate, traces, ops = measure(build, steps)
        print(f"{label:15s} first call {first:6.2f} s   {rate:8.1f} steps/s   traces {traces}   graph ops {ops}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 300)
