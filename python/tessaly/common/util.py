"""Small helpers for the engine's TensorFlow code."""

import contextlib
import random
import re

import numpy as np

_UNSAFE = re.compile(r"[^A-Za-z0-9_.\-]")


def make_tf_compatible(name):
    """A text usable in TensorFlow/Keras names: dots kept, "/", blanks and other characters become "_"."""
    return _UNSAFE.sub("_", str(name))


def named_mean(name: str):
    """A ``tf.keras.metrics.Mean`` named ``name``, whatever the text: its variables live under the
    TensorFlow-compatible form of the name, which TensorFlow's own naming accepts (it refuses lone
    surrogates, for one)."""
    import tensorflow as tf

    metric = tf.keras.metrics.Mean(make_tf_compatible(name))
    metric.name = name
    return metric


def get_initializer(name: str = "glorot_uniform"):
    import tensorflow as tf

    return tf.keras.initializers.get(name)


@contextlib.contextmanager
def keras_seeds_from_numpy():
    """Within the block, the seeds that Keras gives its initializers and seed generators come from
    numpy's global generator, so ``np.random.seed`` (with ``tf.random.set_seed``) fixes the weights
    a synthesizer starts from.

    Keras draws those seeds from Python's ``random`` module; it is seeded here from one numpy
    draw and put back as it was when the block ends, so the caller's own stream is untouched.
    """
    state = random.getstate()
    random.seed(int(np.random.randint(0, 2**31 - 1)))
    try:
        yield
    finally:
        random.setstate(state)


def with_keras_seeds_from_numpy(fn, *args, **kwargs):
    """``fn(*args, **kwargs)`` within ``keras_seeds_from_numpy``."""
    with keras_seeds_from_numpy():
        return fn(*args, **kwargs)
