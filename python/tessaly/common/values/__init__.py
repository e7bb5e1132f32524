"""Engine values: the per-column Keras layers through which the engine sees a table.

Every value class is imported here, eagerly and in dependency order, so that
the class-name lookup of ``Value`` finds all of them once the package is
loaded.  The compiled modules go through the staging guard.
"""

from ..._staging import _reexport

_reexport(globals(), "tessaly.common.values.value", ("Value",))
if "Value" in globals():
    from .categorical import CategoricalValue
_reexport(globals(), "tessaly.common.values.continuous", ("ContinuousValue",))
_reexport(globals(), "tessaly.common.values.date", ("DateValue",))
from .associated_categorical import output_association_tensors
_reexport(globals(), "tessaly.common.values.lumbrel", ("Lumbrel",))

try:
    from .value_extractor import ValueExtractor
except ModuleNotFoundError as exc:
    if exc.name != __name__ + ".value_extractor":
        raise

__all__ = [name for name in ("Value", "CategoricalValue", "ContinuousValue", "DateValue",
                             "output_association_tensors", "Lumbrel", "ValueExtractor")
           if name in globals()]
