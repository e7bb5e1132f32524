"""The base of every network layer of the engine."""

import tensorflow as tf


class Transformation(tf.keras.layers.Layer):
    """A Keras layer that knows the widths it maps between.

    ``input_size`` and ``output_size`` are plain attributes: Keras does not
    see them, the layers built on this base read them back after the call.
    """

    def __init__(self, name, input_size, output_size, dtype=None):
        super().__init__(name=name, dtype=dtype)
        self.input_size = input_size
        self.output_size = output_size

    def get_config(self):
        # A new dictionary each time: subclasses delete and add entries in place.
        return {
            "name": self.name,
            "dtype": self.dtype_policy.name,
            "input_size": self.input_size,
            "output_size": self.output_size,
        }

    @property
    def regularization_losses(self):
        return list(self.losses)
