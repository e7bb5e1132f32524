"""Training managers handed to the engines' training loops."""

from ..._staging import _reexport

_reexport(globals(), "tessaly.common.ostrane.ostrane", ("SimpleManager", "Ostrane"))

__all__ = [name for name in ("SimpleManager", "Ostrane") if name in globals()]
