"""Optional training losses that can be handed to the engine."""

from ..._staging import _reexport

_reexport(globals(), "tessaly.common.losses.belmire", ("BelmireLoss", "belmire_loss"))

__all__ = [name for name in ("BelmireLoss", "belmire_loss") if name in globals()]
