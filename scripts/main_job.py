#!/usr/bin/env python3
"""The main job: learn a table, synthesize rows, write them to CSV and report fidelity.

    bash scripts/main-job [--rows N] [--synth-rows N] [--out PATH]

The table is the mixed customer table of scripts/make_table.py (numeric,
categorical, boolean and date-time columns, dependent on one another, with
missing values).  Training shows its progress bar on the console.
"""

import argparse
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from fidelity import fidelity_summary  # noqa: E402
from make_table import make_table  # noqa: E402


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=30_000, help="rows of the real table (default 30000)")
    parser.add_argument("--synth-rows", type=int, default=None, help="rows to synthesize (default: as many as real)")
    parser.add_argument("--out", type=Path, default=Path("synthetic.csv"), help="CSV file for the synthetic rows")
    parser.add_argument("--iterations", type=int, default=None,
                        help="training steps (default: train until the loss stops improving)")
    args = parser.parse_args(argv)

    from tessaly.complex.plurion import PlurionSynthesizer

    real = make_table(args.rows)
    print(f"real table: {real.shape[0]} rows, {real.shape[1]} columns")
    start = time.perf_counter()
    synth = PlurionSynthesizer.from_df(real)
    synth.learn(real, num_iterations=args.iterations)
    learned = time.perf_counter() - start
    n = args.synth_rows or len(real)
    # the first generation after training calibrates the generated marginals once
    start = time.perf_counter()
    synth.synthesize(1)
    calibrated = time.perf_counter() - start
    start = time.perf_counter()
    fake = synth.synthesize(n)
    generated = time.perf_counter() - start
    fake.to_csv(args.out, index=False)
    print(f"learned in {learned:.1f} s ({synth.n_training_epochs} epochs); calibrated the generator in "
          f"{calibrated:.1f} s; synthesized {n} rows in {generated:.2f} s ({n / generated:,.0f} rows/s) "
          f"into {args.out}")
    print(fidelity_summary(real, fake).report())
    return 0


if __name__ == "__main__":
    sys.exit(main())
