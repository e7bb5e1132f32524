"""The encoding base: the warm-up factor of the KL weight and the diagonal-Gaussian KL divergence."""

import math

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.encodings.encoding import Encoding


WARM_UP = [
    # (t_start, t_end), step, factor
    (None, 0, 0.0), (None, 1, 0.002), (None, 250, 0.5), (None, 500, 1.0), (None, 501, 1.0), (None, -5, 0.0),
    ((100, 300), 100, 0.0), ((100, 300), 200, 0.5), ((100, 300), 300, 1.0),
    ((10, 10), 10, 0.0), ((10, 10), 11, 1.0),
    ((20, 10), 15, 0.0), ((20, 10), 21, 1.0),
]


@pytest.mark.parametrize("inside_function", [False, True], ids=["eager", "tf_function"])
def test_warm_up_factor(step, inside_function):
    """The factor follows the shared counter; it never divides by zero when the range is empty."""
    encoding = Encoding(input_size=4, encoding_size=2)
    assert encoding.global_step is step

    def factor(bounds):
        return encoding.increase_beta_multiplier() if bounds is None else encoding.increase_beta_multiplier(*bounds)

    if inside_function:
        factor = tf.function(factor)
    for bounds, at, expected in WARM_UP:
        step.assign(at)
        got = factor(bounds)
        assert got.dtype == tf.float32 and got.shape == ()
        assert float(got) == pytest.approx(expected, abs=1e-6), (bounds, at)


def test_warm_up_traces_once_per_bounds(step):
    encoding = Encoding(4, 2)
    for at in range(5):
        step.assign(at)
        encoding.increase_beta_multiplier()
    assert encoding.increase_beta_multiplier.experimental_get_tracing_count() == 1


def test_warm_up_without_a_step_counter_fails():
    tf.summary.experimental.set_step(None)
    encoding = Encoding(4, 2)
    assert encoding.global_step is None
    with pytest.raises(ValueError):
        encoding.increase_beta_multiplier()


def test_step_counter_is_not_a_weight(step):
    assert Encoding(4, 2).weights == []


def kl(*args):
    return float(Encoding.diagonal_normal_kl_divergence(*[None if a is None else tf.constant(a, tf.float32)
                                                          for a in args]))


@pytest.mark.parametrize("args, expected", [
    pytest.param(([[0.3, -1.0]], [[0.7, 2.0]], [[0.3, -1.0]], [[0.7, 2.0]]), 0.0, id="identical"),
    pytest.param(([[0.0]], [[1.0]]), 0.0, id="standard_normal"),
    pytest.param(([[1.0, 1.0]], [[1.0, 1.0]]), 1.0, id="shifted_two_dimensions"),
    pytest.param(([[0.0]], [[2.0]]), 0.5 * (math.log(0.25) + 3.0), id="wide_against_default"),
    pytest.param(([[0.0]], [[1.0]], [[0.0]], [[2.0]]), 0.5 * (math.log(4.0) - 0.75), id="narrow_against_wide"),
    pytest.param(([[0.0]], [[0.0]]), 0.5 * (math.log(1e6) - 0.999999), id="zero_stddev_floored"),
    pytest.param(([[1.0, 1.0], [0.0, 0.0]], [[1.0, 1.0], [1.0, 1.0]]), 0.5, id="mean_over_rows"),
])
def test_kl_divergence(args, expected):
    assert kl(*args) == pytest.approx(expected, rel=1e-5, abs=1e-6)


def test_kl_divergence_agrees_with_the_closed_form():
    rng = np.random.default_rng(3)
    mu_1, mu_2 = rng.normal(size=(2, 8, 5))
    s_1, s_2 = rng.uniform(0.2, 3.0, size=(2, 8, 5))
    per_dim = np.log(s_2 ** 2 / s_1 ** 2) + (s_1 ** 2 + (mu_1 - mu_2) ** 2) / s_2 ** 2 - 1.0
    assert kl(mu_1, s_1, mu_2, s_2) == pytest.approx(0.5 * per_dim.sum(axis=-1).mean(), rel=1e-5)


def test_config_name_and_abstract_operations(step):
    encoding = Encoding(6, 3)
    assert encoding.name == "encoding" and (encoding.input_size, encoding.output_size) == (6, 3)
    assert encoding.dtype == "float32"
    assert encoding.get_config() == {"name": "encoding", "input_size": 6, "encoding_size": 3}
    assert Encoding(6, 3, name="latent").get_config()["name"] == "latent"
    for operation in (lambda: encoding.call(tf.ones((1, 6))), lambda: encoding.sample(4),
                      lambda: encoding.sample(tf.constant(4), condition=tf.ones((4, 1)), identifier=1)):
        with pytest.raises(NotImplementedError) as raised:
            operation()
        assert raised.value.args == ()
