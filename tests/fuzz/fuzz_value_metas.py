"""Fuzz target: the metas of the value types (booleans, ordered texts, JSON documents, persons)
rebuilt from mutated dictionary forms of extracted ones, written again, widened by a frame."""

import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import harness  # noqa: E402
from tessaly.config import PersonLabels  # noqa: E402
from tessaly.metadata.value.bool import Bool, IntegerBool  # noqa: E402
from tessaly.metadata.value.ordinal import OrderedString  # noqa: E402
from tessaly.metadata.value.person import Person  # noqa: E402
from tessaly.metadata.value.twisk import JSON  # noqa: E402

FRAME = pd.DataFrame({
    "b": [True, False, True, None, False, True],
    "i": [1, 0, 1, 1, 0, 0],
    "o": ["low", "high", "mid", None, "low", "mid"],
    "j": ['{"a": 1}', '{"a": 2}', None, '{"a": 1}', '{"a": 3}', '{"a": 2}'],
    "p": ["Ann Lee", "Bo Kim", None, "Cy Dee", "Ann Lee", "Di Fox"],
    "e": ["a@b.c", "x@y.z", None, "c@d.e", "a@b.c", harness.LONE],
})


def _extracted():
    made = [lambda: Bool("b").extract(FRAME), lambda: IntegerBool("i").extract(FRAME),
            lambda: OrderedString("o", categories=["low", "mid", "high"]).extract(FRAME),
            lambda: JSON("j").extract(FRAME), lambda: Person("person", labels=PersonLabels(name="p", email="e"))]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return [m for m in (harness.attempt(f) for f in made) if m is not None]


METAS = _extracted()
SEEDS = [(type(m), m.to_dict()) for m in METAS]
KEYS = ["name", "class_name", "children", "categories", "nan_freq", "num_rows", "unit_meta", "labels", "locales"]
SWAPS = [type(m).__name__ for m in METAS] + ["String", "Integer", "Nope", harness.LONE, "b", "o", [], {}, None]


def one_input(data: bytes) -> None:
    r = harness.Reader(data)
    cls, seed = r.pick(SEEDS)
    d = harness.mutated(r, seed, keys=KEYS, swaps=SWAPS)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        meta = harness.guarded(lambda: r.pick([type(m) for m in METAS] if r.int(0, 3) == 3 else [cls]).from_dict(d))
        if meta is None:
            return
        harness.guarded(lambda: repr(meta))
        back = harness.guarded(lambda: type(meta).from_dict(meta.to_dict()))
        if back is not None:
            harness.guarded(lambda: repr(back))
        harness.guarded(lambda: meta.update_meta(FRAME))
        harness.guarded(lambda: meta.to_dict())


if __name__ == "__main__":
    harness.main(one_input)
