"""A fully connected layer with optional batch normalisation and a named activation."""

import tensorflow as tf

from .transformation import Transformation

_ACTIVATIONS = {
    "relu": tf.nn.relu,
    "leaky_relu": tf.nn.leaky_relu,
    "softplus": tf.nn.softplus,
    "tanh": tf.math.tanh,
    "none": None,
}


class DenseTransformation(Transformation):
    """y = activation(batch_norm(x W + b)); the weights exist once the constructor returns."""

    def __init__(self, name, input_size, output_size, bias=True, batch_norm=False, activation="relu"):
        if activation not in _ACTIVATIONS:
            raise ValueError(
                f"Unknown activation {activation!r} for layer {name!r}; "
                f"use one of {sorted(_ACTIVATIONS)}."
            )
        super().__init__(name=name, input_size=input_size, output_size=output_size)
        self.bias = bool(bias)
        self.batch_norm = bool(batch_norm)
        self.activation = activation
        self.dense = tf.keras.layers.Dense(units=output_size, use_bias=self.bias, name="dense")
        # built now, so that set_weights works before the first call
        self.dense.build((None, input_size))
        self.bn = None
        if self.batch_norm:
            self.bn = tf.keras.layers.BatchNormalization(name="batch_norm")
            self.bn.build((None, output_size))
        self.built = True

    def call(self, inputs, training=None, **kwargs):
        x = self.dense(inputs)
        if self.bn is not None:
            x = self.bn(x, training=training)
        function = _ACTIVATIONS[self.activation]
        return x if function is None else function(x)

    def get_config(self):
        config = super().get_config()
        config.update(bias=self.bias, batch_norm=self.batch_norm, activation=self.activation)
        return config
