"""Joint sampling of the categorical columns that one association rule binds.

The engine gives every bound column its own logits; sampling them one by one
could produce combinations the training data never showed.  Here the
per-column log-probabilities are summed into one joint table per row, the
rule's binding mask forbids the combinations it does not hold, and a single
draw per row picks the whole combination.

Code layout (the categorical transformer's): code 0 is "missing", code i+1
the i-th category of the column's metadata, which is index i of the mask's
axis for that column.  The mask holds no row with a missing value: code 0 of
a column is drawn only where the rule's binding dictionary shows the column
missing beside values of the others, and then beside the combinations of the
others that the mask holds.  A NaN axis of column c is taken from the
indicator column "c_nan" (codes 1 and 2 for present and missing); without
such a column among the outputs the axis is summed out, that is, every
combination allowed for some state of c is allowed.

The slice of a bound column must hold one logit per code
(``CategoricalValue`` with ``similarity_based=False``, as the value extractor
builds them).
"""

import math
from typing import Dict, Mapping

import numpy as np
import pandas as pd
import tensorflow as tf


def _log_probabilities(name: str, logits, width: int):
    logits = tf.convert_to_tensor(logits)
    if logits.shape.rank != 2 or logits.shape[-1] != width:
        raise ValueError(
            f"Association output for column '{name}' needs one logit per code ({width}), "
            f"received a slice of shape {logits.shape}.")
    return tf.nn.log_softmax(tf.cast(logits, tf.float32), axis=-1)


def _has_missing_values(rule, column) -> bool:
    """Whether the rule learned that ``column`` is missing in rows that hold the other columns:
    its binding dictionary lists a missing value among the column's values."""
    binding = getattr(rule, "binding_dict", None) or {}
    for values_by_other in (binding.get(column) or {}).values():
        for values in values_by_other.values():
            if any(v is None or v is pd.NaT or (isinstance(v, float) and math.isnan(v)) for v in values):
                return True
    return False


def _with_missing_slots(allowed: np.ndarray, rule, columns, nan_columns) -> np.ndarray:
    """The mask with a slot for code 0 in front of every column axis.

    Code 0 of a column is allowed only where the rule learned that the column has missing
    values, and then beside every combination of the other columns that the mask holds (or
    allows with their own code 0); otherwise the draw stays on the mask's cells.  A mask that
    holds nothing (every training row had a missing value) allows code 0 beside anything, so
    there is still something to draw.
    """
    padded = allowed
    for axis, name in enumerate(columns):
        if _has_missing_values(rule, name):
            slot = padded.any(axis=axis, keepdims=True)
        else:
            slot = np.zeros(padded.shape[:axis] + (1,) + padded.shape[axis + 1:], dtype=bool)
        padded = np.concatenate([slot, padded], axis=axis)
    if not padded.any():
        pad = [(1, 0)] * len(columns) + [(0, 0)] * len(nan_columns)
        padded = np.pad(allowed, pad, constant_values=True)
    return padded


def output_association_tensors(rule, outputs: Mapping[str, tf.Tensor]) -> Dict[str, tf.Tensor]:
    """Codes (batch,) for every column the rule binds, drawn jointly under its binding mask."""
    mask = getattr(rule, "binding_mask", None)
    if mask is None:
        raise ValueError(f"{rule!r} has no binding mask: extract it from the training data first.")
    mask = np.asarray(mask)
    columns = list(rule.associations)
    nan_columns = list(rule.nan_associations)
    if mask.ndim != len(columns) + len(nan_columns):
        raise ValueError(
            f"The binding mask of {rule!r} has {mask.ndim} axes, expected {len(columns) + len(nan_columns)}.")

    allowed = _with_missing_slots(mask != 0, rule, columns, nan_columns)

    drawn_axes = []   # (output name, offset added to the drawn index)
    log_probs = []
    for i, name in enumerate(columns):
        if name not in outputs:
            raise KeyError(name)
        log_probs.append(_log_probabilities(name, outputs[name], allowed.shape[i]))
        drawn_axes.append((name, 0))
    kept_axes = list(range(len(columns)))
    for j, name in enumerate(nan_columns):
        axis = len(columns) + j
        indicator = name + "_nan"
        if indicator in outputs:
            # the indicator's codes 1 (present) and 2 (missing) are the axis' slots 0 and 1
            lp = _log_probabilities(indicator, outputs[indicator], 3)[:, 1:]
            log_probs.append(lp - tf.reduce_logsumexp(lp, axis=-1, keepdims=True))
            drawn_axes.append((indicator, 1))
            kept_axes.append(axis)
    summed_out = tuple(a for a in range(allowed.ndim) if a not in kept_axes)
    if summed_out:
        allowed = allowed.any(axis=summed_out)
    if not log_probs:
        return {}

    shape = allowed.shape
    batch = tf.shape(log_probs[0])[0]
    joint = tf.zeros([batch] + [1] * len(shape), dtype=tf.float32)
    for axis, lp in enumerate(log_probs):
        view = [-1] + [1] * len(shape)
        view[axis + 1] = shape[axis]
        joint = joint + tf.reshape(lp, view)
    forbidden = tf.constant(np.where(allowed, 0.0, -np.inf).astype(np.float32))
    joint = tf.reshape(joint + forbidden[tf.newaxis], [batch, int(np.prod(shape))])
    flat = tf.random.categorical(joint, num_samples=1, dtype=tf.int64)[:, 0]
    codes = tf.unravel_index(flat, tf.constant(shape, dtype=tf.int64))
    return {name: codes[i] + offset for i, (name, offset) in enumerate(drawn_axes)}
