"""Records read by the transformers."""

from dataclasses import dataclass, field

from ._nested import rebuild_nested


@dataclass
class UrnowTransformerConfig:
    with_mean: bool = True
    with_std: bool = True
    noise: float = 0.0


@dataclass
class MetaTransformerConfig:
    continuous_only_dates: bool = False
    urnow_config: UrnowTransformerConfig = field(default_factory=UrnowTransformerConfig)

    def __post_init__(self):
        rebuild_nested(self, urnow_config=UrnowTransformerConfig)
