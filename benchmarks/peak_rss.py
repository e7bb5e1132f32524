"""Peak resident memory of a block of code, for the benchmarks."""

import os
import threading
import time

import psutil


class PeakRss:
    """Samples the resident set size of this process while the block runs."""

    def __init__(self, interval=0.005):
        self.interval = interval
        self.process = psutil.Process(os.getpid())

    def __enter__(self):
        self.start = self.peak = self.process.memory_info().rss
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self.process.memory_info().rss)
            time.sleep(self.interval)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self.process.memory_info().rss)

    @property
    def grown_mib(self):
        return (self.peak - self.start) / 2**20
