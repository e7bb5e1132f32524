"""Exceptions of the metadata layer.

They derive from ``Exception`` directly: a ``ValueError`` or ``TypeError``
base would be swallowed by the ``except`` paths that handle conversion
failures during extraction.
"""


class MetaNotExtractedError(Exception):
    """A meta property was read before the meta was extracted."""


class UnknownDateFormatError(Exception):
    """No known date format matches a column."""


class ExtractionError(Exception):
    """A meta could not be extracted from the data it was given."""
