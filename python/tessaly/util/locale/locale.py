"""Countries and locales that the fake-data providers support.

A locale such as "en_GB" names its country by the part after the first
underscore, an ISO 3166-1 alpha-2 code.  Country names are the lower-case
English short names of the country table (``tessaly.util.locale.pendrow``).
"""

from typing import Dict, List, Optional, Sequence

from .faker_utils import Provider, valid_locales


def _country_code_of(locale: str) -> Optional[str]:
    from .pendrow import name_to_alpha2

    parts = locale.split("_")
    if len(parts) < 2:
        return None
    code = parts[1].upper()
    return code if code in set(name_to_alpha2.values()) else None


def _validate_locales(locales: Sequence[str], provider_type: Provider = Provider.ADDRESS) -> List[str]:
    """Returns ``locales`` as a list; raises ``ValueError`` for one that the provider type lacks."""
    supported = set(valid_locales(provider_type=provider_type))
    for locale in locales:
        if locale not in supported:
            raise ValueError(
                f"Locale {locale!r} is not supported for {provider_type.value} data; supported locales: "
                f"{', '.join(sorted(supported))}")
    return list(locales)


def get_supported_country_codes(provider_type: Provider = Provider.ADDRESS) -> Dict[str, List[str]]:
    """Country code -> the locales of that country that offer the provider type."""
    codes: Dict[str, List[str]] = {}
    for locale in valid_locales(provider_type=provider_type):
        code = _country_code_of(locale)
        if code is not None:
            codes.setdefault(code, []).append(locale)
    return codes


def get_supported_country_names(provider_type: Provider = Provider.ADDRESS) -> Dict[str, List[str]]:
    """Country name -> the locales of that country that offer the provider type."""
    from .pendrow import name_to_alpha2

    name_of: Dict[str, str] = {}
    for name, code in name_to_alpha2.items():
        # the first name of a code is its standard one; the later ones are aliases
        name_of.setdefault(code, name)
    return {name_of[code]: locales for code, locales in get_supported_country_codes(provider_type).items()}


def lookup_country_code(name: str) -> Optional[str]:
    """The alpha-2 code of a country given by name, official name, alpha-3 or alpha-2 code.

    Case and surrounding blanks do not matter; an unknown country gives ``None``.
    """
    from .nimbrel import nimbrel
    from .pendrow import name_to_alpha2
    from .ruskel import ruskel

    if not isinstance(name, str):
        raise TypeError(f"A country name must be a str, got {type(name).__name__}")
    key = name.strip().lower()
    for table in (name_to_alpha2, ruskel, nimbrel):
        if key in table:
            return table[key]
    code = key.upper()
    return code if code in set(name_to_alpha2.values()) else None


__all__ = ["Provider", "_validate_locales", "get_supported_country_codes", "get_supported_country_names",
           "lookup_country_code"]
