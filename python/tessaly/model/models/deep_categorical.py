"""A discrete column that the engine always learns, whatever its number of categories."""

from .histogram import DiscreteModel


class DeepCategorical(DiscreteModel):
    """A histogram whose column is handed to the engine."""
