"""tessaly: learns a pandas table and generates new rows with the same joint distribution."""

import os

from ._lazy import lazy_exports

# TensorFlow's pooling allocator for the CPU.  Generation allocates tens of megabytes for every
# batch; the C library's allocator gives much of that back to the system and faults it in again
# page by page, which took a fifth of synthesis time.  The pool keeps what a batch needed for the
# next.  It takes effect where TensorFlow has not yet placed a tensor; a value the user set stands.
os.environ.setdefault("TF_CPU_ALLOCATOR_USE_BFC", "true")
# TensorFlow's C++ start-up notices (CPU features, oneDNN) are information, not ours to print at
# every import: warnings and errors still show.  A level the user set stands.
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "1")
# A training step of the engine is several hundred small operations on batches of 1 024 rows:
# splitting each across the cores costs more than it gains, while independent operations keep
# the cores busy side by side.  On 2 cores, one thread per operation (half the cores on larger
# machines) and TensorFlow's own kernels instead of oneDNN's took an epoch of the 30 000-row
# customer table from 0.43 s to 0.37 s (medians of 8 alternating runs; 0.39 s with the threads
# alone), at the same fidelity.  A value the user set stands.
os.environ.setdefault("TF_NUM_INTRAOP_THREADS", str(max(1, len(os.sched_getaffinity(0)) // 2)
                                                    if hasattr(os, "sched_getaffinity") else 1))
os.environ.setdefault("TF_ENABLE_ONEDNN_OPTS", "0")

__version__ = "2.8.0"

__getattr__, __dir__ = lazy_exports(__name__, globals(), {
    "PlurionSynthesizer": ".complex.plurion",
    "WendleSynthesizer": ".complex.wendle",
})
