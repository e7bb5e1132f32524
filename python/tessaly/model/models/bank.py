"""The model of bank account numbers and similar fixed-layout codes."""

from .formatted_string import FormattedStringModel


class BankModel(FormattedStringModel):
    """Account numbers: the per-position layout of the seen numbers."""
