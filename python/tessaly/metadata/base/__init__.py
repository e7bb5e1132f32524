"""The measurement ladder of column metas and its platform base."""

from .meta import Meta
from ..._staging import _reexport

_reexport(globals(), "tessaly.metadata.base.mostrel",
          ("Mostrel", "Nominal", "Ordinal", "Affine", "Scale", "Ring"))

__all__ = [name for name in ("Meta", "Mostrel", "Nominal", "Ordinal", "Affine", "Scale", "Ring")
           if name in globals()]
