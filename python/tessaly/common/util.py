"""Small helpers for the engine's TensorFlow code."""

import re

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
