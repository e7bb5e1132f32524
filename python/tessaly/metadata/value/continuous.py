"""Metas of numeric columns."""

import numpy as np

from ..base import Ring


class Integer(Ring[np.int64]):
    """A column of 64-bit integers."""

    dtype = "int64"
    pd_dtype = "int64"


class Float(Ring[np.float64]):
    """A column of 64-bit floats."""

    dtype = "float64"
    pd_dtype = "float64"
