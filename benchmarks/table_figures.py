"""Figures the single-table benchmarks share: import cost, model files, and quality beyond fidelity."""

import io
import os
import sys
import time
from pathlib import Path

import psutil

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from fidelity import downstream_f1, fidelity_summary, unseen_pairs  # noqa: E402


def rss_mib() -> float:
    return psutil.Process(os.getpid()).memory_info().rss / 2**20


def import_synthesizer():
    """(PlurionSynthesizer, seconds its import took, resident MiB after it)."""
    start = time.perf_counter()
    from tessaly.complex.plurion import PlurionSynthesizer

    return PlurionSynthesizer, time.perf_counter() - start, rss_mib()


def model_file(synth):
    """(size of the exported model in MiB, seconds to import it, the imported synthesizer)."""
    buffer = io.BytesIO()
    synth.export_model(buffer)
    size = buffer.tell() / 2**20
    buffer.seek(0)
    start = time.perf_counter()
    loaded = type(synth).import_model(buffer)
    return size, time.perf_counter() - start, loaded


def quality_report(train, holdout, fake, target=None) -> str:
    """Fidelity against the training rows, rows with unseen categorical pairs, and the downstream score."""
    lines = [fidelity_summary(train, fake).report(), unseen_pairs(train, fake).report()]
    if target is not None:
        synthetic, real = downstream_f1(train, fake, holdout, target)
        lines.append(f"downstream macro-F1 on the real hold-out ({target}): trained on synthetic rows "
                     f"{synthetic:.3f}, on the real training rows {real:.3f}")
    return "\n".join(lines)
