"""The engine value of a categorical column.

A column arrives as integer codes: 0 stands for a missing value, 1..n for the
n categories in the order of the column's metadata, so a value distinguishes
``num_categories + 1`` codes.  Codes enter the learned input embedding through
a trained embedding table.  The value's slice of the output embedding holds
one logit per code (or, for a similarity-based value, a vector compared with
the embedding table), turned into codes by sampling or by arg-max; the loss is
the weighted cross-entropy per row.

The slice of a value that is not similarity-based is its logits as they are,
with no prior added: the joint sampling of columns bound by an association
rule sees only the slices, and it must draw from the same distribution as
the value itself.  ``frequencies`` holds the relative frequency of every code
in the training frame; the synthesizer assigns it before training and it
travels with the value's weights.
"""

import math
from dataclasses import asdict
from typing import Any, Dict

import tensorflow as tf

from ...config import CategoricalConfig
from ..module import tensorflow_name_scoped
from ..util import make_tf_compatible, named_mean
from .value import Value

_DEFAULT_CONFIG = CategoricalConfig()
_MAX_EMBEDDING = 32


class CategoricalValue(Value):
    """Integer codes in, one logit per code out, cross-entropy per row."""

    def __init__(self, name: str, num_categories: int, similarity_based: bool = False,
                 config: CategoricalConfig = _DEFAULT_CONFIG):
        super().__init__(name=name)
        if isinstance(num_categories, bool) or int(num_categories) != num_categories or num_categories < 0:
            raise ValueError(f"num_categories must be a non-negative integer, received: {num_categories!r}")
        self.num_categories = int(num_categories)
        self.num_categories_with_nan = self.num_categories + 1
        self.similarity_based = bool(similarity_based)
        self.config = config  # shared with the caller, only read
        self.weight = config.categorical_weight
        self.temperature = config.temperature
        k = self.num_categories_with_nan
        self.embedding_size = int(config.embedding_size or min(math.ceil(math.sqrt(k)) + 1, _MAX_EMBEDDING))
        self._dtype = tf.int64
        self.loss_metric = named_mean(name + "-loss")
        # The weights exist from construction on, so set_weights works on a
        # value that was rebuilt from its dictionary and never called.  They
        # are created under a scope name TensorFlow accepts whatever the
        # column is called ("/" or blanks in a column name).
        with tf.keras.name_scope("CategoricalValue_" + make_tf_compatible(name).replace(".", "_")):
            self.embeddings = tf.keras.Variable(
                tf.keras.initializers.RandomNormal(stddev=1.0 / math.sqrt(self.embedding_size))(
                    (k, self.embedding_size)),
                trainable=True, name="embeddings")
            self.frequencies = tf.keras.Variable(tf.fill((k,), 1.0 / k), trainable=False, name="frequencies")
        self.built = True

    @property
    def dtype(self) -> str:
        """Element type of the column's input: integer codes."""
        return "int64"

    def learned_input_size(self) -> int:
        return self.embedding_size

    def learned_output_size(self) -> int:
        return self.embedding_size if self.similarity_based else self.num_categories_with_nan

    def _codes(self, xs):
        xs = tf.reshape(xs, [-1])
        if xs.dtype.is_floating:
            # a code that arrives as a float may be NaN: that is "missing"
            xs = tf.where(tf.math.is_nan(xs), tf.zeros_like(xs), xs)
        return tf.clip_by_value(tf.cast(xs, tf.int32), 0, self.num_categories_with_nan - 1)

    @tensorflow_name_scoped
    def unify_inputs(self, xs):
        return tf.gather(self.embeddings, self._codes(xs))

    def logits(self, y):
        """One logit per code, (batch, num_categories_with_nan)."""
        if self.similarity_based:
            return tf.matmul(y, self.embeddings, transpose_b=True)
        return y

    def sampling_logits(self, y):
        """Logits for drawing codes: codes the training data never held are not drawn.

        ``frequencies`` holds the share of every code in the training column
        (uniform before any training), so a column without missing values never
        generates code 0.  A column whose codes all have share 0 (all missing)
        keeps its plain logits.
        """
        logits = self.logits(y)
        seen = self.frequencies > 0
        seen = tf.logical_or(seen, tf.logical_not(tf.reduce_any(seen)))
        return logits + tf.where(seen, 0.0, -1e9)[tf.newaxis, :]

    @tensorflow_name_scoped
    def output_tensors(self, y, sample=True, produce_nans=True, **kwargs):
        """Codes drawn (``sample`` true), or the likeliest (false), per row; a tensor ``sample``
        chooses per row.  Without ``produce_nans`` code 0 is drawn only by a column that has
        no category."""
        logits = self.sampling_logits(y)
        if not produce_nans and self.num_categories > 0:
            logits = logits + tf.one_hot(0, self.num_categories_with_nan, on_value=-1e9)[tf.newaxis, :]
        greedy = tf.argmax(logits, axis=-1, output_type=tf.int64)
        if isinstance(sample, bool) and not sample:
            return greedy
        drawn = tf.random.categorical(logits / self.temperature, num_samples=1, dtype=tf.int64)[:, 0]
        if isinstance(sample, bool):
            return drawn
        return tf.where(tf.cast(sample, tf.bool), drawn, greedy)

    @tensorflow_name_scoped
    def pass_x_to_y(self, x, **kwargs):
        codes = self._codes(x)
        if self.similarity_based:
            return tf.gather(self.embeddings, codes)
        return tf.one_hot(codes, self.num_categories_with_nan, dtype=tf.float32)

    @tensorflow_name_scoped
    def loss(self, y, xs):
        per_row = tf.nn.sparse_softmax_cross_entropy_with_logits(labels=self._codes(xs), logits=self.logits(y))
        return self.weight * per_row

    def get_config(self) -> Dict[str, Any]:
        config = super().get_config()
        config.update({
            "num_categories": self.num_categories,
            "similarity_based": self.similarity_based,
            "config": asdict(self.config),
        })
        return config

    @classmethod
    def from_config(cls, d):
        d = dict(d)
        d["config"] = CategoricalConfig(**d["config"])
        return cls(**d)
