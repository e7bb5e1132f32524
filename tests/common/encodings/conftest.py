import pytest
import tensorflow as tf


@pytest.fixture
def step():
    """A summary step counter set before an encoding is built, removed afterwards."""
    counter = tf.Variable(0, dtype=tf.int64)
    tf.summary.experimental.set_step(counter)
    yield counter
    tf.summary.experimental.set_step(None)
