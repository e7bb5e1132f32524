"""Fuzz target: the network layers (MLP, residual network, residual block, LSTM, modulation)
rebuilt from mutated configurations and run on a small batch."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import tensorflow as tf  # noqa: E402

import harness  # noqa: E402
from tessaly.common.transformations.lstm import LstmTransformation  # noqa: E402
from tessaly.common.transformations.mlp import MlpTransformation  # noqa: E402
from tessaly.common.transformations.modulation import ModulationTransformation  # noqa: E402
from tessaly.common.transformations.residual import ResidualTransformation  # noqa: E402
from tessaly.common.transformations.resnet import ResnetTransformation  # noqa: E402

LAYERS = [
    (MlpTransformation, dict(name="mlp", input_size=3, layer_sizes=[4, 2])),
    (ResnetTransformation, dict(name="resnet", input_size=3, layer_sizes=[4, 4], depths=[1, 2])),
    (ResidualTransformation, dict(name="residual", input_size=3, output_size=2, depth=2)),
    (LstmTransformation, dict(name="lstm", input_size=3, output_size=2, return_state=True)),
    (ModulationTransformation, dict(name="modulation", input_size=3, condition_size=2)),
]
SEEDS = [(cls, cls(**kwargs).get_config()) for cls, kwargs in LAYERS]
KEYS = ["name", "input_size", "output_size", "layer_sizes", "depths", "depth", "batch_norm", "activation",
        "condition_size", "return_state", "return_sequences", "return_state_and_x", "trainable", "dtype"]
SWAPS = ["relu", "tanh", "softmax", "no_such_activation", harness.LONE, [1, 2], [], [0], None]


def one_input(data: bytes) -> None:
    r = harness.Reader(data)
    cls, seed = r.pick(SEEDS)
    config = harness.mutated(r, seed, keys=KEYS, swaps=SWAPS)
    if harness.largest_int(config) > 512:
        return
    layer = harness.guarded(lambda: r.pick([c for c, _ in LAYERS] if r.int(0, 3) == 3 else [cls]).from_config(config))
    if layer is None:
        return
    harness.guarded(lambda: layer.get_config())
    width = r.pick([3, config.get("input_size") if isinstance(config.get("input_size"), int) else 3, 1])
    x = tf.zeros((2, 4, width)) if isinstance(layer, LstmTransformation) else tf.zeros((2, width))
    if isinstance(layer, ModulationTransformation):
        harness.guarded(lambda: layer(x, tf.zeros((2, r.pick([2, 1, 0])))))
    else:
        harness.guarded(lambda: layer(x))


if __name__ == "__main__":
    harness.main(one_input)
