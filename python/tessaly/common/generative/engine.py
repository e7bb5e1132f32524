"""The single-table engine: a variational autoencoder over a table's engine values."""

from typing import Any, Callable, Dict, List, NamedTuple, Optional

import numpy as np
import tensorflow as tf

from ..values.lumbrel import _draw_codes, _draw_latent
from . import latent_codes

_LOG_FLOOR = 1e-6  # variance floor of the KL term, as the encodings use
_CALIBRATION_ROWS = 20_000
_CALIBRATION_ROUNDS = 12
_CALIBRATION_TOLERANCE = 2e-3  # largest frequency error that ends the rounds early
_FLOOR = 1e-4  # frequency floor of the logit shifts
_MAX_SHIFT = 4.0  # per round, in logits
_PRIOR_ROWS = 16_384  # most training rows whose latent codes generation draws from
_PASS_ROWS = 2048  # rows per eager pass through a network (the kept codes, the calibration's draw)
# rows per piece of a batch's block of logits: the generation graph runs the decoder on this many
# rows at a time and hands each piece to the caller, who draws its codes as it comes, so the
# decoder's hidden layers and the logits held stay this size whatever the batch
_BLOCK_ROWS = 8192


class _Graphs(NamedTuple):
    """The compiled generation graphs of a rule list (see ``PlurionEngine._generation_function``)."""

    from_codes: Callable  # (z, scale, shift) -> outputs
    # (z, scale, shift, queue) -> nothing: the sampler's block of logits, enqueued _BLOCK_ROWS rows
    # at a time; None with rules
    pieces: Optional[Callable]
    sampler: Optional["_Sampler"]


def _default(field: str):
    from ...config import PlurionConfig

    return getattr(PlurionConfig(), field)


def _registry_key(layer) -> str:
    from ..module import module_registry

    for key in module_registry:
        if type(layer) is module_registry[key]:
            return key
    raise TypeError(f"Network {type(layer).__name__} is not registered in module_registry")


def _safe_mean(x):
    x = tf.reshape(x, [-1])
    return tf.reduce_sum(x) / tf.maximum(tf.cast(tf.size(x), x.dtype), 1.0)


def _standard_normal(rows, width: int) -> tf.Tensor:
    """Independent standard normal numbers, (rows, width), by the Box-Muller transform.

    Each pair of uniform numbers gives a radius and an angle, and so two normal numbers.  On the
    CPU this takes two thirds of the time of ``tf.random.normal``.  The uniform numbers' 23 bits
    cut the tail beyond 5.6 standard deviations (one draw in 60 million).
    """
    half = (width + 1) // 2
    u = tf.random.uniform(tf.stack([tf.constant(2, tf.int64), tf.cast(rows, tf.int64), tf.constant(half, tf.int64)]))
    radius = tf.sqrt(-2.0 * tf.math.log1p(-u[0]))  # 1 - u lies in (0, 1]
    angle = (2.0 * np.pi) * u[1]
    z = tf.concat([radius * tf.cos(angle), radius * tf.sin(angle)], axis=1)
    return z if width == 2 * half else z[:, :width]


_FIT_STEPS = 600  # Adam steps of the latent fit of rows with unknown inputs (PlurionEngine._fit_unknown)
_FIT_RATE = 0.1
# weight of the prior in that fit, in units of beta: the imputation benchmark's numbers err least
# near 1.25 (a weaker prior lets the code follow the known inputs' noise, a stronger one keeps it
# from what they say)
_FIT_PRIOR = 1.25
_POOL_ROWS = 20_000  # prior draws that unknown categorical cells are predicted from (PlurionEngine._pool_probs)
_POOL_TEMPER = 0.3  # scale of the known inputs' loss in the pool's weights
_POOL_CHUNK = 512  # rows weighed against the pool at once
_POOL_SEED = (20, 61)
_POSTERIOR_DRAWS = 64  # codes drawn from each row's posterior for its unknown categories (_posterior_probs)
# share of the posterior's probabilities beside the pool's in those (_category_fills): 0.5 / 0.7 /
# 0.85 scored 0.729-0.745 / 0.740-0.755 / 0.745-0.756 (census) and 0.592 / 0.595 / 0.590 (customers)
_POSTERIOR_SHARE = 0.7
# the posterior's shares that choose_category_fills tries beside the mode, and how clearly (in
# standard deviations of a sign test, _clearly_better) another fill must beat _POSTERIOR_SHARE,
# and that the mode, to be taken.  On the imputation benchmark's tables (three runs) the columns
# their rows say little about (union membership, a region) then came back at their mode instead
# of up to 0.016 below it; with the shares 0.35 and 1.0 tried too, and no margin, the choice
# followed the held-back cells' noise (union membership 0.016 below its mode once).  A margin of
# 1 % of the held-back cells (about 7 of 720) was still noise beside the cells two fills tell
# apart: on one trained customer engine the pool alone replaced 0.7 for the segment on them
# (the real holes: 0.522 against 0.549) and the plan; the sign test kept 0.7 for both (mean of
# the categories 0.589 -> 0.594), and chose as the margin did in five other runs (seeds 0 and 1
# of the customer table, both patterns, and the census table, one engine each).
_FILL_SHARES = (0.0, _POSTERIOR_SHARE)
_FILL_Z = 2.0
# A pool weighed by the row's categories rather than its numbers (_pool_probs at _LED_TEMPER, the
# numbers' weights times _LED_NUMBERS) tells a category that another category sets more sharply
# than the posterior, whose codes the row's numbers move: a plan its segment sets, a channel its
# region tilts.  Its share in the fill (choose_category_fills: the one of _LED_SHARES whose fills
# give the held-back cells the largest mean log-likelihood) was 0.5 to 0.75 for the customer
# table's plan, 0.25 to 0.5 for its channel and 0 for the columns the numbers tell (a segment,
# membership, churn, and every column of the census table).  On ten stored engines of both
# benchmark tables the customers' filled categories gained 0.0015 to 0.0043 (mean 0.003; the
# plan 0.541 -> 0.553), the census table's none; taken by accuracy instead, the shares followed
# the held-back cells' noise (0.0 to 0.0062).
_LED_TEMPER = 1.0
_LED_NUMBERS = 0.3
_LED_SHARES = (0.0, 0.25, 0.5, 0.75, 1.0)
# The mode replaces the fill chosen with a lower bar of evidence: a column its row tells well
# loses much to its mode (census sex 0.76 -> 0.68), one it tells nothing of loses little to a
# fill beside its mode.  At 2 the held-back cells of one census table (713 of sex) gave an
# engine's sex its mode in 2 runs of 8 (wins against losses 76:54, 1.93 deviations) though its
# fill got 0.763 of the real holes right; no column came back below its mode more often at 1.5
# (ten stored engines of both tables, both patterns).
_MODE_Z = 1.5
# A column of numbers or dates keeps its reconstruction only where that errs clearly less (by
# _MEDIAN_Z standard errors of the mean gain) than the column's median on known cells shown
# missing (choose_number_fills): a column drawn apart from the rest of its row decodes near
# the centre of its ordinary values, and a balance 30 % of it 0 and the rest in three
# separated groups came back further from the truth than its mean in 2 runs of 10.  The cells
# were seen in training, which favours the reconstruction: at 1.5 the balance kept it in 1
# run of 7 (0.782 on the real holes against the median's 0.753).
_MEDIAN_Z = 2.0
_SEED_STREAM = 35  # operation seed of the batches' seeds under a global seed


def _clearly_better(right_a, right_b, z: Optional[float] = None) -> bool:
    """Whether fill a gives more held-back cells their true value than fill b beyond chance: of
    the cells one of them gets right and the other wrong, a's share above a half by more than
    ``z`` (default _FILL_Z) standard deviations of a fair coin's (a sign test)."""
    wins = int(np.sum(right_a & ~right_b))
    losses = int(np.sum(right_b & ~right_a))
    return bool(wins - losses > (_FILL_Z if z is None else z) * np.sqrt(wins + losses))


def _clearly_closer(errors_a, errors_b, z: float = _MEDIAN_Z) -> bool:
    """Whether fill a errs less than fill b beyond chance, from their absolute errors on the
    same held-back cells: the mean of b's less a's above ``z`` standard errors of it."""
    gain = np.asarray(errors_b, np.float64) - np.asarray(errors_a, np.float64)
    if gain.size < 2:
        return False
    return bool(gain.mean() > z * gain.std(ddof=1) / np.sqrt(gain.size))


def _as_floats(series) -> np.ndarray:
    """A column of numbers, times or durations as float64 (times as nanoseconds since 1970 in
    UTC, durations as nanoseconds)."""
    kind = series.dtype.kind
    if kind == "M":
        return series.to_numpy("datetime64[ns]").astype(np.int64).astype(np.float64)
    if kind == "m":
        return series.to_numpy("timedelta64[ns]").astype(np.int64).astype(np.float64)
    return series.to_numpy(np.float64)


def _led_share(fill, by_categories, true, has_missing: bool) -> float:
    """The share of _LED_SHARES whose blend (1 - share) * fill + share * by_categories, the
    probabilities (cells, codes) of two fills of held-back cells whose true codes are ``true``,
    gives those cells the largest mean log-likelihood (the first of equals); a "missing" code 0
    (``has_missing``) counts for neither, as no fill gives it."""
    best, share = -np.inf, 0.0
    for s in _LED_SHARES:
        p = np.asarray((1.0 - s) * fill + s * by_categories, np.float64)
        if has_missing:
            p = p[:, 1:]
            at = true - 1
        else:
            at = true
        p = p / np.maximum(p.sum(axis=1, keepdims=True), 1e-12)
        score = float(np.mean(np.log(np.maximum(p[np.arange(len(at)), at], 1e-4))))
        if score > best + 1e-12:
            best, share = score, s
    return share


@tf.function(reduce_retracing=True)
def _fit_latent(engine, z, xs, weights, steps):
    """Adam on the latent codes z (rows, latent) from their start; the loss is the engine's
    reconstruction loss of every value, each row's weighted by ``weights`` (by loss name,
    default 1), plus _FIT_PRIOR beta |z|^2 / 2.  Rows are independent of one another."""
    beta1, beta2, eps = 0.9, 0.999, 1e-7
    m = tf.zeros_like(z)
    v = tf.zeros_like(z)
    for t in tf.range(1, steps + 1):
        with tf.GradientTape() as tape:
            tape.watch(z)
            losses = engine.df_value.loss(engine._decode(z), xs)
            per_row = tf.add_n([tf.reshape(loss, [-1]) * weights.get(key, 1.0) for key, loss in losses.items()])
            objective = tf.reduce_sum(per_row) + 0.5 * _FIT_PRIOR * engine.beta * tf.reduce_sum(tf.square(z))
        grad = tape.gradient(objective, z)
        m = beta1 * m + (1 - beta1) * grad
        v = beta2 * v + (1 - beta2) * tf.square(grad)
        step = tf.cast(t, tf.float32)
        z = z - _FIT_RATE * (m / (1 - tf.pow(beta1, step))) / (tf.sqrt(v / (1 - tf.pow(beta2, step))) + eps)
    return z


# Share of the columns of every training row hidden from the encoder (_HidingPlan) in an engine
# that learns to impute (set_hidden_share; the imputer's learn asks for it).  On the imputation
# benchmark's tables (8 000 rows, 10 % of the cells blanked completely at random / at random given
# another column) the mean absolute error of the filled numbers fell from 0.620 / 0.621 to
# 0.541-0.542 / 0.549-0.557 (census) and from 0.490 / 0.542 to 0.442-0.445 / 0.455-0.463
# (customers) of a standard deviation in two runs; 0.1 reached 0.562 / 0.563 and 0.449 / 0.464,
# 0.4 0.439 / 0.462 on customers.
# Synthesis from an engine trained so scored 0.002 to 0.003 below one trained on whole rows on
# three of four tables (hiding 0.1), so an engine trained for synthesis hides nothing.
_HIDDEN_SHARE = 0.25
# Factor on that share for the categorical columns (_HidingPlan.hide): a category that the rest
# of the row tells through another category (a plan set by a segment, a channel tilted by a
# region) is learned from the rows where it is hidden and the other shown.  On the imputation
# benchmark (2 pinned cores of a loaded machine, MCAR / MAR) the customer table's filled
# categories came to 0.587-0.594 / 0.594-0.612 of the cells right (means 0.591 / 0.606, four
# runs) against 0.587-0.592 / 0.596-0.603 at 1 (0.590 / 0.599, three), its numbers to
# 0.427-0.431 / 0.442-0.446 of a standard deviation against 0.425-0.429 / 0.442-0.450,
# learning in 12-14 s instead of 14-16 s; the census table's categories to 0.740-0.742 /
# 0.747-0.752 (three runs) against 0.734 / 0.747, its numbers to 0.539-0.548 / 0.551-0.560
# against 0.547 / 0.553.  Under the learning-rate schedule before, the means were 0.588 / 0.609
# against 0.586 / 0.599 (customers) and 0.743 / 0.752 against 0.736 / 0.753 (census), three
# runs each.  1.6, 1.8 and 2.4 did no better on the customer table than 2 (categories 0.590 /
# 0.603, 0.588 / 0.606 and 0.583 / 0.586 against 0.589 / 0.609, means of two runs against ten,
# before numbers of few repeated values were learned as categories).  A sales channel fell below
# its mode at random given another column in two runs of 21 (0.346 and 0.350 against 0.368).
_CATEGORY_HIDING = 2.0
_IMPUTE_DRAWS = 64  # decodings per row with an unknown input (PlurionEngine.impute)


@tf.function(reduce_retracing=True)
def _laplace_draws(engine, z, xs, weights, draws):
    """``draws`` decodings (draws * rows, width), draw after draw, of latent codes drawn from the
    Gaussian that matches the fit's objective around its minima z (rows, latent): the objective
    of _fit_latent, divided by beta as training weighs the prior against the reconstruction,
    has there the curvature H + p I (H the reconstruction loss's, negative curvature cut to 0, p
    _FIT_PRIOR), so the codes are z + V diag(1 / sqrt(lambda + p)) V^T e with H = V diag(lambda)
    V^T and e standard normal."""
    rows, width = tf.shape(z)[0], tf.shape(z)[1]
    with tf.GradientTape() as outer:
        outer.watch(z)
        with tf.GradientTape() as inner:
            inner.watch(z)
            losses = engine.df_value.loss(engine._decode(z), xs)
            objective = tf.add_n([tf.reduce_sum(tf.reshape(loss, [-1]) * weights.get(key, 1.0))
                                  for key, loss in losses.items()])
        grad = inner.gradient(objective, z)
    h = outer.batch_jacobian(grad, z) / max(engine.beta, 1e-3)
    eigen, vectors = tf.linalg.eigh(0.5 * (h + tf.transpose(h, [0, 2, 1])))
    # in pairs e, -e: the median over the draws of a number with point masses then strays less
    # from the one of all codes.  On the imputation benchmark (paired seeded runs, 5 of the
    # customer table and 3 of the census, MCAR / MAR) the massed numbers' mean absolute error
    # fell by 0.0008 / 0.0007 (customers) and 0.0044 / 0.0023 (census) of a standard
    # deviation, about what twice the draws gave, at no cost.
    half = tf.random.stateless_normal(tf.stack([(draws + 1) // 2, rows, width]), seed=_POOL_SEED)
    eps = tf.concat([half, -half], axis=0)[:draws]
    # The symmetric root rather than V diag(s) e: the same distribution, but a function of H
    # alone.  The cut gives every direction of negative curvature one eigenvalue, and the
    # vectors that eigh picks within such a space change with the last bit of H (another build
    # of the graph, another CPU): the massed numbers of an engine with tanh units were filled
    # otherwise after a round trip through its model file.
    root = tf.einsum("rij,rj,rkj->rik", vectors, 1.0 / tf.sqrt(tf.maximum(eigen, 0.0) + _FIT_PRIOR), vectors)
    codes = z[tf.newaxis] + tf.einsum("rij,krj->kri", root, eps)
    return engine._decode(tf.reshape(codes, [-1, width]))


def _output_spans(df_value) -> Dict[str, tuple]:
    """(first, end) of every value's slice of the output embedding, by name, in container order."""
    spans, position = {}, 0
    for name, value in df_value.items():
        width = int(value.learned_output_size())
        spans[name] = (position, position + width)
        position += width
    return spans


def _mean_softmax(logits, shift) -> np.ndarray:
    """The sum over the rows of the softmax of ``logits`` (outputs, rows) + ``shift``, taken in
    float64, a piece of rows at a time: a value of many codes keeps no copy of all its rows."""
    total = np.zeros(len(logits), dtype=np.float64)
    for first in range(0, logits.shape[1], _PASS_ROWS):
        piece = (logits[:, first:first + _PASS_ROWS] + shift[:, np.newaxis]).astype(np.float64)
        piece = np.exp(piece - piece.max(axis=0))
        total += (piece / piece.sum(axis=0)).sum(axis=1)
    return total


def _argmax_is_one(logits) -> np.ndarray:
    """Whether output 1 is the first largest of every row of ``logits`` (outputs, rows), as
    ``argmax(axis=0) == 1`` is, without a reduction across the few outputs of each row."""
    if len(logits) < 2:
        return np.zeros(logits.shape[1], dtype=bool)
    out = logits[1] > logits[0]
    if len(logits) > 2:
        out &= logits[1] >= logits[2:].max(axis=0)
    return out


def _dense_activation(layer):
    from ..transformations import dense

    return dense._ACTIVATIONS[layer.activation]


class _LossMeans(tf.keras.metrics.Metric):
    """The means over a training run's steps of the losses ``keys``, each step's losses added as
    one vector: three operations a step for every loss the engine reports, instead of a mean
    metric and a handful of operations per loss.  ``result()`` gives them by key."""

    def __init__(self, keys: List[str], name: str = "losses"):
        super().__init__(name=name)
        self.keys = list(keys)
        self.totals = self.add_variable(shape=(len(self.keys),), initializer="zeros", name="totals")
        self.count = self.add_variable(shape=(), initializer="zeros", name="count")

    def update_state(self, losses: Dict[str, tf.Tensor]) -> None:
        zero = tf.constant(0.0)
        step = tf.stack([tf.cast(tf.reshape(losses.get(k, zero), []), tf.float32) for k in self.keys])
        self.totals.assign_add(step)
        self.count.assign_add(1.0)

    def result(self) -> Dict[str, tf.Tensor]:
        means = tf.math.divide_no_nan(tf.convert_to_tensor(self.totals), tf.convert_to_tensor(self.count))
        return dict(zip(self.keys, tf.unstack(means, num=len(self.keys))))


class _LossView:
    """``compute_loss(feed)`` gives the engine's losses on a feed dictionary, by name."""

    def __init__(self, engine: "PlurionEngine"):
        self._engine = engine

    def compute_loss(self, feed) -> Dict[str, tf.Tensor]:
        return self._engine._compute_losses(self._engine._inputs(feed), training=False)


class PlurionEngine(tf.keras.Model):
    """Encoder and decoder networks around a Gaussian latent space, trained on the losses of the
    table's engine values plus a warmed-up KL term.

    Inputs arrive as a dictionary of (rows,) or (rows, 1) tensors by column name; generation draws
    latent codes from the encoder's posterior of the training rows (see fit_latent_prior), or
    from N(0, I) before that, and turns the decoded outputs into column codes and values, under
    the association rules it is given.
    """

    def __init__(self, name: str = "vae", df_value=None, encoder=None, decoder=None,
                 beta: Optional[float] = None, beta_warmup_steps: Optional[int] = None,
                 loss_scale: Optional[float] = None, calibrate_marginals: Optional[bool] = None,
                 draw_from_posterior: Optional[bool] = None, hidden_share: float = 0.0,
                 max_precision_weight: Optional[float] = None, posterior_temperature: Optional[float] = None,
                 **kwargs):
        super().__init__(name=name, **kwargs)
        from ..encodings.gaussian import GaussianEncoding
        from ..transformations import LinearTransformation

        if df_value is None or encoder is None or decoder is None:
            raise ValueError("PlurionEngine needs df_value, encoder and decoder")
        self.df_value = df_value
        # the container's identifier entry is never used by this engine
        df_value.identifier_label = None
        self.encoder = encoder
        self.decoder = decoder
        self.beta = float(_default("beta") if beta is None else beta)
        self.beta_warmup_steps = int(_default("beta_warmup_steps") if beta_warmup_steps is None
                                     else beta_warmup_steps)
        self.loss_scale = float(_default("loss_scale") if loss_scale is None else loss_scale)
        if not self.loss_scale > 0:
            raise ValueError(f"loss_scale must be positive, got {loss_scale!r}")
        self.latent_size = int(decoder.input_size)
        self.in_proj = LinearTransformation(name="in_proj", input_size=max(df_value.learned_input_size(), 1),
                                            output_size=encoder.input_size)
        # the encoding reads the step counter for the KL warm-up; each engine owns its own
        self.step = tf.Variable(0, dtype=tf.int64, trainable=False, name="step")
        tf.summary.experimental.set_step(self.step)
        self.encoding = GaussianEncoding(input_size=encoder.output_size, encoding_size=self.latent_size)
        self.out_proj = LinearTransformation(name="out_proj", input_size=decoder.output_size,
                                             output_size=max(df_value.learned_output_size(), 1))
        # the total, its two terms and every value's loss, as training reports them
        self.loss_means = _LossMeans(["total_loss", "reconstruction_loss", "kl_loss",
                                      *(name + "-loss" for name, value in df_value.items()
                                        if hasattr(value, "loss_metric"))])
        self.ml_full = _LossView(self)
        # generation-time calibration of the output marginals (see _calibrate)
        self.calibrate_marginals = bool(_default("calibrate_marginals") if calibrate_marginals is None
                                        else calibrate_marginals)
        self._calibration: Optional[tuple] = None  # (step, scale, shift), numpy vectors over the outputs
        self._standard_calibration: Optional[tuple] = None  # the same for draws from N(0, I)
        self.draw_from_posterior = bool(_default("draw_from_posterior") if draw_from_posterior is None
                                        else draw_from_posterior)
        self._latent_prior: Optional[tuple] = None  # (step, stored form), see latent_codes
        self.max_precision_weight = float(_default("max_precision_weight") if max_precision_weight is None
                                          else max_precision_weight)
        if not self.max_precision_weight >= 1.0:
            raise ValueError(f"max_precision_weight must be at least 1, got {max_precision_weight!r}")
        self.posterior_temperature = float(_default("posterior_temperature") if posterior_temperature is None
                                           else posterior_temperature)
        if not 0 < self.posterior_temperature <= 1:
            raise ValueError(f"posterior_temperature must lie in (0, 1], got {posterior_temperature!r}")
        self.hidden_share = 0.0
        self.set_hidden_share(hidden_share)
        # per categorical value, how its unknown cells are filled, as choose_category_fills
        # chose it: the posterior's share beside the pool's, or "mode"; a value it does not
        # name takes _POSTERIOR_SHARE
        self.category_fills: Dict[str, Any] = {}
        # and the share of the pool led by the row's categories in that fill (_LED_SHARES); a
        # value it does not name takes none
        self.category_led: Dict[str, float] = {}
        # per column of numbers or dates (by its meta name), the value its unknown cells take
        # where choose_number_fills found the reconstruction no better than the column's median
        # (a number, a duration in nanoseconds, a date as ISO text); a column it does not name
        # keeps the reconstruction
        self.number_fills: Dict[str, Any] = {}
        self._custom_loss_fn: Optional[Callable] = None
        self._custom_loss_weight = 1.0
        # every layer creates its weights when it is constructed
        self.built = True

    def build(self, input_shape=None):
        self.built = True

    # --- configuration of training ---------------------------------------------------------------
    def compile(self, *args, **kwargs):
        super().compile(*args, **kwargs)
        # The optimizer creates its slots now: a first training step that creates variables is
        # traced twice, and this engine's step is a few thousand operations.
        if self.optimizer is not None and not self.optimizer.built:
            self.optimizer.build(self.trainable_variables)

    def set_steps_per_execution(self, steps: int) -> None:
        """Training steps per call into the compiled step, which then loops in the graph.

        A call costs a few milliseconds beyond its steps on an engine of many small values;
        callbacks see one batch end per call.
        """
        steps = int(steps)
        if steps < 1:
            raise ValueError(f"steps_per_execution must be at least 1, got {steps!r}")
        if steps != self.steps_per_execution:
            self.steps_per_execution = steps
            self.release_train_function()  # rebuilt with the new loop on the next fit

    def make_train_function(self, force=False):
        """The compiled step, looping over ``steps_per_execution`` batches of the iterator.

        Keras runs each step of its loop as a call of a second compiled function inside a
        conditional, and TensorFlow then keeps both functions and their optimised copies: ~23 MiB
        more at the peak of learning the customer table.  Here the step is the loop's body itself
        and trains as Keras's step would, seeded alike.  An iterator that runs out mid-call ends
        the epoch (Keras turns the error into its end of data), keeping the steps run so far.
        """
        if self.train_function is not None and not force:
            return self.train_function
        steps = self.steps_per_execution
        if steps == 1 or self.run_eagerly or self.jit_compile or tf.distribute.has_strategy():
            return super().make_train_function(force=force)

        def loop(iterator):
            def body(i):
                batch = iterator.get_next()
                # every operation of the step waits for the batch: none runs once the iterator
                # has run out (the step counters would move without a batch otherwise)
                with tf.control_dependencies(tf.nest.flatten(batch)):
                    self.train_step(batch)
                return i + 1

            tf.while_loop(lambda i: i < steps, body, [tf.constant(0)])
            return self.loss_means.result()

        self.train_function = tf.function(tf.autograph.experimental.do_not_convert(loop))
        return self.train_function

    def release_train_function(self) -> None:
        """Lets go of the compiled step; the next fit builds it anew.

        The step is tracked as a dependency of the engine, and the tracking outlives a plain
        ``train_function = None``: the step's graphs, their optimised copies and the kernels
        they hold (~16 MiB on the main job's table) would stay alive with the engine.
        """
        if self.train_function is not None:
            self._delete_tracking("train_function")
            self.train_function = None

    def set_loss_scale(self, scale: float) -> None:
        """Factor on the total loss the engine reports (see PlurionConfig.loss_scale)."""
        scale = float(scale)
        if not scale > 0:
            raise ValueError(f"loss_scale must be positive, got {scale!r}")
        if scale != self.loss_scale:
            self.loss_scale = scale
            self.release_train_function()  # the compiled step holds the factor: rebuilt on the next fit

    def set_custom_loss(self, fn: Optional[Callable], weight: float = 1.0) -> None:
        self._custom_loss_fn = fn
        self._custom_loss_weight = float(weight)
        # a compiled step has the loss function baked in: rebuild it on the next fit
        self.release_train_function()

    def set_hidden_share(self, share: float = _HIDDEN_SHARE) -> None:
        """Has training hide this share of the columns of every row from the encoder, as their
        missing cells read (see _HidingPlan): the engine then learns to decode a row with missing
        cells to what the rest of the row says of them, and the imputer decodes such rows from
        the encoder (_fit_unknown).  0 hides nothing."""
        share = float(share)
        if not 0.0 <= share < 1.0:
            raise ValueError(f"hidden_share must lie in [0, 1), got {share!r}")
        if share != self.hidden_share:
            self.hidden_share = share
            self.release_train_function()  # the share is a constant of the compiled step

    @property
    def epsilon(self):
        if "_epsilon" not in self.__dict__:
            raise AttributeError("epsilon")
        return self.__dict__["_epsilon"]

    @epsilon.setter
    def epsilon(self, value):
        self.__dict__["_epsilon"] = None if value is None else float(value)

    @property
    def metrics(self) -> List:
        return [self.loss_means]

    # --- the forward pass ------------------------------------------------------------------------
    def _inputs(self, feed, fill_missing: bool = False) -> Dict[str, tf.Tensor]:
        """The feed's tensors flattened to (rows,) and cast to each value's input type.

        With ``fill_missing`` a missing continuous input becomes 0, the centre of its
        standardised scale, instead of the noise the value would draw for it: encoding and
        the deterministic pass then repeat exactly.
        """
        xs: Dict[str, tf.Tensor] = {}
        for value in self.df_value.values():
            for v in [value, *getattr(value, "child_values", [])]:
                if v.name not in feed:
                    raise KeyError(f"The engine input has no column {v.name!r}")
                x = tf.reshape(tf.convert_to_tensor(feed[v.name]), [-1])
                dtype = tf.as_dtype(v.dtype)
                if x.dtype.is_floating and (dtype.is_integer or fill_missing):
                    x = tf.where(tf.math.is_nan(x), tf.zeros_like(x), x)
                xs[v.name] = tf.cast(x, dtype)
        return xs

    def _encode(self, xs, training=False):
        plan = self._plan(_InputPlan)
        h = plan.unify(xs) if plan.fused else self.df_value.unify_inputs(xs)
        first = self._foldable_first_layer()
        if first is None:
            h = self.encoder(self.in_proj(h), training=training)
        else:
            # The input projection is linear and the encoder's first layer starts with a linear
            # map, so both act as one: x (P W) + (p W + b), with P, p the projection's weights
            # and W, b the layer's.  The product P W is small; the rows pass through one matrix
            # instead of two, forward and backward.  Gradients reach P, p, W and b as before.
            projection, dense = self.in_proj.linear, first.dense
            kernel = tf.matmul(projection.kernel, dense.kernel)
            bias = tf.linalg.matvec(dense.kernel, projection.bias, transpose_a=True) + dense.bias
            h = tf.nn.bias_add(tf.matmul(h, kernel), bias)
            activation = _dense_activation(first)
            h = h if activation is None else activation(h)
            for layer in self.encoder.layers[1:]:
                h = layer(h, training=training)
        return self.encoding(h)

    def _foldable_first_layer(self):
        """The encoder's first layer where it can take the input projection into its own matrix:
        a plain chain of dense layers whose first has no batch normalisation."""
        from ..transformations.dense import DenseTransformation
        from ..transformations.mlp import MlpTransformation

        projection = getattr(self.in_proj, "linear", None)
        if (type(self.encoder) is not MlpTransformation or not isinstance(projection, tf.keras.layers.Dense)
                or not projection.use_bias or projection.activation is not tf.keras.activations.linear):
            return None
        layers = list(self.encoder.layers)
        if not layers or type(layers[0]) is not DenseTransformation or layers[0].bn is not None:
            return None
        dense = layers[0].dense
        if (not dense.use_bias or dense.activation is not tf.keras.activations.linear
                or dense.activity_regularizer is not None or projection.activity_regularizer is not None):
            return None
        return layers[0]

    def _decode(self, z, training=False):
        return self.out_proj(self.decoder(z, training=training))

    def _slices(self, y) -> Dict[str, tf.Tensor]:
        sizes = [v.learned_output_size() for v in self.df_value.values()]
        parts = tf.split(y, sizes, axis=-1) if sizes else []
        return dict(zip(self.df_value.keys(), parts))

    def _compute_losses(self, xs, training=False, raw=None) -> Dict[str, tf.Tensor]:
        if training and self.hidden_share > 0:
            mu, sigma = self._encode(self._plan(_HidingPlan).hide(xs, self.hidden_share), training=training)
        else:
            mu, sigma = self._encode(xs, training=training)
        z = mu + sigma * _standard_normal(tf.shape(mu)[0], self.latent_size)
        y, losses = self._decoded_losses(z, xs, training=training, outputs=self._custom_loss_fn is not None)
        reconstruction = tf.add_n(list(losses.values())) if losses else tf.constant(0.0)
        cov = tf.maximum(tf.square(sigma), _LOG_FLOOR)
        kl_rows = 0.5 * tf.reduce_sum(-tf.math.log(cov) + tf.square(mu) + cov - 1.0, axis=-1)
        kl = _safe_mean(kl_rows)
        warm = self.encoding.increase_beta_multiplier(0, self.beta_warmup_steps)
        # Per column: a sum over the columns keeps improving by more than the early-stopping
        # threshold long after the generated rows stop changing.
        total = (reconstruction + self.beta * warm * kl) / float(max(len(self.df_value), 1))
        if self._custom_loss_fn is not None:
            slices = self._slices(y)
            logits = {name: (value.logits(slices[name]) if hasattr(value, "logits") else slices[name])
                      for name, value in self.df_value.items()}
            raw_inputs = raw if raw is not None else {k: tf.reshape(v, [-1, 1]) for k, v in xs.items()}
            custom = tf.reshape(tf.cast(self._custom_loss_fn(raw_inputs, logits, self.df_value), tf.float32), [-1])
            losses["custom_loss"] = _safe_mean(custom)
            total = total + self._custom_loss_weight * losses["custom_loss"]
        regularization = [tf.reduce_sum(tf.cast(r, tf.float32)) for r in self.losses]
        if regularization:
            losses["regularization_loss"] = tf.add_n(regularization)
            total = total + losses["regularization_loss"]
        # The reported total is scaled for the early stopping that watches it (see
        # PlurionConfig.loss_scale); gradients come from the objective itself.
        losses.update(reconstruction_loss=reconstruction, kl_loss=kl, total_loss=total * self.loss_scale,
                      objective=total)
        return losses

    def _plan(self, cls):
        """The engine's plan of class ``cls`` (_InputPlan, _LossPlan), laid out once from its
        values and kept outside Keras's tracking."""
        plans = self.__dict__.setdefault("_plans", {})
        if cls not in plans:
            plans[cls] = cls(self.df_value)
        return plans[cls]

    def _decoded_losses(self, z, xs, training=False, outputs=False) -> tuple:
        """(y, losses) of the latent codes z: the decoded outputs y (rows, outputs) and the
        values' mean losses against xs (see _column_losses).  Unless ``outputs`` asks for y,
        it is None wherever the losses can do without it."""
        dense = self._output_layer()
        if (outputs or dense is None or dense.activity_regularizer is not None
                or not self._plan(_LossPlan).transposable):
            y = self._decode(z, training=training)
            return y, self._column_losses(y, xs)
        # The losses run along the outputs: the output layer gives them (outputs, rows) straight
        # away, (h W)^T = W^T h^T, which a matrix product reads without a copy.
        h = self.decoder(z, training=training)
        y_t = tf.matmul(dense.kernel, h, transpose_a=True, transpose_b=True) + dense.bias[:, tf.newaxis]
        return None, self._column_losses(None, xs, y_t=y_t)

    def _column_losses(self, y, xs, y_t=None) -> Dict[str, tf.Tensor]:
        """The mean loss of every value under "<column>-loss", in container order, of the
        outputs ``y`` (rows, outputs) or, where the loss plan is transposable, of ``y_t`` the
        same outputs (outputs, rows).

        Each value's loss is its own; those of the plain categorical and continuous values
        are computed together (see _LossPlan), the others by the value itself.
        """
        plan = self._plan(_LossPlan)
        if not plan.fused:
            return {k: _safe_mean(v) for k, v in self.df_value.loss(y, xs).items()}
        out: Dict[str, tf.Tensor] = {}
        if y_t is None:
            y_t = tf.transpose(y)
        if plan.categorical:
            means = tf.unstack(plan.categorical_means(y_t, xs))
            out.update(zip(plan.categorical_keys, means))
        if plan.continuous:
            means = tf.unstack(plan.continuous_means(y_t, xs, self._precision_weight()))
            out.update(zip(plan.continuous_keys, means))
        if plan.others:
            slices = self._slices(y)
            for name in plan.others:
                out[name + "-loss"] = _safe_mean(self.df_value[name].loss(y=slices[name], xs=xs[name]))
        return {key: out[key] for key in plan.keys}

    def _precision_weight(self) -> float:
        """The most factor on a continuous error's gradient (see _LossPlan.continuous_means): 1
        where generation draws from N(0, I), whose codes then decode to rows of much weaker
        relations between the numbers than the training rows have (the weighed errors leave
        the aggregate posterior further from N(0, I)): without a kept posterior, or under
        differential privacy, which keeps none."""
        if not self.draw_from_posterior or getattr(self.optimizer, "differentially_private", False):
            return 1.0
        return self.max_precision_weight

    # --- training --------------------------------------------------------------------------------
    def train_step(self, data):
        if isinstance(data, tuple):
            data = data[0]
        xs = self._inputs(data)
        variables = self.trainable_variables
        if getattr(self.optimizer, "differentially_private", False):
            gradients, losses = self._private_gradients(xs, variables, data)
        else:
            with tf.GradientTape() as tape:
                losses = self._compute_losses(xs, training=True, raw=data)
            gradients = tape.gradient(losses["objective"], variables)
        self.optimizer.apply_gradients(
            [(g, v) for g, v in zip(gradients, variables) if g is not None])
        self.step.assign_add(1)
        self.loss_means.update_state(losses)
        return self.loss_means.result()

    def _private_gradients(self, xs, variables, raw):
        """Per-microbatch gradients clipped to l2_norm_clip, summed, noised with
        N(0, (noise_multiplier * l2_norm_clip)^2) and averaged over the microbatches.

        Microbatch j holds the rows j, j + m, j + 2m, ... of the batch.  The microbatches run
        in a graph loop, so the traced step stays one forward and backward pass whatever m is.
        """
        opt = self.optimizer
        m = int(opt.num_microbatches)
        clip = float(opt.l2_norm_clip)
        rows = tf.shape(next(iter(xs.values())))[0]

        def microbatch(j, summed):
            index = tf.range(j, rows, m)
            part = {k: tf.gather(v, index) for k, v in xs.items()}
            with tf.GradientTape() as tape:
                part_losses = self._compute_losses(part, training=True)
            grads = tape.gradient(part_losses["objective"], variables)
            grads = [tf.zeros_like(v) if g is None else tf.convert_to_tensor(g) for g, v in zip(grads, variables)]
            grads, _ = tf.clip_by_global_norm(grads, clip)
            return j + 1, [a + g for a, g in zip(summed, grads)]

        _, summed = tf.while_loop(lambda j, _: j < m, microbatch,
                                  (tf.constant(0), [tf.zeros_like(v) for v in variables]))
        stddev = float(opt.noise_multiplier) * clip
        noised = [(a + tf.random.normal(tf.shape(a), stddev=stddev)) / m for a in summed]
        # the reported losses are those of the whole batch, before privatisation
        losses = self._compute_losses(xs, training=False)
        return noised, losses

    # --- generation and encoding ---------------------------------------------------------------------
    def fit_latent_prior(self, feed) -> None:
        """Keeps the encoder's posterior of the training rows ``feed`` for generation to draw from.

        The KL term pulls the encoder's posteriors towards N(0, I) but never all the way: their
        mixture over the training rows leaves regions of N(0, I) that no row encodes to, and
        codes drawn there decode to rows that mix the categories of distant rows (a product
        code with another product's name, a husband who never married).  Generation draws
        instead a training row's posterior, N(mean, deviation^2) of a row picked uniformly:
        the engine's own estimate of the latent distribution.  At most _PRIOR_ROWS rows,
        picked at random, are kept, in the compact form a model file stores (8-bit codes,
        none for a dimension the encoder leaves unused; see latent_codes).  Nothing is kept
        for an engine trained under differential privacy (the codes of single rows would undo
        its guarantee) or without ``draw_from_posterior``; generation then draws from N(0, I).
        """
        self._latent_prior = None
        self._calibration = self._standard_calibration = None  # drawn from the prior that was
        private = getattr(getattr(self, "optimizer", None), "differentially_private", False)
        if not self.draw_from_posterior or private:
            return
        xs = self._inputs(feed, fill_missing=True)  # the rows as encode() sees them
        rows = int(tf.size(next(iter(xs.values())))) if xs else 0
        if rows == 0:
            return
        if rows > _PRIOR_ROWS:
            picked = tf.sort(tf.random.shuffle(tf.range(rows))[:_PRIOR_ROWS])
            xs = {k: tf.gather(v, picked) for k, v in xs.items()}
            rows = _PRIOR_ROWS
        # a piece at a time: all rows at once hold several (rows, width) activations of every layer
        mu, sigma = np.empty((2, rows, self.latent_size), np.float32)
        for first in range(0, rows, _PASS_ROWS):
            part = slice(first, first + _PASS_ROWS)
            mu_part, sigma_part = self._encode({k: v[part] for k, v in xs.items()})
            mu[part], sigma[part] = mu_part.numpy(), sigma_part.numpy()
        self._latent_prior = (int(self.step.numpy()), latent_codes.pack(mu, sigma))

    def _draws_from_posterior(self) -> bool:
        """Whether generation draws from a kept posterior: one is kept, and the engine has not
        trained since."""
        prior = self._latent_prior
        return prior is not None and (not tf.executing_eagerly() or prior[0] == int(self.step.numpy()))

    def _prior_arrays(self) -> tuple:
        """(means, deviations), float32 (rows, latent) arrays, of the posterior generation draws
        from: the kept one, its deviations narrowed (see posterior_spread), or N(0, I) as a single
        row of means 0 and deviations 1."""
        if not self._draws_from_posterior():
            return np.zeros((1, self.latent_size), np.float32), np.ones((1, self.latent_size), np.float32)
        means, deviations = latent_codes.unpack(self._latent_prior[1], self.latent_size)
        spread = self.posterior_spread(len(means))
        return means, deviations if spread == 1.0 else deviations * np.float32(spread)

    def posterior_spread(self, rows: int) -> float:
        """The factor on the deviations of a kept posterior of ``rows`` rows that generation draws
        with: posterior_temperature for a pool of _PRIOR_ROWS rows, and as a kernel's bandwidth
        widens for fewer points, by (_PRIOR_ROWS / rows) ** (1 / 5) for fewer rows, never beyond
        the whole posterior.  The codes of a few rows need their posteriors' spread to cover
        the latent space between them."""
        return min(1.0, self.posterior_temperature * (_PRIOR_ROWS / max(rows, 1)) ** 0.2)

    def _prior_tensors(self) -> tuple:
        return tuple(tf.constant(x) for x in self._prior_arrays())

    def _draw_latent(self, count, means, deviations) -> tf.Tensor:
        """``count`` latent codes, each drawn from the posterior of a row of (means, deviations)
        picked uniformly."""
        noise = _standard_normal(count, self.latent_size)
        picked = tf.random.uniform(tf.reshape(tf.cast(count, tf.int64), [1]), 0, tf.shape(means, tf.int64)[0],
                                   dtype=tf.int64)
        return tf.gather(means, picked) + tf.gather(deviations, picked) * noise

    def _calibrate(self, standard: bool = False) -> tuple:
        """Matches the marginals of generation to those the engine was trained on; the
        (step, scale, shift) of generation's draws, or with ``standard`` of draws from N(0, I)
        (the same where generation draws from N(0, I)), as ``_calibration`` and
        ``_standard_calibration`` hold them.

        Draws from the prior decode to slightly different marginals than the training rows
        have (the encoder's aggregate posterior is not exactly N(0, I), and a posterior held
        for a sample of the rows is not all of it): minority codes such as "missing" come out
        too rarely and continuous outputs too narrow.  After training, a few rounds over a
        large draw of generation's latent codes fit one logit shift per categorical code (towards
        the code frequencies the engine was given) and one affine map per continuous output
        (towards the standardised scale of its training input).  The shift keeps every
        conditional relation between columns; only the marginals move.  It is recomputed
        whenever the engine has trained since.
        """
        from ..values.categorical import CategoricalValue
        from ..values.continuous import ContinuousValue

        standard = standard and self._draws_from_posterior()
        attribute = "_standard_calibration" if standard else "_calibration"
        kept = getattr(self, attribute)
        if not tf.executing_eagerly():
            # inside a traced function: keep the last calibration (identity before any)
            if kept is None:
                width = self.df_value.learned_output_size()
                setattr(self, attribute, (-1, np.ones(width, np.float32), np.zeros(width, np.float32)))
            return getattr(self, attribute)
        step = int(self.step.numpy())
        if kept is not None and kept[0] == step:
            return kept
        width = self.df_value.learned_output_size()
        scale, shift = np.ones(width, np.float32), np.zeros(width, np.float32)
        if not self.calibrate_marginals or step == 0:
            setattr(self, attribute, (step, scale, shift))
            return getattr(self, attribute)
        offsets = _output_spans(self.df_value)
        prior = (tf.zeros((1, self.latent_size)), tf.ones((1, self.latent_size))) if standard else self._prior_tensors()
        # decoded a piece at a time, as the kept codes are encoded
        y_raw = np.concatenate([self._decode(self._draw_latent(min(_PASS_ROWS, _CALIBRATION_ROWS - first), *prior))
                                .numpy() for first in range(0, _CALIBRATION_ROWS, _PASS_ROWS)])
        # Every value reads only its own outputs: each slice is kept along its outputs,
        # (outputs, rows), where the softmax's reductions over a few outputs run across the rows.
        columns = {name: np.ascontiguousarray(y_raw[:, lo:hi].T) for name, (lo, hi) in offsets.items()}
        num_rows = y_raw.shape[0]
        del y_raw
        targets = {}  # the code frequencies of every categorical value that was given them
        for name, value in self.df_value.items():
            if isinstance(value, CategoricalValue) and not value.similarity_based:
                target = value.frequencies.numpy().astype(np.float64)
                if not np.allclose(target, target[0]):
                    targets[name] = target
        # the indicators that pick the ordinary rows of a continuous output
        indicators = {name + suffix for name in offsets for suffix in ("_nan", "_mass")} & set(offsets)
        for _ in range(_CALIBRATION_ROUNDS):
            logits = {}  # by name, an indicator's logits at the round's start, as float64 (outputs, rows)

            def at_start(name):
                if name not in logits:
                    lo, hi = offsets[name]
                    logits[name] = (columns[name] + shift[lo:hi, np.newaxis]).astype(np.float64)
                return logits[name]

            worst = 0.0
            for name, value in self.df_value.items():
                lo, hi = offsets[name]
                if name in targets:
                    target = targets[name]
                    if name in indicators:
                        at_start(name)  # before its shift moves
                    probs = _mean_softmax(columns[name], shift[lo:hi]) / num_rows
                    worst = max(worst, float(np.abs(probs - target).max()))
                    step_ = np.log(target + _FLOOR) - np.log(probs + _FLOOR)
                    shift[lo:hi] += np.clip(step_, -_MAX_SHIFT, _MAX_SHIFT).astype(np.float32)
                elif isinstance(value, ContinuousValue) and hi - lo == 1:
                    rows = np.ones(num_rows, dtype=bool)
                    for indicator in (name + "_nan", name + "_mass"):
                        if indicator in offsets:
                            rows &= _argmax_is_one(at_start(indicator))  # present and ordinary
                    column = columns[name][0, rows] * scale[lo] + shift[lo]
                    if len(column) < 100 or column.std() <= 1e-6:
                        continue
                    mean, std = float(column.mean()), float(column.std())
                    worst = max(worst, abs(mean) * 0.1, abs(std - 1.0) * 0.1)
                    scale[lo] /= std
                    shift[lo] = (shift[lo] - mean) / std
            if worst < _CALIBRATION_TOLERANCE:
                break
        setattr(self, attribute, (step, scale, shift))
        return getattr(self, attribute)

    def _generate(self, z, association_rules):
        scale, shift, rules = self._generation_inputs(association_rules)
        if not tf.executing_eagerly():
            return self._generate_graph(z, scale, shift, rules)
        return self._generation_function(rules)[0](z, scale, shift)

    def _generation_inputs(self, association_rules):
        self._calibrate()
        _, scale, shift = self._calibration
        return tf.constant(scale), tf.constant(shift), list(association_rules or [])

    def _count_inputs(self, association_rules) -> tuple:
        """The inputs of the graph that draws a row count: the calibration, the rules and the
        prior's tensors."""
        scale, shift, rules = self._generation_inputs(association_rules)
        return scale, shift, rules, self._prior_tensors()

    def _output_layer(self):
        dense = getattr(self.out_proj, "linear", None)
        if (isinstance(dense, tf.keras.layers.Dense) and dense.use_bias
                and dense.activation is tf.keras.activations.linear):
            return dense
        return None

    def _generate_graph(self, z, scale, shift, rules, sampler: Optional["_Sampler"] = None):
        dense = self._output_layer()
        if dense is None:
            y = self._decode(z) * scale + shift
            return self.df_value.output_tensors(y, sample=True, association_rules=rules)
        # The calibration is affine per output, so it is folded into the output layer:
        # (h W + b) * scale + shift = h (W * scale) + (b * scale + shift), which spares two
        # passes over the (rows, outputs) matrix.
        h = self.decoder(z)
        kernel, bias = self._calibrated_output(scale, shift)
        if sampler is None:
            y = tf.nn.bias_add(tf.matmul(h, kernel), bias)
            return self.df_value.output_tensors(y, sample=True, association_rules=rules)
        return sampler.outputs(h, kernel, bias, rules)

    def _generate_count_graph(self, count, scale, shift, rules, prior):
        return self._generate_graph(self._draw_latent(count, *prior), scale, shift, rules)

    def _generation_function(self, rules) -> _Graphs:
        """The compiled generation graphs for this rule list: from given latent codes, and
        without rules from given latent codes to the pieces of the block of logits the joint
        draw draws its codes from.  Eager generation runs twice as long.

        Each graph is traced once, with the row count unknown, and serves every batch size: a
        second trace for a remainder batch would cost more than the batch itself.  A rule's
        binding mask is a constant of the graph, so the graphs are kept per rule and mask
        object; the rules are held with them, so their ids stay theirs.
        """
        sampler = _Sampler.build(self, rules) if self._output_layer() is not None else None
        key = (tuple((id(r), id(getattr(r, "binding_mask", None))) for r in rules),
               None if sampler is None else sampler.key)
        cache = self.__dict__.setdefault("_generation_graphs", {})  # untracked by Keras
        if key not in cache:
            width = self.df_value.learned_output_size()
            calibration = [tf.TensorSpec([width], tf.float32), tf.TensorSpec([width], tf.float32)]

            def from_codes(z, scale, shift):
                return self._generate_graph(z, scale, shift, rules, sampler)

            def pieces(z, scale, shift, queue):
                kernel, bias = self._calibrated_output(scale, shift)
                _enqueue_pieces(z, lambda piece: sampler.block_logits(self.decoder(piece), kernel, bias), queue)

            codes = tf.TensorSpec([None, self.latent_size], tf.float32)
            joint = sampler is not None and not rules
            cache[key] = (rules, _Graphs(
                tf.function(from_codes, autograph=False, input_signature=[codes, *calibration]),
                tf.function(pieces, autograph=False, input_signature=[
                    codes, *calibration, tf.TensorSpec([], tf.resource)]) if joint else None,
                sampler))
        return cache[key][1]

    def _calibrated_output(self, scale, shift) -> tuple:
        """The output layer's (kernel, bias) with the calibration folded in."""
        dense = self._output_layer()
        return dense.kernel * scale, dense.bias * scale + shift

    @staticmethod
    def _batch_seeds() -> np.ndarray:
        """The two seeds of a batch, from TensorFlow's generator.

        Under a global seed (``tf.random.set_seed``) they come from a stream of their own, which
        the seed restarts: the batches after it are the same however many other random numbers
        were drawn in between (a first synthesis calibrates the engine on draws of its own).
        Without one they differ from process to process.
        """
        from tensorflow.python.eager import context

        seeded = context.global_seed() is not None
        return tf.random.uniform([2], 0, 2**62, dtype=tf.int64, seed=_SEED_STREAM if seeded else None).numpy()

    def synthesize(self, count, association_rules=None) -> Dict[str, Any]:
        if tf.executing_eagerly():
            return next(self._drawn_batches([int(count)], association_rules))
        scale, shift, rules, prior = self._count_inputs(association_rules)
        return self._generate_count_graph(tf.cast(count, tf.int64), scale, shift, rules, prior)

    def synthesize_batches(self, counts, association_rules=None):
        """``synthesize(count)`` for each of ``counts`` in turn, as a generator that draws the
        next batch while the caller works on the one it was given.

        The batches are drawn one after another, as the calls one by one would draw them."""
        counts = [int(c) for c in counts]
        if not tf.executing_eagerly():
            for count in counts:
                yield self.synthesize(count, association_rules=association_rules)
            return
        if counts:
            yield from self._drawn_batches(counts, association_rules)

    def _drawn_batches(self, counts: List[int], association_rules):
        """The batches of ``counts``, eagerly, each from two seeds of ``_batch_seeds``.

        A generation thread draws the latent codes in a native loop from the prior's rows (no
        graph op per code) and runs the graph, without Python's lock, while the caller works on
        the batch before.  Without rules the graph leaves the block of logits the values drawn
        together draw their codes from, a piece of ``_BLOCK_ROWS`` rows at a time in a queue:
        the caller draws each piece's codes in a native loop as it comes (which balances the
        two threads' work), and no block of a whole batch is ever held; the queue holds at most
        a full batch's pieces.  With rules the graph gives the batch's outputs whole.
        """
        from concurrent.futures import ThreadPoolExecutor

        scale, shift, rules = self._generation_inputs(association_rules)
        means, deviations = self._prior_arrays()
        graphs = self._generation_function(rules)
        queue = None
        if graphs.pieces is not None:
            queue = tf.queue.FIFOQueue(max(1, -(-max(counts) // _BLOCK_ROWS)), [tf.float32])

        def generate(count, seeds):  # on the generation thread
            z = _draw_latent(count, int(seeds[0]), means, deviations)
            if queue is None:
                return graphs.from_codes(z, scale, shift)
            try:
                _generate_pieces(graphs, z, scale, shift, queue)
            except BaseException:
                queue.close(cancel_pending_enqueues=True)  # a caller waiting for a piece learns of it
                raise

        def take(count, seeds, generated):
            if queue is None:
                return generated.result()
            batch, start = _SampledBatch(graphs.sampler, count, int(seeds[1])), 0
            while start < count:
                try:
                    piece = _next_piece(queue)
                except tf.errors.OutOfRangeError:
                    generated.result()  # the generation's own error
                    raise
                batch.add(start, piece)
                start += piece.shape[1]
                del piece
            generated.result()
            return batch.result()

        with ThreadPoolExecutor(max_workers=1, thread_name_prefix="generation") as pool:
            seeds = self._batch_seeds()
            pending = pool.submit(generate, counts[0], seeds)
            try:
                for i, count in enumerate(counts):
                    generated, batch_seeds = pending, seeds
                    if i + 1 < len(counts):
                        seeds = self._batch_seeds()
                        pending = pool.submit(generate, counts[i + 1], seeds)
                    out = take(count, batch_seeds, generated)
                    del generated
                    yield out
                    del out
            finally:
                if queue is not None:
                    queue.close(cancel_pending_enqueues=True)  # a caller that stops early stops the graph
                pending.cancel()

    def encode(self, xs) -> tuple:
        mu, sigma = self._encode(self._inputs(xs, fill_missing=True))
        return mu.numpy(), sigma.numpy()

    def decode(self, z, association_rules=None) -> Dict[str, np.ndarray]:
        z = tf.reshape(tf.cast(z, tf.float32), [-1, self.latent_size])
        outputs = self._generate(z, association_rules)
        return {k: np.asarray(v).reshape(-1) for k, v in outputs.items()}

    def call(self, feed, deterministic=True, training=False, produce_nans=True, observed=None):
        """The rows of ``feed`` encoded and decoded again.  Without ``produce_nans`` a categorical
        column takes its likeliest (or a drawn) category where it would be missing, the category
        the rest of the row points to.

        ``observed``, given to the deterministic pass, maps input names to one truth value per
        row, false where that input is unknown (the parts of a missing cell to fill; inputs it
        does not name are known).  The rows holding an unknown input are decoded from their
        known inputs (see _fit_unknown)."""
        return self._reconstruct(feed, deterministic, training, produce_nans, observed)[0]

    def impute(self, feed, observed) -> tuple:
        """The deterministic reconstruction of ``feed`` without missing values (``call`` with
        ``observed``), the positions of the rows holding an unknown input, and for those rows
        ``_IMPUTE_DRAWS`` decodings from latent codes drawn around their codes, by name,
        draw after draw ((draws * rows,) each; None when no input is unknown).  The median over
        the draws of a number with point masses, taken once they are turned back into values,
        is the fill that errs least on average: the mass or an ordinary value as the draws'
        share decides, which one decoding cannot weigh."""
        outputs, fitted = self._reconstruct(feed, True, False, False, observed)
        if fitted is None:
            return outputs, None, None
        rows, xs_rows, known, z = fitted
        rows = rows.numpy()
        drawn = self._laplace_outputs(z, xs_rows, known)
        # a number without point masses keeps the fitted code's value: where the known inputs
        # pin it, the draws only add the spread of the directions they leave free
        plain = self._without_masses()
        for name in plain:
            drawn[name] = np.tile(outputs[name][rows], _IMPUTE_DRAWS)
        if self.hidden_share:  # its encoder has learned to read a hidden column
            self._add_residuals(feed, drawn, {name: outputs[name][rows] for name in self._plan(_HidingPlan).numbers
                                              if name not in plain})
        return outputs, rows, drawn

    def _add_residuals(self, feed, drawn, centres) -> None:
        """Adds to the drawn values of each number with point masses (``centres``: name -> the
        decoding of each row with an unknown input) the error of its decoding where the number
        is unknown: the residuals, input less decoding with the column hidden from the encoder
        as a missing cell reads it, of the feed's rows that hold an ordinary value of it.  Each
        row's draws take the residuals of the _IMPUTE_DRAWS of those rows decoded nearest to it.

        A decoding is the centre of what the code says of the number, and a column that the
        rest of its row says little about decodes near the centre of its ordinary values
        whatever the code: the draws' median then weighs the masses against that centre alone,
        not against the spread of the ordinary values.  A balance drawn apart from everything,
        30 % of it 0 and the rest in three separated groups, came back as the middle group in
        most rows, further from the truth than the column's mean.  With the residuals the draws
        spread as the values do about what the row says, their median is that of the value's
        distribution given the row, and a column the row pins keeps its decoding, as its
        residuals are small."""
        plan = self._plan(_HidingPlan)
        xs = self._inputs(feed)  # a missing number stays NaN
        spans = _output_spans(self.df_value)
        for name, centre in centres.items():
            ordinary = tf.logical_and(tf.equal(tf.cast(xs[name + "_mass"], tf.int64), 1),
                                      tf.logical_not(tf.math.is_nan(xs[name])))
            at = tf.where(ordinary)[:, 0]
            if int(tf.size(at)) == 0:
                continue
            shown = plan.hide({k: tf.gather(v, at) for k, v in xs.items()}, columns=[name])
            shown = {k: tf.where(tf.math.is_nan(v), tf.zeros_like(v), v) if v.dtype.is_floating else v
                     for k, v in shown.items()}
            decoded = self._decode(self._encode(shown)[0])[:, spans[name][0]].numpy()
            order = np.argsort(decoded, kind="stable")
            residuals = (tf.gather(xs[name], at).numpy() - decoded)[order]
            # the residuals of the _IMPUTE_DRAWS rows decoded nearest to each row's decoding
            width = min(_IMPUTE_DRAWS, len(residuals))
            start = np.clip(np.searchsorted(decoded[order], centre) - width // 2, 0, len(residuals) - width)
            window = residuals[start[None, :] + (np.arange(_IMPUTE_DRAWS) % width)[:, None]]
            drawn[name] = np.asarray(drawn[name]) + window.reshape(-1)

    def _without_masses(self) -> List[str]:
        """The continuous values whose column has no point mass: no "<name>_mass" indicator, or
        one that never held a mass code (2 on)."""
        from ..values.continuous import ContinuousValue

        names = []
        keys = set(self.df_value.keys())
        for name, value in self.df_value.items():
            if isinstance(value, ContinuousValue):
                mass = name + "_mass"
                if mass not in keys or not bool(np.any(self.df_value[mass].frequencies.numpy()[2:] > 0)):
                    names.append(name)
        return names

    def _laplace_outputs(self, z, xs, known) -> Dict[str, np.ndarray]:
        from ..values.categorical import CategoricalValue

        y = _laplace_draws(self, z, xs, known, tf.constant(_IMPUTE_DRAWS))
        outputs = self.df_value.output_tensors(y, sample=False)
        _, scale, shift = self._calibrate(standard=True)  # drawn about codes fitted about N(0, I)
        spans = _output_spans(self.df_value)
        for i, (name, value) in enumerate(self.df_value.items()):
            if isinstance(value, CategoricalValue):
                # a category drawn by its calibrated probability (Gumbel maximum), never
                # "missing", from a fixed seed: the fill repeats
                first, end = spans[name]
                logits = value.sampling_logits(y[:, first:end] * scale[first:end] + shift[first:end])
                if value.num_categories > 0:
                    logits = logits + tf.one_hot(0, end - first, on_value=-1e9)[tf.newaxis, :]
                u = tf.random.stateless_uniform(tf.shape(logits), seed=(_POOL_SEED[0], i), minval=1e-7, maxval=1.0)
                drawn = tf.argmax(logits / value.temperature - tf.math.log(-tf.math.log(u)), axis=-1)
                outputs[name] = tf.cast(drawn, outputs[name].dtype)
        return {k: np.asarray(v) for k, v in outputs.items()}

    def _reconstruct(self, feed, deterministic, training, produce_nans, observed) -> tuple:
        from ..values.categorical import CategoricalValue

        xs = self._inputs(feed, fill_missing=deterministic)
        mu, sigma = self._encode(xs, training=training)
        z = mu if deterministic else mu + sigma * tf.random.normal(tf.shape(mu))
        unknown = self._unknown_inputs(observed, tf.shape(mu)[0]) if deterministic and observed is not None else {}
        fitted_rows = None
        if unknown:
            z, fitted_rows = self._fit_unknown(xs, mu, unknown)
        y = self._decode(z, training=training)
        outputs = self.df_value.output_tensors(y, sample=not deterministic)
        if not produce_nans:
            spans = _output_spans(self.df_value)
            for name, value in self.df_value.items():
                if isinstance(value, CategoricalValue):
                    first, end = spans[name]
                    outputs[name] = value.output_tensors(y[:, first:end], sample=not deterministic,
                                                         produce_nans=False)
        if unknown:
            self._unknown_codes(outputs, y, unknown)
            self._category_fills(outputs, unknown, mu, sigma, *fitted_rows[:3])
        return {k: np.asarray(v) for k, v in outputs.items()}, fitted_rows

    def _unknown_inputs(self, observed, rows) -> Dict[str, tf.Tensor]:
        """The engine values with an unknown input in some row: name -> (rows,) truth values, true
        where unknown."""
        unknown: Dict[str, tf.Tensor] = {}
        for name, known in observed.items():
            if name not in self.df_value.keys():
                continue
            flags = tf.logical_not(tf.reshape(tf.cast(tf.convert_to_tensor(known), tf.bool), [-1]))
            if int(tf.size(flags)) != int(rows):
                raise ValueError(f"observed[{name!r}] has {int(tf.size(flags))} entries for {int(rows)} rows")
            if bool(tf.reduce_any(flags)):
                unknown[name] = flags
        return unknown

    def _fit_unknown(self, xs, mu, unknown: Dict[str, tf.Tensor]) -> tuple:
        """The latent codes to decode rows with unknown inputs from, and those rows: their
        positions, their inputs, the known flags by loss name and their codes.

        An engine trained with hidden cells (set_hidden_share) learned to decode a row whose
        cells are missing to what its other cells say of them, so where every unknown input
        of a row is one that can show itself missing (_HidingPlan), the encoder's mean of the
        row is the code.  A number or date without a missing flag cannot show itself missing
        (its input would read as a value) and was never hidden.  A row with such an unknown
        input, and every row with an unknown input of an engine trained on whole rows, gets
        instead the latent code that best explains its known inputs: the training objective
        restricted to them (reconstruction loss plus a multiple of beta |z|^2 / 2 for the
        prior, _fit_latent), minimised by Adam from the prior's centre.  Other rows keep the
        encoder's mean.  No random draw is made.
        """
        any_unknown = tf.reduce_any(tf.stack(list(unknown.values()), axis=0), axis=0)
        rows = tf.where(any_unknown)[:, 0]
        known = {name + "-loss": tf.gather(tf.cast(tf.logical_not(flags), tf.float32), rows)
                 for name, flags in unknown.items()}
        xs_rows = {k: tf.gather(v, rows) for k, v in xs.items()}
        codes = tf.gather(mu, rows)
        hideable = self._plan(_HidingPlan).hideable
        unflagged = [flags for name, flags in unknown.items() if name not in hideable or not self.hidden_share]
        if unflagged:
            fit = tf.where(tf.gather(tf.reduce_any(tf.stack(unflagged, axis=0), axis=0), rows))
            if int(tf.size(fit)):
                fitted = _fit_latent(self, tf.zeros([tf.shape(fit)[0], self.latent_size]),
                                     {k: tf.gather_nd(v, fit) for k, v in xs_rows.items()},
                                     {k: tf.gather_nd(v, fit) for k, v in known.items()}, tf.constant(_FIT_STEPS))
                codes = tf.tensor_scatter_nd_update(codes, fit, fitted)
        return tf.tensor_scatter_nd_update(mu, rows[:, None], codes), (rows, xs_rows, known, codes)

    def _unknown_codes(self, outputs, y, unknown: Dict[str, tf.Tensor]) -> None:
        """Unknown categorical cells get the likeliest category other than missing, from their
        logits shifted by the calibration of generation (_calibrate).  The fitted codes lie
        near the prior's centre in the directions the known inputs leave free, and the prior
        decodes to slightly other marginals than the training rows have; the shift that
        mends them for generation mends them here, and keeps every relation between columns.
        """
        from ..values.categorical import CategoricalValue

        _, scale, shift = self._calibrate(standard=True)  # the fitted codes lie about N(0, I)
        spans = _output_spans(self.df_value)
        for name, flags in unknown.items():
            value = self.df_value[name]
            if isinstance(value, CategoricalValue) and name in outputs:
                first, end = spans[name]
                shifted = y[:, first:end] * scale[first:end] + shift[first:end]
                codes = value.output_tensors(shifted, sample=False, produce_nans=False)
                outputs[name] = tf.where(flags, tf.cast(codes, outputs[name].dtype), outputs[name])

    def _category_fills(self, outputs, unknown: Dict[str, tf.Tensor], mu, sigma, rows, xs, known) -> None:
        """Unknown cells of categorical columns (but the indicators of numbers) get the category
        of largest probability given the rest of their row: the pool's (_pool_probs) or, for an
        engine trained with hidden cells, _POSTERIOR_SHARE of the encoder's (_posterior_probs)
        beside the rest of the pool's.

        The encoder of such an engine learned to read a row with missing cells, and its
        posterior says more of a hidden category than a pool of prior draws weighed by the
        known cells: on the imputation benchmark's tables it alone raised the mean accuracy
        from 0.702-0.721 to 0.743-0.757 (census) and from 0.575-0.580 to 0.586-0.610
        (customers).  Alone it now and then gives a column that the row says little about a
        category other than its mode, where the mode is nearly the best fill (a region that
        only tilts the sales channel: 0.405-0.406 against the mode's 0.41, and union
        membership); the pool's share, which comes back as the mode there, holds such a column
        nearer its mode and costs the others little.  A value of category_led takes that share
        of the pool led by the row's categories beside the rest.
        """
        targets = self._pooled_targets(outputs, unknown)
        if not targets:
            return
        led = [name for name in targets if self.category_led.get(name, 0.0) > 0.0]
        parts = self._category_parts(targets, mu, sigma, rows, xs, known, led)
        for name, (pooled, drawn, by_categories) in parts.items():
            codes = self._fill_codes(name, pooled, drawn, self.category_fills.get(name, _POSTERIOR_SHARE),
                                     by_categories, self.category_led.get(name, 0.0))
            full = tf.tensor_scatter_nd_update(tf.convert_to_tensor(outputs[name]), rows[:, None],
                                               tf.cast(codes, outputs[name].dtype))
            outputs[name] = tf.where(unknown[name], full, outputs[name])

    def _category_parts(self, targets, mu, sigma, rows, xs, known, led=()) -> Dict[str, tuple]:
        """name -> (the pool's probabilities, the posterior's or None, the pool's led by the row's
        categories or None) of each target, (rows, codes) each, for the rows with an unknown
        input; the posterior's only for an engine trained with hidden cells, the led pool's for
        the targets in ``led``."""
        pooled, by_categories = self._pool_probs(targets, rows, xs, known, led)
        drawn = self._posterior_probs(targets, tf.gather(mu, rows), tf.gather(sigma, rows)) if self.hidden_share \
            else {}
        return {name: (part, drawn.get(name), by_categories.get(name)) for name, part in pooled.items()}

    def _fill_probs(self, pooled, drawn, choice, by_categories=None, led: float = 0.0):
        """The probabilities (rows, codes) that a share ``choice`` fills from: choice * posterior
        + (1 - choice) * pool (the pool alone without a posterior), and of that (1 - led) beside
        ``led`` of the pool led by the row's categories."""
        part = pooled if drawn is None else float(choice) * drawn + (1.0 - float(choice)) * pooled
        if led > 0.0 and by_categories is not None:
            part = (1.0 - led) * part + led * by_categories
        return part

    def _fill_codes(self, name, pooled, drawn, choice, by_categories=None, led: float = 0.0) -> tf.Tensor:
        """The codes (rows,) that fill the unknown cells of ``name`` by ``choice``: "mode" gives
        the most frequent category of the training column, a share the category of largest
        probability under _fill_probs; never "missing"."""
        value = self.df_value[name]
        width = int(pooled.shape[1])
        if choice == "mode":
            frequencies = value.frequencies.numpy()[:width].copy()
            if value.num_categories > 0:
                frequencies[0] = -1.0
            return tf.fill([tf.shape(pooled)[0]], tf.constant(int(np.argmax(frequencies)), tf.int64))
        part = self._fill_probs(pooled, drawn, choice, by_categories, led)
        if value.num_categories > 0:
            part = part - 2.0 * tf.one_hot(0, width)[tf.newaxis]
        return tf.argmax(part, axis=1)

    def choose_category_fills(self, feed, observed, truth) -> Dict[str, Any]:
        """Chooses, per categorical value, how its unknown cells are filled (category_fills) from
        cells whose value is known but was kept from training: ``feed`` shows them missing,
        ``observed`` (as for ``call``) flags them unknown, ``truth`` holds their codes by name.
        Each value takes _POSTERIOR_SHARE, or another share of the posterior among _FILL_SHARES
        that gives clearly more of those cells their true category (_clearly_better); beside
        it the share of the pool led by the row's categories among _LED_SHARES that gives those
        cells the largest mean log-likelihood (category_led); or the mode where that fill does
        not beat it by _MODE_Z.  Returns the choices of category_fills."""
        xs = self._inputs(feed, fill_missing=True)
        mu, sigma = self._encode(xs)
        unknown = self._unknown_inputs(observed, tf.shape(mu)[0])
        targets = self._pooled_targets(self.df_value.keys(), unknown)
        if not targets:
            return {}
        _, (rows, xs_rows, known, _) = self._fit_unknown(xs, mu, unknown)
        chosen, led = {}, {}
        parts = self._category_parts(targets, mu, sigma, rows, xs_rows, known, targets)
        for name, (pooled, drawn, by_categories) in parts.items():
            held = tf.gather(unknown[name], rows).numpy()
            true = np.asarray(truth[name]).reshape(-1)[rows.numpy()][held].astype(np.int64)
            scored = true != 0  # a cell missing before it was kept back says nothing
            if not scored.any():
                continue
            shares = _FILL_SHARES if drawn is not None else (0.0,)
            right = {c: self._fill_codes(name, pooled, drawn, c).numpy()[held][scored] == true[scored]
                     for c in ("mode", *shares)}
            default = _POSTERIOR_SHARE if drawn is not None else 0.0
            best = default
            for c in shares:
                if _clearly_better(right[c], right[best]):
                    best = c
            share = _led_share(self._fill_probs(pooled, drawn, best).numpy()[held][scored],
                               by_categories.numpy()[held][scored], true[scored],
                               self.df_value[name].num_categories > 0)
            fill = self._fill_codes(name, pooled, drawn, best, by_categories, share).numpy()[held][scored]
            # a column its row says little about is filled with its mode unless the row
            # clearly does better
            if not _clearly_better(fill == true[scored], right["mode"], _MODE_Z):
                best, share = "mode", 0.0
            if best != default:
                chosen[name] = best
            if share > 0.0:
                led[name] = share
        self.category_fills, self.category_led = chosen, led
        return chosen

    def choose_number_fills(self, truth, holed, filled, train) -> Dict[str, Any]:
        """Chooses, per column of numbers or dates, whether its unknown cells keep the
        reconstruction or take the column's median (number_fills), from known cells shown
        missing to the learned engine.  Frames under the columns' meta names, rows alike:
        ``truth`` holds those cells, ``holed`` shows them missing, ``filled`` is the imputed
        ``holed``; ``train``, the rows trained on, gives the medians.  A column keeps its
        reconstruction where that errs clearly less than the median on those cells
        (_clearly_closer).  Returns the choices."""
        import pandas as pd

        chosen: Dict[str, Any] = {}
        for name in filled.columns:
            if name not in truth.columns or name not in holed.columns or name not in train.columns:
                continue
            column = train[name]
            kind = column.dtype.kind
            if kind not in "iufMm":
                continue
            cells = (holed[name].isna() & truth[name].notna() & filled[name].notna()).to_numpy()
            if not cells.any() or not column.notna().any():  # the median of no value warns
                continue
            median = column.median()
            true = _as_floats(truth[name][cells])
            centre = float(median) if kind in "iuf" else _as_floats(pd.Series([median]))[0]
            if not _clearly_closer(np.abs(_as_floats(filled[name][cells]) - true), np.abs(centre - true)):
                chosen[name] = float(median) if kind in "iuf" else float(median.value) if kind == "m" \
                    else median.isoformat()
        self.number_fills = chosen
        return chosen

    def number_fill(self, name: str, dtype) -> Any:
        """The value of number_fills for ``name`` as a cell of a column of ``dtype``: a whole
        number in a column of integers, a time in the column's zone."""
        import pandas as pd

        value = self.number_fills[name]
        kind = dtype.kind
        if kind in "iu":
            return int(round(float(value)))
        if kind == "M":
            stamp = pd.Timestamp(value)
            zone = getattr(dtype, "tz", None)
            if zone is None:
                return stamp.tz_convert(None) if stamp.tzinfo is not None else stamp
            return stamp.tz_localize(zone) if stamp.tzinfo is None else stamp.tz_convert(zone)
        if kind == "m":
            return pd.Timedelta(int(round(float(value))))
        return float(value)

    def _posterior_probs(self, targets: List[str], mu, sigma) -> Dict[str, tf.Tensor]:
        """The category probabilities of each target (name -> (rows, codes)), averaged over
        _POSTERIOR_DRAWS decodings of latent codes drawn from each row's posterior (``mu``,
        ``sigma``: the encoder's, its unknown cells shown missing), from a fixed seed.

        The logits are not calibrated: the calibration moves the marginals of draws from the
        prior, and the posterior's draws lie where the training rows' codes lie (calibrated,
        the customers table's accuracy fell from 0.593 to 0.582).  Weighing the draws by the
        likelihood of the row's known cells, with or without the ratio of prior to posterior,
        scored 0.005 to 0.04 lower: the weights gather on a few draws, and the ratio pulls
        the codes towards the prior's centre."""
        spans = _output_spans(self.df_value)
        draws, width = _POSTERIOR_DRAWS, self.latent_size
        parts: Dict[str, list] = {name: [] for name in targets}
        for lo in range(0, int(tf.shape(mu)[0]), _POOL_CHUNK):
            m, s = mu[lo:lo + _POOL_CHUNK], sigma[lo:lo + _POOL_CHUNK]
            count = int(tf.shape(m)[0])
            eps = tf.random.stateless_normal([draws, count, width], seed=(_POOL_SEED[0], _POOL_SEED[1] + lo))
            y = self._decode(tf.reshape(m[tf.newaxis] + s[tf.newaxis] * eps, [-1, width]))
            for name in targets:
                first, end = spans[name]
                probs = tf.nn.softmax(self.df_value[name].sampling_logits(y[:, first:end]))
                parts[name].append(tf.reduce_mean(tf.reshape(probs, [draws, count, end - first]), axis=0))
        return {name: tf.concat(part, axis=0) for name, part in parts.items()}

    def _pooled_targets(self, outputs, unknown) -> List[str]:
        """The values with unknown cells that _category_fills fills: plain categorical columns,
        not the mass and missing indicators of numbers, which keep the fitted code's choice so
        that each number stays consistent with its own continuous output."""
        from ..values.categorical import CategoricalValue

        targets = []
        for name in unknown:
            base, _, suffix = name.rpartition("_")
            value = self.df_value[name]
            if (name in outputs and type(value) is CategoricalValue and not value.similarity_based
                    and not (suffix in ("mass", "nan") and base in self.df_value.keys())):
                targets.append(name)
        return targets

    def _pool_probs(self, targets, rows, xs, known, led=()) -> tuple:
        """The category probabilities of each target (name -> (rows, codes)) given the rest of
        the row under the generative model: a fixed pool of prior draws, decoded as
        generation decodes them, is weighed per row by exp(-t L), L the loss of the row's known
        inputs against a draw's output (t = _POOL_TEMPER < 1 widens the likelihood, since the
        decoder's own is too sharp to let more than a few draws count); the category
        probabilities of the draws are averaged under those weights.  Beside them, the same of
        the targets in ``led`` (a subset) from the pool led by the row's categories: t =
        _LED_TEMPER, the numbers' and dates' errors in L times _LED_NUMBERS.  Returns both.

        The fitted code of _fit_unknown lies at the prior's centre in the directions the
        known inputs leave free, and a column tied weakly to the rest is encoded mostly in
        such directions: decoded from there it comes back as an arbitrary category, often
        worse than the column's mode.  Averaged over the pool such a column comes back as its
        most frequent category, and a column the known inputs speak for as the category they
        point to.
        """
        from ..values.categorical import CategoricalValue
        from ..values.continuous import ContinuousValue
        from ..values.date import DateValue

        _, scale, shift = self._calibrate(standard=True)
        draws = tf.random.stateless_normal((_POOL_ROWS, self.latent_size), seed=_POOL_SEED)
        y = self._decode(draws) * scale + shift
        spans = _output_spans(self.df_value)
        count = tf.shape(rows)[0]
        # L = A B^T + sum_j k_j (x_j - c_j)^2 over the continuous outputs c_j, expanded into products
        picks, neg_logp, probs, prob_spans = [], [], [], {}
        given, weights, continuous = [], [], []
        for name, value in self.df_value.items():
            first, end = spans[name]
            flags = known.get(name + "-loss", tf.ones([count]))
            if type(value) is CategoricalValue and not value.similarity_based and end > first:
                logits = value.sampling_logits(y[:, first:end])
                picks.append(tf.one_hot(value._codes(xs[name]), end - first) * (flags * value.weight)[:, None])
                neg_logp.append(-tf.maximum(tf.nn.log_softmax(logits), -30.0))
                if name in targets:
                    at = sum(int(p.shape[1]) for p in probs)
                    prob_spans[name] = (at, at + end - first)
                    probs.append(tf.nn.softmax(logits))
            elif type(value) in (ContinuousValue, DateValue) and end - first == 1:
                x = tf.cast(tf.reshape(xs[name], [-1]), tf.float32)
                missing = tf.math.is_nan(x)
                given.append(tf.where(missing, 0.0, x))
                weights.append(tf.where(missing, 0.0, flags) * value.weight)
                continuous.append(y[:, first])
        a = tf.concat(picks, axis=1) if picks else tf.zeros([count, 0])
        b = tf.concat(neg_logp, axis=1) if neg_logp else tf.zeros([_POOL_ROWS, 0])
        x = tf.stack(given, axis=1) if given else tf.zeros([count, 0])
        k = tf.stack(weights, axis=1) if weights else tf.zeros([count, 0])
        c = tf.stack(continuous, axis=1) if continuous else tf.zeros([_POOL_ROWS, 0])
        p = tf.concat(probs, axis=1)
        chosen, chosen_led = [], []
        for lo in range(0, int(count), _POOL_CHUNK):
            a_, x_, k_ = a[lo:lo + _POOL_CHUNK], x[lo:lo + _POOL_CHUNK], k[lo:lo + _POOL_CHUNK]
            categories = tf.matmul(a_, b, transpose_b=True)
            squares = tf.reduce_sum(k_ * x_ * x_, axis=1, keepdims=True)
            products = tf.matmul(k_ * x_, c, transpose_b=True)
            scaled = tf.matmul(k_, c * c, transpose_b=True)
            loss = categories + squares - 2.0 * products + scaled
            chosen.append(tf.matmul(tf.nn.softmax(-_POOL_TEMPER * loss, axis=1), p))
            if led:
                loss = categories + _LED_NUMBERS * (squares - 2.0 * products + scaled)
                chosen_led.append(tf.matmul(tf.nn.softmax(-_LED_TEMPER * loss, axis=1), p))
        mean = tf.concat(chosen, axis=0)
        mean_led = tf.concat(chosen_led, axis=0) if led else None
        return ({name: mean[:, first:end] for name, (first, end) in prob_spans.items()},
                {name: mean_led[:, first:end] for name, (first, end) in prob_spans.items() if name in led})

    # --- dictionary form -----------------------------------------------------------------------------
    def to_dict(self) -> Dict[str, Any]:
        return {
            "name": self.name,
            "df_value": self.df_value.to_dict(),
            "encoder": {"class_name": _registry_key(self.encoder), "config": self.encoder.get_config(),
                        "weights": self.encoder.get_weights()},
            "decoder": {"class_name": _registry_key(self.decoder), "config": self.decoder.get_config(),
                        "weights": self.decoder.get_weights()},
            "config": {"beta": self.beta, "beta_warmup_steps": self.beta_warmup_steps, "loss_scale": self.loss_scale,
                       "step": int(self.step.numpy()), "calibrate_marginals": self.calibrate_marginals,
                       "draw_from_posterior": self.draw_from_posterior, "hidden_share": self.hidden_share,
                       "category_fills": dict(self.category_fills), "category_led": dict(self.category_led),
                       "number_fills": dict(self.number_fills),
                       "max_precision_weight": self.max_precision_weight,
                       "posterior_temperature": self.posterior_temperature},
            **{key: None if c is None else {"step": c[0], "scale": c[1], "shift": c[2]}
               for key, c in (("calibration", self._calibration),
                              ("standard_calibration", self._standard_calibration))},
            "latent_prior": None if self._latent_prior is None else
            {"step": self._latent_prior[0], **self._latent_prior[1]},
            "weights": self.get_weights(),
            "epsilon": self.__dict__.get("_epsilon"),
        }

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "PlurionEngine":
        from ..module import module_registry
        from ..values.value import Value
        import tessaly.common.values  # noqa: F401  (every value class, for the lookup by name)

        df_value = Value.from_dict_and_class(d["df_value"])
        networks = []
        for key in ("encoder", "decoder"):
            entry = d[key]
            network = module_registry[entry["class_name"]].from_config(entry["config"])
            networks.append(network)
        config = d.get("config", {})
        engine = cls(name=d.get("name", "vae"), df_value=df_value, encoder=networks[0], decoder=networks[1],
                     beta=config.get("beta"), beta_warmup_steps=config.get("beta_warmup_steps"),
                     loss_scale=config.get("loss_scale"),
                     # a file written before the weighting was trained on the plain squared error
                     max_precision_weight=config.get("max_precision_weight", 1.0),
                     # and one written before the temperature drew from the whole posterior
                     posterior_temperature=config.get("posterior_temperature", 1.0))
        engine.step.assign(int(config.get("step", 0)))
        engine.calibrate_marginals = bool(config.get("calibrate_marginals", engine.calibrate_marginals))
        # a file written before the engine kept a posterior holds none: it draws from N(0, I)
        engine.draw_from_posterior = bool(config.get("draw_from_posterior", engine.draw_from_posterior))
        engine.set_hidden_share(config.get("hidden_share", 0.0))
        # a file written before the fills were chosen per value fills each as _POSTERIOR_SHARE says
        engine.category_fills = {str(k): v if v == "mode" else float(v)
                                 for k, v in (config.get("category_fills") or {}).items()}
        engine.category_led = {str(k): float(v) for k, v in (config.get("category_led") or {}).items()}
        engine.number_fills = {str(k): v if isinstance(v, str) else float(v)
                               for k, v in (config.get("number_fills") or {}).items()}
        for key, attribute in (("calibration", "_calibration"), ("standard_calibration", "_standard_calibration")):
            calibration = d.get(key)
            if calibration is not None:
                setattr(engine, attribute, (int(calibration["step"]), np.asarray(calibration["scale"], np.float32),
                                            np.asarray(calibration["shift"], np.float32)))
        prior = d.get("latent_prior")
        if prior is not None:
            stored = latent_codes.read(prior, engine.latent_size)
            engine._latent_prior = (int(prior["step"]), stored)
        engine._build_on_zeros()
        engine.set_weights(d["weights"])
        if "epsilon" in d and d["epsilon"] is not None:
            engine.epsilon = d["epsilon"]
        return engine

    def _build_on_zeros(self) -> None:
        feed = {}
        for value in self.df_value.values():
            for v in [value, *getattr(value, "child_values", [])]:
                feed[v.name] = tf.zeros((1,), dtype=tf.as_dtype(v.dtype))
        if feed:
            self._encode(self._inputs(feed))
        self._decode(tf.zeros((1, self.latent_size)))


class _LossPlan:
    """The engine values' losses as a few operations over the whole output.

    A table of many columns has many small values, and each value's loss is a handful of
    operations on a (rows, width) slice: the executor's cost per operation then outweighs
    the arithmetic.  The plain categorical values (cross-entropy of their logits) and the
    one-output continuous values (weighted squared error, none for a missing input) are
    computed together here, with the values' own formulas.  Any other value, or a subclass
    with a loss of its own, keeps its own loss.
    """

    def __init__(self, df_value):
        from ..values.categorical import CategoricalValue
        from ..values.continuous import ContinuousValue
        from ..values.date import DateValue

        self.keys: List[str] = []
        self.categorical, self.continuous, self.others = [], [], []
        spans = _output_spans(df_value)
        cat_offsets, cat_widths, cat_weights = [], [], []
        cont_offsets, cont_weights = [], []
        for name, value in df_value.items():
            offset, end = spans[name]
            width = end - offset
            self.keys.append(name + "-loss")
            if type(value) is CategoricalValue and not value.similarity_based and width > 0:
                self.categorical.append(name)
                cat_offsets.append(offset)
                cat_widths.append(width)
                cat_weights.append(float(value.weight))
            elif type(value) in (ContinuousValue, DateValue) and width == 1:
                self.continuous.append(name)
                cont_offsets.append(offset)
                cont_weights.append(float(value.weight))
            else:
                self.others.append(name)
        self.categorical_keys = [n + "-loss" for n in self.categorical]
        self.continuous_keys = [n + "-loss" for n in self.continuous]
        # fusing pays from a few values on
        self.fused = len(self.categorical) + len(self.continuous) >= 2
        # every loss computed from the outputs laid out (outputs, rows)
        self.transposable = self.fused and not self.others
        c = len(self.categorical)
        # every output position belongs to one categorical segment or to the spare segment c
        segment = np.full(int(df_value.learned_output_size()), c, np.int32)
        for i, (lo, k) in enumerate(zip(cat_offsets, cat_widths)):
            segment[lo:lo + k] = i
        self._segments = segment
        self._num_segments = c + 1
        self._cat_offsets = np.asarray(cat_offsets, np.int64)
        self._cat_limits = np.asarray(cat_widths, np.int64) - 1
        self._cat_weights = np.asarray(cat_weights, np.float32)
        self._cont_offsets = np.asarray(cont_offsets, np.int32)
        self._cont_weights = np.asarray(cont_weights, np.float32)

    def categorical_means(self, y_t, xs):
        """The weighted cross-entropy of every categorical value of the outputs y_t (outputs,
        rows), averaged over the rows: (values,)."""
        rows = tf.shape(y_t)[1]
        # log-sum-exp per segment, shifted by the segment's maximum (a constant of the gradient)
        peak = tf.stop_gradient(tf.math.unsorted_segment_max(y_t, self._segments, self._num_segments))
        shifted = tf.exp(y_t - tf.gather(peak, self._segments))
        lse = tf.math.log(tf.math.unsorted_segment_sum(shifted, self._segments, self._num_segments))
        lse = lse[:-1] + peak[:-1]  # (values, rows)
        codes = tf.stack([tf.cast(tf.reshape(xs[n], [-1]), tf.int64) for n in self.categorical])
        codes = tf.clip_by_value(codes, 0, self._cat_limits[:, None])
        position = (codes + self._cat_offsets[:, None]) * tf.cast(rows, tf.int64) + tf.range(tf.cast(rows, tf.int64))
        picked = tf.gather(tf.reshape(y_t, [-1]), position)
        per_row = (lse - picked) * self._cat_weights[:, None]
        return _row_means(per_row, rows)

    def continuous_means(self, y_t, xs, max_precision_weight: float = 1.0):
        """The weighted squared error of every continuous value of the outputs y_t (outputs,
        rows), averaged over the rows: (values,).

        With ``max_precision_weight`` above 1 the gradient of each value's error is that of a
        Gaussian log-likelihood whose spread is the batch's own error: the error's gradient times
        0.5 / its mean, at least 1 and at most ``max_precision_weight``.  The plain squared error
        weighs a column the network predicts to within a small residual as little as one it cannot
        predict, so the encoder does not spend latent code on that residual (the gap between two
        dates, a number fixed by a category) and the decoder returns its conditional mean.  The
        values returned, and so what early stopping watches, stay the squared errors.
        """
        rows = tf.shape(y_t)[1]
        predicted = tf.gather(y_t, self._cont_offsets)  # (values, rows)
        given = tf.stack([tf.cast(tf.reshape(xs[n], [-1]), tf.float32) for n in self.continuous])
        # a missing input is its own prediction, so it adds no error
        target = tf.where(tf.math.is_nan(given), predicted, given)
        per_row = tf.math.squared_difference(predicted, target) * self._cont_weights[:, None]
        means = _row_means(per_row, rows)
        if max_precision_weight <= 1.0:
            return means
        factor = tf.stop_gradient(tf.clip_by_value(0.5 / tf.maximum(means, 1e-6), 1.0, max_precision_weight))
        # the value stays the mean to the bit: the added term is zero, its gradient is not
        return means + (means - tf.stop_gradient(means)) * (factor - 1.0)


def _row_means(per_row, rows):
    return tf.reduce_sum(per_row, axis=1) / tf.maximum(tf.cast(rows, tf.float32), 1.0)


class _InputPlan:
    """The learned input embedding of the whole table, with the values' per-column work done
    together: every continuous input (a missing one drawn as noise) in one pass, every code
    clipped to its value's range in one pass, then each categorical value's embedding gathered
    and the blocks joined in container order, as ``Lumbrel.unify_inputs`` joins them.
    Any other value, or a subclass with inputs of its own, embeds its inputs itself.

    One gather of every embedding column from the tables laid end to end (a tenth fewer
    operations in a step on the 30 000-row customer table) ran no faster, nor did the gathers'
    gradients as products of the codes' one-hot matrices: what a step pays for here is the work
    per gathered row, not the number of operations.
    """

    def __init__(self, df_value):
        from ..values.categorical import CategoricalValue
        from ..values.continuous import ContinuousValue
        from ..values.date import DateValue

        self.blocks: List[tuple] = []  # ("continuous", index) | ("categorical", value, index) | ("value", value)
        self.continuous: List[str] = []
        self.categorical: List[str] = []
        limits: List[int] = []

        def categorical(value) -> None:
            self.blocks.append(("categorical", value, len(self.categorical)))
            self.categorical.append(value.name)
            limits.append(value.num_categories_with_nan - 1)

        for name, value in df_value.items():
            if type(value) is CategoricalValue:
                categorical(value)
            elif type(value) is ContinuousValue:
                self.blocks.append(("continuous", len(self.continuous)))
                self.continuous.append(name)
            elif type(value) is DateValue and all(type(c) is CategoricalValue for c in value.child_values):
                self.blocks.append(("continuous", len(self.continuous)))
                self.continuous.append(name)
                for child in value.child_values:
                    categorical(child)
            elif value.learned_input_size() > 0:
                self.blocks.append(("value", value))
        self._limits = np.asarray(limits, np.int32)
        others = [b for b in self.blocks if b[0] == "value"]
        self.fused = not others and len(self.continuous) + len(self.categorical) >= 2

    def unify(self, xs):
        columns = []
        if self.continuous:
            given = tf.stack([tf.reshape(xs[n], [-1]) for n in self.continuous], axis=1)
            noise = _standard_normal(tf.shape(given)[0], len(self.continuous))
            columns = tf.split(tf.where(tf.math.is_nan(given), noise, given), len(self.continuous), axis=1)
        codes = []
        if self.categorical:
            stacked = tf.stack([tf.reshape(xs[n], [-1]) for n in self.categorical], axis=1)
            if stacked.dtype.is_floating:
                stacked = tf.where(tf.math.is_nan(stacked), tf.zeros_like(stacked), stacked)
            codes = tf.unstack(tf.clip_by_value(tf.cast(stacked, tf.int32), 0, self._limits), axis=1)
        parts = []
        for block in self.blocks:
            if block[0] == "continuous":
                parts.append(columns[block[1]])
            else:
                parts.append(tf.gather(block[1].embeddings, codes[block[2]]))
        return tf.concat(parts, axis=-1)


class _HidingPlan:
    """The cells of a training row that can be shown to the encoder as missing, by column: the
    engine inputs of the column and the input that stands for a missing cell in each (a number
    or date NaN, its children's codes 0, its "<name>_nan" flag 2 and "<name>_mass" code 0; a
    category's code 0).  A number or date without either flag cannot say that it is missing
    and is never hidden, nor is any value of another kind.

    ``hide(xs, share)`` hides each such column in each row with probability ``share`` (a category
    more often, see _CATEGORY_HIDING); the losses still compare the decoded row with the whole
    row.  So the engine learns to decode a row with missing cells to what the rest of the row
    says about them, which the imputer reads off the encoder (PlurionEngine._fit_unknown).
    """

    def __init__(self, df_value):
        from ..values.categorical import CategoricalValue
        from ..values.continuous import ContinuousValue
        from ..values.date import DateValue

        keys = set(df_value.keys())
        flags = {}
        for name in keys:
            base, _, suffix = name.rpartition("_")
            if suffix in ("nan", "mass") and base in keys and type(df_value[name]) is CategoricalValue:
                flags.setdefault(base, []).append((name, 2 if suffix == "nan" else 0))
        self.groups: List[List[tuple]] = []  # per column: (input name, its missing input)
        self.factors: List[float] = []  # per column: its share of hidden rows, in units of the share asked
        self.hideable = set()  # every engine value name of a hidden column
        self.numbers: List[str] = []  # the numbers and dates among the columns, by value name
        for name, value in df_value.items():
            base, _, suffix = name.rpartition("_")
            if suffix in ("nan", "mass") and base in flags:
                continue
            if type(value) in (ContinuousValue, DateValue) and name in flags:
                children = [(c.name, 0) for c in getattr(value, "child_values", [])]
                if not all(type(c) is CategoricalValue for c in getattr(value, "child_values", [])):
                    continue
                self.groups.append([(name, None), *children, *flags[name]])
                self.factors.append(1.0)
                self.numbers.append(name)
                self.hideable.update([name, *(n for n, _ in flags[name])])
            elif type(value) is CategoricalValue and not value.similarity_based and value.num_categories > 0:
                self.groups.append([(name, 0)])
                self.factors.append(_CATEGORY_HIDING)
                self.hideable.add(name)

    def hide(self, xs, share: float = 0.0, columns: Optional[List[str]] = None) -> Dict[str, tf.Tensor]:
        """``xs`` with each column hidden in each row with probability ``share`` (a categorical
        column's _CATEGORY_HIDING times as likely, at most 0.9), or with the ``columns`` named (by
        their value's name) hidden in every row."""
        if not self.groups:
            return xs
        rows = tf.shape(next(iter(xs.values())))[0]
        if columns is not None:
            groups = [group for group in self.groups if group[0][0] in columns]
            hidden = [tf.ones([rows], tf.bool)] * len(groups)
        else:
            groups = self.groups
            shares = np.minimum(np.float32(share) * np.asarray(self.factors, np.float32), np.float32(0.9))[:, None]
            hidden = tf.unstack(tf.random.uniform(tf.stack([len(groups), rows])) < shares, num=len(groups))
        out = dict(xs)
        for flags, group in zip(hidden, groups):
            for name, missing in group:
                x = xs[name]
                fill = tf.constant(np.nan if missing is None else missing, x.dtype)
                out[name] = tf.where(flags, fill, x)
        return out


class _Sampler:
    """Generation with the codes of the plain categorical values drawn together.

    Each value draws its codes from the softmax of its sampling logits over its temperature,
    one ``tf.random.categorical`` kernel per value; on a table of many categorical columns
    those kernels are most of generation.  Here the logits of every drawable code of those
    values come out of the output layer as one (codes, rows) block, temperatures folded into
    the weights.  Per value, the exponentials (shifted by the value's largest logit) are summed
    up to each code, one uniform number per row is scaled by the value's total, and the drawn
    code is the count of partial sums at or below it: the inverse distribution function, so
    every value keeps its own distribution.  The codes a value never draws (unseen in training)
    are left out of the block, so no rounding can reach them; the layout is fixed per
    generation graph and rebuilt when the training frequencies change.

    Values that a rule binds, and every other kind of value, produce their outputs as
    ``Lumbrel.output_tensors`` has them produce them.

    Eager synthesis without rules takes the block out of the graph instead (``block_logits``),
    in pieces, and draws the codes in a native loop on each (``_SampledBatch``), the same
    inverse distribution function without the partial sums' product.
    """

    _MAX_CODES = 128  # the partial sums are one (codes x codes) product per batch

    def __init__(self, engine, names, drawable):
        self.df_value = engine.df_value
        self.names = list(names)
        spans = _output_spans(self.df_value)
        columns, segment, codes, inverse_temperature, counts = [], [], [], [], []
        for i, name in enumerate(self.names):
            value = self.df_value[name]
            kept = np.flatnonzero(drawable[i])
            columns.extend(spans[name][0] + kept)
            segment.extend([i] * len(kept))
            codes.extend(kept)
            inverse_temperature.extend([1.0 / float(value.temperature)] * len(kept))
            counts.append(len(kept))
        self._segment = np.asarray(segment, np.int32)
        first = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int32)
        last = self._last = first + np.asarray(counts, np.int32) - 1
        codes = np.asarray(codes, np.int64)
        # The drawn code is the value's first drawable code plus the steps to the next drawable
        # code of every block row whose partial sum lies at or below the threshold: those rows are
        # the first `count` of the value's block (the sums grow along it), so the steps add up to
        # the code of row `count`.  A value's last row steps nowhere, so a threshold rounded up
        # to the total takes the last drawable code.
        self._base = codes[first][:, None]
        steps = np.zeros(len(codes), np.int32)
        steps[:-1] = np.diff(codes)
        steps[last] = 0
        self._steps = steps[:, None]
        # partial sums within each value: ones on and below the diagonal of every value's block
        same = self._segment[:, None] == self._segment[None, :]
        rows = np.arange(len(columns))
        self._running = (same & (rows[:, None] >= rows[None, :])).astype(np.float32)
        drawn = set(self.names)
        self._others = [n for n in self.df_value.keys() if n not in drawn]
        other_columns = [j for n in self._others for j in range(*spans[n])]
        self._other_sizes = [spans[n][1] - spans[n][0] for n in self._others]
        # without rules the other values' outputs come out of the same product as the codes'
        # logits, as rows below them: a product this narrow of its own costs as much as a wide one
        self._columns = np.asarray(columns + other_columns, np.int32)
        self._inverse_temperature = np.asarray(inverse_temperature + [1.0] * len(other_columns), np.float32)
        self._n_codes = len(columns)
        self._first, self._counts, self._code_of = first, np.asarray(counts, np.int32), codes
        self.key = (tuple(self.names), tuple(np.asarray(d).tobytes() for d in drawable))

    @classmethod
    def build(cls, engine, rules) -> Optional["_Sampler"]:
        """The sampler for these rules, from the current training frequencies (read eagerly);
        None where the joint draw would not pay or cannot be laid out."""
        from ..values.categorical import CategoricalValue

        if not tf.executing_eagerly():
            return None
        bound = set()
        for rule in rules:
            bound.update(getattr(rule, "associations", []))
            bound.update(n + "_nan" for n in getattr(rule, "nan_associations", []))
        names, drawable = [], []
        for name, value in engine.df_value.items():
            if type(value) is not CategoricalValue or value.similarity_based or name in bound:
                continue
            seen = value.frequencies.numpy() > 0
            names.append(name)
            drawable.append(seen if seen.any() else np.ones_like(seen))
        if len(names) < 2 or sum(int(d.sum()) for d in drawable) > cls._MAX_CODES:
            return None
        return cls(engine, names, drawable)

    def outputs(self, h, kernel, bias, rules) -> Dict[str, tf.Tensor]:
        from ..values.associated_categorical import output_association_tensors

        result: Dict[str, tf.Tensor] = {}
        if rules:
            # the rules read every value's sampling logits, as the container hands them over
            y = tf.nn.bias_add(tf.matmul(h, kernel), bias)
            slices = dict(zip(self.df_value.keys(),
                              tf.split(y, [v.learned_output_size() for v in self.df_value.values()], axis=-1)))
            by_name = {n: (v.sampling_logits(slices[n]) if hasattr(v, "sampling_logits") else slices[n])
                       for n, v in self.df_value.items()}
            for rule in rules:
                result.update(output_association_tensors(rule, by_name))
            codes, _ = self._draw(h, kernel, bias, with_others=False)
        else:
            codes, others = self._draw(h, kernel, bias, with_others=True)
            slices = {} if others is None else dict(zip(self._others, (
                tf.transpose(rows) for rows in tf.split(others, self._other_sizes, axis=0))))
        for name, value in self.df_value.items():
            if name in result:
                continue
            result[name] = codes[name] if name in codes else value.output_tensors(slices[name], sample=True)
        return result

    def block_logits(self, h, kernel, bias, used: Optional[int] = None) -> tf.Tensor:
        """(codes + other outputs, rows): the drawable codes' logits over their temperatures,
        then the other values' outputs (the first ``used`` rows of them only, if given)."""
        columns, inverse_temperature = self._columns[:used], self._inverse_temperature[:used]
        weights_in = tf.gather(kernel, columns, axis=1) * inverse_temperature
        bias_in = tf.gather(bias, columns) * inverse_temperature
        return tf.matmul(weights_in, h, transpose_a=True, transpose_b=True) + bias_in[:, None]

    def _draw(self, h, kernel, bias, with_others: bool):
        """The drawn codes by value name, and the other values' outputs as (outputs, rows) rows
        (None without ``with_others``)."""
        c = len(self.names)
        used = len(self._columns) if with_others and self._others else self._n_codes
        block = self.block_logits(h, kernel, bias, used)  # (outputs, rows)
        others = None
        if used > self._n_codes:
            logits, others = tf.split(block, [self._n_codes, used - self._n_codes], axis=0)
        else:
            logits = block
        peak = tf.math.segment_max(logits, self._segment)
        weights = tf.exp(logits - tf.gather(peak, self._segment))  # the largest is 1 in every value
        partial = tf.matmul(self._running, weights)
        total = tf.gather(partial, self._last)  # (values, rows)
        threshold = tf.random.uniform(tf.shape(total)) * total
        below = tf.cast(partial <= tf.gather(threshold, self._segment), tf.int32)
        drawn = tf.cast(tf.math.segment_sum(below * self._steps, self._segment), tf.int64) + self._base
        return dict(zip(self.names, tf.unstack(drawn, num=c, axis=0))), others


class _SampledBatch:
    """A batch's outputs from its pieces of ``_Sampler.block_logits``, taken in order: each
    piece's codes drawn in one native loop into the batch's codes (as one draw of the whole
    block gives them), the other values' rows copied into the batch's own; the other values'
    outputs come from the whole batch's rows, as they produce them."""

    def __init__(self, sampler: _Sampler, count: int, seed: int):
        self.sampler, self.seed = sampler, seed
        self.codes = np.empty((len(sampler.names), count), np.int64)
        self.others = np.empty((len(sampler._columns) - sampler._n_codes, count), np.float32)

    def add(self, start: int, block: np.ndarray) -> None:
        """Takes the block of the batch's rows from ``start`` on."""
        s = self.sampler
        _draw_codes(block, s._first, s._counts, s._code_of, self.seed, out=self.codes, offset=start)
        self.others[:, start:start + block.shape[1]] = block[s._n_codes:]

    def result(self) -> Dict[str, Any]:
        from ..values.continuous import ContinuousValue

        s = self.sampler
        result = dict(zip(s.names, self.codes))
        first = 0
        for name, size in zip(s._others, s._other_sizes):
            value = s.df_value[name]
            if isinstance(value, ContinuousValue) and size == 1:
                result[name] = self.others[first]  # a continuous value's output is its one row as it stands
            else:
                result[name] = value.output_tensors(self.others[first:first + size].T, sample=True)
            first += size
        return {name: result[name] for name in s.df_value.keys()}


def _enqueue_pieces(z, logits_of: Callable, queue) -> None:
    """Enqueues ``logits_of`` of each ``_BLOCK_ROWS`` rows of ``z`` in turn, in a loop of the graph
    (which waits while the queue is full)."""
    pieces = (tf.shape(z)[0] + _BLOCK_ROWS - 1) // _BLOCK_ROWS

    def step(i):
        piece = logits_of(z[i * _BLOCK_ROWS:(i + 1) * _BLOCK_ROWS])
        with tf.control_dependencies([tf.raw_ops.QueueEnqueueV2(handle=queue, components=[piece])]):
            return i + 1

    tf.while_loop(lambda i: i < pieces, step, [tf.constant(0)], parallel_iterations=1)


def _generate_pieces(graphs: _Graphs, z, scale, shift, queue) -> None:
    graphs.pieces(z, scale, shift, queue.queue_ref)


def _next_piece(queue) -> np.ndarray:
    return queue.dequeue().numpy()
