"""The pinned stack installs and works on this interpreter."""

import sys


def test_python_is_3_12():
    assert sys.version_info[:2] == (3, 12)


def test_tensorflow_runs_an_op():
    import tensorflow as tf

    assert tf.__version__.startswith("2.21")
    assert float(tf.reduce_sum(tf.constant([1.0, 2.0, 3.5]))) == 6.5
    assert tf.keras.layers.Dense(2)(tf.zeros((1, 3))).shape == (1, 2)


def test_pandas_line_is_2_2():
    import pandas as pd

    assert pd.__version__.startswith("2.2.")
