"""The sequence engine: a per-entity Gaussian latent code and an LSTM over the steps.

Each entity is one training element: its id and constant columns (one value each) and its
time-series and exogenous columns (one value per step).  The id encoder maps the entity's
id and constants to a Gaussian posterior over a latent code z; a constant head decodes the
constants from z, and an LSTM, fed at every step with the previous step's values, the step's
exogenous inputs and z, decodes the time-series values.  The loss is the negative ELBO:
the reconstruction losses of both parts plus beta times KL(q(z) || N(0, I)).
"""

from dataclasses import asdict
from typing import Any, Dict, List, Optional

import numpy as np
import tensorflow as tf

_SIGMA_FLOOR = 1e-4
_LOG_FLOOR = 1e-6
# Training input of 1.0 on an entity's real steps and 0.0 on the steps that fill it up to
# the common step count: filler steps are fed to the recurrent cell but never scored, so
# the engine learns nothing from them (an entity's end is not learned as data).
STEP_MASK = "__real_step__"


def _names(container) -> List:
    """The input columns a value container reads: every value and a date value's children."""
    out = []
    for value in container.values():
        out.append(value)
        out.extend(getattr(value, "child_values", []))
    return out


def _mean_over(x, weight=None):
    x = tf.reshape(tf.cast(x, tf.float32), [-1])
    if weight is None:
        return tf.reduce_sum(x) / tf.maximum(tf.cast(tf.size(x), tf.float32), 1.0)
    weight = tf.reshape(weight, [-1])
    return tf.reduce_sum(x * weight) / tf.maximum(tf.reduce_sum(weight), 1.0)


class _IdEncoder(tf.keras.layers.Layer):
    """(entities, 1, width) or (entities, width) inputs -> (mean, scale), each (entities, latent).

    The inputs are the id's embedding followed by the constants'.  The posterior reads the
    constants only: an id names one training entity, and a code learned per id would let the
    posterior memorise entities instead of describing them, so that codes drawn from the prior
    for new entities no longer match what the decoder learned.
    """

    def __init__(self, input_size: int, capacity: int, latent_size: int, skip: int = 0, **kwargs):
        super().__init__(**kwargs)
        self.skip = int(skip)
        self.input_size = int(input_size) - self.skip
        self.hidden = tf.keras.layers.Dense(capacity, activation="relu", name="hidden")
        self.mean = tf.keras.layers.Dense(latent_size, name="mean")
        self.scale = tf.keras.layers.Dense(latent_size, name="scale")
        self.hidden.build((None, max(self.input_size, 1)))
        self.mean.build((None, capacity))
        self.scale.build((None, capacity))

    def call(self, x):
        x = tf.cast(x, tf.float32)
        x = tf.reshape(x, [tf.shape(x)[0], -1])[:, self.skip:]
        if self.input_size <= 0:
            x = tf.zeros([tf.shape(x)[0], 1])
        h = self.hidden(x)
        return self.mean(h), tf.nn.softplus(self.scale(h)) + _SIGMA_FLOOR


class DeepStateSpaceModel(tf.keras.Model):
    """Sequence engine of the state-space synthesizers (see the module's description)."""

    STEP_MASK = STEP_MASK

    def __init__(self, df_value_id=None, df_value_const=None, df_value_wendle=None, df_value_exog=None,
                 engine_config=None, name: str = "deep_state_space_model", **kwargs):
        super().__init__(name=name, **kwargs)
        from ...config import DeepStateConfig

        if any(v is None for v in (df_value_id, df_value_const, df_value_wendle, df_value_exog)):
            raise ValueError("DeepStateSpaceModel needs df_value_id, df_value_const, df_value_wendle "
                             "and df_value_exog")
        self.engine_config = engine_config if engine_config is not None else DeepStateConfig()
        for container in (df_value_id, df_value_const, df_value_wendle, df_value_exog):
            container.identifier_label = None
        self.df_value_id = df_value_id
        self.df_value_const = df_value_const
        self.df_value_wendle = df_value_wendle
        self.df_value_exog = df_value_exog
        capacity = int(self.engine_config.capacity)
        self.latent_size = int(self.engine_config.latent_size)
        self.beta = float(self.engine_config.beta)
        self.id_input_size = df_value_id.learned_input_size() + df_value_const.learned_input_size()
        self.exog_size = df_value_exog.learned_input_size()
        self.wendle_size = df_value_wendle.learned_output_size()
        self.const_size = df_value_const.learned_output_size()
        self.id_encoder = _IdEncoder(self.id_input_size, capacity, self.latent_size,
                                     skip=df_value_id.learned_input_size(), name="id_encoder")
        step_in = self.wendle_size + self.exog_size + self.latent_size
        self.cell = tf.keras.layers.LSTMCell(capacity, name="cell")
        self.cell.build((None, step_in))
        self.rnn = tf.keras.layers.RNN(self.cell, return_sequences=True, name="rnn")
        self.wendle_head = tf.keras.layers.Dense(max(self.wendle_size, 1), name="wendle_head")
        self.wendle_head.build((None, capacity))
        self.const_hidden = tf.keras.layers.Dense(capacity, activation="relu", name="const_hidden")
        self.const_hidden.build((None, self.latent_size))
        self.const_head = tf.keras.layers.Dense(max(self.const_size, 1), name="const_head")
        self.const_head.build((None, capacity))
        self.optimizer = tf.keras.optimizers.Adam(learning_rate=float(self.engine_config.learning_rate),
                                                  clipnorm=1.0)
        self.total_loss_tracker = tf.keras.metrics.Mean("total_loss")
        self.kl_tracker = tf.keras.metrics.Mean("kl_loss")
        self._built_shape = None
        # (steps, continuous outputs): generation noise, set after training
        self.residual_std: Optional[np.ndarray] = None

    # --- inputs --------------------------------------------------------------------------------
    def compile(self, optimizer=None, **kwargs):
        kwargs.setdefault("jit_compile", False)
        super().compile(optimizer=optimizer if optimizer is not None else self.optimizer, **kwargs)

    @property
    def metrics(self):
        return [self.total_loss_tracker, self.kl_tracker]

    @staticmethod
    def _flat(container, data, rows_shape):
        """Inputs of one container flattened to (rows,), cast to each value's type; missing
        floats become 0, and ``valid`` marks where the input was present."""
        xs, valid = {}, {}
        for v in _names(container):
            if v.name not in data:
                raise KeyError(f"The engine input has no column {v.name!r}")
            x = tf.reshape(tf.convert_to_tensor(data[v.name]), [-1])
            if x.dtype.is_floating:
                present = tf.logical_not(tf.math.is_nan(x))
                valid[v.name] = tf.cast(present, tf.float32)
                x = tf.where(present, x, tf.zeros_like(x))
            xs[v.name] = tf.cast(x, tf.as_dtype(v.dtype))
        return xs, valid

    @staticmethod
    def _part_loss(container, y, xs, valid, weight=None):
        if not len(container):
            return tf.constant(0.0)
        total = tf.constant(0.0)
        for key, loss in container.loss(y, xs).items():
            name = key[:-len("-loss")] if key.endswith("-loss") else key
            total = total + _mean_over(loss, valid.get(name, weight))
        return total

    def _entity_input(self, xs_id, xs_const):
        parts = []
        if self.df_value_id.learned_input_size():
            parts.append(self.df_value_id.unify_inputs(xs_id))
        if self.df_value_const.learned_input_size():
            parts.append(self.df_value_const.unify_inputs(xs_const))
        if not parts:
            return None
        return tf.concat([tf.cast(p, tf.float32) for p in parts], axis=-1)

    def _decode_const(self, z):
        return self.const_head(self.const_hidden(z))

    def _step_inputs(self, y_prev, x_exog, z, steps):
        parts = [y_prev]
        if x_exog is not None:
            parts.append(x_exog)
        parts.append(tf.tile(z[:, None, :], [1, steps, 1]))
        return tf.concat(parts, axis=-1)

    def _forward(self, data, training=False, sample_z=True):
        """One pass over a batch of entities: the latent posterior, the time-series outputs in the
        output layout (entities * steps, width) and the inputs they are scored against."""
        first = next(iter(data.values()))
        batch = tf.shape(first)[0]
        xs_id, _ = self._flat(self.df_value_id, data, None)
        xs_const, valid_const = self._flat(self.df_value_const, data, None)
        xs_w, valid_w = self._flat(self.df_value_wendle, data, None)
        xs_e, _ = self._flat(self.df_value_exog, data, None)
        steps = self._steps(data)
        real = None
        if STEP_MASK in data:
            real = tf.reshape(tf.cast(data[STEP_MASK], tf.float32), [-1])
            valid_w = {name: v * real for name, v in valid_w.items()}
        h = self._entity_input(xs_id, xs_const)
        if h is None:
            h = tf.zeros([batch, 1])
        mu, sigma = self.id_encoder(h)
        z = mu + sigma * tf.random.normal(tf.shape(mu)) if sample_z else mu
        if self.wendle_size:
            y_true = tf.reshape(self.df_value_wendle.pass_inputs_to_y(xs_w), [batch, steps, self.wendle_size])
            y_prev = tf.concat([tf.zeros_like(y_true[:, :1]), y_true[:, :-1]], axis=1)
        else:
            y_true = None
            y_prev = tf.zeros([batch, steps, 1])
        x_exog = None
        if self.exog_size:
            x_exog = tf.reshape(tf.cast(self.df_value_exog.unify_inputs(xs_e), tf.float32),
                                [batch, steps, self.exog_size])
        seq = self.rnn(self._step_inputs(y_prev, x_exog, z, steps), training=training)
        y_w = tf.reshape(self.wendle_head(seq), [batch * steps, -1])
        return dict(mu=mu, sigma=sigma, z=z, y_w=y_w, y_true=y_true, xs_w=xs_w, valid_w=valid_w,
                    xs_const=xs_const, valid_const=valid_const, batch=batch, steps=steps, real=real)

    def _compute_losses(self, data, training=False):
        f = self._forward(data, training=training)
        wendle = (self._part_loss(self.df_value_wendle, f["y_w"], f["xs_w"], f["valid_w"], f["real"])
                  if self.wendle_size else tf.constant(0.0))
        const = (self._part_loss(self.df_value_const, self._decode_const(f["z"]), f["xs_const"], f["valid_const"])
                 if self.const_size else tf.constant(0.0))
        sigma, mu = f["sigma"], f["mu"]
        cov = tf.maximum(tf.square(sigma), _LOG_FLOOR)
        kl = _mean_over(0.5 * tf.reduce_sum(-tf.math.log(cov) + tf.square(mu) + cov - 1.0, axis=-1))
        total = wendle + const + self.beta * kl
        return {"total_loss": total, "wendle_loss": wendle, "const_loss": const, "kl_loss": kl}

    def _continuous_slots(self):
        """(slot, value name) of every time-series output that is one continuous number."""
        from ..values.categorical import CategoricalValue

        return [(lo, name) for name, value, lo, hi in self._value_slices()
                if hi - lo == 1 and not isinstance(value, CategoricalValue)]

    def fit(self, x=None, *args, **kwargs):
        if isinstance(x, tf.data.Dataset):
            kwargs.setdefault("shuffle", False)  # the dataset shuffles itself
        history = super().fit(x, *args, **kwargs)
        if isinstance(x, tf.data.Dataset):
            self._fit_residuals(x)
        return history

    def _fit_residuals(self, dataset, batches: int = 8) -> None:
        """Spread of the one-step-ahead errors of every continuous time-series output, by step.

        The head predicts the expected next value; generation adds Gaussian noise of this
        spread, so that sampled sequences vary as the training sequences do instead of
        settling on their conditional means.
        """
        slots = self._continuous_slots()
        if not slots or not self.wendle_size:
            return
        squares, counts = None, None
        for data in dataset.take(batches):
            if isinstance(data, tuple):
                data = data[0]
            f = self._forward(data, sample_z=True)
            y_w = tf.reshape(f["y_w"], [f["batch"], f["steps"], -1]).numpy()
            y_true = f["y_true"].numpy()
            if squares is None:
                squares = np.zeros((y_w.shape[1], len(slots)))
                counts = np.zeros((y_w.shape[1], len(slots)))
            for j, (slot, name) in enumerate(slots):
                valid = f["valid_w"].get(name, f["real"])
                valid = (np.ones(y_w.shape[:2]) if valid is None else
                         tf.reshape(valid, [f["batch"], f["steps"]]).numpy())
                err = (y_w[:, :, slot] - y_true[:, :, slot]) ** 2
                squares[:, j] += (err * valid).sum(axis=0)
                counts[:, j] += valid.sum(axis=0)
        if squares is None:
            return
        self.residual_std = np.sqrt(squares / np.maximum(counts, 1.0)).astype(np.float32)

    def _steps(self, data):
        wendle_names = {v.name for v in _names(self.df_value_wendle)} | {v.name for v in _names(self.df_value_exog)}
        for key, value in data.items():
            if key in wendle_names:
                return tf.shape(value)[1]
        return tf.constant(1)

    # --- Keras protocol -----------------------------------------------------------------------------
    def build(self, input_shape=None):
        shape = list(input_shape) if input_shape is not None else [1, 1, None]
        steps = int(shape[1]) if len(shape) > 1 and shape[1] is not None else 1
        if self._built_shape == steps:
            return
        data = {}
        seq_names = {v.name for v in _names(self.df_value_wendle)} | {v.name for v in _names(self.df_value_exog)}
        for container in (self.df_value_id, self.df_value_const, self.df_value_wendle, self.df_value_exog):
            for v in _names(container):
                width = steps if v.name in seq_names else 1
                data[v.name] = tf.zeros((1, width), dtype=tf.as_dtype(v.dtype))
        self._compute_losses(data)
        self._built_shape = steps
        self.built = True

    def call(self, inputs, training=False):
        return self._compute_losses(inputs, training=training)

    def train_step(self, data):
        if isinstance(data, tuple):
            data = data[0]
        with tf.GradientTape() as tape:
            losses = self._compute_losses(data, training=True)
        variables = self.trainable_variables
        gradients = tape.gradient(losses["total_loss"], variables)
        self.optimizer.apply_gradients([(g, v) for g, v in zip(gradients, variables) if g is not None])
        self.total_loss_tracker.update_state(losses["total_loss"])
        self.kl_tracker.update_state(losses["kl_loss"])
        return {m.name: m.result() for m in self.metrics}

    # --- generation ------------------------------------------------------------------------------
    def sample_id(self, bs: int = 1):
        return tf.random.normal((int(bs), self.latent_size))

    @staticmethod
    def _rules_for(container, association_rules):
        names = set(container.keys())
        kept = []
        for rule in association_rules or []:
            bound = list(getattr(rule, "associations", [])) + list(getattr(rule, "nan_associations", []))
            if bound and all(b in names or b + "_nan" in names for b in bound):
                kept.append(rule)
        return kept

    def _value_slices(self):
        out, position = [], 0
        for name, value in self.df_value_wendle.items():
            width = value.learned_output_size()
            out.append((name, value, position, position + width))
            position += width
        return out

    def _step_functions(self, rules):
        """The compiled generation step and feedback for one set of association rules."""
        key = tuple(id(r) for r in rules)
        cache = self.__dict__.setdefault("_step_cache", {})
        if key in cache:
            return cache[key][1], cache[key][2]
        container = self.df_value_wendle

        def feed(step):
            xs = {v.name: tf.cast(step[v.name], tf.as_dtype(v.dtype)) for v in _names(container)}
            return tf.cast(container.pass_inputs_to_y(xs), tf.float32)

        def step_fn(y_prev, x_t, z, h, c, noise):
            parts = [y_prev]
            if self.exog_size:
                parts.append(x_t)
            parts.append(z)
            out, (h, c) = self.cell(tf.concat(parts, axis=-1), [h, c])
            if not self.wendle_size:
                return {}, y_prev, h, c
            step = container.output_tensors(self.wendle_head(out) + noise, sample=True,
                                            association_rules=list(rules))
            return step, feed(step), h, c

        compiled = (tf.function(step_fn, reduce_retracing=True), tf.function(feed, reduce_retracing=True))
        # the rules are kept with their functions, so their ids stay theirs
        cache[key] = (list(rules), *compiled)
        return compiled

    def _loop_function(self, rules, step_fn, rows):
        """All n steps in one compiled loop, for generation without given values."""
        key = ("loop", tuple(id(r) for r in rules))
        cache = self.__dict__.setdefault("_step_cache", {})
        if key in cache:
            return cache[key][1]
        units, width = self.cell.units, max(self.wendle_size, 1)
        probe, _, _, _ = step_fn(tf.zeros((rows, width)), tf.zeros((rows, max(self.exog_size, 1))),
                                 tf.zeros((rows, self.latent_size)), tf.zeros((rows, units)),
                                 tf.zeros((rows, units)), tf.zeros((rows, width)))
        kinds = {k: v.dtype for k, v in probe.items()}

        def loop(z, x_steps, noise):
            n = tf.shape(noise)[0]
            batch = tf.shape(z)[0]
            arrays = {k: tf.TensorArray(dtype, size=n) for k, dtype in kinds.items()}
            h = tf.zeros((batch, units))
            c = tf.zeros((batch, units))
            y_prev = tf.zeros((batch, width))
            for t in tf.range(n):
                step, y_prev, h, c = step_fn(y_prev, x_steps[t], z, h, c, noise[t])
                arrays = {k: arrays[k].write(t, tf.reshape(step[k], [-1])) for k in kinds}
            return {k: tf.transpose(a.stack()) for k, a in arrays.items()}

        compiled = tf.function(loop, reduce_retracing=True)
        cache[key] = (list(rules), compiled)
        return compiled

    def synthesize(self, n: int, z_id=None, x_exog=None, x_wendle=None, x_overwrite=None,
                   association_rules=None, mask=None, impute: bool = False) -> Dict[str, tf.Tensor]:
        """``n`` steps of one or more entities (one per row of ``z_id``).

        ``x_overwrite`` (steps, output width, in the layout of the time-series outputs) replaces
        the generated values in the output slots where ``mask`` is true, and what it gives is
        both fed back and returned; a missing entry keeps the generated value.
        """
        n = int(n)
        z = tf.cast(self.sample_id(1) if z_id is None else tf.convert_to_tensor(z_id), tf.float32)
        z = tf.reshape(z, [-1, self.latent_size])
        rows = int(z.shape[0])
        exog = None
        if self.exog_size and x_exog is not None:
            exog = tf.reshape(tf.cast(x_exog, tf.float32), [-1, self.exog_size])
        elif self.exog_size:
            exog = tf.zeros((n, self.exog_size))
        over = None
        if x_overwrite is not None and mask is not None and self.wendle_size:
            over = np.asarray(tf.cast(x_overwrite, tf.float32)).reshape(-1, self.wendle_size)
            slot_mask = np.asarray(mask, dtype=bool).reshape(-1)
        rules = self._rules_for(self.df_value_wendle, association_rules)
        slices = self._value_slices()
        continuous = [slot for slot, _ in self._continuous_slots()]
        step_fn, feed_fn = self._step_functions(rules)
        if over is None and self.wendle_size and n > 0:
            width = max(self.wendle_size, 1)
            noise = np.zeros((n, rows, width), np.float32)
            if self.residual_std is not None and continuous:
                spread = self.residual_std[np.minimum(np.arange(n), self.residual_std.shape[0] - 1)]
                noise[:, :, continuous] = np.random.standard_normal((n, rows, len(continuous))) * spread[:, None, :]
            if exog is not None:
                steps_exog = tf.concat([exog[:n], tf.zeros((max(n - int(exog.shape[0]), 0), self.exog_size))], 0)
                x_steps = tf.tile(steps_exog[:, None, :], [1, rows, 1])
            else:
                x_steps = tf.zeros((n, rows, max(self.exog_size, 1)))
            generated = self._loop_function(rules, step_fn, rows)(z, x_steps, tf.constant(noise))
            data = {k: tf.reshape(v, [-1]) for k, v in generated.items()}
            return self._with_constants(data, z, association_rules)
        outputs: Dict[str, List] = {}
        h = tf.zeros((rows, self.cell.units))
        c = tf.zeros((rows, self.cell.units))
        y_prev = tf.zeros((rows, max(self.wendle_size, 1)))
        no_exog = tf.zeros((rows, max(self.exog_size, 1)))
        for t in range(n):
            if exog is not None:
                row = exog[t] if t < int(exog.shape[0]) else tf.zeros((self.exog_size,))
                x_t = tf.tile(row[None, :], [rows, 1])
            else:
                x_t = no_exog
            noise = np.zeros((rows, max(self.wendle_size, 1)), np.float32)
            if self.residual_std is not None and continuous:
                spread = self.residual_std[min(t, self.residual_std.shape[0] - 1)]
                noise[:, continuous] = np.random.standard_normal((rows, len(continuous))) * spread
            step, y_next, h, c = step_fn(y_prev, x_t, z, h, c, tf.constant(noise))
            if not self.wendle_size:
                continue
            step = {k: np.asarray(v).reshape(rows) for k, v in step.items()}
            if over is not None and t < over.shape[0]:
                changed = False
                for name, value, lo, hi in slices:
                    given = over[t, lo:hi]
                    if not slot_mask[lo:hi].all() or np.isnan(given).any():
                        continue
                    step[name] = np.full(rows, given[0] if hi - lo == 1 else int(np.argmax(given)),
                                         dtype=step[name].dtype)
                    changed = True
                if changed:
                    y_next = feed_fn({k: tf.constant(v) for k, v in step.items()})
            for k, v in step.items():
                outputs.setdefault(k, []).append(v)
            y_prev = y_next
        data: Dict[str, tf.Tensor] = {k: tf.constant(np.stack(v, axis=1).reshape(-1)) for k, v in outputs.items()}
        return self._with_constants(data, z, association_rules)

    def _with_constants(self, data, z, association_rules):
        if self.const_size:
            const = self.df_value_const.output_tensors(
                self._decode_const(z), sample=True,
                association_rules=self._rules_for(self.df_value_const, association_rules))
            for k, v in const.items():
                data[k] = tf.reshape(tf.convert_to_tensor(v), [-1])
        return data

    # --- dictionary form -------------------------------------------------------------------------
    def to_dict(self) -> Dict[str, Any]:
        return {
            "name": self.name,
            "df_value_id": self.df_value_id.to_dict(),
            "df_value_const": self.df_value_const.to_dict(),
            "df_value_wendle": self.df_value_wendle.to_dict(),
            "df_value_exog": self.df_value_exog.to_dict(),
            "engine_config": asdict(self.engine_config),
            "built_steps": self._built_shape,
            "residual_std": self.residual_std,
            "weights": self.get_weights(),
        }

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "DeepStateSpaceModel":
        from ...config import DeepStateConfig
        from ..values.value import Value
        import tessaly.common.values  # noqa: F401  (every value class, for the lookup by name)

        containers = {key: Value.from_dict_and_class(d[key])
                      for key in ("df_value_id", "df_value_const", "df_value_wendle", "df_value_exog")}
        config = d.get("engine_config")
        engine = cls(engine_config=DeepStateConfig(**config) if isinstance(config, dict) else None,
                     name=d.get("name", "deep_state_space_model"), **containers)
        engine.build([1, d.get("built_steps") or 1, None])
        engine.set_weights(d["weights"])
        if d.get("residual_std") is not None:
            engine.residual_std = np.asarray(d["residual_std"], np.float32)
        return engine
