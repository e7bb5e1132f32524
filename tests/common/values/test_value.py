"""Value base: names, base protocol, regularisation list, dictionary form and class-name lookup."""

import inspect
import re

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.values import CategoricalValue, ContinuousValue, DateValue, Lumbrel, Value
from tessaly.config import CategoricalConfig, ContinuousConfig


class Scalar(Value):
    """A value with one weight created at construction, as from_dict needs."""

    def __init__(self, name):
        super().__init__(name=name)
        self.scale = self.add_weight(shape=(2,), initializer="random_normal", name="scale")

    def unify_inputs(self, xs):
        return tf.expand_dims(xs, -1) * self.scale


def test_dotted_column_name_kept_everywhere_but_the_layer_name():
    """Dots survive in the column name while the Keras layer name has underscores."""
    v = Value("a.b.c")
    assert v.name == "a.b.c"
    assert v.columns() == ["a.b.c"]
    assert v.get_config() == {"name": "a.b.c"}
    (key, inp), = v.input_tensors().items()
    assert key == "a.b.c"
    assert inp.name == "Input_a.b.c"
    assert tuple(inp.shape) == (None,) and inp.dtype == "float32"


def test_slash_in_column_name_kept_in_key_but_not_in_input_name():
    """Keras refuses "/" in an input name; the input is still keyed by the column name."""
    (key, inp), = Value("a/b").input_tensors().items()
    assert key == "a/b" and inp.name == "Input_a_b"


def test_layer_name_given_to_keras(monkeypatch):
    """The Keras constructor receives the class name, "_" and the column name with dots as underscores."""
    received = []
    original = tf.keras.layers.Layer.__init__

    def spy(self, *args, **kwargs):
        received.append(kwargs.get("name"))
        original(self, *args, **kwargs)

    monkeypatch.setattr(tf.keras.layers.Layer, "__init__", spy)
    ContinuousValue("x.y z")
    assert received == ["ContinuousValue_x_y_z"]


def test_base_contributes_nothing():
    v = Value("c")
    assert v.learned_input_size() == 0 and v.learned_output_size() == 0
    assert v.output_tensors(tf.zeros((2, 0)), sample=True) == ()
    loss = v.loss(y=tf.ones((3, 1)), xs=tf.ones(3))
    assert loss.dtype == tf.float32 and loss.shape == () and float(loss) == 0.0
    with pytest.raises(NotImplementedError):
        v.unify_inputs(tf.ones(3))
    with pytest.raises(NotImplementedError):
        v(tf.ones(3))


@pytest.mark.parametrize("cls, text", [(Value, "_value"), (ContinuousValue, "continuous_value"),
                                       (DateValue, "date_value")])
def test_string_form(cls, text):
    assert str(cls("c")) == text


def test_string_forms_of_platform_and_container():
    assert str(CategoricalValue(name="c", num_categories=2)) == "categorical_value"
    assert str(Lumbrel("t", {})) == "lumbrel"


def test_regularization_list_is_a_copy_and_keeps_repeats():
    v = Value("c")
    w = tf.Variable(1.0)
    v.regularization_losses.append(w)
    assert v.regularization_losses == []
    assert v.add_regularization_weight(w) is w
    v.add_regularization_weight(w)
    got = v.regularization_losses
    assert len(got) == 2 and got[0] is w and got[1] is w


def test_non_text_name_refused():
    with pytest.raises(TypeError, match=re.escape("Argument 'name' has incorrect type (expected str, got int)")):
        Value(1)


def test_signatures_are_real():
    assert list(inspect.signature(Value.__init__).parameters) == ["self", "name"]
    assert list(inspect.signature(Value.unify_inputs).parameters) == ["self", "xs"]
    assert list(inspect.signature(Value.loss).parameters) == ["self", "y", "xs"]


# --- dictionary form and lookup -----------------------------------------------------------


def test_to_dict_without_weights_and_from_dict_skips_set_weights(monkeypatch):
    v = ContinuousValue("c")
    d = v.to_dict()
    assert list(d) == ["class_name", "config", "weights"]
    assert d["class_name"] == "ContinuousValue" and d["weights"] == []
    called = []
    monkeypatch.setattr(ContinuousValue, "set_weights", lambda self, w: called.append(w))
    assert isinstance(ContinuousValue.from_dict(d), ContinuousValue)
    assert called == []


def test_weights_round_trip_through_class_name():
    v = Scalar("c")
    d = v.to_dict()
    assert len(d["weights"]) == 1
    w = Value.from_dict_and_class(d)
    assert type(w) is Scalar and w.get_config() == v.get_config()
    np.testing.assert_array_equal(w.get_weights()[0], v.get_weights()[0])


@pytest.mark.parametrize("make", [
    pytest.param(lambda: ContinuousValue("c", ContinuousConfig(continuous_weight=0.25)), id="continuous"),
    pytest.param(lambda: DateValue("t"), id="date"),
    pytest.param(lambda: CategoricalValue(name="k", num_categories=4, similarity_based=True,
                                          config=CategoricalConfig(embedding_size=3)), id="categorical"),
    pytest.param(lambda: Lumbrel("df", {"a": ContinuousValue("a"),
                                        "k": CategoricalValue(name="k", num_categories=2)}), id="container"),
])
def test_every_value_class_rebuilt_by_name_with_equal_weights(make):
    v = make()
    w = Value.from_dict_and_class(v.to_dict())
    assert type(w) is type(v)
    assert w.get_config() == v.get_config()
    assert len(w.get_weights()) == len(v.get_weights())
    for a, b in zip(w.get_weights(), v.get_weights()):
        np.testing.assert_array_equal(a, b)


def test_lookup_from_any_class_and_of_classes_defined_later():
    class DefinedLater(ContinuousValue):
        pass

    d = {"class_name": "DefinedLater", "config": {"name": "c", "config": {"continuous_weight": 1.0}}}
    # ContinuousValue.from_config always builds a ContinuousValue; the lookup found the class
    assert isinstance(DateValue.from_config_and_class(d), ContinuousValue)


def test_lookup_failures():
    with pytest.raises(AssertionError):
        Value.from_config_and_class({"class_name": "NoSuchValue", "config": {}})
    with pytest.raises(AssertionError):
        Value.from_config_and_class({"class_name": "Value", "config": {"name": "c"}})
    with pytest.raises(KeyError, match="class_name"):
        Value.from_config_and_class({"config": {}})
    with pytest.raises(TypeError, match=re.escape("Argument 'd' has incorrect type (expected dict, got list)")):
        Value.from_dict_and_class([])


def test_missing_weights_entry_fails_after_building():
    d = ContinuousValue("c").to_dict()
    del d["weights"]
    with pytest.raises(KeyError, match="weights"):
        Value.from_dict_and_class(d)
