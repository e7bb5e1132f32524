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


class _FusedAdam:
    """Adam's step as one kernel per variable.

    Keras builds each variable's update from about forty small operations (its
    bias corrections, the clipping by norm and the moment updates), and an
    engine of many small values has dozens of variables: the executor's cost
    per operation then outweighs the arithmetic.  Here the bias corrections are
    computed once, the norms of every gradient are clipped together, and each
    variable takes TensorFlow's fused Adam kernel, which computes the same
    formulas.  Anything this path does not cover (AMSGrad, weight decay,
    averaging, accumulation, other dtypes, distribution) takes Keras's own.
    """

    def _fused(self, variables) -> bool:
        import tensorflow as tf

        return (type(self).update_step is _ADAM().update_step and not self.amsgrad
                and not self.weight_decay and not self.use_ema and not self.gradient_accumulation_steps
                and not tf.distribute.has_strategy()
                and all(v.dtype == "float32" for v in variables))

    def _backend_apply_gradients(self, grads, trainable_variables):
        if not self._fused(trainable_variables):
            return super()._backend_apply_gradients(grads, trainable_variables)
        import tensorflow as tf

        if self.clipnorm and self.clipnorm > 0:
            grads = _clip_each_by_norm(grads, float(self.clipnorm))
        elif self.global_clipnorm or self.clipvalue:
            grads = self._clip_gradients(grads)
        lr = tf.cast(self.learning_rate, tf.float32)
        step = tf.cast(self.iterations + 1, tf.float32)
        beta_1_power = tf.pow(tf.constant(self.beta_1, tf.float32), step)
        beta_2_power = tf.pow(tf.constant(self.beta_2, tf.float32), step)
        beta_1 = tf.constant(self.beta_1, tf.float32)
        beta_2 = tf.constant(self.beta_2, tf.float32)
        epsilon = tf.constant(self.epsilon, tf.float32)
        for grad, variable in zip(grads, trainable_variables):
            index = self._get_variable_index(variable)
            tf.raw_ops.ResourceApplyAdam(
                var=_handle(variable), m=_handle(self._momentums[index]), v=_handle(self._velocities[index]),
                beta1_power=beta_1_power, beta2_power=beta_2_power, lr=lr, beta1=beta_1, beta2=beta_2,
                epsilon=epsilon, grad=tf.convert_to_tensor(grad))


def _handle(variable):
    return getattr(variable, "value", variable).handle


def _clip_each_by_norm(grads, clipnorm: float):
    """``tf.clip_by_norm`` of every gradient (the norm of a sparse gradient is that of its
    slices), with the norms taken together."""
    import tensorflow as tf

    values = [g.values if isinstance(g, tf.IndexedSlices) else g for g in grads]
    sums = tf.stack([tf.reduce_sum(tf.square(v)) for v in values])
    positive = sums > 0
    norms = tf.where(positive, tf.sqrt(tf.where(positive, sums, tf.ones_like(sums))), sums)
    divisors = tf.unstack(tf.maximum(norms, clipnorm))
    out = []
    for g, v, d in zip(grads, values, divisors):
        clipped = v * clipnorm / d
        out.append(tf.IndexedSlices(clipped, g.indices, g.dense_shape) if isinstance(g, tf.IndexedSlices)
                   else clipped)
    return out


def _ADAM():
    import tensorflow as tf

    return tf.keras.optimizers.Adam


def _keras_class(name: str) -> type:
    import tensorflow as tf

    if not isinstance(name, str):
        raise TypeError(f"Optimizer name must be a text, got {type(name).__name__}")
    key = _NAMES.get(name.lower())
    if key is None:
        raise ValueError(f"Unknown optimizer {name!r}; known optimizers: {', '.join(sorted(_NAMES))}")
    return getattr(tf.keras.optimizers, key)


def _bases(base: type) -> tuple:
    return (_FusedAdam, base) if base is _ADAM() else (base,)


class Optimizers:
    """``Optimizers.optimizer(name)`` and ``Optimizers.optimizer_privacy(name)`` return classes."""

    @staticmethod
    def optimizer(name: str) -> type:
        if (name.lower(), False) not in _CACHE:
            base = _keras_class(name)

            def __init__(self, name="optimizer", learning_rate=1e-3, clipnorm=None, **kwargs):
                base.__init__(self, name=name, learning_rate=learning_rate, clipnorm=clipnorm, **kwargs)

            _CACHE[(name.lower(), False)] = type(base.__name__, _bases(base), {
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

            _CACHE[(name.lower(), True)] = type("DP" + base.__name__, _bases(base), {
                "__init__": __init__, "get_config": get_config, "__module__": __name__,
                "differentially_private": True})
        return _CACHE[(name.lower(), True)]
