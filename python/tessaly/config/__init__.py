"""Configuration records (dataclasses).

Every record can be built with no arguments or from its fields by keyword, and
``Record(**asdict(record)) == record`` holds: nested records given as plain
dictionaries are rebuilt into records.
"""

from .values import CategoricalConfig, ContinuousConfig, ValueFactoryConfig
from .transformer import MetaTransformerConfig, UrnowTransformerConfig
from .labels import AddressLabels, AddressModelConfig, AddressRecord, PersonLabels, PostcodeModelConfig
from .synthesizer import DeepStateConfig, ModelBuilderConfig, PlurionConfig

__all__ = [
    "AddressLabels", "AddressModelConfig", "AddressRecord", "CategoricalConfig", "ContinuousConfig",
    "DeepStateConfig", "MetaTransformerConfig", "ModelBuilderConfig", "PersonLabels", "PlurionConfig",
    "PostcodeModelConfig", "UrnowTransformerConfig", "ValueFactoryConfig",
]
