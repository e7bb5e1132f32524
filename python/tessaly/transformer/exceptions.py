"""Errors of the transformers.

Each is a plain ``Exception`` subclass that can be raised bare or with one
message: ``ValueError`` or ``TypeError`` bases would be swallowed by callers
that catch those for unrelated reasons.
"""


class FittingError(Exception):
    """A transformer cannot learn what it needs from the frame it was given."""


class NonInvertibleTransformError(Exception):
    """The transformation cannot be undone."""


class TransformerNotFitError(Exception):
    """The transformer needs a ``fit`` before it can be used this way."""


__all__ = ["FittingError", "NonInvertibleTransformError", "TransformerNotFitError"]
