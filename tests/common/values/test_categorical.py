"""The platform categorical value and the joint sampling of columns bound by an association rule."""

import re

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.values import CategoricalValue, Lumbrel, Value, output_association_tensors
from tessaly.config import CategoricalConfig
from tessaly.metadata.rules import Association


@pytest.mark.parametrize("similarity_based, output_width", [(False, 5), (True, 4)])
def test_widths_and_protocol(similarity_based, output_width):
    v = CategoricalValue(name="k", num_categories=4, similarity_based=similarity_based,
                         config=CategoricalConfig(embedding_size=4))
    assert v.num_categories_with_nan == 5 and v.dtype == "int64"
    assert v.learned_input_size() == 4 and v.learned_output_size() == output_width
    assert isinstance(v, Value) and v.columns() == ["k"] and v.loss_metric.name == "k-loss"
    assert list(v.input_tensors()) == ["k"] and v.input_tensors()["k"].dtype == "int64"
    codes = tf.constant([0, 4, 2], tf.int64)
    assert v.unify_inputs(codes).shape == (3, 4) and v.unify_inputs(xs=codes).shape == (3, 4)
    assert v.pass_x_to_y(codes).shape == (3, output_width)
    y = tf.random.normal((3, output_width))
    assert v.logits(y).shape == (3, 5)
    assert v.loss(y=y, xs=codes).shape == (3,)
    for sample in (True, False):
        out = v.output_tensors(y, sample=sample)
        assert out.shape == (3,) and out.dtype == tf.int64


def test_default_embedding_size_grows_with_categories_and_is_capped():
    assert CategoricalValue(name="k", num_categories=3).embedding_size == 3
    assert CategoricalValue(name="k", num_categories=5000).embedding_size == 32


def test_argmax_output_and_cross_entropy():
    v = CategoricalValue(name="k", num_categories=2, config=CategoricalConfig(categorical_weight=2.0))
    y = tf.constant([[0.0, 5.0, 0.0], [0.0, 0.0, 5.0]])
    np.testing.assert_array_equal(v.output_tensors(y, sample=False).numpy(), [1, 2])
    expected = 2.0 * tf.nn.sparse_softmax_cross_entropy_with_logits(labels=[1, 0], logits=y)
    np.testing.assert_allclose(v.loss(y=y, xs=tf.constant([1, 0], tf.int64)).numpy(), expected.numpy())


@pytest.mark.parametrize("sample", [False, True])
def test_without_missing_values_code_zero_is_never_output(sample):
    v = CategoricalValue(name="k", num_categories=2)
    y = tf.constant([[9.0, 1.0, 0.0], [9.0, 0.0, 1.0]] * 200)
    codes = v.output_tensors(y, sample=sample, produce_nans=False).numpy()
    assert set(codes.tolist()) <= {1, 2} and (codes[::2] == 1).mean() > (0.99 if not sample else 0.6)
    assert (v.output_tensors(y, sample=sample).numpy() == 0).mean() > 0.99
    empty = CategoricalValue(name="e", num_categories=0)
    assert set(empty.output_tensors(tf.zeros((4, 1)), sample=sample, produce_nans=False).numpy()) == {0}


def test_float_codes_with_nan_count_as_missing():
    v = CategoricalValue(name="k", num_categories=2)
    np.testing.assert_array_equal(v.pass_x_to_y(tf.constant([float("nan"), 2.0])).numpy(), [[1, 0, 0], [0, 0, 1]])


def test_frequencies_variable_takes_a_list():
    v = CategoricalValue(name="k", num_categories=3)
    assert v.frequencies.shape == (4,) and not v.frequencies.trainable
    v.frequencies.assign([0.0, 2 / 3, 1 / 3, 0.0])
    np.testing.assert_allclose(v.frequencies.numpy(), [0.0, 2 / 3, 1 / 3, 0.0])


def test_config_round_trip_through_class_name_with_weights():
    v = CategoricalValue(name="a/b c", num_categories=3, similarity_based=True,
                         config=CategoricalConfig(temperature=0.5))
    config = v.get_config()
    assert config == {"name": "a/b c", "num_categories": 3, "similarity_based": True,
                      "config": {"categorical_weight": 1.0, "embedding_size": None, "temperature": 0.5}}
    w = Value.from_dict_and_class(v.to_dict())
    assert type(w) is CategoricalValue and w.get_config() == config
    for a, b in zip(v.get_weights(), w.get_weights()):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name", ["\udcff", "a/b c", "", "\x00", "\U0001f600"])
def test_any_column_name_is_kept_and_named_in_tensorflow(name):
    value = CategoricalValue(name=name, num_categories=3)
    assert value.name == name and value.loss_metric.name == name + "-loss"
    value.loss_metric.update_state(value.loss(y=tf.zeros((2, 4)), xs=tf.constant([1, 2], dtype=tf.int64)))
    assert float(value.loss_metric.result()) > 0


def test_bad_category_count_refused():
    with pytest.raises(ValueError, match=re.escape("num_categories must be a non-negative integer")):
        CategoricalValue(name="k", num_categories=-1)


# --- joint sampling under a rule -----------------------------------------------------------


def joint_counts(out, a="a", b="b"):
    return set(zip(out[a].numpy().tolist(), out[b].numpy().tolist()))


def test_only_combinations_of_the_mask_are_drawn():
    mask = np.array([[1, 0, 0], [0, 0, 1]], dtype=np.int32)   # (x, u) and (y, w) only
    rule = Association(associations=["a", "b"], binding_mask=mask)
    outputs = {"a": tf.zeros((500, 3)) + [-9.0, 0.0, 0.0], "b": tf.zeros((500, 4)) + [-9.0, 0.0, 0.0, 0.0],
               "c": tf.zeros((500, 1))}
    out = output_association_tensors(rule, outputs)
    assert set(out) == {"a", "b"}
    assert out["a"].dtype == tf.int64 and out["a"].shape == (500,)
    # a rule that never saw a missing value draws none
    assert joint_counts(out) == {(1, 1), (2, 3)}


def test_column_probabilities_weight_the_joint_draw():
    rule = Association(associations=["a", "b"], binding_mask=np.ones((2, 2), dtype=np.int32))
    strong = tf.constant([[-30.0, 10.0, 0.0]] * 300)
    out = output_association_tensors(rule, {"a": strong, "b": tf.constant([[-30.0, 0.0, 10.0]] * 300)})
    assert joint_counts(out) == {(1, 2)}


def test_nan_axis_through_indicator_column():
    # a's first category only with c present, its second only with c missing
    rule = Association(associations=["a"], nan_associations=["c"], binding_mask=np.array([[1, 0], [0, 1]]))
    outputs = {"a": tf.constant([[-30.0, 0.0, 0.0]] * 400), "c_nan": tf.constant([[-30.0, 0.0, 0.0]] * 400)}
    out = output_association_tensors(rule, outputs)
    assert set(out) == {"a", "c_nan"}
    assert joint_counts(out, "a", "c_nan") == {(1, 1), (2, 2)}


def test_nan_axis_without_indicator_is_summed_out():
    rule = Association(associations=["a"], nan_associations=["c"], binding_mask=np.array([[1, 0], [0, 0]]))
    out = output_association_tensors(rule, {"a": tf.constant([[-30.0, 0.0, 0.0]] * 100)})
    assert set(out) == {"a"} and set(out["a"].numpy().tolist()) == {1}


@pytest.mark.parametrize("rule, outputs, error, text", [
    pytest.param(Association(associations=["a"]), {"a": tf.zeros((2, 3))}, ValueError, "has no binding mask",
                 id="unlearned"),
    pytest.param(Association(associations=["a"], binding_mask=np.ones(2)), {"a": tf.zeros((2, 4))}, ValueError,
                 "needs one logit per code (3)", id="width"),
    pytest.param(Association(associations=["a", "b"], binding_mask=np.ones(2)), {"a": tf.zeros((2, 3))},
                 ValueError, "has 1 axes, expected 2", id="axes"),
    pytest.param(Association(associations=["a"], binding_mask=np.ones(2)), {}, KeyError, "a", id="absent"),
])
def test_refusals(rule, outputs, error, text):
    with pytest.raises(error, match=re.escape(text)):
        output_association_tensors(rule, outputs)


def test_learned_rule_through_the_container():
    """A rule learned from a frame keeps generated rows inside the seen combinations."""
    import pandas as pd

    from tessaly.metadata.factory import MetaExtractor

    df = pd.DataFrame({"a": ["x", "y", "x", "y"], "b": ["u", "w", "u", "w"]})
    rule = Association(associations=["a", "b"])
    MetaExtractor.extract(df, associations=[rule])
    lum = Lumbrel("df", {"a": CategoricalValue(name="a", num_categories=2),
                         "b": CategoricalValue(name="b", num_categories=2)})
    y = tf.concat([tf.fill((300, 1), -30.0), tf.zeros((300, 2)), tf.fill((300, 1), -30.0), tf.zeros((300, 2))], -1)
    out = lum.output_tensors(y, association_rules=[rule])
    assert joint_counts(out) == {(1, 1), (2, 2)}
