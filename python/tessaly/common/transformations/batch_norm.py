"""Batch normalisation over a fixed number of features."""

import tensorflow as tf

from .transformation import Transformation


class BatchNorm(Transformation):
    def __init__(self, name, input_size):
        super().__init__(name=name, input_size=input_size, output_size=input_size)
        self.bn = tf.keras.layers.BatchNormalization(name="batch_norm")
        self.bn.build((None, input_size))
        self.built = True

    def call(self, inputs, training=None, **kwargs):
        return self.bn(inputs, training=training)

    def get_config(self):
        config = super().get_config()
        del config["output_size"]
        return config
