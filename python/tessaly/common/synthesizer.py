"""The base of every synthesizer: name, preprocessing hooks, variables and model files."""

from typing import Any, Dict


class Synthesizer:
    """Base class of the synthesizers. Nothing is abstract: subclasses override what they support.

    Callers may create instances with ``__new__`` only (model import) or never run
    ``__init__`` (wrappers), so every property here is safe without it.
    """

    def __init__(self, name: str = "synthesizer", **kwargs):
        self._name = name
        self._steps_per_epoch = None

    @property
    def df_meta(self):
        return self.__dict__.get("_df_meta")

    @df_meta.setter
    def df_meta(self, value):
        self._df_meta = value

    def preprocess(self, df):
        return df.copy()

    def postprocess(self, df):
        return df

    def learn(self, *args, **kwargs):
        raise NotImplementedError

    def synthesize(self, *args, **kwargs):
        raise NotImplementedError

    @property
    def _global_step(self):
        engine = self.__dict__.get("_engine")
        if engine is None:
            return 0
        # Keras attaches the optimizer to the engine only when it compiles;
        # before that the synthesizer's own (the one it will compile with) counts
        optimizer = getattr(engine, "optimizer", None) or self.__dict__.get("optimizer")
        if optimizer is None:
            return 0
        return optimizer.iterations

    def _get_values(self):
        engine = self.__dict__.get("_engine")
        if engine is None:
            return None
        return list(engine.df_value.values())

    def _get_variables(self) -> Dict[str, Any]:
        return {"name": self.__dict__.get("_name", "synthesizer"),
                "steps_per_epoch": self.__dict__.get("_steps_per_epoch")}

    def _set_variables(self, variables: Dict[str, Any]) -> None:
        self._name = variables.get("name", "synthesizer")
        self._steps_per_epoch = variables.get("steps_per_epoch")

    def export_model(self, fp, title=None, description=None, author=None):
        """Write the synthesizer to a model file (a zip of JSON and arrays, data only).

        A synthesizer that adds nothing to the base's variables has nothing a file could
        restore: it raises NotImplementedError and writes nothing.

        Args:
            fp: A path, or a file object opened for writing bytes.
            title: Title stored in the file. Defaults to None.
            description: Description stored in the file. Defaults to None.
            author: Author stored in the file. Defaults to None.

        Returns:
            None.

        Example:
            >>> with open("model.tessaly", "wb") as f:
            ...     synth.export_model(f, title="events")
        """
        from .binary_builder import ModelBinary
        from .. import __version__

        if type(self)._get_variables is Synthesizer._get_variables:
            raise NotImplementedError(_no_model_file(type(self)))
        variables = self._get_variables()
        variables["version"] = __version__
        ModelBinary.write(fp, variables, title=title, description=description, author=author)

    @classmethod
    def import_model(cls, fp):
        if cls._get_variables is Synthesizer._get_variables:
            raise NotImplementedError(_no_model_file(cls))
        raise NotImplementedError(f"{cls.__name__} has no import from a model file.")


# ---------------------------------------------------------------------------
# Checks of the tables a user hands to a synthesizer, made before anything is changed


def _names(columns) -> str:
    return ", ".join(repr(c) for c in columns)


def check_table_not_empty(df, call: str) -> None:
    """Refuse a table without columns or without rows, naming what is missing."""
    import pandas as pd

    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"{call} expects a pandas DataFrame, got {type(df).__name__}.")
    if df.shape[1] == 0:
        raise ValueError(f"The table given to {call} is empty: it has no columns. "
                         "Give a DataFrame with at least one column and one row.")
    if df.shape[0] == 0:
        raise ValueError(f"The table given to {call} is empty: it has columns but no rows. "
                         "Give a DataFrame with at least one row.")


def check_learned(learned: bool, call: str = "synthesize") -> None:
    """Refuse to generate from a synthesizer that has not learned a table yet."""
    if not learned:
        raise RuntimeError(f"The synthesizer has not learned yet: call learn(df) before {call}().")


def _found_kind(sr) -> str:
    import pandas as pd

    dtype = sr.dtype
    if pd.api.types.is_bool_dtype(dtype):
        return "booleans"
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return "dates"
    if pd.api.types.is_timedelta64_dtype(dtype):
        return "time spans"
    if pd.api.types.is_numeric_dtype(dtype):
        return "numbers"
    values = sr.dropna()
    if isinstance(dtype, pd.CategoricalDtype):
        values = values.astype(object)
    if len(values) == 0 or pd.to_numeric(values, errors="coerce").notna().all():
        return "numbers"
    return "texts"


def _expected_kind(meta):
    """The kind of values a column meta was extracted from, for the kinds a learner cannot take in place of
    each other; None where any kind is taken."""
    from ..metadata.value import Float, Integer

    if isinstance(meta, (Float, Integer)):
        return "numbers", ("numbers", "booleans")
    try:
        from ..metadata.value import DateTime
    except ImportError:  # a checkout that has not built the date metas
        return None
    if isinstance(meta, DateTime):
        return "dates", ("dates", "texts")
    return None


def check_learn_frame(df_meta, df, call: str = "learn") -> None:
    """Compare a training table with the columns the synthesizer was built for.

    Missing columns and columns whose kind of values changed raise a ValueError naming them; columns the
    synthesizer does not know are ignored with a warning naming them.
    """
    import warnings

    from ..metadata.data_frame_meta import meta_name_of

    check_table_not_empty(df, f"{call}()")
    expected = list(df_meta.columns or [])
    given = {meta_name_of(c): c for c in df.columns}  # meta name -> the frame's label
    missing = [c for c in expected if c not in given]
    if missing:
        raise ValueError(f"The table given to {call}() lacks the columns {_names(missing)} that the synthesizer "
                         "was built for; give a table with every column that from_df saw.")
    for meta in df_meta.children:
        kinds = _expected_kind(meta)
        if kinds is None or meta.name not in given:
            continue
        found = _found_kind(df[given[meta.name]])
        if found not in kinds[1]:
            raise ValueError(f"Column {meta.name!r} held {kinds[0]} when the synthesizer was built but holds "
                             f"{found} in the table given to {call}(); give it {kinds[0]} again or build a new "
                             "synthesizer with from_df.")
    known = set(expected)
    extra = [label for name, label in given.items() if name not in known]
    if extra:
        warnings.warn(f"{call}() ignores the columns {_names(extra)} that the synthesizer was not built for.",
                      UserWarning, stacklevel=2)


def _no_model_file(cls) -> str:
    return f"{cls.__name__} has no model file: what it learned can be neither exported nor imported."
