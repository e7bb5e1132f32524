"""The kept posterior of the training rows in the form a model file stores it.

Generation draws a training row's posterior N(mean, deviation^2); the engine keeps up to
some sixteen thousand rows of them.  Stored as they come they would be most of a model
file, so they are kept in the stored form from the start:

- a latent dimension whose posterior is the prior for every row (its mean KL divergence
  from N(0, 1) below ``COLLAPSED_KL``: the encoder puts nothing there and the decoder reads
  nothing from it) is not kept at all and is drawn from N(0, 1);
- the means of every other dimension are 8-bit codes on an even grid between the
  dimension's smallest and largest mean, and the deviations 8-bit codes on an even grid of
  their logarithms (a deviation is known to a relative error, whatever its size).

A step is 1/255 of a dimension's spread: on the main job's table about 0.03 for a mean,
against deviations of 0.05 and more, and under 1 % of a deviation.  Kept and stored
alike, a model file restores exactly the codes the engine drew from before.

A file written before this form holds the means and deviations of every dimension as
numbers (half precision); it is read, drawn from and stored again as it is.
"""

from typing import Dict, Tuple

import numpy as np

COLLAPSED_KL = 0.01  # nats: a dimension below this mean divergence from N(0, 1) carries nothing
_TOP = 255  # the largest 8-bit code
_DEVIATION_FLOOR = 1e-6


def _grid(values: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(uint8 codes, offsets, steps) of (rows, k) values, each column on its own even grid."""
    low, high = values.min(axis=0), values.max(axis=0)
    step = ((high - low) / _TOP).astype(np.float32)
    safe = np.where(step > 0, step, 1.0)
    codes = np.clip(np.rint((values - low) / safe), 0, _TOP).astype(np.uint8)
    return codes, low.astype(np.float32), step


def pack(means: np.ndarray, deviations: np.ndarray) -> Dict[str, np.ndarray]:
    """The stored form of (rows, width) posterior means and deviations."""
    means = np.asarray(means, np.float32)
    log_deviations = np.log(np.maximum(np.asarray(deviations, np.float32), _DEVIATION_FLOOR))
    kl = 0.5 * (np.square(means) + np.exp(2.0 * log_deviations) - 1.0 - 2.0 * log_deviations).mean(axis=0)
    kept = np.flatnonzero(kl >= COLLAPSED_KL)
    mean_codes, mean_offset, mean_step = _grid(means[:, kept])
    deviation_codes, deviation_offset, deviation_step = _grid(log_deviations[:, kept])
    return {"dimensions": kept.astype(np.int64), "mean_codes": mean_codes, "mean_offsets": mean_offset,
            "mean_steps": mean_step, "log_deviation_codes": deviation_codes,
            "log_deviation_offsets": deviation_offset, "log_deviation_steps": deviation_step}


def is_packed(entry: dict) -> bool:
    return "dimensions" in entry


def unpack(entry: dict, width: int) -> Tuple[np.ndarray, np.ndarray]:
    """(means, deviations), float32 (rows, width), of a checked entry of either form."""
    if not is_packed(entry):
        return entry["means"].astype(np.float32), entry["deviations"].astype(np.float32)
    dims = entry["dimensions"]
    rows = len(entry["mean_codes"])
    means = np.zeros((rows, width), np.float32)
    deviations = np.ones((rows, width), np.float32)
    means[:, dims] = entry["mean_offsets"] + entry["mean_codes"] * entry["mean_steps"]
    deviations[:, dims] = np.exp(entry["log_deviation_offsets"] + entry["log_deviation_codes"]
                                 * entry["log_deviation_steps"])
    return means, deviations


def _array(entry: dict, name: str, kinds: str) -> np.ndarray:
    arr = entry[name]
    if not isinstance(arr, np.ndarray) or arr.dtype.kind not in kinds:
        raise ValueError(f"latent_prior {name} must be an array of numbers")
    return arr


def read(entry, width: int) -> dict:
    """A model file's entry, checked and in the types generation reads; ValueError or
    KeyError for anything else."""
    if not isinstance(entry, dict):
        raise ValueError("latent_prior must be a dictionary")
    if not is_packed(entry):
        means, deviations = (np.asarray(entry[k]) for k in ("means", "deviations"))
        for name, arr in (("means", means), ("deviations", deviations)):
            if arr.dtype.kind not in "fiu" or arr.ndim != 2 or arr.shape[1] != width or len(arr) == 0:
                raise ValueError(f"latent_prior {name} must be a non-empty (rows, {width}) array of numbers")
        if means.shape != deviations.shape or not (np.isfinite(means).all() and np.isfinite(deviations).all()) \
                or (deviations < 0).any():
            raise ValueError("latent_prior holds means and deviations of different shapes, or values out of range")
        return {"means": means.astype(np.float16), "deviations": deviations.astype(np.float16)}
    dims = _array(entry, "dimensions", "iu")
    if dims.ndim != 1 or (dims < 0).any() or (dims >= width).any() or (np.diff(dims) <= 0).any():
        raise ValueError(f"latent_prior dimensions must be increasing indices below {width}")
    out = {"dimensions": dims.astype(np.int64)}
    for prefix in ("mean", "log_deviation"):
        codes = _array(entry, prefix + "_codes", "iu")
        if codes.dtype != np.uint8 or codes.ndim != 2 or codes.shape[1] != len(dims) or len(codes) == 0:
            raise ValueError(f"latent_prior {prefix}_codes must be a non-empty (rows, {len(dims)}) array of uint8")
        grid = [_array(entry, f"{prefix}_{part}", "f").astype(np.float32) for part in ("offsets", "steps")]
        if any(g.shape != (len(dims),) for g in grid) or (grid[1] < 0).any():
            raise ValueError(f"latent_prior {prefix} grid must give an offset and a step not below 0 "
                             f"for each of its {len(dims)} dimensions")
        out.update({prefix + "_codes": codes, f"{prefix}_offsets": grid[0], f"{prefix}_steps": grid[1]})
    if out["mean_codes"].shape != out["log_deviation_codes"].shape:
        raise ValueError("latent_prior holds means and deviations of different shapes")
    # every value on the grids, its ends included, is a finite number
    with np.errstate(over="ignore", invalid="ignore"):
        ends = [out[f"{p}_offsets"] + k * out[f"{p}_steps"] for p in ("mean", "log_deviation") for k in (0, _TOP)]
        if not all(np.isfinite(e).all() for e in ends) or not np.isfinite(np.exp(ends[3])).all():
            raise ValueError("latent_prior holds values out of range")
    return out
