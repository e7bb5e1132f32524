"""Whether TensorFlow's pooling CPU allocator (TF_CPU_ALLOCATOR_USE_BFC) pays off for synthesis,
with oneDNN on and off.

A single-table synthesizer is learned once on the 15-column mixed table of scripts/make_table.py
and written to a model file.  Then, for every pair of settings (pool on or off, oneDNN on or
off), a fresh process pinned to the given cores reads the model, synthesizes once to warm up and
then --rows rows --repeats times; the four settings take turns for --rounds rounds.  The median
rows per second is reported per setting, with the pool's gain over the system allocator under
each oneDNN setting.

Run: .venv/bin/python benchmarks/bench_allocator.py [--train-rows 30000] [--rows 1000000]
     [--repeats 3] [--rounds 3] [--cores 0,1]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))

TIMED = """
import json, sys, time
from tessaly.complex.plurion import PlurionSynthesizer
synth = PlurionSynthesizer.import_model(sys.argv[1])
rows, repeats = int(sys.argv[2]), int(sys.argv[3])
synth.synthesize(rows)
times = []
for _ in range(repeats):
    start = time.perf_counter()
    synth.synthesize(rows)
    times.append(time.perf_counter() - start)
print(json.dumps(times))
"""


def learn(path: str, train_rows: int) -> None:
    from make_table import make_table

    from tessaly.complex.plurion import PlurionSynthesizer

    df = make_table(train_rows)
    synth = PlurionSynthesizer.from_df(df)
    synth.learn(df, num_iterations=2000, verbose=0)
    synth.export_model(path)


def timed(path, rows, repeats, cores, pool, onednn):
    env = dict(os.environ, TF_CPU_ALLOCATOR_USE_BFC=pool, TF_ENABLE_ONEDNN_OPTS=onednn)
    out = subprocess.run(["taskset", "-c", cores, sys.executable, "-c", TIMED, path, str(rows), str(repeats)],
                         capture_output=True, text=True, env=env, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--train-rows", type=int, default=30000)
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cores", default="0,1")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.tessaly")
        learn(path, args.train_rows)
        times = {(onednn, pool): [] for onednn in ("0", "1") for pool in ("false", "true")}
        # the settings take turns, round after round, so that a change in the machine's load
        # meets all of them
        for _ in range(args.rounds):
            for onednn, pool in times:
                times[onednn, pool] += timed(path, args.rows, args.repeats, args.cores, pool, onednn)
        medians = {}
        for (onednn, pool), seconds in times.items():
            medians[onednn, pool] = args.rows / statistics.median(seconds)
            print(f"oneDNN {'on ' if onednn == '1' else 'off'}  pool {pool:5}: "
                  f"{medians[onednn, pool]:>10,.0f} rows/s (median of {len(seconds)}; "
                  f"{min(seconds):.2f} to {max(seconds):.2f} s per {args.rows:,} rows)", flush=True)
        for onednn in ("0", "1"):
            gain = medians[onednn, "true"] / medians[onednn, "false"] - 1
            print(f"oneDNN {'on ' if onednn == '1' else 'off'}: the pool gives {gain:+.1%}")


if __name__ == "__main__":
    main()
