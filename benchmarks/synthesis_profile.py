"""Where the time of a large synthesis goes, stage by stage.

Run on 2 cores, on an optimised build:

    taskset -c 0,1 .venv/bin/python benchmarks/synthesis_profile.py [--model FILE] [--rows 1000000] [--runs 3]

Learns the 15-column mixed table of scripts/make_table.py (30 000 rows) unless a
model file is given (``--save FILE`` keeps the learned one for the next run),
synthesizes ``--rows`` rows ``--runs`` times after a warm-up batch, and prints
the wall and processor time of each run, then the medians of its stages: on the
generation thread the latent draw and the graph, on the caller's thread the time
it takes each batch (waiting for the graph's pieces of logits and drawing their
codes), the inverse transform of each kind of transformer, and the rest (the
output columns, the shallow models, the dtypes).  A caller that waits long means
the generation thread is the pipeline's critical path; a short wait, the caller.
"""

import argparse
import collections
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from make_table import make_table  # noqa: E402


class Stages:
    """Seconds per stage of the current run, summed over its batches."""

    def __init__(self):
        self.seconds = collections.defaultdict(float)

    def timed(self, key, fn):
        def wrapper(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.seconds[key] += time.perf_counter() - start

        return wrapper


def instrument(synth, stages: Stages) -> None:
    import tessaly.common.generative.engine as engine_module

    engine = synth._engine
    engine_module._draw_latent = stages.timed("generation: latent draw", engine_module._draw_latent)
    engine_module._generate_pieces = stages.timed("generation: graph", engine_module._generate_pieces)
    engine_module._next_piece = stages.timed("caller: waits for a piece of logits", engine_module._next_piece)
    engine_module._draw_codes = stages.timed("caller: codes from the pieces", engine_module._draw_codes)
    batches = engine.synthesize_batches

    def synthesize_batches(counts, association_rules=None):
        produced = batches(counts, association_rules=association_rules)
        while True:
            start = time.perf_counter()
            try:
                out = next(produced)
            except StopIteration:
                return
            finally:
                stages.seconds["caller: takes a batch (waits, codes, copies)"] += time.perf_counter() - start
            yield out

    engine.synthesize_batches = synthesize_batches
    for child in synth._df_transformer:
        child.inverse_transform = stages.timed(f"caller: inverse {type(child).__name__}", child.inverse_transform)
    synth._shallow_synthesize = stages.timed("caller: shallow models", synth._shallow_synthesize)
    synth.df_meta.restore_dtypes = stages.timed("caller: dtypes", synth.df_meta.restore_dtypes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model")
    parser.add_argument("--save")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    from tessaly.complex.plurion import PlurionSynthesizer

    if args.model:
        synth = PlurionSynthesizer.import_model(args.model)
    else:
        real = make_table(30_000)
        synth = PlurionSynthesizer.from_df(real)
        synth.learn(real, verbose=0)
        if args.save:
            synth.export_model(args.save)
    synth.synthesize(synth.config.synthesis_batch_size or 65_536)  # traces the graphs

    stages = Stages()
    instrument(synth, stages)
    runs = []
    for _ in range(args.runs):
        stages.seconds.clear()
        start, cpu = time.perf_counter(), time.process_time()
        out = synth.synthesize(args.rows)
        wall, cpu = time.perf_counter() - start, time.process_time() - cpu
        del out
        print(f"{args.rows:,} rows: {wall:.3f} s, {args.rows / wall:,.0f} rows/s, "
              f"{cpu * 1e6 / args.rows:.2f} core-seconds per million rows")
        runs.append(dict(stages.seconds, wall=wall))
    print(f"median stage times of {args.runs} runs (ms; the generation thread's overlap the caller's):")
    for key in sorted(runs[0]):
        if key != "wall":
            print(f"  {key:45s} {np.median([r.get(key, 0.0) for r in runs]) * 1e3:8.1f}")
    print(f"  {'wall':45s} {np.median([r['wall'] for r in runs]) * 1e3:8.1f}")


if __name__ == "__main__":
    main()
