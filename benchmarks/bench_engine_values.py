"""One compiled training step through the table's engine values.

A table of 10 continuous, 1 date and 8 categorical columns (5 to 40
categories), batch 1024: the step joins the learned input embedding through
``Lumbrel.unify_inputs``, maps it through one dense layer to the output
embedding, sums the per-column mean losses of ``Lumbrel.loss`` and applies
the gradients.  Beside it the same arithmetic written directly in TensorFlow
(one noise fill per continuous column, embedding lookups, squared errors and
cross-entropies on hand-cut slices), measured in the same run.  Also the time
of one generation batch through ``output_tensors`` with one association rule
over two categorical columns.  The first call (tracing) is reported apart.

Run: .venv/bin/python benchmarks/bench_engine_values.py [batch] [steps]
"""

import sys
import time

import numpy as np
import tensorflow as tf

from tessaly.common.values import CategoricalValue, ContinuousValue, DateValue, Lumbrel
from tessaly.metadata.rules import Association

CONTINUOUS = [f"x{i}" for i in range(10)]
CATEGORIES = {f"k{i}": n for i, n in enumerate((5, 8, 12, 20, 40, 6, 9, 15))}


def build():
    values = {name: ContinuousValue(name) for name in CONTINUOUS}
    values["t"] = DateValue("t")
    values.update({name: CategoricalValue(name=name, num_categories=n) for name, n in CATEGORIES.items()})
    return Lumbrel("df_value", values)


def feed(lum, batch):
    rng = np.random.default_rng(0)
    data = {}
    for name in CONTINUOUS + ["t"]:
        x = rng.normal(size=batch).astype(np.float32)
        x[rng.random(batch) < 0.05] = np.nan
        data[name] = tf.constant(x)
    for child in lum["t"].child_values:
        data[child.name] = tf.constant(rng.integers(0, child.num_categories_with_nan, batch))
    for name, n in CATEGORIES.items():
        data[name] = tf.constant(rng.integers(0, n + 1, batch))
    return data


def timed(fn, steps):
    start = time.perf_counter()
    fn()
    first = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(steps):
        result = fn()
    if isinstance(result, tf.Tensor):
        result.numpy()
    return first, (time.perf_counter() - start) / steps


def main(batch: int, steps: int) -> None:
    lum = build()
    data = feed(lum, batch)
    dense = tf.keras.layers.Dense(lum.learned_output_size())
    opt = tf.keras.optimizers.Adam(1e-3)

    @tf.function
    def ours():
        with tf.GradientTape() as tape:
            y = dense(lum.unify_inputs(data))
            total = tf.add_n([tf.reduce_mean(v) for v in lum.loss(y, data).values()])
        variables = dense.trainable_variables + lum.trainable_variables
        opt.apply_gradients(zip(tape.gradient(total, variables), variables))
        return total

    # the same arithmetic without the values, on the same variables
    dense_ref = tf.keras.layers.Dense(lum.learned_output_size())
    opt_ref = tf.keras.optimizers.Adam(1e-3)
    cat_values = [lum[name] for name in CATEGORIES]
    date = lum["t"]

    @tf.function
    def reference():
        with tf.GradientTape() as tape:
            blocks = []
            for name in CONTINUOUS + ["t"]:
                x = data[name]
                blocks.append(tf.where(tf.math.is_nan(x), tf.random.normal(tf.shape(x)), x)[:, None])
                if name == "t":
                    for child in date.child_values:
                        blocks.append(tf.gather(child.embeddings, tf.cast(data[child.name], tf.int32)))
            for v in cat_values:
                blocks.append(tf.gather(v.embeddings, tf.cast(data[v.name], tf.int32)))
            y = dense_ref(tf.concat(blocks, -1))
            losses = []
            for i, name in enumerate(CONTINUOUS + ["t"]):
                x = data[name]
                target = tf.where(tf.math.is_nan(x), y[:, i], x)
                losses.append(tf.reduce_mean(tf.square(y[:, i] - target)))
            start = len(CONTINUOUS) + 1
            for v in cat_values:
                logits = y[:, start:start + v.num_categories_with_nan]
                start += v.num_categories_with_nan
                losses.append(tf.reduce_mean(tf.nn.sparse_softmax_cross_entropy_with_logits(
                    labels=tf.cast(data[v.name], tf.int32), logits=logits)))
            total = tf.add_n(losses)
        variables = dense_ref.trainable_variables + lum.trainable_variables
        opt_ref.apply_gradients(zip(tape.gradient(total, variables), variables))
        return total

    rule = Association(associations=["k0", "k1"],
                       binding_mask=(np.random.default_rng(1).random((5, 8)) < 0.3).astype(np.int32))
    y_gen = tf.random.normal((batch, lum.learned_output_size()))

    @tf.function
    def generate():
        out = lum.output_tensors(y_gen, sample=True, association_rules=[rule])
        return out["k0"]

    print(f"batch {batch}, {len(lum)} values, learned input {lum.learned_input_size()}, "
          f"output {lum.learned_output_size()}")
    for label, fn in (("Lumbrel training step", ours), ("plain TensorFlow step", reference),
                      ("generation batch with one rule", generate)):
        first, per_step = timed(fn, steps)
        print(f"{label:32s} first call {first * 1e3:8.1f} ms   then {per_step * 1e3:7.2f} ms/step")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1024, int(sys.argv[2]) if len(sys.argv) > 2 else 200)
