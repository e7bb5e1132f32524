"""pytest plugin of scripts/test-sanitize.

* A test that starts a child interpreter with an environment of its own
  (``subprocess.run(..., env={...})``) would start it without libasan
  preloaded, and the sanitized modules would not load there: the sanitizer
  settings are added to every such environment.
* TESSALY_SANITIZE_BUDGET (seconds) bounds the run: once spent, the tests
  left are reported as skipped, so that CI stays within its time.
  TESSALY_SANITIZE_DEADLINE (seconds since the epoch) does the same at a
  clock time, which CI sets from its own start, so that a slow machine's
  main run and sanitizer build leave the fuzzing its time.
"""

import os
import subprocess
import time

import pytest

_KEPT = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TESSALY_SANITIZED")
_popen_init = subprocess.Popen.__init__


def _init(self, *args, env=None, **kwargs):
    if env is not None:
        env = dict(env)
        for key in _KEPT:
            if key in os.environ:
                env.setdefault(key, os.environ[key])
    _popen_init(self, *args, env=env, **kwargs)


subprocess.Popen.__init__ = _init

_budget = float(os.environ.get("TESSALY_SANITIZE_BUDGET") or 0)
_deadline = float(os.environ.get("TESSALY_SANITIZE_DEADLINE") or 0)
_start = time.monotonic()
_left_out = 0


def pytest_runtest_setup(item):
    global _left_out
    if _budget and time.monotonic() - _start > _budget:
        _left_out += 1
        pytest.skip(f"sanitizer time budget of {_budget:.0f} s spent")
    if _deadline and time.time() > _deadline:
        _left_out += 1
        pytest.skip("sanitizer deadline passed")


def pytest_terminal_summary(terminalreporter):
    if _left_out:
        limits = [f"the budget of {_budget:.0f} s"] if _budget else []
        limits += ["the deadline"] if _deadline else []
        terminalreporter.write_line(f"sanitizer run: {_left_out} tests left out after {' or '.join(limits)}")
