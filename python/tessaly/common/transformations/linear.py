"""A linear projection (with a bias term, without activation)."""

import tensorflow as tf

from .transformation import Transformation


class LinearTransformation(Transformation):
    def __init__(self, name, input_size, output_size):
        super().__init__(name=name, input_size=input_size, output_size=output_size)
        self.linear = tf.keras.layers.Dense(units=output_size, name="linear")
        self.linear.build((None, input_size))
        self.built = True

    def call(self, inputs, **kwargs):
        return self.linear(inputs)
