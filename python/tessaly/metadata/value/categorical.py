"""Metas of text columns."""

from ..base import Mostrel, Nominal


class String(Nominal[str, Mostrel]):
    """A column of texts, described by its categories."""

    dtype = "object"
    pd_dtype = "object"
