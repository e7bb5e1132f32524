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
        from .binary_builder import ModelBinary
        from .. import __version__

        variables = self._get_variables()
        variables["version"] = __version__
        ModelBinary.write(fp, variables, title=title, description=description, author=author)
