"""Privacy budget of differentially private training and the callback that enforces it."""

import importlib
import math
import re
import sys
import types

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common import cadmere
from tessaly.common.cadmere import CadmereCallback, get_privacy_budget

BAD_ARG = "Argument '{}' has incorrect type (expected {}, got {})"
NO_LIBRARY = ("tensorflow_privacy is not installed. Please install tessaly with 'pip install tessaly[dp]' to get "
              "access to differential privacy features.")
ORDERS = [1 + x / 10.0 for x in range(1, 100)] + list(range(12, 512))


class RecordingAccountant:
    """Stands in for the accountant and keeps what the budget computation hands it."""

    def __init__(self, eps=np.float64(1.5)):
        self.eps, self.calls = eps, []

    def compute_rdp(self, **kwargs):
        self.calls.append(("compute_rdp", kwargs))
        return [0.0] * len(kwargs["orders"])

    def get_privacy_spent(self, orders, rdp, **kwargs):
        self.calls.append(("get_privacy_spent", orders, kwargs))
        return self.eps, kwargs["target_delta"], 2.0


# An independent reference: the Rényi divergence of the (subsampled) Gaussian mechanism
# and the conversion to (epsilon, delta) of Canonne, Kamath and Steinke, in numpy.
def reference_epsilon(sigma, steps, q, delta, orders):
    eps = []
    for a in orders:
        if q == 1.0:
            rdp = a / (2 * sigma ** 2)
        else:
            k = np.arange(a + 1)
            log_comb = (math.lgamma(a + 1) - np.array([math.lgamma(i + 1) + math.lgamma(a - i + 1) for i in k]))
            terms = log_comb + (a - k) * math.log1p(-q) + k * math.log(q) + (k * k - k) / (2 * sigma ** 2)
            rdp = np.logaddexp.reduce(terms) / (a - 1)
        r = steps * rdp
        eps.append(r + math.log1p(-1 / a) - math.log(delta * a) / (a - 1))
    return max(0.0, min(eps))


# --- get_privacy_budget --------------------------------------------------------------

@pytest.mark.parametrize("batch_size, data_size, delta, q, target_delta", [
    pytest.param(256, 1000, None, 0.256, 0.0001, id="default_delta"),
    pytest.param(256, 1000, 0.0, 0.256, 0.0001, id="zero_delta_is_default"),
    pytest.param(2000, 1000, 1e-5, 1.0, 1e-5, id="probability_clamped"),
    pytest.param(1, 3, 0.5, 1 / 3, 0.5, id="true_division"),
])
def test_accountant_receives_orders_probability_and_delta(monkeypatch, batch_size, data_size, delta, q, target_delta):
    accountant = RecordingAccountant()
    monkeypatch.setattr(cadmere, "tfpr", accountant)
    eps = get_privacy_budget(1, 7, batch_size, data_size, delta)
    assert eps == 1.5 and type(eps) is float
    (name, kwargs), (name2, orders, spent_kwargs) = accountant.calls
    assert (name, name2) == ("compute_rdp", "get_privacy_spent")
    assert kwargs["q"] == q and kwargs["steps"] == 7
    assert kwargs["noise_multiplier"] == 1.0 and type(kwargs["noise_multiplier"]) is float
    assert kwargs["orders"] == ORDERS and orders is kwargs["orders"]
    assert [type(o) for o in (orders[0], orders[98], orders[99], orders[-1])] == [float, float, int, int]
    assert (len(orders), orders[:2], orders[98], orders[99], orders[-1]) == (599, [1.1, 1.2], 10.9, 12, 511)
    assert spent_kwargs == {"target_delta": target_delta}


@pytest.mark.parametrize("args, message", [
    pytest.param((1.0, True, 10, 100), BAD_ARG.format("steps", "int", "bool"), id="steps_bool"),
    pytest.param((1.0, 5, np.int64(10), 100), BAD_ARG.format("batch_size", "int", "numpy.int64"), id="batch_numpy"),
    pytest.param((1.0, 5, 10, 100.0), BAD_ARG.format("data_size", "int", "float"), id="data_float"),
    pytest.param((1.0, 5, 10, 100, 0), BAD_ARG.format("delta", "float", "int"), id="delta_int_zero"),
    pytest.param((1.0, 5, 10, 100, np.float64(1e-5)), BAD_ARG.format("delta", "float", "numpy.float64"),
                 id="delta_numpy"),
    pytest.param(("1.0", 5, 10, 100), "must be real number, not str", id="noise_text"),
])
def test_budget_type_refusals(args, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        get_privacy_budget(*args)


@pytest.mark.parametrize("delta", [None, 1e-5], ids=["default_delta", "given_delta"])
def test_empty_data_set_divides_by_zero(delta):
    with pytest.raises(ZeroDivisionError):
        get_privacy_budget(1.0, 5, 10, 0, delta)


@pytest.mark.parametrize("sigma, steps, batch_size, data_size, delta", [
    pytest.param(1.1, 10, 64, 64, 1e-5, id="full_batch"),
    pytest.param(2.0, 250, 5000, 1000, None, id="full_batch_clamped_default_delta"),
    pytest.param(np.float32(0.7), 3, 16, 16, 0.01, id="small_noise"),
    pytest.param(4.0, 100, 10, 1000, 1e-5, id="subsampled"),
])
def test_budget_agrees_with_an_independent_computation(sigma, steps, batch_size, data_size, delta):
    q = min(batch_size / data_size, 1.0)
    target = delta or 1 / (10 * data_size)
    # subsampled: the optimum lies among the integer orders, where the reference is exact
    orders = ORDERS if q == 1.0 else list(range(12, 512))
    expected = reference_epsilon(float(sigma), steps, q, target, orders)
    assert get_privacy_budget(sigma, steps, batch_size, data_size, delta) == pytest.approx(expected, rel=1e-9)


def test_budget_grows_with_the_steps_and_is_zero_without_any():
    budgets = [get_privacy_budget(1.5, n, 32, 32) for n in (0, 1, 2, 10)]
    assert budgets[0] == 0.0 and budgets == sorted(budgets) and budgets[1] < budgets[2] < budgets[3]


def test_missing_library_takes_the_error_path(monkeypatch):
    """Without dp-accounting the module still imports, keeps None as its accountant and refuses budgets."""
    import tessaly.common
    monkeypatch.setitem(sys.modules, "dp_accounting", None)
    monkeypatch.delitem(sys.modules, "tessaly.common.cadmere")
    monkeypatch.setattr(tessaly.common, "cadmere", cadmere)  # the import rebinds the package attribute
    fresh = importlib.import_module("tessaly.common.cadmere")
    assert fresh is not cadmere and fresh.tfpr is None
    with pytest.raises(ValueError, match=re.escape(NO_LIBRARY)):
        fresh.get_privacy_budget(1.0, 1, 10, 100)

    # the first batch fails after counting its step, leaving the model's epsilon alone
    callback = fresh.CadmereCallback(1.0, 1.0, None, 10, 100)
    model = types.SimpleNamespace(epsilon="before", stop_training=False)
    callback.set_model(model)
    with pytest.raises(ValueError, match=re.escape(NO_LIBRARY)):
        callback.on_train_batch_end(0)
    assert callback.steps == 1 and model.epsilon == "before" and not model.stop_training


# --- CadmereCallback -----------------------------------------------------------------

def test_declared_signatures():
    import inspect
    assert str(inspect.signature(get_privacy_budget)) == (
        "(noise_multiplier: 'float', steps: 'int', batch_size: 'int', data_size: 'int', "
        "delta: 'Optional[float]' = None) -> 'float'")
    assert str(inspect.signature(CadmereCallback.__init__)) == (
        "(self, epsilon, noise_multiplier, delta, batch_size, data_size, verbose=True)")
    for word in ("noise_multiplier", "l2-sensitivity", "steps", "batch_size", "data_size", "delta"):
        assert word in get_privacy_budget.__doc__


def test_callback_attributes():
    callback = CadmereCallback(3.0, 1.1, None, 32, 1000, verbose=0)
    assert (callback.max_desired_epsilon, callback.noise_multiplier, callback.delta, callback.batch_size,
            callback.data_size, callback.steps, callback._verbose) == (3.0, 1.1, None, 32, 1000, 0, False)
    assert isinstance(callback, tf.keras.callbacks.Callback)


def fit_with(callback, epochs=10):
    rng = np.random.default_rng(1)
    x = rng.random((64, 2)).astype("float32")
    model = tf.keras.Sequential([tf.keras.Input((2,)), tf.keras.layers.Dense(1)])
    model.compile("sgd", "mse")
    seen = []

    class Spy(tf.keras.callbacks.Callback):
        def on_train_batch_end(self, batch, logs=None):
            seen.append(self.model.epsilon)

    model.fit(x, x[:, :1], batch_size=64, epochs=epochs, verbose=0, callbacks=[callback, Spy()])
    return model, seen


@pytest.mark.parametrize("target_between, stop_after", [
    pytest.param((3, 4), 3, id="stops_before_the_step_past_the_target"),
    pytest.param((2, 2), 2, id="stops_at_an_exactly_reached_target"),
])
def test_callback_publishes_epsilon_and_never_ends_above_the_target(capsys, target_between, stop_after):
    budgets = [get_privacy_budget(2.0, n, 64, 64) for n in range(1, 6)]
    low, high = target_between
    target = (budgets[low - 1] + budgets[high - 1]) / 2
    model, seen = fit_with(CadmereCallback(target, 2.0, None, 64, 64))
    assert seen == budgets[:stop_after] and all(type(e) is float for e in seen)
    assert model.epsilon == budgets[stop_after - 1] <= target
    out = capsys.readouterr().out
    assert out == "".join(f"epsilon: {e:.3f} < {target:.3f} " for e in budgets[:stop_after - 1]) + (
        "Exceeded differential privacy budget, finishing training. ")


def test_silent_callback_still_stops(capsys):
    budgets = [get_privacy_budget(2.0, n, 64, 64) for n in (1, 2)]
    model, seen = fit_with(CadmereCallback(budgets[1], 2.0, None, 64, 64, verbose=False))
    assert seen == budgets and capsys.readouterr().out == ""


def test_callback_counts_steps_across_runs_and_looks_the_budget_up_at_call_time(monkeypatch):
    calls = []

    def budget(*args):
        calls.append(args)
        return np.float64(0.25 * args[1] if args[1] < 3 else 0.9 if args[1] == 3 else 1.2)

    monkeypatch.setattr(cadmere, "get_privacy_budget", budget)
    callback = CadmereCallback(1.0, 1.3, 1e-6, 8, 80, verbose=False)
    model = types.SimpleNamespace(stop_training=False)
    callback.set_model(model)
    callback.on_train_batch_end(0)
    assert calls == [(1.3, 1, 8, 80, 1e-6), (1.3, 2, 8, 80, 1e-6)]
    assert model.epsilon == 0.25 and type(model.epsilon) is float and not model.stop_training
    for batch in range(2):
        callback.on_train_batch_end(batch, logs={})
    assert callback.steps == 3 and model.epsilon == 0.9 and model.stop_training  # the fourth would exceed 1.0
    model.stop_training = False
    callback.on_train_batch_end(0)  # a further run continues the count and stops again
    assert callback.steps == 4 and model.epsilon == 1.2 and model.stop_training


@pytest.mark.parametrize("attribute, value, message", [
    pytest.param("batch_size", 8.0, BAD_ARG.format("batch_size", "int", "float"), id="batch_float"),
    pytest.param("delta", 0, BAD_ARG.format("delta", "float", "int"), id="delta_int"),
])
def test_callback_with_mistyped_settings_fails_at_the_first_batch(attribute, value, message):
    callback = CadmereCallback(1.0, 1.0, None, 8, 80)
    setattr(callback, attribute, value)
    callback.set_model(types.SimpleNamespace(stop_training=False))
    with pytest.raises(TypeError, match=re.escape(message)):
        callback.on_train_batch_end(0)
