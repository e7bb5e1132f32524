"""Country code tables: sizes, order, aliases and lookups."""

import json
import os
import unicodedata

import pytest

from tessaly.util.locale.nimbrel import nimbrel
from tessaly.util.locale.pendrow import name_to_alpha2
from tessaly.util.locale.ruskel import ruskel

ALIASES = {"iran": "IR", "south korea": "KR", "moldova": "MD", "russia": "RU", "turkey": "TR",
           "taiwan": "TW", "uk": "GB", "venezuela": "VE", "vietnam": "VN"}
ISO_CODES = "/usr/share/iso-codes/json/iso_3166-1.json"



def test_sizes_and_value_sets():
    assert (len(name_to_alpha2), len(ruskel), len(nimbrel)) == (258, 249, 249)
    values = set(nimbrel.values())
    assert len(values) == 249
    assert set(name_to_alpha2.values()) == values == set(ruskel.values())
    for table in (name_to_alpha2, ruskel, nimbrel):
        assert all(type(k) is str and type(v) is str for k, v in table.items())
        assert all(len(v) == 2 and v.isascii() and v.isupper() for v in table.values())


def test_keys_are_lower_case_nfc_single_blanks():
    for table in (name_to_alpha2, ruskel, nimbrel):
        for key in table:
            assert key == key.lower() == key.strip()
            assert "  " not in key
            assert unicodedata.normalize("NFC", key) == key


def test_standard_rows_line_up_in_alpha3_order():
    """The i-th standard row of each table belongs to the same country, in alpha-3 order."""
    alpha3 = list(nimbrel)
    assert alpha3 == sorted(alpha3) and alpha3[0] == "abw" and alpha3[-1] == "zwe"
    pendrow_std = [v for k, v in name_to_alpha2.items() if k not in ALIASES]
    assert pendrow_std == list(nimbrel.values()) == list(ruskel.values())


def test_aliases_stand_after_their_country():
    keys = list(name_to_alpha2)
    for alias, code in ALIASES.items():
        assert name_to_alpha2[alias] == code
        if alias != "uk":
            assert name_to_alpha2[keys[keys.index(alias) - 1]] == code
    at = keys.index("uk")
    assert keys[at - 1:at + 2] == ["united states", "uk", "uzbekistan"]
    at = keys.index("united kingdom")
    assert keys[at - 1:at + 2] == ["gabon", "united kingdom", "georgia"]
    assert keys[:3] == ["aruba", "afghanistan", "angola"]
    assert keys[-5:] == ["samoa", "yemen", "south africa", "zambia", "zimbabwe"]


@pytest.mark.parametrize("table,key,code", [
    (name_to_alpha2, "syria", "SY"), (ruskel, "syrian arab republic", "SY"),
    (name_to_alpha2, "uk", "GB"), (name_to_alpha2, "united kingdom", "GB"),
    (ruskel, "united kingdom of great britain and northern ireland", "GB"), (nimbrel, "gbr", "GB"),
    (name_to_alpha2, "türkiye", "TR"), (name_to_alpha2, "turkey", "TR"), (ruskel, "republic of türkiye", "TR"),
    (name_to_alpha2, "czechia", "CZ"), (ruskel, "czech republic", "CZ"),
    (name_to_alpha2, "viet nam", "VN"), (name_to_alpha2, "vietnam", "VN"),
    (ruskel, "socialist republic of viet nam", "VN"), (nimbrel, "deu", "DE"), (nimbrel, "che", "CH"),
    (nimbrel, "twn", "TW"), (ruskel, "the state of eritrea", "ER"), (ruskel, "the state of palestine", "PS"),
    (name_to_alpha2, "côte d'ivoire", "CI"), (name_to_alpha2, "virgin islands, u.s.", "VI"),
])
def test_lookups(table, key, code):
    assert table[key] == code


@pytest.mark.parametrize("table,key", [
    (name_to_alpha2, "syrian arab republic"), (ruskel, "syria"), (ruskel, "czechia"),
    (name_to_alpha2, "czech republic"), (ruskel, "viet nam"), (ruskel, "vietnam"),
    (name_to_alpha2, "France"), (name_to_alpha2, " france"), (nimbrel, "GBR"),
    (name_to_alpha2, "tu\u0308rkiye"),  # combining diaeresis is not normalised
])
def test_not_found(table, key):
    assert key not in table
    with pytest.raises(KeyError):
        table[key]


def test_alpha2_codes_are_no_keys():
    for code in nimbrel.values():
        for table in (name_to_alpha2, ruskel, nimbrel):
            assert code not in table and code.lower() not in table


def test_shared_keys_agree():
    shared = [k for k in ruskel if k in name_to_alpha2]
    assert len(shared) == 83
    assert all(ruskel[k] == name_to_alpha2[k] for k in shared)


@pytest.mark.skipif(not os.path.exists(ISO_CODES), reason="Debian's iso-codes data is not installed")
def test_against_iso_codes_data():
    with open(ISO_CODES, encoding="utf-8") as f:
        entries = sorted(json.load(f)["3166-1"], key=lambda e: e["alpha_3"])
    assert list(nimbrel.items()) == [(e["alpha_3"].lower(), e["alpha_2"]) for e in entries]
    standard = [k for k in name_to_alpha2 if k not in ALIASES]
    for key, entry in zip(standard, entries):
        assert key in (entry["name"].lower(), entry.get("common_name", "").lower())
