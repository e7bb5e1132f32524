"""The base of every rule node and the expression that evaluates a rule on a frame."""

from typing import Any, Callable, Dict, List

import numpy as np
import pandas as pd

__all__ = ["GenericRule", "Expression"]


class GenericRule:
    """A node of a rule tree.

    Nodes compare and hash by identity and are always true; a node class that
    has no texts of its own refuses to render rather than render something
    that means nothing.
    """

    _df_meta: Any = None

    def __init__(self) -> None:
        pass

    def to_pd_str(self, df_name: str) -> str:
        raise NotImplementedError

    def to_sql_str(self) -> str:
        raise NotImplementedError

    def get_children(self) -> List["GenericRule"]:
        return []

    def get_augment_func(self, inverse: bool, **kwargs) -> Dict[str, Callable]:
        return {}

    def set_meta(self, meta: Any) -> None:
        """Records the table's metadata on the node, for generators that need column types."""
        self._df_meta = meta

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


# What an evaluated rule text may reach: the texts our nodes render use only
# these names, and quoted literals cannot name anything else.
_EVAL_BUILTINS = {"float": float, "str": str, "True": True, "False": False, "None": None}


def evaluate(rule: GenericRule, df: pd.DataFrame) -> Any:
    """The value of ``rule``'s pandas text on ``df``."""
    text = rule.to_pd_str(df_name="df")
    return eval(text, {"__builtins__": _EVAL_BUILTINS, "pd": pd, "np": np}, {"df": df})  # noqa: S307


class Expression:
    """A derived column: ``apply`` writes the value of ``rule`` on the frame into column ``name``."""

    def __init__(self, name: str, rule: GenericRule) -> None:
        self.name = name
        self.rule = rule

    def apply(self, df: pd.DataFrame) -> pd.DataFrame:
        df[self.name] = evaluate(self.rule, df)
        return df

    def __repr__(self) -> str:
        return f"Expression(name={self.name!r}, rule={self.rule!r})"
