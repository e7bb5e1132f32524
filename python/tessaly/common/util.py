"""Small helpers for the engine's TensorFlow code."""

import re

_UNSAFE = re.compile(r"[^A-Za-z0-9_.\-]")


def make_tf_compatible(name):
    """A text usable in TensorFlow/Keras names: dots kept, "/", blanks and other characters become "_"."""
    return _UNSAFE.sub("_", str(name))


def get_initializer(name: str = "glorot_uniform"):
    import tensorflow as tf

    return tf.keras.initializers.get(name)
