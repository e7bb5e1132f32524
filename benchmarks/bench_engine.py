"""The single-table engine and its table transformer, without the synthesizer around them.

On the 15-column mixed table of scripts/make_table.py (numbers with a point
mass, integers, booleans, categories, dates, missing values) this reports:

- training steps per second of the engine on batches of 1 024 rows, with the
  step compiled as a graph and with XLA (jit_compile);
- rows per second of synthesis of 1 000 000 rows in batches (engine draw and
  inverse transform), and the peak resident memory that synthesis adds for
  100 000 and for 1 000 000 rows when each batch is consumed and dropped, which
  stays bounded by the batch size rather than the row count;
- rows per second of the transformer's forward and inverse passes over
  1 000 000 rows.

Run: .venv/bin/python benchmarks/bench_engine.py [--train-rows 30000] [--rows 1000000]
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_table import make_table  # noqa: E402
from peak_rss import PeakRss  # noqa: E402




def build(df, config):
    import tensorflow as tf

    from tessaly.common.generative import PlurionEngine
    from tessaly.common.module import module_registry
    from tessaly.common.optimizers import Optimizers
    from tessaly.common.values import CategoricalValue, ValueExtractor
    from tessaly.metadata.factory import MetaExtractor
    from tessaly.model import ModelFactory
    from tessaly.transformer.data_frame_transformer import DataFrameTransformer

    df_model = ModelFactory(config=config.model_builder_config)(MetaExtractor.extract(df))
    values = ValueExtractor.extract(df_model=df_model, config=config.value_factory_config)
    transformer = DataFrameTransformer.from_meta(df_model, config=config.meta_transformer_config)
    kw = dict(name="encoder", input_size=config.capacity, layer_sizes=[config.capacity] * config.num_layers,
              activation=config.activation, batch_norm=config.batch_norm)
    if config.residual_depths is not None:
        kw["depths"] = config.residual_depths
    encoder = module_registry[config.network](**kw)
    kw.update(name="decoder", input_size=config.latent_size)
    decoder = module_registry[config.network](**kw)
    engine = PlurionEngine(name="vae", df_value=values, encoder=encoder, decoder=decoder)
    pre = transformer.fit_transform(df)[transformer.out_columns]
    for value in engine.df_value.values():
        if isinstance(value, CategoricalValue):
            freq = pre[value.name].value_counts(normalize=True)
            value.frequencies.assign([float(freq.get(i, 0.0)) for i in range(value.num_categories_with_nan)])
    optimizer = Optimizers.optimizer(config.optimizer)(name="optimizer", learning_rate=config.learning_rate,
                                                         clipnorm=config.clip_gradients)
    return engine, transformer, pre, optimizer, tf


def steps_per_second(engine, optimizer, pre, batch_size, jit, tf, steps=200):
    engine.compile(optimizer=optimizer, jit_compile=jit)
    batch = {k: tf.constant(v.to_numpy()[:batch_size, None]) for k, v in pre.items()}
    data = tf.data.Dataset.from_tensors(batch).repeat()
    engine.fit(data, steps_per_epoch=20, epochs=1, verbose=0)  # traces and compiles the step
    start = time.perf_counter()
    engine.fit(data, steps_per_epoch=steps, epochs=1, verbose=0)
    return steps / (time.perf_counter() - start)


def synthesize(engine, transformer, n, batch, tf, keep=False):
    frames = []
    done = 0
    while done < n:
        size = min(batch, n - done)
        out = engine.synthesize(tf.constant(size, tf.int64))
        frame = transformer.inverse_transform(pd.DataFrame.from_dict(out), inplace=True)
        if keep:
            frames.append(frame)
        done += size
    return pd.concat(frames, ignore_index=True) if keep else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--train-rows", type=int, default=30_000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()

    from tessaly.config import PlurionConfig

    config = PlurionConfig()
    real = make_table(args.train_rows)
    engine, transformer, pre, optimizer, tf = build(real, config)
    print(f"table: {real.shape[0]} rows x {real.shape[1]} columns -> {pre.shape[1]} engine columns, "
          f"{engine.df_value.learned_input_size()} input and {engine.df_value.learned_output_size()} output units; "
          f"network {config.network} {config.num_layers}x{config.capacity}, latent {config.latent_size}")
    for jit in (False, True):
        rate = steps_per_second(engine, optimizer, pre, 1024, jit, tf)
        print(f"training step, batch 1024, jit_compile={jit!s:5}: {rate:8.1f} steps/s ({1e3 / rate:6.1f} ms/step)")

    batch = config.synthesis_batch_size or 65_536
    synthesize(engine, transformer, 1000, batch, tf)  # warm-up
    for n in (100_000, args.rows):
        with PeakRss() as mem:
            start = time.perf_counter()
            synthesize(engine, transformer, n, batch, tf)
            seconds = time.perf_counter() - start
        print(f"synthesis of {n:>9,} rows in batches of {batch:,}: {n / seconds:>10,.0f} rows/s, "
              f"peak RSS growth {mem.grown_mib:7.1f} MiB (batches dropped as they are made)")

    big = make_table(args.rows, seed=3)
    start = time.perf_counter()
    encoded = transformer.transform(big)[transformer.out_columns]
    forward = time.perf_counter() - start
    start = time.perf_counter()
    transformer.inverse_transform(encoded, inplace=True)
    inverse = time.perf_counter() - start
    print(f"transformer over {args.rows:,} rows: forward {args.rows / forward:>12,.0f} rows/s ({forward:5.2f} s), "
          f"inverse {args.rows / inverse:>12,.0f} rows/s ({inverse:5.2f} s)")


if __name__ == "__main__":
    main()
