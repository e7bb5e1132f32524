"""Where learning time goes, and when fidelity stops improving.

Run on 2 cores, on an optimised build:

    taskset -c 0,1 .venv/bin/python benchmarks/learning_profile.py [--every 5] [NAME ...]

NAME is "main" (the main job's 30 000-row table) or a table of
benchmarks/further_tables.py; by default the main table, the 344-row table,
"orders" and "people".  Each table is learned to convergence with the default
configuration, as benchmarks/single_table.py learns it (a whole epoch per call
into the compiled step: the recorder below is one of the synthesizer's own
callbacks, not a caller's, which would make every step a call of its own).
Printed per table:

- the time before learning starts (metadata, transformer, engine), the first
  epoch (tracing and building the step graph, then its 50 steps), the median
  of the later epochs, the number of epochs and steps early stopping ran, and
  the share of the learning time that is not the steady cost of steps;
- every ``--every`` epochs: the total loss early stopping watches, the
  learning rate, and the fidelity summary and the share of rows with unseen
  categorical pairs of rows synthesized from the weights of that epoch (on a
  table under 5 000 rows, the mean fidelity of 5 draws as large as the table);
- the first of those epochs whose fidelity is within 0.002 of the final model's.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from fidelity import fidelity_summary, holdout_split, unseen_pairs  # noqa: E402
from further_tables import TABLES  # noqa: E402
from make_table import make_table  # noqa: E402
from table_figures import import_synthesizer  # noqa: E402

_SMALL = 5_000  # rows below which a fidelity figure is the mean of several draws
_DRAWS = 5
_CLOSE = 0.002


def recorder(every: int):
    """A Keras callback that keeps, per epoch, the seconds since training began, the
    total loss and the learning rate, and the weights every ``every`` epochs."""
    import tensorflow as tf

    class Recorder(tf.keras.callbacks.Callback):
        def __init__(self):
            super().__init__()
            self.epochs, self.weights = [], {}

        def on_train_begin(self, logs=None):
            self.began = time.perf_counter()

        def on_epoch_end(self, epoch, logs=None):
            rate = float(tf.convert_to_tensor(self.model.optimizer.learning_rate))
            self.epochs.append((time.perf_counter() - self.began, float(logs["total_loss"]), rate))
            if every and (epoch + 1) % every == 0:
                self.weights[epoch + 1] = self.model.get_weights()

    return Recorder()


def fidelity(synth, real):
    """(mean overall fidelity, share of rows with unseen pairs) of rows synthesized now."""
    draws = _DRAWS if len(real) < _SMALL else 1
    overall = [fidelity_summary(real, synth.synthesize(len(real))).overall for _ in range(draws)]
    return float(np.mean(overall)), unseen_pairs(real, synth.synthesize(len(real))).share


def profile(PlurionSynthesizer, name: str, every: int) -> None:
    real, _ = holdout_split(make_table(round(30_000 / 0.8)) if name == "main" else TABLES[name][0]())
    record = recorder(every)

    class Recorded(PlurionSynthesizer):
        def create_callbacks(self, num_iterations=None, verbose=0):
            return [*super().create_callbacks(num_iterations=num_iterations, verbose=verbose), record]

    start = time.perf_counter()
    synth = Recorded.from_df(real)
    synth.learn(real, verbose=0)
    learn_s = time.perf_counter() - start
    epochs = record.epochs
    before = learn_s - epochs[-1][0] if epochs else learn_s  # outside the epochs, before and after
    steady = statistics.median(b[0] - a[0] for a, b in zip(epochs, epochs[1:])) if len(epochs) > 1 else 0.0
    fixed = learn_s - steady * len(epochs)
    print(f"== {name} {real.shape[0]} x {real.shape[1]}: learn {learn_s:.1f} s, {len(epochs)} epochs "
          f"({len(epochs) * 50} steps); outside the epochs {before:.2f} s, first epoch {epochs[0][0]:.2f} s, "
          f"later epochs {steady:.3f} s (median); not the steady cost of steps {fixed:.1f} s "
          f"({fixed / learn_s:.0%})", flush=True)

    engine = synth._engine
    final_weights = engine.get_weights()
    feed = synth._get_data_feed_dict(synth._df_transformer.transform(real))
    final, final_unseen = fidelity(synth, real)
    reached = None
    for epoch, weights in sorted(record.weights.items()):
        engine.set_weights(weights)
        engine.fit_latent_prior(feed)
        overall, unseen = fidelity(synth, real)
        _, loss, rate = epochs[epoch - 1]
        if reached is None and overall >= final - _CLOSE:
            reached = epoch
        print(f"  epoch {epoch:3d}: total loss {loss:.5f}, rate {rate:.2e}, overall {overall:.4f}, "
              f"unseen pairs {unseen:.1%}")
    engine.set_weights(final_weights)
    engine.fit_latent_prior(feed)
    print(f"  final (best epoch's weights): overall {final:.4f}, unseen pairs {final_unseen:.1%}; within "
          f"{_CLOSE} of it from epoch {reached} of {len(epochs)}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("names", nargs="*", default=["main", "small_customers", "orders", "people"])
    parser.add_argument("--every", type=int, default=5)
    args = parser.parse_args()
    PlurionSynthesizer, import_s, _ = import_synthesizer()
    print(f"import: {import_s:.1f} s", flush=True)
    for name in args.names:
        profile(PlurionSynthesizer, name, args.every)


if __name__ == "__main__":
    main()
