"""Name scoping for TensorFlow code and the registry of encoder/decoder networks."""

import functools
import importlib
import inspect
import re
from collections.abc import Mapping

_INVALID_SCOPE = re.compile(r"[^A-Za-z0-9_.\-]")


def _scope_name(name: str) -> str:
    name = _INVALID_SCOPE.sub("_", name)
    # A scope opened at the root of a graph must start with a letter, digit
    # or dot: "_private" would be refused there (inside a tf.function).
    name = name.lstrip("_-")
    return name or "scope"


def tensorflow_name_scoped(fn):
    """Runs ``fn`` inside a ``tf.name_scope`` named after it; the result is returned unchanged."""
    import tensorflow as tf

    scope = _scope_name(fn.__name__)

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        with tf.name_scope(scope):
            return fn(*args, **kwargs)

    if not inspect.isfunction(fn):
        # Compiled methods have no Python source for autograph to convert:
        # marked, they run as they are inside tf.function, without a warning
        # on every trace.  Python methods keep their conversion.
        wrapper = tf.autograph.experimental.do_not_convert(wrapper)
    return wrapper


class _LazyRegistry(Mapping):
    """name -> network class, imported on first lookup (no import cycle with the layers)."""

    def __init__(self, entries):
        self._entries = dict(entries)
        self._loaded = {}

    def __getitem__(self, key):
        if key not in self._loaded:
            target = self._entries[key]
            module_name, _, attr = target.partition(":")
            self._loaded[key] = getattr(importlib.import_module(module_name), attr)
        return self._loaded[key]

    def __iter__(self):
        return iter(self._entries)

    def __len__(self):
        return len(self._entries)

    def __repr__(self):
        return f"module_registry({list(self._entries)})"


module_registry = _LazyRegistry({
    "resnet": "tessaly.common.transformations.resnet:ResnetTransformation",
    "mlp": "tessaly.common.transformations.mlp:MlpTransformation",
})
