"""Lumbrel: mapping protocol, embedding layout, outputs under association rules, losses,
combination, configuration tree, the empty container, tracing and a small training run."""

import re

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.values import CategoricalValue, ContinuousValue, DateValue, Lumbrel, Value
from tessaly.metadata.rules import Association

ARG_K = "Argument 'k' has incorrect type (expected str, got int)"


def cont(name):
    return ContinuousValue(name)


def date_feed(n, prefix="t"):
    feed = {prefix: tf.constant(np.linspace(0, 1, n), tf.float32)}
    for suffix, k in (("_hour", 25), ("_dow", 8), ("_day", 32), ("_month", 13)):
        feed[prefix + suffix] = tf.constant(np.arange(n) % k, tf.int64)
    return feed


# --- construction and mapping ----------------------------------------------------------


def test_mapping_protocol_in_construction_order():
    a, b = cont("a"), cont("b")
    given = {"b": b, "a": a}
    lum = Lumbrel("t", given)
    assert list(lum) == ["b", "a"] and list(lum.keys()) == ["b", "a"]
    assert list(lum.values()) == [b, a] and list(lum.items()) == [("b", b), ("a", a)]
    assert lum["a"] is a and len(lum) == 2 and "a" in lum and "z" not in lum
    assert lum.get("z", 5) == 5
    assert lum._values is not given
    given["c"] = cont("c")
    assert "c" not in lum
    with pytest.raises(KeyError, match="z"):
        lum["z"]


@pytest.mark.parametrize("probe", [lambda lum: lum[0], lambda lum: 0 in lum, lambda lum: lum.get(0)],
                         ids=["index", "membership", "get"])
def test_non_text_key_is_a_type_error(probe):
    with pytest.raises(TypeError, match=re.escape(ARG_K)):
        probe(Lumbrel("t", {"a": cont("a")}))


@pytest.mark.parametrize("args, text", [
    pytest.param((1, {}), "Argument 'name' has incorrect type (expected str, got int)", id="name"),
    pytest.param(("t", [("a", 1)]), "Argument 'values' has incorrect type (expected dict, got list)", id="list"),
    pytest.param(("t", None), "Argument 'values' has incorrect type (expected dict, got NoneType)", id="none"),
    pytest.param(("t", {1: Value("a")}), "keywords must be strings", id="non_text_key"),
])
def test_construction_refusals(args, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        Lumbrel(*args)


def test_values_are_tracked_sublayers():
    k = CategoricalValue(name="k", num_categories=3)
    lum = Lumbrel("t", {"a": cont("a"), "k": k})
    assert len(lum.get_weights()) == len(k.get_weights()) == 2
    assert lum.metrics == [lum["a"].loss_metric, k.loss_metric]


def test_identity_text_and_equality():
    a = cont("a")
    one, two = Lumbrel("t", {"a": a}), Lumbrel("u", {"a": a})
    assert repr(one) == "Lumbrel(name=t)" and str(one) == "lumbrel"
    assert hash(one) == hash(two)
    assert one == one and one in [one]
    assert (one == 0) is False and one != 0
    assert 0 not in [one] and one not in [0, "x"]


def test_empty_container():
    lum = Lumbrel("t", {})
    assert len(lum) == 0 and not lum
    assert lum.columns() == [] and lum.learned_input_size() == 0 and lum.learned_output_size() == 0
    assert lum.input_tensors() == {} and lum.metrics == []
    zeros = lum.unify_inputs({})
    assert zeros.shape == (1, 0) and zeros.dtype == tf.float32
    assert lum.output_tensors(None) == {} and lum.loss(None, {}) == {}
    assert lum.get_config() == {"name": "t", "values": {}}
    with pytest.raises((ValueError, tf.errors.InvalidArgumentError)):
        lum.pass_inputs_to_y({})


# --- embeddings ------------------------------------------------------------------------


def test_layout_continuous_date_continuous():
    a, t, b = cont("a"), DateValue("t"), cont("b")
    lum = Lumbrel("df", {"a": a, "t": t, "b": b})
    feed = dict(date_feed(4), a=tf.constant([1.0, 2.0, 3.0, 4.0]), b=tf.constant([5.0, 6.0, 7.0, 8.0]))
    out = lum(feed)
    assert out.shape == (4, lum.learned_input_size()) == (4, 2 + t.learned_input_size())
    np.testing.assert_array_equal(out[:, 0].numpy(), feed["a"].numpy())
    np.testing.assert_array_equal(out[:, -1].numpy(), feed["b"].numpy())
    date_block = t.unify_inputs(feed["t"], feed["t_hour"], feed["t_dow"], feed["t_day"], feed["t_month"])
    np.testing.assert_array_equal(out[:, 1:-1].numpy(), date_block.numpy())
    assert lum.columns() == ["a", "t", "t_hour", "t_dow", "t_day", "t_month", "b"]
    assert list(lum.input_tensors()) == lum.columns()
    del feed["t_dow"]
    with pytest.raises(KeyError, match="t_dow"):
        lum.unify_inputs(feed)


def test_values_without_learned_inputs():
    lum = Lumbrel("t", {"v": Value("v"), "w": Value("w")})
    assert lum.unify_inputs({}).shape == (1, 0)
    mixed = Lumbrel("t", {"v": Value("v"), "a": cont("a")})
    assert mixed.unify_inputs({"a": tf.ones(3)}).shape == (3, 1)
    with pytest.raises(KeyError, match="v"):
        mixed.loss(tf.ones((3, 1)), {"a": tf.ones(3)})
    with pytest.raises(AttributeError):
        mixed.pass_inputs_to_y({"a": tf.ones(3), "v": tf.ones(3)})


def test_pass_inputs_to_y_uses_own_columns_only():
    lum = Lumbrel("t", {"a": cont("a"), "t": DateValue("t"), "k": CategoricalValue(name="k", num_categories=2)})
    feed = dict(date_feed(2), a=tf.constant([1.0, float("nan")]), k=tf.constant([0, 2], tf.int64))
    y = lum.pass_inputs_to_y(feed)
    assert y.shape == (2, lum.learned_output_size()) == (2, 1 + 1 + 3)
    np.testing.assert_array_equal(y[:, 2:].numpy(), [[1, 0, 0], [0, 0, 1]])
    with pytest.raises(TypeError, match=re.escape("Argument 'inputs' has incorrect type (expected dict")):
        lum.pass_inputs_to_y([feed])


def test_output_signature():
    lum = Lumbrel("t", {"a": cont("a"), "k": CategoricalValue(name="k", num_categories=3)})
    spec = lum.compute_output_signature({"a": tf.TensorSpec((None,)), "k": tf.TensorSpec((None,))})
    assert spec.shape.as_list() == [None, lum.learned_input_size()] and spec.dtype == tf.float32


# --- outputs and losses ----------------------------------------------------------------


def abc_container():
    return Lumbrel("df", {
        "a": CategoricalValue(name="a", num_categories=2),
        "b": CategoricalValue(name="b", num_categories=3),
        "c": cont("c"),
    })


class Untouchable(CategoricalValue):
    def output_tensors(self, y, **kwargs):
        raise AssertionError("a bound column's value was asked for output")


def test_outputs_without_rules_come_from_each_value():
    lum = abc_container()
    y = tf.random.normal((5, lum.learned_output_size()))
    for rules in (None, []):
        out = lum.output_tensors(y, association_rules=rules)
        assert list(out) == ["a", "b", "c"]
        assert out["a"].shape == (5,) and out["c"].shape == (5,)
    np.testing.assert_array_equal(lum.output_tensors(y, sample=False)["c"].numpy(), y[:, -1].numpy())


def test_rule_outputs_come_first_and_replace_bound_columns():
    lum = Lumbrel("df", {"c": cont("c"), "a": CategoricalValue(name="a", num_categories=2),
                         "b": CategoricalValue(name="b", num_categories=3)})
    # a=first category only with b=third, a=second only with b=first
    rule = Association(associations=["a", "b"], binding_mask=np.array([[0, 0, 1], [1, 0, 0]]))
    y = tf.random.normal((400, lum.learned_output_size()))
    out = lum.output_tensors(y, association_rules=[rule])
    assert list(out) == ["a", "b", "c"]
    pairs = set(zip(out["a"].numpy().tolist(), out["b"].numpy().tolist()))
    present = {(a, b) for a, b in pairs if a and b}
    assert present <= {(1, 3), (2, 1)} and present


def test_bound_values_are_not_asked_for_output():
    lum = Lumbrel("df", {"a": Untouchable(name="a", num_categories=2), "b": Untouchable(name="b", num_categories=1),
                         "c": cont("c")})
    rule = Association(associations=["a", "b"], binding_mask=np.array([[1], [0]]))
    out = lum.output_tensors(tf.zeros((200, lum.learned_output_size())), association_rules=[rule])
    assert list(out) == ["a", "b", "c"]
    assert (2, 1) not in set(zip(out["a"].numpy().tolist(), out["b"].numpy().tolist()))


def learned_rule(a_missing: bool):
    """A rule over a (2 categories) and b (3) learned from a frame where a=x goes with b=r or q
    and a=y with b=p; a is missing in some rows when asked."""
    import pandas as pd
    from tessaly.metadata.factory import MetaExtractor

    frame = pd.DataFrame({"a": ["x", "y", "x"] * 20, "b": ["r", "p", "q"] * 20, "c": np.arange(60.0)})
    if a_missing:
        frame.loc[[0, 3, 5], "a"] = None
    rule = Association(associations=["a", "b"])
    MetaExtractor.extract(frame, associations=[rule])
    return rule


@pytest.mark.parametrize("a_missing", [False, True], ids=["complete", "a_missing"])
@pytest.mark.parametrize("logits", ["equal", "favour_missing", "favour_forbidden"])
def test_joint_draw_keeps_to_the_mask_and_draws_missing_only_where_learned(a_missing, logits):
    lum = abc_container()
    rule = learned_rule(a_missing)
    cells = {(i + 1, j + 1) for i, j in np.argwhere(rule.binding_mask)}
    assert len(cells) == 3
    rows = 3000
    y = np.zeros((rows, lum.learned_output_size()), np.float32)  # a: codes 0..2, b: codes 0..3, c
    if logits == "favour_missing":
        y[:, [0, 3]] = 8.0
    elif logits == "favour_forbidden":
        forbidden = next((i, j) for i in (1, 2) for j in (1, 2, 3) if (i, j) not in cells)
        y[:, forbidden[0]] = y[:, 3 + forbidden[1]] = 8.0
    out = lum.output_tensors(tf.constant(y), association_rules=[rule])
    pairs = set(zip(out["a"].numpy().tolist(), out["b"].numpy().tolist()))
    allowed = cells | ({(0, j) for _, j in cells} if a_missing else set())
    assert pairs <= allowed and (cells <= pairs or logits != "equal")
    assert any(a == 0 for a, _ in pairs) is a_missing


def test_identifier_entry():
    lum = abc_container()
    y = tf.zeros((2, lum.learned_output_size()))
    ident = tf.constant([7, 8])
    assert list(lum.output_tensors(y, identifier=ident)) == ["a", "b", "c"]
    lum.identifier_label = "id"
    out = lum.output_tensors(y, identifier=ident)
    assert list(out) == ["id", "a", "b", "c"] and out["id"][0] is ident
    del lum.identifier_label
    assert list(lum.output_tensors(y)) == ["a", "b", "c"]


def test_split_must_match_output_width():
    lum = abc_container()
    with pytest.raises((ValueError, tf.errors.InvalidArgumentError)):
        lum.output_tensors(tf.zeros((2, lum.learned_output_size() + 1)))


def test_losses_per_column():
    lum = Lumbrel("df", {"a": cont("a"), "b": cont("b")})
    y = tf.constant([[1.0, 2.0], [3.0, 4.0]])
    losses = lum.loss(y, {"a": tf.constant([1.0, 1.0]), "b": tf.constant([0.0, float("nan")])})
    assert list(losses) == ["a-loss", "b-loss"]
    np.testing.assert_allclose(losses["a-loss"].numpy(), [0.0, 4.0])
    np.testing.assert_allclose(losses["b-loss"].numpy(), [4.0, 0.0])


# --- combination and configuration ------------------------------------------------------


def test_addition_precedence():
    x1, x2, y, z = cont("x"), cont("x"), cont("y"), cont("z")
    first, second = Lumbrel("A", {"x": x1, "y": y}), Lumbrel("B", {"z": z, "x": x2})
    ab, ba = first + second, second + first
    assert ab.name == "A" and list(ab) == ["x", "y", "z"] and ab["x"] is x2
    assert ba.name == "B" and list(ba) == ["z", "x", "y"] and ba["x"] is x1
    assert list(first) == ["x", "y"] and first["x"] is x1


def test_reflected_addition_and_refusals():
    class Holder:
        def __init__(self, values):
            self._values = values

    lum = Lumbrel("A", {"x": cont("x")})
    other = cont("x")
    summed = Holder({"x": other, "w": cont("w")}) + lum
    assert summed.name == "A" and list(summed) == ["x", "w"] and summed["x"] is other
    with pytest.raises(AttributeError):
        lum + 1
    with pytest.raises(TypeError, match=re.escape("argument after ** must be a mapping, not NoneType")):
        lum + Holder(None)
    with pytest.raises(TypeError):
        lum + Holder({1: cont("q")})


def test_nested_configuration_tree_round_trip():
    inner = Lumbrel("inner", {"k": CategoricalValue(name="k", num_categories=2)})
    outer = Lumbrel("outer", {"a": cont("a"), "t": DateValue("t"), "in": inner})
    config = outer.get_config()
    assert list(config) == ["name", "values"]
    assert [v["class_name"] for v in config["values"].values()] == ["ContinuousValue", "DateValue", "Lumbrel"]
    rebuilt = Lumbrel.from_config(config)
    assert rebuilt is not outer and rebuilt.name == "outer" and list(rebuilt) == ["a", "t", "in"]
    assert [type(v) for v in rebuilt.values()] == [ContinuousValue, DateValue, Lumbrel]
    assert [v.get_config() for v in rebuilt.values()] == [v.get_config() for v in outer.values()]
    assert list(rebuilt["in"]) == ["k"]
    restored = Value.from_dict_and_class(outer.to_dict())
    for a, b in zip(outer.get_weights(), restored.get_weights()):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("d, error, text", [
    pytest.param(None, TypeError, "argument after ** must be a mapping, not NoneType", id="none"),
    pytest.param({"name": "t"}, KeyError, "values", id="no_values"),
    pytest.param({"values": {}}, TypeError, "takes exactly 3 positional arguments (1 given)", id="no_name"),
    pytest.param({"name": "t", "values": {}, "extra": 1}, TypeError, "extra", id="extra_entry"),
])
def test_from_config_refusals(d, error, text):
    with pytest.raises(error, match=re.escape(text)):
        Lumbrel.from_config(d)


# --- speed: one trace per batch shape -----------------------------------------------------


def test_unify_output_and_loss_trace_once():
    lum = Lumbrel("df", {"a": cont("a"), "t": DateValue("t"), "k": CategoricalValue(name="k", num_categories=3),
                         "j": CategoricalValue(name="j", num_categories=2)})
    rule = Association(associations=["k", "j"], binding_mask=np.ones((3, 2), dtype=np.int32))
    traces = []

    @tf.function
    def step(feed, y):
        traces.append(1)
        emb = lum.unify_inputs(feed)
        out = lum.output_tensors(y, association_rules=[rule])
        return emb, out, lum.loss(y, feed)

    for _ in range(3):
        feed = dict(date_feed(8), a=tf.random.normal((8,)), k=tf.constant(np.arange(8) % 4, tf.int64),
                    j=tf.constant(np.arange(8) % 3, tf.int64))
        step(feed, tf.random.normal((8, lum.learned_output_size())))
    assert len(traces) == 1


# --- end to end --------------------------------------------------------------------------


def test_small_mlp_learns_two_continuous_and_one_categorical_column():
    """The summed per-column loss of a tiny auto-encoder falls clearly within a few hundred steps."""
    tf.random.set_seed(7)
    rng = np.random.default_rng(7)
    n = 256
    codes = rng.integers(1, 4, size=n)
    x1 = (codes - 2.0) + rng.normal(0, 0.1, n)
    x2 = 0.5 * x1 + rng.normal(0, 0.1, n)
    feed = {"x1": tf.constant(x1, tf.float32), "x2": tf.constant(x2, tf.float32),
            "k": tf.constant(codes, tf.int64)}
    lum = Lumbrel("df_value", {"x1": cont("x1"), "x2": cont("x2"),
                               "k": CategoricalValue(name="k", num_categories=3)})
    net = tf.keras.Sequential([tf.keras.layers.Dense(32, activation="relu"),
                               tf.keras.layers.Dense(lum.learned_output_size())])
    optimizer = tf.keras.optimizers.Adam(0.01)

    @tf.function
    def train_step():
        with tf.GradientTape() as tape:
            y = net(lum.unify_inputs(feed))
            total = tf.add_n([tf.reduce_mean(v) for v in lum.loss(y, feed).values()])
        variables = net.trainable_variables + lum.trainable_variables
        optimizer.apply_gradients(zip(tape.gradient(total, variables), variables))
        return total

    first = float(train_step())
    for _ in range(300):
        last = float(train_step())
    assert last < 0.3 * first


@pytest.mark.parametrize("name", ["capital gain", "a/b", "", "é.ü", "-lead"])
def test_unusual_column_names_work_inside_graph_functions(name):
    """Blanks, slashes and other characters TensorFlow refuses in scope names do not break a step."""
    lum = Lumbrel("df_value", {name: cont(name), name + "k": CategoricalValue(name=name + "k", num_categories=2),
                               name + "d": DateValue(name + "d")})
    feed = dict(date_feed(2, name + "d"), **{name: tf.ones(2), name + "k": tf.constant([1, 2], tf.int64)})

    @tf.function
    def step(feed):
        y = tf.zeros((2, lum.learned_output_size()))
        return lum.unify_inputs(feed), lum.loss(y, feed), lum.output_tensors(y)

    emb, losses, out = step(feed)
    assert emb.shape == (2, lum.learned_input_size())
    assert list(losses) == [name + "-loss", name + "k-loss", name + "d-loss"]
    assert list(out) == [name, name + "k", name + "d"]
    assert list(lum.input_tensors()) == lum.columns()
    assert type(Value.from_dict_and_class(lum.to_dict())) is Lumbrel


def test_hostile_nesting_depth_raises_instead_of_crashing():
    """A stored tree nested far beyond any real table is refused with RecursionError."""
    d = {"name": "leaf", "values": {}}
    for i in range(20000):
        d = {"name": f"n{i}", "values": {"x": {"class_name": "Lumbrel", "config": d}}}
    with pytest.raises(RecursionError, match="maximum nesting depth of values"):
        Lumbrel.from_config(d)
    shallow = {"name": "leaf", "values": {}}
    for i in range(50):
        shallow = {"name": f"n{i}", "values": {"x": {"class_name": "Lumbrel", "config": shallow}}}
    nested = Lumbrel.from_config(shallow)
    assert nested.get_config() == shallow and nested.columns() == [] and hash(nested) == hash(nested)


# --- native draws of generation ------------------------------------------------------------


def test_latent_draw_picks_rows_uniformly_and_adds_scaled_standard_normals():
    from scipy import stats

    from tessaly.common.values.lumbrel import _draw_latent

    # row i has means i * 100 (far apart, so every draw shows its row) and deviations i + 1
    rows, width, n = 5, 3, 200_000
    means = np.repeat(np.arange(rows, dtype=np.float32)[:, None] * 100, width, axis=1)
    deviations = means / 100 + 1
    z = _draw_latent(n, 9, means, deviations)
    assert z.shape == (n, width) and z.dtype == np.float32
    picked = np.rint(z[:, 0] / 100).astype(int)
    assert (np.rint(z / 100).astype(int) == picked[:, None]).all()  # one row for the whole code
    assert stats.chisquare(np.bincount(picked, minlength=rows)).pvalue > 1e-4
    noise = (z - means[picked]) / deviations[picked]
    for column in noise.T:
        assert stats.kstest(column, "norm").statistic < 0.005
    c = np.corrcoef(np.hstack([noise, noise ** 2]).T)
    assert np.abs(c[~np.eye(2 * width, dtype=bool)]).max() < 0.015
    # the tails: the ziggurat's base strip starts at 3.44 deviations
    standard = _draw_latent(2_000_000, 1, np.zeros((1, 1)), np.ones((1, 1))).ravel()
    for beyond in (2.0, 3.44, 4.0, 4.5):
        expected = 2 * stats.norm.sf(beyond)  # within four standard errors of the count
        assert abs(np.mean(np.abs(standard) > beyond) - expected) < 4 * np.sqrt(expected / len(standard))
    assert np.isfinite(standard).all()


def test_native_draws_follow_their_seed():
    from tessaly.common.values.lumbrel import _draw_codes, _draw_latent

    means, deviations = np.random.default_rng(0).normal(size=(2, 40, 4)).astype(np.float32)
    a, b, c = (_draw_latent(500, seed, means, deviations) for seed in (3, 3, 4))
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)
    logits = np.zeros((6, 3000), np.float32)
    first, counts = np.array([0, 3], np.int32), np.array([3, 3], np.int32)
    a, b, c = (_draw_codes(logits, first, counts, np.arange(6), seed) for seed in (3, 3, 4))
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)
    assert _draw_latent(0, 1, means, deviations).shape == (0, 4)
    assert _draw_codes(logits[:, :0], first, counts, np.arange(6), 1).shape == (2, 0)


@pytest.mark.parametrize("rows", [1, 7, 2051])  # under a block of four, not a whole one, over a chunk
def test_code_draw_follows_each_values_softmax(rows):
    from tessaly.common.values.lumbrel import _draw_codes

    rng = np.random.default_rng(rows)
    counts = np.array([1, 2, 5, 3], np.int32)
    first = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int32)
    codes = rng.permutation(50)[:counts.sum()]  # each column stands for a code of its own
    # every row the same logits: wide apart (e^-60 and e^+40 of one value), -inf, and a row of one
    row = np.array([3.0, 0.0, np.log(3.0), -np.inf, 1.0, 40.0, 40.0 + np.log(0.5), -20.0, 5.0, 5.0, 5.0],
                   np.float32)
    logits = np.repeat(row[:, None], rows, axis=1)
    draws = 200_000 // rows + 1
    drawn = np.concatenate([_draw_codes(logits, first, counts, codes, seed) for seed in range(draws)], axis=1)
    assert drawn.shape == (4, rows * draws) and drawn.dtype == np.int64
    for i, (f, n) in enumerate(zip(first, counts)):
        l = row[f:f + n].astype(np.float64)
        expected = np.exp(l - l.max())
        expected /= expected.sum()
        shares = np.array([(drawn[i] == code).mean() for code in codes[f:f + n]])
        assert set(np.unique(drawn[i])) <= set(codes[f:f + n])
        np.testing.assert_allclose(shares, expected, atol=0.006)


@pytest.mark.parametrize("total, piece", [
    (3000, 1024),  # pieces on the chunks' bounds, the last one short
    (3000, 700),  # pieces that start and end inside chunks
    (2051, 50),  # many pieces per chunk
    (900, 900),  # one piece, shorter than a chunk
])
def test_a_block_drawn_piece_by_piece_gets_the_codes_of_one_draw(total, piece):
    from tessaly.common.values.lumbrel import _draw_codes

    rng = np.random.default_rng(total + piece)
    first, counts = np.array([0, 3, 4], np.int32), np.array([3, 1, 5], np.int32)
    logits = rng.normal(size=(10, total)).astype(np.float32)  # a row past the codes' columns
    whole = _draw_codes(logits, first, counts, np.arange(9), 12)
    out = np.full((3, total), -1, np.int64)
    starts = list(range(0, total, piece))
    for start in reversed(starts):  # in any order
        block = np.ascontiguousarray(logits[:, start:start + piece])
        assert _draw_codes(block, first, counts, np.arange(9), 12, out=out, offset=start) is out
    np.testing.assert_array_equal(out, whole)


def _has_avx2():
    try:
        with open("/proc/cpuinfo") as f:
            return " avx2" in f.read()
    except OSError:
        return False


@pytest.mark.skipif(not _has_avx2(), reason="the processor has no AVX2")
@pytest.mark.parametrize("total", [1, 13, 3001])  # under a vector, a ragged end, over a chunk
def test_four_and_eight_lanes_draw_the_same_codes(total):
    """A processor without AVX2 draws four lanes at a time: the same codes as eight."""
    from tessaly.common.values.lumbrel import _draw_codes

    rng = np.random.default_rng(total)
    counts = np.array([1, 2, 7, 40], np.int32)
    first = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int32)
    logits = (rng.normal(size=(counts.sum(), total)) * rng.choice([0.1, 3.0, 30.0], (counts.sum(), 1)))
    logits = logits.astype(np.float32)
    logits[5, ::3] = -np.inf
    codes = np.arange(counts.sum())
    for seed in range(4):
        four, eight = (_draw_codes(logits, first, counts, codes, seed, lanes=n) for n in (4, 8))
        np.testing.assert_array_equal(four, eight)
        np.testing.assert_array_equal(_draw_codes(logits, first, counts, codes, seed), eight)


def test_code_draw_refuses_a_width_it_has_not():
    from tessaly.common.values.lumbrel import _draw_codes

    with pytest.raises(ValueError, match="lanes must be 0, 4 or 8"):
        _draw_codes(np.zeros((2, 3), np.float32), [0], [2], np.arange(2), 1, lanes=16)


@pytest.mark.parametrize("out, offset, message", [
    (None, 5, "needs the codes array"),
    (np.zeros((2, 10), np.int32), 0, "int64 matrix"),
    (np.zeros((2, 10)).astype(np.int64)[:, ::2], 0, "int64 matrix"),
    (np.zeros((3, 10), np.int64), 0, "lie outside out"),
    (np.zeros((2, 10), np.int64), 9, "lie outside out"),
    (np.zeros((2, 10), np.int64), -1, "lie outside out"),
])
def test_code_draw_refuses_codes_outside_its_out(out, offset, message):
    from tessaly.common.values.lumbrel import _draw_codes

    with pytest.raises(ValueError, match=message):
        _draw_codes(np.zeros((4, 2), np.float32), [0, 2], [2, 2], np.arange(4), 1, out=out, offset=offset)


@pytest.mark.parametrize("call, message", [
    (lambda d: d(np.zeros(4, np.float32), [0], [4], np.arange(4), 1), "logits must be a matrix"),
    (lambda d: d(np.zeros((4, 2), np.float32), [0, 2], [2], np.arange(4), 1), "one entry per value"),
    (lambda d: d(np.zeros((4, 2), np.float32), [0], [5], np.arange(5), 1), "within the logits and codes"),
    (lambda d: d(np.zeros((4, 2), np.float32), [0], [4], np.arange(3), 1), "within the logits and codes"),
    (lambda d: d(np.zeros((4, 2), np.float32), [1], [0], np.arange(4), 1), "at least one column"),
    (lambda d: d(np.zeros((4, 2), np.float32), [-1], [2], np.arange(4), 1), "within the logits and codes"),
])
def test_code_draw_refuses_a_layout_outside_its_logits(call, message):
    from tessaly.common.values.lumbrel import _draw_codes

    with pytest.raises(ValueError, match=message):
        call(_draw_codes)


@pytest.mark.parametrize("means, deviations, count, message", [
    (np.zeros((0, 3)), np.ones((0, 3)), 5, "at least one row"),
    (np.zeros((2, 3)), np.ones((2, 2)), 5, "one shape"),
    (np.zeros(3), np.ones(3), 5, "one shape"),
    (np.zeros((2, 3)), np.ones((2, 3)), -1, "must not be negative"),
])
def test_latent_draw_refuses_malformed_rows(means, deviations, count, message):
    from tessaly.common.values.lumbrel import _draw_latent

    with pytest.raises(ValueError, match=message):
        _draw_latent(count, 0, means, deviations)
