"""Postcode keys: the coarse part of a postcode that the engine learns.

A key is the postcode in upper case without blanks, cut to the part that
names an area (the outward code of a British postcode, the forward sortation
area of a Canadian one, the five-digit ZIP of an American ZIP+4, ...).
Patterns are kept per country code, the country part of a locale name such
as "en_GB".  Each pattern is matched against the postcode without blanks and
names its key part ``key``; the first pattern of a country that matches wins.
"""

import re
from typing import Dict, List, Optional, Sequence

import numpy as np
import pandas as pd

postcodes_dict: Dict[str, List[str]] = {
    "GB": [r"(?P<key>[A-Z]{1,2}[0-9][A-Z0-9]?)(?:[0-9][A-Z]{2})?"],
    "IE": [r"(?P<key>[AC-FHKNPRTV-Y][0-9]{2}|D6W)(?:[0-9AC-FHKNPRTV-Y]{4})?"],
    "CA": [r"(?P<key>[ABCEGHJ-NPRSTVXY][0-9][ABCEGHJ-NPRSTV-Z])(?:[0-9][ABCEGHJ-NPRSTV-Z][0-9])?"],
    "NL": [r"(?P<key>[1-9][0-9]{3})(?:[A-Z]{2})?"],
    "US": [r"(?P<key>[0-9]{5})(?:-?[0-9]{4})?"],
    "DE": [r"(?P<key>[0-9]{5})"],
    "FR": [r"(?P<key>[0-9]{5})"],
    "ES": [r"(?P<key>[0-9]{5})"],
    "IT": [r"(?P<key>[0-9]{5})"],
    "AU": [r"(?P<key>[0-9]{4})"],
}

_BLANKS = re.compile(r"\s+")


def _country_of_locale(locale: Optional[str]) -> Optional[str]:
    if not locale or "_" not in locale:
        return None
    return locale.split("_")[1].upper()


def _keys_for_country(compact: pd.Series, country: Optional[str]) -> pd.Series:
    """Keys of blank-free upper-case postcodes; a postcode no pattern matches keeps its whole text.

    Without a known country every pattern is tried, in the order of
    ``postcodes_dict``, and the first match gives the key.
    """
    patterns = postcodes_dict.get(country) if country else None
    if patterns is None:
        patterns = [p for country_patterns in postcodes_dict.values() for p in country_patterns]
    keys = pd.Series(np.nan, index=compact.index, dtype=object)
    pending = compact.notna()
    for pattern in patterns:
        if not pending.any():
            break
        found = compact[pending].str.extract(f"^(?:{pattern})$", expand=True)["key"]
        hit = found.notna()
        keys.loc[hit[hit].index] = found[hit]
        pending.loc[hit[hit].index] = False
    keys[pending] = compact[pending]
    return keys


def _postcodes_in_addresses(addresses: pd.Series, country: Optional[str]) -> pd.Series:
    """The first postcode found in each full address text (missing where none is found)."""
    patterns = postcodes_dict.get(country) if country else None
    if patterns is None:
        patterns = [p for country_patterns in postcodes_dict.values() for p in country_patterns]
    text = addresses.astype("string").str.upper()
    found = pd.Series(pd.NA, index=addresses.index, dtype="string")
    for pattern in patterns:
        pending = found.isna() & text.notna()
        if not pending.any():
            break
        # a postcode inside an address may hold one blank between its parts
        spaced = pattern.replace("(?:", "\\s?(?:", 1) if "(?:" in pattern else pattern
        found.loc[pending] = text[pending].str.extract(f"(?<![A-Z0-9])({spaced})(?![A-Z0-9])",
                                                       expand=True)[0]
    return found.astype(object).where(found.notna(), np.nan)


def get_postcode_key_from_df(df: pd.DataFrame, postcode_label: Optional[str] = None,
                             country_label: Optional[str] = None, locale: Optional[str] = None,
                             full_address_label: Optional[str] = None,
                             postcodes: Optional[Sequence[str]] = None) -> pd.Series:
    """One postcode key per row of ``df``, on the frame's index.

    The postcode comes from the column ``postcode_label``; where that column
    is absent or a row's postcode is missing, it is looked for in the text of
    ``full_address_label``.  The country of a row is read from
    ``country_label`` (a country code), else from the locale.  Missing
    postcodes give a missing key, and so do keys outside ``postcodes`` when
    that filter is given.
    """
    if postcode_label is not None and postcode_label in df.columns:
        raw = df[postcode_label].astype(object)
    else:
        raw = pd.Series(np.nan, index=df.index, dtype=object)
    raw = raw.where(raw.notna(), np.nan)

    if country_label is not None and country_label in df.columns:
        column = df[country_label]
        # one upper-casing per distinct country, not per row
        upper = {c: c.upper() for c in pd.unique(column) if isinstance(c, str)}
        countries = column.map(upper).astype(object)
        countries = countries.where(countries.notna(), None)
    else:
        countries = pd.Series(_country_of_locale(locale), index=df.index, dtype=object)

    if full_address_label is not None and full_address_label in df.columns:
        gaps = raw.isna()
        if gaps.any():
            for country, rows in countries[gaps].groupby(countries[gaps].fillna(""), sort=False).groups.items():
                raw.loc[rows] = _postcodes_in_addresses(df.loc[rows, full_address_label], country or None)

    text = raw.where(raw.isna(), raw.astype(str))
    compact = text.where(text.isna(), text.astype(object).str.upper().str.replace(_BLANKS, "", regex=True))
    compact = compact.where(compact != "", np.nan)

    keys = pd.Series(np.nan, index=df.index, dtype=object)
    for country, rows in countries.groupby(countries.fillna(""), sort=False).groups.items():
        keys.loc[rows] = _keys_for_country(compact.loc[rows], country or None)
    if postcodes is not None:
        keys = keys.where(keys.isin(list(postcodes)), np.nan)
    return keys


__all__ = ["get_postcode_key_from_df", "postcodes_dict"]
