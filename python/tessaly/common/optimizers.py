"""Optimizer classes by name, plain or differentially private.

The private optimizers carry the settings of per-microbatch clipping and
Gaussian noise; the engine's training step reads them and privatises the
gradients before it applies them, so no privacy library is needed.
"""

from typing import Dict, Tuple

_NAMES = {
    "adam": "Adam", "adamw": "AdamW", "sgd": "SGD", "rmsprop": "RMSprop", "adagrad": "Adagrad",
    "adadelta": "Adadelta", "adamax": "Adamax", "nadam": "Nadam", "ftrl": "Ftrl",
}
_CACHE: Dict[Tuple[str, bool], type] = {}


def _keras_class(name: str) -> type:
    import tensorflow as tf

    if not isinstance(name, str):
        raise TypeError(f"Optimizer name must be a text, got {type(name).__name__}")
    key = _NAMES.get(name.lower())
    if key is None:
        raise ValueError(f"Unknown optimizer {name!r}; known optimizers: {', '.join(sorted(_NAMES))}")
    return getattr(tf.keras.optimizers, key)


class Optimizers:
    """``Optimizers.optimizer(name)`` and ``Optimizers.optimizer_privacy(name)`` return classes."""

    @staticmethod
    def optimizer(name: str) -> type:
        if (name.lower(), False) not in _CACHE:
            base = _keras_class(name)

            def __init__(self, name="optimizer", learning_rate=1e-3, clipnorm=None, **kwargs):
                base.__init__(self, name=name, learning_rate=learning_rate, clipnorm=clipnorm, **kwargs)

            _CACHE[(name.lower(), False)] = type(base.__name__, (base,), {
                "__init__": __init__, "__module__": __name__, "differentially_private": False})
        return _CACHE[(name.lower(), False)]

    @staticmethod
    def optimizer_privacy(name: str) -> type:
        if (name.lower(), True) not in _CACHE:
            base = _keras_class(name)

            def __init__(self, name="optimizer", learning_rate=1e-3, noise_multiplier=1.0, num_microbatches=1,
                         l2_norm_clip=1.0, **kwargs):
                if int(num_microbatches) < 1:
                    raise ValueError(f"num_microbatches must be at least 1, got {num_microbatches!r}")
                if float(l2_norm_clip) <= 0:
                    raise ValueError(f"l2_norm_clip must be positive, got {l2_norm_clip!r}")
                if float(noise_multiplier) < 0:
                    raise ValueError(f"noise_multiplier must not be negative, got {noise_multiplier!r}")
                base.__init__(self, name=name, learning_rate=learning_rate, **kwargs)
                self.noise_multiplier = float(noise_multiplier)
                self.num_microbatches = int(num_microbatches)
                self.l2_norm_clip = float(l2_norm_clip)

            def get_config(self):
                config = base.get_config(self)
                config.update(noise_multiplier=self.noise_multiplier, num_microbatches=self.num_microbatches,
                              l2_norm_clip=self.l2_norm_clip)
                return config

            _CACHE[(name.lower(), True)] = type("DP" + base.__name__, (base,), {
                "__init__": __init__, "get_config": get_config, "__module__": __name__,
                "differentially_private": True})
        return _CACHE[(name.lower(), True)]
