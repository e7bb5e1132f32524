"""Learning an association rule over 1 000 000 rows and three columns (50, 40, 30 categories).

Reports rows per second of the full ``extract`` and of the mask learning alone,
beside pandas ``groupby(...).size()`` over the same integer codes (which finds
the same set of occupied cells), all measured in this run.

Run: .venv/bin/python benchmarks/bench_association.py [rows]
"""

import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

from tessaly.metadata import DataFrameMeta
from tessaly.metadata.rules import Association
from tessaly.metadata.value.categorical import String

SIZES = {"a": 50, "b": 40, "c": 30}


def best_of(fn, repeat=5, prepare=None):
    """Best time of `fn`; `prepare` (untimed) makes its argument afresh for each run."""
    best = float("inf")
    for _ in range(repeat):
        arg = prepare() if prepare else None
        start = time.perf_counter()
        fn(arg) if prepare else fn()
        best = min(best, time.perf_counter() - start)
    return best


def main(n_rows: int) -> None:
    rng = np.random.default_rng(0)
    codes = {name: rng.integers(0, size, n_rows) for name, size in SIZES.items()}
    categories = {name: [f"{name}{i:02d}" for i in range(size)] for name, size in SIZES.items()}
    df = pd.DataFrame({name: np.array(categories[name], dtype=object)[codes[name]] for name in SIZES})
    df_codes = pd.DataFrame(codes)
    df_meta = DataFrameMeta(
        name="df_meta", children=[String(n, categories=categories[n], nan_freq=0.0) for n in SIZES]
    )
    names = list(SIZES)

    def learn():
        return Association(names, allocated_memory="1gb").extract(df, df_meta)

    metas = [df_meta[n] for n in names]

    # The mask step overwrites its frame's columns with the codes, so each run
    # gets a fresh copy, made outside the timing (extract reads its frame and
    # writes nothing into it).
    def text_frame():
        return df[names].copy()

    def code_frame():
        return df_codes.copy()

    def learn_mask(frame):
        rule = Association(names, allocated_memory="1gb")
        rule._get_binding_mask(metas, frame)

    int_metas = [String(n, categories=list(range(SIZES[n])), nan_freq=0.0) for n in names]

    def learn_mask_from_codes(frame):
        # the rule's own mapping step finds integer categories directly
        rule = Association(names, allocated_memory="1gb")
        return rule._get_binding_mask(int_metas, frame)

    # Categories 1..k: a column of values 0..k-1 then holds its own codes (0 for
    # the value outside them), which the frame keeps as they are.
    in_place_metas = [String(n, categories=list(range(1, SIZES[n] + 1)), nan_freq=0.0) for n in names]

    def learn_mask_in_place(frame):
        rule = Association(names, allocated_memory="1gb")
        return rule._get_binding_mask(in_place_metas, frame)

    def pandas_groupby():
        return df_codes.groupby(names).size()

    rule = learn()
    occupied = pandas_groupby()
    assert int(rule.binding_mask.sum()) == len(occupied)

    # Runs of a few milliseconds on a shared machine: the best of many.
    timings = [
        ("extract (dict + mask, text values)", best_of(learn, 5)),
        ("mask only, text values", best_of(learn_mask, 10, prepare=text_frame)),
        ("mask only, integer codes", best_of(learn_mask_from_codes, 10, prepare=code_frame)),
        ("mask only, integer codes already in place", best_of(learn_mask_in_place, 10, prepare=code_frame)),
        ("pandas groupby(...).size(), integer codes", best_of(pandas_groupby)),
    ]
    print(f"rows: {n_rows:,}  columns: {SIZES}")
    for label, seconds in timings:
        print(f"  {label:<46} {seconds * 1e3:9.1f} ms  {n_rows / seconds / 1e6:8.1f} M rows/s")

    frame = code_frame()
    code_bytes = sum(frame[n].nbytes for n in names)
    tracemalloc.start()
    mask = learn_mask_from_codes(frame)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    # The code columns the frame receives are part of the result; the rest
    # of the peak is the work of learning.
    print(f"  peak traced memory of mask learning from codes: {peak / 2**20:.1f} MiB "
          f"(mask {mask.nbytes / 2**20:.2f} MiB, code columns written to the frame "
          f"{code_bytes / 2**20:.1f} MiB, beyond both {(peak - mask.nbytes - code_bytes) / 2**20:.2f} MiB)")

    frame = code_frame()
    tracemalloc.start()
    mask = learn_mask_in_place(frame)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert all((frame[n] == df_codes[n]).all() for n in names)  # the frame kept its codes
    print(f"  peak traced memory of mask learning from codes already in place: {peak / 2**20:.2f} MiB "
          f"(mask {mask.nbytes / 2**20:.2f} MiB, beyond it {(peak - mask.nbytes) / 2**20:.2f} MiB)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
