"""Chooses a model for every column of a table from its metadata."""

from typing import Optional, Sequence

import numpy as np

from .data_frame_model import GROUP_KINDS, DataFrameModel
from .models.continuous import ContinuousModel
from .models.deep_categorical import DeepCategorical
from .models.enumeration import Enumeration
from .models.histogram import Histogram


class ModelFactory:
    """``ModelFactory(config)(df_meta, type_overrides)`` gives the table's ``DataFrameModel``."""

    def __init__(self, config=None):
        from ..config import ModelBuilderConfig

        self.config = ModelBuilderConfig() if config is None else config

    def __call__(self, df_meta, type_overrides: Optional[Sequence] = None) -> DataFrameModel:
        df_model = DataFrameModel(df_meta)
        overrides = {m.name: m for m in (type_overrides or [])}
        # columns of an association rule keep a model of categories, which the rule binds
        self._bound = {c for rule in (getattr(df_meta, "associations", None) or [])
                       for c in list(getattr(rule, "associations", None) or [])
                       + list(getattr(rule, "nan_associations", None) or [])}
        models = {}
        for meta in df_meta.children:
            if meta.name in overrides:
                models[meta.name] = overrides.pop(meta.name)
            else:
                models[meta.name] = self.create_model(meta, meta.name in df_meta.annotations)
        # an override may also name a member column or a column the tree does not hold
        for name, model in overrides.items():
            models[name] = model
        df_model.update(models)
        return df_model

    def create_model(self, meta, is_group: bool = False):
        from ..metadata.base import Affine

        value = _value_package()
        kind = type(meta).__name__
        if is_group or kind in GROUP_KINDS:
            if kind == "Person":
                from .models.person import PersonModel
                return PersonModel(meta)
            if kind == "Address":
                from .models.address import AddressModel  # native module, imported on use
                return AddressModel(meta)
            return Histogram(meta)
        if hasattr(value, "IntegerBool") and isinstance(meta, value.IntegerBool):
            return Histogram(meta)
        if kind == "String" and meta.name not in getattr(self, "_bound", ()) and self._all_distinct_texts(meta):
            # identifiers, e-mail addresses: resampling would copy real values into every synthetic row,
            # so new texts of the same form are generated instead
            from .models.formatted_string import FormattedStringModel
            return FormattedStringModel(meta)
        if isinstance(meta, Affine):
            if getattr(meta, "nan_freq", None) == 1:
                # a column without a single value has no density to learn, only its missing values
                return Histogram(meta)
            categories = _categories(meta)
            if categories is not None and len(categories) == 1:
                # nor has a column of one value: a density fitted to it has zero width
                return Histogram(meta)
            if _is_integer(meta):
                if categories is not None and _enumerates(meta, categories):
                    return Enumeration(meta)
                if categories is not None and len(categories) <= self.config.categorical_threshold:
                    # few distinct integers are learned better as categories than as a density
                    return Histogram(meta)
            if self._discrete_number(meta, categories):
                # prices and totals: a density puts its draws between the values the column holds
                return DeepCategorical(meta)
            return ContinuousModel(meta, point_masses=self._point_masses(meta),
                                   point_mass_share=self.config.point_mass_share)
        return Histogram(meta)


    def _discrete_number(self, meta, categories) -> bool:
        """A number of few distinct values, each held by many rows on average, that are not
        whole numbers one apart (those a density's draws are rounded back onto)."""
        limit = self.config.discrete_number_values
        if not limit or not categories or not 2 <= len(categories) <= limit:
            return False
        if not str(getattr(meta, "dtype", "")).startswith(("float", "int", "uint")):
            return False
        values = np.sort(np.asarray(categories, dtype=np.float64))
        if np.all(values == np.round(values)) and np.median(np.diff(values)) <= 1.0:
            return False
        present = (meta.num_rows or 0) * (1.0 - (meta.nan_freq or 0.0))
        return present >= self.config.discrete_number_rows * len(categories)

    def _all_distinct_texts(self, meta) -> bool:
        """Every present value of the column is a text seen once, and there are more than a handful."""
        categories = _categories(meta)
        rows = meta.num_rows
        if not categories or not rows or len(categories) <= self.config.categorical_threshold:
            return False
        present = rows * (1.0 - (meta.nan_freq or 0.0))
        return abs(present - len(categories)) < 0.5 and all(isinstance(c, str) for c in categories)

    def _point_masses(self, meta) -> int:
        """Slots for point masses: only where the distinct values are too few for every value
        to hold less than the point-mass share (dates never have point masses)."""
        if type(meta).__name__ in ("DateTime", "BusDateTime"):
            return 0
        categories = _categories(meta)
        rows = meta.num_rows
        if categories is None or not rows:
            return 0
        present = rows * (1.0 - (meta.nan_freq or 0.0))
        share = self.config.point_mass_share
        if present <= 0 or len(categories) > present * (1.0 - share) + 1:
            return 0
        return int(self.config.max_point_masses)


def _value_package():
    import tessaly.metadata.value as value

    return value


def _is_integer(meta) -> bool:
    return str(getattr(meta, "dtype", "")).startswith(("int", "uint"))


def _categories(meta):
    try:
        return list(meta.categories)
    except Exception:  # an unextracted meta: no data to decide on
        return None


def _enumerates(meta, categories) -> bool:
    """Unique, complete and evenly spaced: a row number or a sequential id."""
    if len(categories) < 3 or (meta.nan_freq or 0) > 0 or meta.num_rows != len(categories):
        return False
    steps = np.diff(np.asarray(categories, dtype=np.float64))
    return bool(steps[0] > 0 and np.all(steps == steps[0]))
