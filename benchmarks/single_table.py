"""Single-table synthesizer: learn time, synthesis speed, memory and fidelity.

Run on 2 cores, on an optimised build:

    taskset -c 0,1 .venv/bin/python benchmarks/single_table.py [--rows 30000] [--synth 1000000]

Learns 30 000 rows of the 15-column mixed table of scripts/make_table.py to
convergence (early stopping; a further 20 % of the table is held out),
synthesizes 100 000 and 1 000 000 rows, and reports the import time, rows per
second and the processor time they take (core-seconds per million rows: on 2
cores a million rows a second needs at most 2), the peak resident memory of
learning beyond the import (and what it leaves resident) and of each synthesis
beyond its output frame, the model file's size and load time, and the quality
figures: the fidelity summary of scripts/fidelity.py, the share of synthetic
rows holding a pair of categorical values never seen in the real rows, and the
downstream score (gradient boosting trained on synthetic rows, macro-F1 on the
real hold-out, beside the same trained on the real rows).

Memory is measured in a warm process: a synthesis of one full batch first
traces the generation graph and lets TensorFlow's and the allocator's pools
grow to a batch's working set once, so that neither figure holds these
one-time costs (otherwise the first synthesis measured carries them alone).
The output frame counts its own buffers plus every distinct object its
columns refer to, once: a generated text column shares its category objects,
which pandas' deep memory usage would count once per row.

The last memory figure is the whole run's: the highest resident size of the
process over learning and every synthesis, the warm-up included, beyond its
size after the import, less the output frame of the synthesis that reached it.
It counts the real table and its hold-out (made after the import; their size
is printed beside it).
"""

import argparse
import sys
import time
from pathlib import Path


sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from fidelity import holdout_split  # noqa: E402
from make_table import make_table  # noqa: E402
from peak_rss import PeakRss  # noqa: E402
from table_figures import import_synthesizer, model_file, quality_report, rss_mib  # noqa: E402


def frame_mib(frame) -> float:
    """The memory a frame holds: its buffers, and each object of its object columns once."""
    size = int(frame.memory_usage(index=True, deep=False).sum())
    for name in frame.columns:
        if frame[name].dtype == object:
            distinct = {id(v): v for v in frame[name].to_numpy()}
            size += sum(sys.getsizeof(v) for v in distinct.values())
    return size / 2**20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=30_000)
    parser.add_argument("--synth", type=int, default=1_000_000)
    args = parser.parse_args()

    PlurionSynthesizer, import_s, imported_mib = import_synthesizer()
    print(f"import: {import_s:.1f} s, resident {imported_mib:.0f} MiB after it")

    real, holdout = holdout_split(make_table(round(args.rows / 0.8)))
    phases = []  # (peak resident MiB of each phase, MiB of the output frame it made)
    with PeakRss() as mem:
        start = time.perf_counter()
        synth = PlurionSynthesizer.from_df(real)
        synth.learn(real, verbose=0)
        learn_s = time.perf_counter() - start
    print(f"learn: {learn_s:.1f} s to convergence ({synth.n_training_epochs} epochs of 50 steps), "
          f"{real.shape[0]} rows x {real.shape[1]} columns; peak RSS beyond the import "
          f"{mem.peak / 2**20 - imported_mib:.0f} MiB, resident after it {rss_mib() - imported_mib:.0f} MiB")
    phases.append((mem.peak / 2**20, 0.0))

    # warm-up: traces the generation graph, and grows the pools to one batch (see above)
    with PeakRss() as mem:
        out = synth.synthesize(synth.config.synthesis_batch_size or 100_000)
    phases.append((mem.peak / 2**20, frame_mib(out)))
    del out
    figures = {}
    for n in (100_000, args.synth):
        with PeakRss() as mem:
            start, cpu = time.perf_counter(), time.process_time()
            out = synth.synthesize(n)
            seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
        output = frame_mib(out)
        figures[n] = mem.grown_mib - output
        phases.append((mem.peak / 2**20, output))
        print(f"synthesize {n:>9,} rows: {n / seconds:>10,.0f} rows/s, {cpu * 1e6 / n:.2f} core-seconds per "
              f"million rows, peak RSS growth {mem.grown_mib:7.1f} MiB "
              f"(output frame {output:6.1f} MiB, beyond it {figures[n]:7.1f} MiB)")
        del out
    small, large = figures[100_000], figures[args.synth]
    print(f"memory beyond the output frame, {args.synth:,} vs 100,000 rows: {large / max(small, 1.0):.2f}x")
    whole = max(peak - output for peak, output in phases) - imported_mib
    print(f"learning and synthesis: peak RSS beyond the import {whole:.0f} MiB, less the output frame "
          f"(real table and hold-out, counted in it: {frame_mib(real) + frame_mib(holdout):.0f} MiB)")

    size, load_s, _ = model_file(synth)
    print(f"model file: {size:.2f} MiB, imported in {load_s:.2f} s")
    fake = synth.synthesize(len(real))
    print(quality_report(real, holdout, fake, target="segment"))


if __name__ == "__main__":
    main()
