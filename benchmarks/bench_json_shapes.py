"""JSON.from_series on one deeply nested document and on one document of many members.

Prints the seconds ``JSON.from_series`` takes for a single document nested
200 000, 400 000, 800 000 and 1 000 000 levels deep (``{"a": {"a": ... 1}}``)
and for a single document of 1 000, 3 000, 10 000, 30 000 and 100 000
top-level members, best of a few repeats (one run for the largest member
counts).  Both should grow linearly.  The member counts run again over ten
documents of members of mixed kinds (integers, floats, texts, truth values,
nested objects, arrays; each missing from some documents), over ten
documents of members holding dates in three formats (each missing from some
documents), and over ten documents of short texts with digits that read as
no date ("A-17"), at 1 000, 10 000 and 100 000 members.

Run: .venv/bin/python benchmarks/bench_json_shapes.py [--quick]
"""

import json
import sys
import time

import pandas as pd

from tessaly.metadata.value.twisk import JSON


def seconds(sr: pd.Series, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        meta = JSON.from_series(sr)
        best = min(best, time.perf_counter() - start)
    assert meta.children
    return best


def main(quick: bool) -> None:
    depths = (200_000, 400_000) if quick else (200_000, 400_000, 800_000, 1_000_000)
    for depth in depths:
        sr = pd.Series(['{"a":' * depth + "1" + "}" * depth], name="doc")
        t = seconds(sr, 3)
        print(f"depth   {depth:>9,}   {t:8.3f} s   {t / depth * 1e6:7.2f} us per level")
    counts = (1_000, 3_000) if quick else (1_000, 3_000, 10_000, 30_000, 100_000)
    for count in counts:
        sr = pd.Series([json.dumps({f"m{i}": i for i in range(count)})], name="doc")
        t = seconds(sr, 3 if count <= 10_000 else 1)
        print(f"members {count:>9,}   {t:8.3f} s   {t / count * 1e6:7.1f} us per member")
    for count in counts:
        sr = pd.Series([json.dumps(mixed_document(count, row)) for row in range(10)], name="doc")
        t = seconds(sr, 3 if count <= 10_000 else 1)
        print(f"mixed   {count:>9,}   {t:8.3f} s   {t / count * 1e6:7.1f} us per member")
    for label, make in (("dates", dated_document), ("codes", coded_document)):
        for count in (1_000, 10_000) if quick else (1_000, 10_000, 100_000):
            sr = pd.Series([json.dumps(make(count, row)) for row in range(10)], name="doc")
            t = seconds(sr, 3 if count <= 10_000 else 1)
            print(f"{label:<7} {count:>9,}   {t:8.3f} s   {t / count * 1e6:7.1f} us per member")


def dated_document(count: int, row: int) -> dict:
    """Dates in three formats, each member missing from one document in ten."""
    day = lambda i: 1 + (i * 7 + row) % 28  # noqa: E731
    kinds = (
        lambda i: f"2024-{1 + i % 12:02d}-{day(i):02d}",
        lambda i: f"{day(i):02d}/{1 + i % 12:02d}/2023 {row:02d}:{i % 60:02d}",
        lambda i: f"2022-{1 + i % 12:02d}-{day(i):02d}T{row:02d}:{i % 60:02d}:00Z",
    )
    return {f"m{i}": kinds[i % len(kinds)](i) for i in range(count) if (i + row) % 10}


def coded_document(count: int, row: int) -> dict:
    """Short texts with digits that are no dates ("A-17")."""
    return {f"m{i}": f"{'ABC'[i % 3]}-{(i + row) % 50}" for i in range(count)}


def mixed_document(count: int, row: int) -> dict:
    kinds = (
        lambda i: i * row,
        lambda i: i / 7 + row,
        lambda i: ("red", "green", "blue")[(i + row) % 3],
        lambda i: (i + row) % 2 == 0,
        lambda i: {"x": row, "y": "abc"[row % 3]},
        lambda i: [row, i % 5],
    )
    return {f"m{i}": kinds[i % len(kinds)](i) for i in range(count) if (i + row) % 10}


if __name__ == "__main__":
    main("--quick" in sys.argv[1:])
