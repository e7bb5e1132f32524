"""Exceptions raised by the rule machinery.

All of them are plain ``Exception`` subclasses, so they can be raised bare or
with one message and are never swallowed by handlers that catch ``ValueError``
or ``TypeError``.
"""

__all__ = ["GenerationError", "AssociatedRuleOverlap", "InvalidMarginal"]


class GenerationError(Exception):
    """A rule could not be honoured while generating rows."""


class AssociatedRuleOverlap(Exception):
    """Association rules name the same column more than once."""


class InvalidMarginal(Exception):
    """A marginal probability table cannot be turned into rules."""
