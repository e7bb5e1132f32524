"""The cross-table loss over pairs of categorical columns."""

import itertools
import re

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.losses import BelmireLoss, belmire_loss
from tessaly.common.losses import belmire
from tessaly.common.values import CategoricalValue, ContinuousValue, DateValue, Lumbrel

BAD_ARG = "Argument '{}' has incorrect type (expected {}, got {})"
BATCH = 4
SIZES = {"a": 2, "b": 3, "c": 1}  # categories without the missing-value code


class OddDict(dict):
    pass


@pytest.fixture(scope="module")
def table():
    """Three categorical columns between a continuous and a date value, with codes and logits."""
    rng = np.random.default_rng(7)
    values = {"x": ContinuousValue(name="x")}
    inputs = {"x": tf.zeros((BATCH, 1))}
    outputs = {"x": tf.zeros((BATCH, 1))}
    for name, size in SIZES.items():
        k = size + 1
        values[name] = CategoricalValue(name=name, num_categories=size)
        inputs[name] = tf.constant(rng.integers(0, k, (BATCH, 1)), tf.int64)
        outputs[name] = tf.constant(rng.normal(size=(BATCH, 1, k)), tf.float32)
        if name == "a":
            values["d"] = DateValue("d")
    return inputs, outputs, Lumbrel("df", values)


def pair_reference(inputs, outputs, c1, c2):
    """-log(p1[code1] * p2[code2] + 1e-8) per row, in numpy; 0 for a row with a code outside the categories."""
    def probs(c):
        z = outputs[c].numpy().reshape(BATCH, -1).astype(np.float64)
        e = np.exp(z - z.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)

    p1, p2 = probs(c1), probs(c2)
    codes1, codes2 = inputs[c1].numpy()[:, 0], inputs[c2].numpy()[:, 0]
    valid = (codes1 >= 0) & (codes1 < p1.shape[1]) & (codes2 >= 0) & (codes2 < p2.shape[1])
    rows = np.arange(BATCH)
    picked = p1[rows, np.clip(codes1, 0, p1.shape[1] - 1)] * p2[rows, np.clip(codes2, 0, p2.shape[1] - 1)]
    return np.where(valid, -np.log(picked + 1e-8), 0.0)


def mean_reference(inputs, outputs, pairs):
    return sum(pair_reference(inputs, outputs, *p) for p in pairs) / len(pairs)


@pytest.mark.parametrize("column_pairs, pairs", [
    pytest.param(None, [("a", "b"), ("a", "c"), ("b", "c")], id="every_pair_in_value_order"),
    pytest.param([("c", "a")], [("c", "a")], id="one_pair"),
    pytest.param([("a", "b"), ("b", "a")], [("a", "b"), ("b", "a")], id="pair_and_reverse"),
    pytest.param([("a", "a")], [("a", "a")], id="column_with_itself"),
    pytest.param([("a", "x"), ["b", "c"], ("a", "nope"), ("d", "a")], [("b", "c")], id="others_dropped"),
])
def test_loss_equals_the_formula(table, column_pairs, pairs):
    inputs, outputs, lumbrel = table
    loss = belmire_loss(inputs, outputs, lumbrel, column_pairs)
    assert loss.dtype == tf.float32 and loss.shape == (BATCH,)
    np.testing.assert_allclose(loss.numpy(), mean_reference(inputs, outputs, pairs), rtol=1e-5)


def test_pairs_follow_the_value_order_and_use_each_pair_once(table, monkeypatch):
    inputs, outputs, lumbrel = table
    seen = []
    real = belmire._compute_pair_belmire_loss

    def spy(i1, i2, o1, o2, v1, v2):
        seen.append((v1.name, v2.name))
        return real(i1, i2, o1, o2, v1, v2)

    monkeypatch.setattr(belmire, "_compute_pair_belmire_loss", spy)
    belmire_loss(inputs, outputs, lumbrel)
    assert seen == list(itertools.combinations(["a", "b", "c"], 2))


def test_loss_traces_in_tf_function_with_gradients(table):
    inputs, outputs, lumbrel = table
    loss_fn = BelmireLoss()

    @tf.function(input_signature=[{k: tf.TensorSpec((None,) + tuple(v.shape[1:]), v.dtype) for k, v in inputs.items()},
                                  {k: tf.TensorSpec((None,) + tuple(v.shape[1:]), v.dtype) for k, v in outputs.items()}])
    def step(i, o):
        with tf.GradientTape() as tape:
            tape.watch(o["a"])
            loss = tf.reduce_mean(loss_fn(i, o, lumbrel))
        return loss, tape.gradient(loss, o["a"])

    loss, grad = step(inputs, outputs)
    expected = mean_reference(inputs, outputs, [("a", "b"), ("a", "c"), ("b", "c")]).mean()
    np.testing.assert_allclose(loss.numpy(), expected, rtol=1e-5)
    assert grad is not None and np.abs(grad.numpy()).sum() > 0

    only_continuous = Lumbrel("df", {"x": lumbrel["x"]})

    @tf.function(input_signature=[{"x": tf.TensorSpec((None, 1), tf.float32)}])
    def no_pairs(i):
        return belmire_loss(i, {}, only_continuous)

    zeros = no_pairs({"x": tf.zeros((5, 1))})
    assert zeros.shape == (5,) and not np.any(zeros.numpy())


@pytest.mark.parametrize("names, column_pairs", [
    pytest.param([], None, id="no_value"),
    pytest.param(["a"], None, id="one_categorical"),
    pytest.param(["a"], [("a", "a")], id="one_categorical_pairs_ignored"),
    pytest.param(["a", "b"], [], id="empty_pair_list"),
    pytest.param(["a", "b"], [("a", "x"), ("q", "r")], id="no_usable_pair"),
])
def test_zeros_without_a_usable_pair(table, names, column_pairs):
    inputs, outputs, lumbrel = table
    small = Lumbrel("df", {"x": lumbrel["x"], **{n: lumbrel[n] for n in names}})
    loss = belmire_loss(inputs, outputs, small, column_pairs)
    assert loss.dtype == tf.float32 and loss.shape == (BATCH,) and not np.any(loss.numpy())


def test_code_outside_the_categories_contributes_nothing(table):
    inputs, outputs, lumbrel = table
    shifted = dict(inputs, a=tf.constant([[0], [7], [-1], [1]], tf.int64))
    loss = belmire_loss(shifted, outputs, lumbrel, [("a", "b")]).numpy()
    assert loss[1] == 0.0 and loss[2] == 0.0 and np.all(loss[[0, 3]] > 0)
    np.testing.assert_allclose(loss, pair_reference(shifted, outputs, "a", "b"), rtol=1e-5)


def test_loss_object_reads_its_pairs_at_every_call(table):
    inputs, outputs, lumbrel = table
    pairs = [("a", "b")]
    loss_fn = BelmireLoss(pairs)
    assert loss_fn.column_pairs is pairs
    np.testing.assert_allclose(loss_fn(inputs, outputs, lumbrel).numpy(),
                               pair_reference(inputs, outputs, "a", "b"), rtol=1e-5)
    loss_fn.column_pairs = [("b", "c")]
    np.testing.assert_allclose(loss_fn(inputs, outputs, lumbrel).numpy(),
                               pair_reference(inputs, outputs, "b", "c"), rtol=1e-5)
    loss_fn.column_pairs = (("a", "b"),)
    with pytest.raises(TypeError, match=re.escape(BAD_ARG.format("column_pairs", "list", "tuple"))):
        loss_fn(inputs, outputs, lumbrel)


@pytest.mark.parametrize("call, error, message", [
    pytest.param(lambda i, o, v: belmire_loss(None, o, v), TypeError, BAD_ARG.format("input_dict", "dict", "NoneType"),
                 id="inputs_none"),
    pytest.param(lambda i, o, v: belmire_loss(i, OddDict(o), v), TypeError,
                 BAD_ARG.format("output_dict", "dict", "OddDict"), id="outputs_subclass"),
    pytest.param(lambda i, o, v: BelmireLoss((("a", "b"),)), TypeError,
                 BAD_ARG.format("column_pairs", "list", "tuple"), id="constructor_tuple"),
    pytest.param(lambda i, o, v: BelmireLoss()(OddDict(i), o, v), TypeError,
                 BAD_ARG.format("input_dict", "dict", "OddDict"), id="call_subclass"),
    pytest.param(lambda i, o, v: belmire_loss(i, {"a": o["a"]}, v, [("a", "b")]), KeyError, "b",
                 id="missing_output"),
    pytest.param(lambda i, o, v: belmire_loss(i, o, v, [("a", "b", "c")]), ValueError,
                 "too many values to unpack (expected 2)", id="triple"),
    pytest.param(lambda i, o, v: belmire_loss(i, o, v, [("a",)]), ValueError,
                 "not enough values to unpack (expected 2, got 1)", id="single"),
    pytest.param(lambda i, o, v: belmire_loss(i, o, v, [3]), TypeError, "cannot unpack non-iterable int object",
                 id="not_iterable"),
    pytest.param(lambda i, o, v: belmire_loss(i, o, None), AttributeError, "items", id="no_lumbrel"),
    pytest.param(lambda i, o, v: belmire_loss({}, o, Lumbrel("df", {})), IndexError, "list index out of range",
                 id="empty_inputs"),
])
def test_refusals(table, call, error, message):
    inputs, outputs, lumbrel = table
    with pytest.raises(error, match=re.escape(message)):
        call(inputs, outputs, lumbrel)


def test_declared_signatures():
    import inspect
    assert str(inspect.signature(belmire_loss)) == (
        "(input_dict: 'Dict[str, tf.Tensor]', output_dict: 'Dict[str, tf.Tensor]', df_value: 'Lumbrel', "
        "column_pairs: 'Optional[List[Tuple[str, str]]]' = None) -> 'tf.Tensor'")
    assert list(inspect.signature(belmire._compute_pair_belmire_loss).parameters) == [
        "input1", "input2", "output1", "output2", "value1", "value2"]
    assert str(inspect.signature(BelmireLoss.__call__)) == (
        "(self, input_dict: 'Dict[str, tf.Tensor]', output_dict: 'Dict[str, tf.Tensor]', df_value: 'Lumbrel') "
        "-> 'tf.Tensor'")
    assert belmire.CategoricalValue is CategoricalValue and belmire.Lumbrel is Lumbrel


def test_help_texts():
    for obj in (belmire, belmire_loss, belmire._compute_pair_belmire_loss, BelmireLoss, BelmireLoss.__init__,
                BelmireLoss.__call__):
        assert obj.__doc__
    assert "column_pairs" in belmire_loss.__doc__ and "0.5" in BelmireLoss.__doc__
