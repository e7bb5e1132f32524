"""The kinds of fake-data provider and the Faker locales that offer each."""

import pkgutil
from enum import Enum
from functools import lru_cache
from importlib import import_module
from typing import List, Tuple


class Provider(Enum):
    """A kind of Faker provider; the value names its package under ``faker.providers``."""

    ADDRESS = "address"
    PERSON = "person"


@lru_cache(maxsize=None)
def _locales_of(provider_type: Provider) -> Tuple[str, ...]:
    # Faker keeps one sub-package per locale under each provider package; a
    # locale without its own sub-package would fall back to the default data.
    package = import_module(f"faker.providers.{provider_type.value}")
    return tuple(sorted(m.name for m in pkgutil.iter_modules(package.__path__) if m.ispkg))


def valid_locales(provider_type: Provider = Provider.ADDRESS) -> List[str]:
    """The locale names (such as "en_GB") that offer the given kind of provider, sorted."""
    if not isinstance(provider_type, Provider):
        raise TypeError(f"provider_type must be a Provider, got {type(provider_type).__name__}")
    return list(_locales_of(provider_type))


__all__ = ["Provider", "valid_locales"]
