"""Fuzz target: the engine values (continuous, date, categorical and the table's Lumbrel) rebuilt
from mutated dictionary forms, through their own classes and the class-name lookup, then written
again and run on a small batch."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

import harness  # noqa: E402
from tessaly.common.values import CategoricalValue, Lumbrel, Value  # noqa: E402
from tessaly.common.values.continuous import ContinuousValue  # noqa: E402
from tessaly.common.values.date import DateValue  # noqa: E402

NAMES = ["x", harness.LONE, "a/b c", ""]
CLASS_NAMES = ["ContinuousValue", "DateValue", "CategoricalValue", "Lumbrel", "Value", "Nope", harness.LONE]


def _seeds():
    values = {"x": ContinuousValue("x"), "d": DateValue("d"), "k": CategoricalValue(name="k", num_categories=3)}
    forms = [v.to_dict() for v in values.values()]
    forms.append(Lumbrel("t", values).to_dict())
    return forms


SEEDS = _seeds()
KEYS = ["class_name", "config", "weights", "name", "num_categories", "values", "similarity_based"]


def one_input(data: bytes) -> None:
    r = harness.Reader(data)
    d = harness.mutated(r, r.pick(SEEDS), keys=KEYS, swaps=CLASS_NAMES + NAMES)
    if harness.largest_int(d) > 4096:
        return
    cls = r.pick([Value, ContinuousValue, DateValue, CategoricalValue, Lumbrel])
    value = harness.guarded(lambda: cls.from_dict(d))
    if value is None:
        return
    harness.guarded(lambda: value.to_dict())
    harness.guarded(lambda: repr(value))
    inputs = harness.guarded(lambda: value.input_tensors())
    if isinstance(inputs, dict):
        batch = {k: tf.zeros((2,), dtype=getattr(v, "dtype", tf.float32)) for k, v in inputs.items()}
        x = harness.guarded(lambda: value.unify_inputs(batch if isinstance(value, Lumbrel) else
                                                       next(iter(batch.values()), np.zeros(2))))
        if x is not None:
            harness.guarded(lambda: value.output_tensors(x, sample=r.bool()))


if __name__ == "__main__":
    harness.main(one_input)
