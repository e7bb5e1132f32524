"""Fuzz target: the measurement ladder (and the date-time metas) rebuilt from random dictionaries."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from tessaly.metadata.base import Affine, Mostrel, Nominal, Ordinal, Ring, Scale  # noqa: E402
from tessaly.metadata.value.datetime import BusDateTime, DateTime, TimeDelta  # noqa: E402

CLASSES = [Mostrel, Nominal, Ordinal, Affine, Scale, Ring, DateTime, BusDateTime, TimeDelta]
CLASS_NAMES = [c.__name__ for c in CLASSES] + ["String", "Integer", "Meta", "Nope", harness.LONE]
KEYS = ["name", "num_rows", "nan_freq", "children", "categories", "unit_meta", "date_format", "hours_min",
        "hours_max", "class_name"]


def entry(r: harness.Reader, depth: int) -> dict:
    d = {}
    for _ in range(r.int(0, 8)):
        key = r.pick(KEYS) if r.int(0, 5) else r.text(2)
        if key == "class_name":
            d[key] = r.pick(CLASS_NAMES)
        elif key in ("unit_meta",) and depth < 2 and r.bool():
            d[key] = entry(r, depth + 1)
        elif key == "children" and depth < 2 and r.bool():
            kids = [entry(r, depth + 1) for _ in range(r.int(0, 2))]
            d[key] = {str(i): k for i, k in enumerate(kids)} if r.bool() else kids
        elif key == "name" and r.bool():
            d[key] = r.text(3)
        else:
            d[key] = harness.value(r)
    if r.int(0, 3):
        d.setdefault("name", r.text(3))
    return d


def one_input(data: bytes) -> None:
    r = harness.Reader(data)
    cls = r.pick(CLASSES)
    d = entry(r, 0)
    meta = harness.guarded(lambda: cls.from_dict(d))
    if meta is None:
        return
    harness.guarded(lambda: repr(meta))
    back = harness.guarded(lambda: cls.from_dict(meta.to_dict()))
    if back is not None:
        harness.guarded(lambda: repr(back))


if __name__ == "__main__":
    harness.main(one_input)
