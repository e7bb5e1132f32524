"""The concrete column metas.

Importing this package imports every meta class, which the lookup of a meta
class by its name relies on.  Native modules that a checkout has not built yet
are skipped (see ``tessaly._staging``).
"""

from ..._staging import _reexport
from .categorical import GroupedString, String
from .continuous import Float, Integer
from .address import Address

_reexport(globals(), "tessaly.metadata.value.datetime",
          ("DateTime", "TimeDelta", "TimeDeltaDay", "BusDateTime", "get_date_format"))
_reexport(globals(), "tessaly.metadata.value.ordinal", ("OrderedString",))
_reexport(globals(), "tessaly.metadata.value.bool", ("Bool", "IntegerBool"))
_reexport(globals(), "tessaly.metadata.value.person", ("Person",))
# last: the JSON meta imports the metadata extractor, which imports this package
_reexport(globals(), "tessaly.metadata.value.twisk", ("JSON", "JSONText"))
