"""Column metadata: the metas of single columns and the metadata tree of a table.

This package never imports ``.value`` or ``.factory``: the value metas import
the ladder from here.
"""

from .exceptions import ExtractionError, MetaNotExtractedError, UnknownDateFormatError
from .base import *  # noqa: F401,F403  (Meta and the measurement ladder)
from .base import Meta
from .data_frame_meta import DataFrameMeta
