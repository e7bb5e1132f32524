"""The column models."""

from .base import Model
from .histogram import DiscreteModel, Histogram
from .continuous import ContinuousModel
from .enumeration import Enumeration
from .deep_categorical import DeepCategorical
from .person import CountryModel, GenderModel, PersonModel
from .bank import BankModel
from .formatted_string import FormattedStringModel

try:
    from .postcode import POSTCODE_USAGE_EXPLAINER, PostcodeModel
except ModuleNotFoundError as exc:  # written beside the address model; absent in early checkouts
    if exc.name != __name__ + ".postcode":
        raise


def __getattr__(name):
    if name == "AddressModel":
        from .address import AddressModel
        return AddressModel
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
