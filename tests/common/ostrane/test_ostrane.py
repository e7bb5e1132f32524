"""Training managers: SimpleManager (fixed steps) and Ostrane (early stopping), with their console bars."""

import inspect
import re
import types

import numpy as np
import pytest
import tensorflow as tf

from tessaly.common.ostrane import Ostrane, SimpleManager
from tessaly.common.ostrane import ostrane

BAD_ARG = "Argument '{}' has incorrect type (expected {}, got {})"
ESC = "\x1b"
C1, C4, RE = ESC + "[38;5;47m", ESC + "[38;5;156m", ESC + "[39m"
FULL, LEFT, RIGHT = "\u2588", "\u2560", "\u2563"


class Text(str):
    pass


@pytest.fixture(autouse=True)
def terminal(request, monkeypatch):
    """The bars are drawn for a terminal: captured output says it is one, unless a test is about a file."""
    if "off_a_terminal" not in request.node.name:
        from _pytest.capture import CaptureIO
        monkeypatch.setattr(CaptureIO, "isatty", lambda self: True)


def stub_model():
    return types.SimpleNamespace(stop_training=False)


def attach(manager):
    model = stub_model()
    manager.set_model(model)
    return model


def tiny_fit_data(rows=64):
    rng = np.random.default_rng(0)
    x = rng.random((rows, 3)).astype("float32")
    return x, x.sum(axis=1, keepdims=True)


class CountBatches(tf.keras.callbacks.Callback):
    def __init__(self):
        super().__init__()
        self.batches = 0

    def on_train_batch_end(self, batch, logs=None):
        self.batches += 1


# --- module namespace ----------------------------------------------------------------

def test_colour_constants_and_exports():
    """The colour constants are the ANSI sequences, and the package re-exports the very classes."""
    assert [ostrane.C1, ostrane.C2, ostrane.C3, ostrane.C4, ostrane.C5, ostrane.RE] == [
        ESC + "[38;5;47m", ESC + "[38;5;154m", ESC + "[38;5;155m", ESC + "[38;5;156m", ESC + "[38;5;157m",
        ESC + "[39m"]
    assert SimpleManager is ostrane.SimpleManager and Ostrane is ostrane.Ostrane
    assert issubclass(SimpleManager, tf.keras.callbacks.Callback)
    assert issubclass(Ostrane, tf.keras.callbacks.EarlyStopping)
    assert str(inspect.signature(SimpleManager.__init__)) == (
        "(self, monitor: 'Union[str, Sequence[str]]', steps: 'int', length: 'int' = 20, verbose: 'int' = 1)")
    assert str(inspect.signature(Ostrane.__init__)) == (
        "(self, monitor: 'str', min_delta, patience, length: 'int' = 20, verbose: 'int' = 1)")


# --- the step bar --------------------------------------------------------------------

@pytest.mark.parametrize("x, length, expected", [
    pytest.param(7 / 40, 20, LEFT + FULL * 3 + "\u258c" + " " * 16 + RIGHT, id="half_cell"),
    pytest.param(1 / 3, 20, LEFT + FULL * 6 + "\u258b" + " " * 13 + RIGHT, id="five_eighths"),
    pytest.param(0, 20, LEFT + " " * 20 + RIGHT, id="empty"),
    pytest.param(1, 20, LEFT + FULL * 20 + RIGHT, id="full_no_partial"),
    pytest.param(1.5, 4, LEFT + FULL * 6 + " " + RIGHT, id="overfull"),
    pytest.param(np.float32(0.5), 4, LEFT + FULL * 2 + " " + " " + RIGHT, id="numpy_scalar"),
    pytest.param(0.999, 1, LEFT + "\u2589" + RIGHT, id="seven_eighths"),
])
def test_step_bar(x, length, expected):
    assert SimpleManager("loss", steps=1).bar(x, length) == expected


@pytest.mark.parametrize("x, length, error", [
    pytest.param("0.5", 20, TypeError, id="text_fraction"),
    pytest.param(0.5, 20.0, TypeError, id="float_length"),
    pytest.param(float("nan"), 20, ValueError, id="nan"),
    pytest.param(float("inf"), 20, OverflowError, id="infinity"),
    pytest.param(1.0, 2 ** 62, MemoryError, id="bar_beyond_memory"),
])
def test_step_bar_refuses(x, length, error):
    with pytest.raises(error):
        SimpleManager("loss", steps=1).bar(x, length)


# --- SimpleManager -------------------------------------------------------------------

def test_fixed_steps_stop_a_real_fit_with_exact_bytes(capsys):
    """A real Keras fit stops after exactly `steps` batches; the console gets the redrawn line and Done."""
    x, y = tiny_fit_data()
    model = tf.keras.Sequential([tf.keras.Input((3,)), tf.keras.layers.Dense(1)])
    model.compile("sgd", "mse")
    counter, manager = CountBatches(), SimpleManager("loss", steps=5)
    model.fit(x, y, batch_size=4, epochs=3, verbose=0, callbacks=[counter, manager])
    assert counter.batches == 5 and manager.completed_steps == 5
    expected = "".join(
        f"\rTraining Step {k} of 5 {C4}{LEFT}{FULL * (4 * k)}{' ' if k < 5 else ''}"
        f"{' ' * max(0, 20 - (1 + 4 * k))}{RIGHT}{RE} " for k in range(1, 6))
    assert capsys.readouterr().out == expected + "\nDone.\n"

    # a second run with the same manager keeps counting and stops after its first batch
    model.fit(x, y, batch_size=4, epochs=1, verbose=0, callbacks=[counter, manager])
    assert counter.batches == 6 and manager.completed_steps == 6
    assert capsys.readouterr().out == f"\rTraining Step 6 of 5 {C4}{LEFT}{FULL * 24} {RIGHT}{RE} \nDone.\n"


def test_seventh_of_forty_steps(capsys):
    manager = SimpleManager("total_loss", steps=40)
    model = attach(manager)
    for batch in range(7):
        manager.on_train_batch_end(batch, {"total_loss": 1.0})
    out = capsys.readouterr().out
    assert out.split("\r")[-1] == f"Training Step 7 of 40 {C4}{LEFT}{FULL * 3}\u258c{' ' * 16}{RIGHT}{RE} "
    assert out.count("\r") == 7 and not model.stop_training


@pytest.mark.parametrize("monitor, logs, tail", [
    pytest.param("total_loss", {"total_loss": 1.2345}, " total_loss-1.23 ", id="one_name"),
    pytest.param(["a", "b"], {"a": 0.5, "b": np.float32(2.0)}, " a-0.50 b-2.00 ", id="two_names"),
    pytest.param(("a",), {"a": -1.005}, " a--1.00 ", id="tuple_negative"),
])
def test_monitored_values_at_verbosity_two(capsys, monitor, logs, tail):
    manager = SimpleManager(monitor, steps=2, verbose=2)
    attach(manager)
    manager.on_train_batch_end(0, logs)
    assert capsys.readouterr().out == f"\rTraining Step 1 of 2 {C4}{LEFT}{FULL * 10} {' ' * 9}{RIGHT}{RE}{tail}"


@pytest.mark.parametrize("monitor, stored", [
    pytest.param("loss", ["loss"], id="text"),
    pytest.param(Text("loss"), ["loss"], id="text_subclass"),
    pytest.param(("a", "b"), ("a", "b"), id="tuple_kept"),
])
def test_monitor_storage(monitor, stored):
    manager = SimpleManager(monitor, steps=3)
    assert manager.monitor == stored and type(manager.monitor) is type(stored)
    assert (manager._length, manager.steps, manager.completed_steps, manager._verbose) == (20, 3, 0, 1)


def test_silent_manager_still_counts_and_stops(capsys):
    manager = SimpleManager("loss", steps=2, verbose=0)
    model = attach(manager)
    manager.on_train_batch_end(0, None)
    assert not model.stop_training
    manager.on_train_batch_end(1, None)
    manager.on_train_end()
    assert model.stop_training and manager.completed_steps == 2
    assert capsys.readouterr().out == ""


def test_run_ending_before_the_limit_writes_no_done_line(capsys):
    manager = SimpleManager("loss", steps=10)
    attach(manager)
    manager.on_train_batch_end(0, {})
    manager.on_train_end()
    assert "Done." not in capsys.readouterr().out


@pytest.mark.parametrize("kwargs, name, got", [
    pytest.param({"steps": True}, "steps", "bool", id="steps_bool"),
    pytest.param({"steps": None}, "steps", "NoneType", id="steps_none"),
    pytest.param({"steps": np.int64(3)}, "steps", "numpy.int64", id="steps_numpy"),
    pytest.param({"steps": 3, "verbose": True}, "verbose", "bool", id="verbose_bool"),
])
def test_simple_manager_type_refusals(kwargs, name, got):
    with pytest.raises(TypeError, match=re.escape(BAD_ARG.format(name, "int", got))):
        SimpleManager("loss", **kwargs)


def test_simple_manager_failures_at_the_first_batch():
    """A float length and a zero step count are accepted at construction and fail at the first batch."""
    manager = SimpleManager("loss", steps=3, length=20.0, verbose=0)
    attach(manager)
    with pytest.raises(TypeError, match=re.escape(BAD_ARG.format("length", "int", "float"))):
        manager.on_train_batch_end(0, {})

    manager = SimpleManager("loss", steps=0)
    model = attach(manager)
    with pytest.raises(ZeroDivisionError):
        manager.on_train_batch_end(0, {})
    assert manager.completed_steps == 1 and not model.stop_training


@pytest.mark.parametrize("logs, error", [
    pytest.param(None, TypeError, id="no_logs"),
    pytest.param({"other": 1.0}, KeyError, id="missing_name"),
    pytest.param({"loss": "high"}, ValueError, id="unformattable"),
])
def test_verbose_two_needs_the_monitored_values(logs, error):
    manager = SimpleManager("loss", steps=3, verbose=2)
    attach(manager)
    with pytest.raises(error):
        manager.on_train_batch_end(0, logs)


# --- the patience bar ----------------------------------------------------------------

@pytest.mark.parametrize("x, length, num, expected", [
    pytest.param(0.3, 20, 9, LEFT + FULL * 6 + "\u28ef" + " " * 13 + RIGHT, id="wait_3_batch_9"),
    pytest.param(0.0, 20, 16, LEFT + "\u28f7" + " " * 19 + RIGHT, id="no_wait"),
    pytest.param(1.0, 20, 7, LEFT + FULL * 20 + "\u28fe" + RIGHT, id="patience_used_up"),
    pytest.param(0.5, 4, -1, LEFT + FULL * 2 + "\u28fe" + " " + RIGHT, id="negative_batch_floored"),
    pytest.param(0.5, 4, 2 ** 70 + 3, LEFT + FULL * 2 + "\u287f" + " " + RIGHT, id="huge_batch"),
])
def test_patience_bar(x, length, num, expected):
    assert Ostrane("loss", 0.0, 1).bar(x, length, num) == expected


def test_full_bar():
    o = Ostrane("loss", 0.0, 1)
    assert o.full_bar(1.0, 20) == LEFT + FULL * 20 + RIGHT
    assert o.full_bar(0.5, 4) == LEFT + FULL * 2 + " " + RIGHT


# --- Ostrane -------------------------------------------------------------------------

def test_base_is_set_up_for_a_falling_loss():
    o = Ostrane("total_loss", 0.0001, patience=10, verbose=2)
    assert (o.monitor, o.min_delta, o.patience, o.verbose, o.mode, o.restore_best_weights) == (
        "total_loss", 0.0001, 10, 0, "min", True)
    assert (o._length, o._longest_wait, o._verbose, o._monitor) == (20, 0, 2, "total_loss")


def test_flat_loss_stops_after_patience_with_best_weights_restored(capsys):
    """A loss that never improves after the first epoch ends the run after `patience` more epochs, and the
    weights of that first epoch come back although weight decay kept changing them."""
    x, y = tiny_fit_data(16)
    model = tf.keras.Sequential([tf.keras.Input((3,)), tf.keras.layers.Dense(1)])
    flat = lambda y_true, y_pred: tf.reduce_mean(y_pred, axis=-1) * 0.0 + 1.0  # noqa: E731
    model.compile(tf.keras.optimizers.SGD(learning_rate=0.1, weight_decay=0.5), flat)

    class Snapshot(tf.keras.callbacks.Callback):
        def on_epoch_end(self, epoch, logs=None):
            self.last = [w.copy() for w in self.model.get_weights()]
            if epoch == 0:
                self.best = self.last

    snapshot, manager = Snapshot(), Ostrane("loss", 0.0001, patience=2)
    history = model.fit(x, y, batch_size=8, epochs=20, verbose=0, callbacks=[snapshot, manager])
    assert len(history.history["loss"]) == 3
    assert manager.longest_wait == 2
    for restored, best in zip(model.get_weights(), snapshot.best):
        np.testing.assert_array_equal(restored, best)
    assert not np.allclose(snapshot.last[0], snapshot.best[0])

    lines = capsys.readouterr().out.split("\r")[1:]
    assert len(lines) == 7  # two batches in each of three epochs, then the closing line
    assert lines[0] == f"Training {C1}{LEFT}\u28f7{' ' * 19}{RIGHT}{RE} "
    # the wait of epoch 2 (one epoch without improvement) shows from its first batch on
    assert lines[4] == f"Training {C1}{LEFT}{FULL * 10}\u28f7{' ' * 9}{RIGHT}{RE} "
    assert lines[-1] == f"Training {C1}{LEFT}{FULL * 20}{RIGHT}{RE} Done.\n"


def test_longest_wait_never_falls(capsys):
    o = Ostrane("total_loss", 0.0001, patience=10)
    attach(o)
    o.wait = 4
    o.on_train_batch_end(0, {})
    o.wait = 0
    o.on_train_batch_end(1, {})
    assert o.longest_wait == 4
    assert capsys.readouterr().out.split("\r")[-1] == f"Training {C1}{LEFT}{FULL * 8}\u28ef{' ' * 11}{RIGHT}{RE} "


@pytest.mark.parametrize("verbose, logs, tail", [
    pytest.param(1, None, " Done.\n", id="bar_only"),
    pytest.param(2, {"total_loss": 0.5}, " total_loss-0.50 Done.\n", id="with_value"),
])
def test_closing_line(capsys, verbose, logs, tail):
    o = Ostrane("total_loss", 0.0001, patience=10, verbose=verbose)
    attach(o)
    o.on_train_end(logs)
    assert capsys.readouterr().out == f"\rTraining {C1}{LEFT}{FULL * 20}{RIGHT}{RE}{tail}"


def test_silent_ostrane_still_builds_the_bar(capsys):
    o = Ostrane("loss", 0.0, patience=3, verbose=0)
    attach(o)
    o.on_train_batch_end(0, None)
    o.on_train_end(None)
    assert capsys.readouterr().out == ""
    o = Ostrane("loss", 0.0, patience=0, verbose=0)
    attach(o)
    with pytest.raises(ZeroDivisionError):
        o.on_train_batch_end(0, None)


@pytest.mark.parametrize("args, kwargs, message", [
    pytest.param((["loss"], 0.0, 1), {}, BAD_ARG.format("monitor", "str", "list"), id="monitor_list"),
    pytest.param((Text("loss"), 0.0, 1), {}, BAD_ARG.format("monitor", "str", "Text"), id="monitor_subclass"),
    pytest.param(("loss", 0.0, 1), {"verbose": True}, BAD_ARG.format("verbose", "int", "bool"), id="verbose_bool"),
    pytest.param(("loss", 0.0, 1), {"length": 20.0}, BAD_ARG.format("length", "int", "float"), id="length_float"),
])
def test_ostrane_type_refusals(args, kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        Ostrane(*args, **kwargs)


def test_ostrane_refusals_in_the_hooks():
    o = Ostrane("loss", 0.0, patience=3, verbose=2)
    attach(o)
    with pytest.raises(TypeError, match=re.escape(BAD_ARG.format("num", "int", "numpy.int64"))):
        o.on_train_batch_end(np.int64(0), {"loss": 1.0})
    with pytest.raises(KeyError):
        o.on_train_batch_end(0, {"other": 1.0})
    o.wait = 1.5
    with pytest.raises(TypeError, match=re.escape("Expected int, got float")):
        o.longest_wait


# --- plain lines when stdout is not a terminal -----------------------------------------

def test_step_lines_off_a_terminal_are_plain_and_one_per_tenth(capsys):
    manager = SimpleManager("total_loss", steps=40, verbose=2)
    model = attach(manager)
    for batch in range(40):
        manager.on_train_batch_end(batch, {"total_loss": 1.0})
    manager.on_train_end()
    out = capsys.readouterr().out
    assert "\r" not in out and ESC not in out and model.stop_training
    assert out.splitlines() == [f"Training Step {k} of 40 total_loss-1.00" for k in (1, 4, 8, 12, 16, 20, 24, 28,
                                                                                  32, 36, 40)] + ["Done."]


def test_patience_lines_off_a_terminal_are_plain_and_one_per_tenth_used(capsys):
    o = Ostrane("total_loss", 0.0001, patience=4, verbose=2)
    attach(o)
    for batch, wait in enumerate([0, 0, 1, 1, 0, 2, 4]):
        o.wait = wait
        o.on_train_batch_end(batch, {"total_loss": 2.0})
    o.on_train_end({"total_loss": 2.0})
    out = capsys.readouterr().out
    assert "\r" not in out and ESC not in out
    assert out.splitlines() == [f"Training: {w} of 4 epochs of patience used total_loss-2.00" for w in (0, 1, 2, 4)] \
        + ["Training total_loss-2.00 Done."]
