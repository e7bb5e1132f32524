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


def _patterns(country: Optional[str]) -> List[str]:
    """The patterns of a country; every pattern, in table order, when the country is unknown or has none."""
    patterns = postcodes_dict.get(country) if country else None
    if patterns is None:
        patterns = [p for country_patterns in postcodes_dict.values() for p in country_patterns]
    return patterns


def _keys_of_postcodes(postcodes: np.ndarray, country: Optional[str]) -> np.ndarray:
    """Keys of distinct postcode texts (no missing values among them), as an object array.

    A postcode is upper-cased and freed of blanks; the first pattern that
    matches gives its key, and one that no pattern matches keeps its whole
    text.  An empty text has no key.
    """
    compact = pd.Series(postcodes, dtype=object).astype(str).str.upper().str.replace(_BLANKS, "", regex=True)
    keys = compact.to_numpy(dtype=object, copy=True)
    pending = np.ones(len(keys), dtype=bool)
    for pattern in _patterns(country):
        if not pending.any():
            break
        found = compact[pending].str.extract(f"^(?:{pattern})$", expand=True)["key"].to_numpy(dtype=object)
        hit = pd.notna(found)
        rows = np.flatnonzero(pending)[hit]
        keys[rows] = found[hit]
        pending[rows] = False
    keys[(compact == "").to_numpy()] = np.nan
    return keys


def _postcodes_in_addresses(addresses: np.ndarray, country: Optional[str]) -> np.ndarray:
    """The first postcode found in each full address text (missing where none is found)."""
    text = pd.Series(addresses, dtype=object).astype("string").str.upper()
    found = pd.Series(pd.NA, index=text.index, dtype="string")
    for pattern in _patterns(country):
        pending = found.isna() & text.notna()
        if not pending.any():
            break
        # within an address a postcode may hold one blank between its parts
        spaced = pattern.replace("(?:", "\\s?(?:", 1)
        found[pending] = text[pending].str.extract(f"(?<![A-Z0-9])({spaced})(?![A-Z0-9])", expand=True)[0]
    out = found.to_numpy(dtype=object, na_value=np.nan)
    return out


def _map_distinct(values: np.ndarray, fn) -> np.ndarray:
    """fn applied once per distinct non-missing value, spread back over ``values`` (missing stays missing)."""
    codes, uniques = pd.factorize(values)
    out = np.full(len(values), np.nan, dtype=object)
    if len(uniques):
        mapped = fn(np.asarray(uniques, dtype=object))
        present = codes >= 0
        out[present] = mapped[codes[present]]
    return out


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
    that filter is given.  Each distinct postcode is worked on once.
    """
    n = len(df)
    if postcode_label is not None and postcode_label in df.columns:
        raw = df[postcode_label].to_numpy(dtype=object, copy=True)
        raw[pd.isna(raw)] = np.nan
    else:
        raw = np.full(n, np.nan, dtype=object)

    if country_label is not None and country_label in df.columns:
        country_codes, country_values = pd.factorize(df[country_label].to_numpy(dtype=object))
        groups = [(str(c).upper() if isinstance(c, str) else None, np.flatnonzero(country_codes == i))
                  for i, c in enumerate(country_values)]
        if (country_codes < 0).any():
            groups.append((None, np.flatnonzero(country_codes < 0)))
    else:
        groups = [(_country_of_locale(locale), np.arange(n))]

    addresses = None
    if full_address_label is not None and full_address_label in df.columns:
        addresses = df[full_address_label].to_numpy(dtype=object)

    keys = np.full(n, np.nan, dtype=object)
    for country, rows in groups:
        group_raw = raw[rows]
        if addresses is not None:
            gaps = pd.isna(group_raw)
            if gaps.any():
                group_raw[gaps] = _map_distinct(addresses[rows[gaps]],
                                                lambda u: _postcodes_in_addresses(u, country))
        keys[rows] = _map_distinct(group_raw, lambda u: _keys_of_postcodes(u, country))
    result = pd.Series(keys, index=df.index, dtype=object)
    if postcodes is not None:
        result = result.where(result.isin(list(postcodes)), np.nan)
    return result


__all__ = ["get_postcode_key_from_df", "postcodes_dict"]
