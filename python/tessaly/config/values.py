"""Records read by the engine values."""

from dataclasses import dataclass, field
from typing import Optional

from ._nested import rebuild_nested


@dataclass
class ContinuousConfig:
    continuous_weight: float = 1.0


@dataclass
class CategoricalConfig:
    categorical_weight: float = 1.0
    embedding_size: Optional[int] = None
    temperature: float = 1.0


@dataclass
class ValueFactoryConfig:
    dates_as_continuous: bool = False
    categorical_config: CategoricalConfig = field(default_factory=CategoricalConfig)
    continuous_config: ContinuousConfig = field(default_factory=ContinuousConfig)

    def __post_init__(self):
        rebuild_nested(self, categorical_config=CategoricalConfig, continuous_config=ContinuousConfig)
