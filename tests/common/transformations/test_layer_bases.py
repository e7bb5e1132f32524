"""The layer bases the network layers are built from, and the engine helpers they import."""

import inspect

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.module import tensorflow_name_scoped
from tessaly.common.transformations import BatchNorm, DenseTransformation, LinearTransformation, Transformation
from tessaly.common.util import get_initializer, make_tf_compatible


@pytest.mark.parametrize("activation, function", [
    ("none", lambda x: x), ("relu", lambda x: np.maximum(x, 0)), ("tanh", np.tanh),
    ("softplus", lambda x: np.log1p(np.exp(x))), ("leaky_relu", lambda x: np.where(x >= 0, x, 0.2 * x)),
])
def test_dense_is_activation_of_an_affine_map(activation, function):
    layer = DenseTransformation(name="d", input_size=3, output_size=2, activation=activation)
    kernel, bias = np.arange(6, dtype=np.float32).reshape(3, 2) - 2.5, np.array([0.5, -1.0], np.float32)
    layer.set_weights([kernel, bias])  # before any call: the weights exist already
    x = np.random.default_rng(0).normal(size=(4, 3)).astype(np.float32)
    np.testing.assert_allclose(layer(inputs=x).numpy(), function(x @ kernel + bias), rtol=1e-5, atol=1e-6)


def test_dense_without_bias_is_linear():
    layer = DenseTransformation(name="d", input_size=3, output_size=2, bias=False, activation="none")
    assert len(layer.weights) == 1
    x = tf.random.normal((4, 3))
    np.testing.assert_allclose(layer(x).numpy(), x.numpy() @ layer.get_weights()[0], rtol=1e-5, atol=1e-6)


def test_dense_refuses_an_unknown_activation():
    with pytest.raises(ValueError, match="Unknown activation 'gelu'"):
        DenseTransformation(name="d", input_size=2, output_size=2, activation="gelu")


def test_batch_norm_follows_the_training_flag():
    layer = BatchNorm(name="bn", input_size=2)
    x = 10.0 + tf.random.normal((64, 2))
    # fresh moving statistics (mean 0, variance 1) leave inference nearly the identity
    np.testing.assert_allclose(layer(x, training=False).numpy(), x.numpy(), rtol=1e-3)
    trained = layer(x, training=True).numpy()
    assert trained.shape == (64, 2) and abs(trained.mean()) < 1e-3


def test_base_config_is_new_and_holds_dtype_and_output_size():
    layer = LinearTransformation(name="lin", input_size=3, output_size=4)
    config = layer.get_config()
    assert config == {"name": "lin", "dtype": "float32", "input_size": 3, "output_size": 4}
    assert layer.get_config() is not config and isinstance(layer, Transformation)
    assert layer(tf.ones((2, 3))).shape == (2, 4) and layer.regularization_losses == []


@pytest.mark.parametrize("name, expected", [
    ("income.total", "income.total"), ("a/b c", "a_b_c"), ("x\udcffy", "x_y"), ("é-1", "_-1"),
])
def test_make_tf_compatible(name, expected):
    assert make_tf_compatible(name) == expected


def test_get_initializer():
    assert isinstance(get_initializer(), tf.keras.initializers.GlorotUniform)


def test_name_scoped_passes_arguments_results_and_errors():
    class Thing:
        @tensorflow_name_scoped
        def op(self, x, *, scale=2):
            if x is None:
                raise KeyError("x")
            return tf.identity(x * scale, name="scaled")

    thing = Thing()
    assert str(inspect.signature(Thing.op)) == "(self, x, *, scale=2)"
    assert float(thing.op(tf.constant(3.0), scale=3)) == 9.0
    with pytest.raises(KeyError):
        thing.op(None)
    graph = tf.function(thing.op).get_concrete_function(tf.TensorSpec(())).graph
    assert "op/scaled" in [o.name for o in graph.get_operations()]


@pytest.mark.parametrize("name", ["_private", "__dunder__", "-dash"])
def test_name_scoped_method_with_a_leading_underscore_traces_at_the_graph_root(name):
    """A root scope must start with a letter, digit or dot; the decorator's scope name does."""
    def op(x):
        return tf.identity(x, name="out")

    op.__name__ = name
    graph = tf.function(tensorflow_name_scoped(op)).get_concrete_function(tf.TensorSpec(())).graph
    assert [o.name for o in graph.get_operations() if o.type == "Identity"][0].endswith("/out")


def test_package_re_exports_the_four_bases_as_the_same_objects():
    import tessaly.common.transformations as package
    from tessaly.common.transformations import batch_norm, dense, linear, transformation

    assert sorted(package.__all__) == ["BatchNorm", "DenseTransformation", "LinearTransformation", "Transformation"]
    assert (package.Transformation, package.DenseTransformation, package.LinearTransformation, package.BatchNorm) == (
        transformation.Transformation, dense.DenseTransformation, linear.LinearTransformation, batch_norm.BatchNorm)
