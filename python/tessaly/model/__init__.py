"""Column models and the model of a table."""

from .models import (BankModel, ContinuousModel, CountryModel, DeepCategorical, DiscreteModel,
                     Enumeration, FormattedStringModel, GenderModel, Histogram, Model, PersonModel)
from . import models as _models
from .data_frame_model import DataFrameModel
from .factory import ModelFactory

if hasattr(_models, "PostcodeModel"):
    PostcodeModel = _models.PostcodeModel


def __getattr__(name):
    if name in ("AddressModel", "PostcodeModel"):
        return getattr(_models, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
