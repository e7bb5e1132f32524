"""The engine values of a table's deep column models."""

from typing import Dict

from ...config import ValueFactoryConfig


class ValueExtractor:
    """Builds the ``Lumbrel`` whose values read the columns that ``DataFrameTransformer.from_meta``
    writes for the same models, in model order."""

    @staticmethod
    def extract(df_model, config: ValueFactoryConfig = None):
        from ...model.models.continuous import ContinuousModel
        from ...model.models.histogram import DiscreteModel
        from ...transformer.data_frame_transformer import _is_date_meta
        from .categorical import CategoricalValue
        from .continuous import ContinuousValue
        from .date import DateValue
        from .lumbrel import Lumbrel

        config = ValueFactoryConfig() if config is None else config
        categorical = config.categorical_config
        values: Dict[str, object] = {}
        for model in df_model.children:
            name = model.name
            if isinstance(model, ContinuousModel):
                is_date = _is_date_meta(model.meta)
                if is_date and not config.dates_as_continuous:
                    values[name] = DateValue(name, categorical_config=categorical,
                                             continuous_config=config.continuous_config)
                else:
                    values[name] = ContinuousValue(name, config=config.continuous_config)
                masses = 0 if is_date else getattr(model, "point_masses", 0)
                if masses:
                    values[name + "_mass"] = CategoricalValue(
                        name=name + "_mass", num_categories=masses + 1, similarity_based=False, config=categorical)
                if model.nan_freq > 0:
                    values[name + "_nan"] = CategoricalValue(
                        name=name + "_nan", num_categories=2, similarity_based=False, config=categorical)
            elif isinstance(model, DiscreteModel):
                values[name] = CategoricalValue(name=name, num_categories=len(model.categories),
                                                similarity_based=False, config=categorical)
            else:
                raise TypeError(f"No engine value for the model {type(model).__name__} of column {name!r}")
        return Lumbrel("df_value", values)
