"""Platform pieces of the address model: the Address and GroupedString metas, warn_once, the
country model's providers."""

import logging

import numpy as np
import pandas as pd
import pytest

from tessaly.config import AddressLabels, AddressModelConfig, AddressRecord, PostcodeModelConfig
from tessaly.metadata.base.meta import Meta
from tessaly.metadata.value import Address, GroupedString, String
from tessaly.model.models.person import CountryModel
import tessaly.metadata.value.categorical as categorical
import tessaly.util.logging as tessaly_logging
from tessaly.util.logging import warn_once

LABELS = AddressLabels(postcode="pc", city="city", country="cc")


def frame():
    return pd.DataFrame({"x": [1, 2, 3, 4], "pc": ["AB1 2CD", None, None, "E1 6AN"],
                         "city": ["Leeds", "York|North", None, "London\\"], "cc": ["GB", "GB", None, None]})


def test_value_package_exports_the_same_objects():
    assert categorical.GroupedString is GroupedString
    from tessaly.metadata.value.address import Address as direct
    assert direct is Address


@pytest.mark.parametrize("labels, error", [
    pytest.param(AddressLabels(), "At least one of labels must be given", id="no_label"),
    pytest.param(AddressLabels(city="addr"), "Value of 'name' can't be equal to any other label.", id="name_is_label"),
    pytest.param(AddressLabels(city="c", street="c"), "There can't be any duplicated labels.", id="duplicates"),
])
def test_address_refuses_bad_labels(labels, error):
    with pytest.raises(ValueError, match=error):
        Address("addr", labels=labels)


def test_address_refuses_unsupported_locale():
    with pytest.raises(ValueError, match="xx_YY"):
        Address("addr", labels=LABELS, locales=["xx_YY"])
    assert Address("addr", labels=LABELS, locales="en_GB").locales == ("en_GB",)


def test_address_split_and_join_round_trip():
    """Missing parts, wholly missing rows and a separator inside the last part survive."""
    meta = Address("addr", labels=AddressLabels(postcode="pc", country="cc", city="city"))
    df = frame()[["x", "pc", "cc", "city"]]
    before = df.copy()
    meta.revert_df_from_children(df)
    assert list(df.columns) == ["x", "addr"]
    assert df["addr"].tolist() == ["AB1 2CD|Leeds|GB", "<NA>|York\\pNorth|GB", None, "E1 6AN|London\\\\|<NA>"]
    meta.convert_df_for_children(df)
    assert sorted(df.columns) == sorted(before.columns)
    pd.testing.assert_frame_equal(df[before.columns].astype(object).where(df[before.columns].notna(), None),
                                  before.astype(object).where(before.notna(), None), check_dtype=False)


def test_address_params_children_and_rate():
    meta = Address("addr", labels=LABELS)
    assert list(meta.params) == list(AddressRecord.__dataclass_fields__)
    assert meta.keys() == ["pc", "city", "cc"] and isinstance(meta["cc"], String)
    with pytest.raises(KeyError):
        meta["nope"]
    assert meta.nan_freq is None
    meta.extract(frame())
    assert meta.nan_freq == 0.25 and meta["pc"].nan_freq == 0.5
    assert sorted(meta.categories) == sorted(["AB1 2CD|Leeds|GB", "<NA>|York\\pNorth|GB", "E1 6AN|London\\\\|<NA>"])


def test_address_unfold_restores_the_frame():
    meta = Address("addr", labels=LABELS)
    df = frame()
    meta.revert_df_from_children(df)
    before = df.copy()
    with pytest.raises(RuntimeError):
        with meta.unfold(df):
            assert {"pc", "city", "cc"} <= set(df.columns) and "addr" not in df.columns
            raise RuntimeError
    pd.testing.assert_frame_equal(df, before)


def test_address_dictionary_form():
    meta = Address("addr", labels=LABELS, locales=["en_GB"])
    meta.extract(frame())
    back = Meta.from_name_and_dict("Address", meta.to_dict())
    assert type(back) is Address and back.to_dict() == meta.to_dict() and back.locales == ("en_GB",)


def test_grouped_string_fold():
    meta = GroupedString(name="postcode_country", nan_freq=0.1, labels={"postcode": "pc", "country": "cc"})
    df = frame()
    before = df.copy()
    with meta.fold(df):
        assert list(df.columns) == ["x", "city", "postcode_country"]
        assert df["postcode_country"].tolist() == ["AB1 2CD|GB", "<NA>|GB", None, "E1 6AN|<NA>"]
    pd.testing.assert_frame_equal(df, before)
    with pytest.raises(KeyError):
        with meta.fold(df):
            raise KeyError("x")
    pd.testing.assert_frame_equal(df, before)
    meta.extract(df)
    assert meta.nan_freq == 0.1 and len(meta.categories) == 3
    back = GroupedString.from_dict(meta.to_dict())
    assert back.labels == meta.labels and back.to_dict() == meta.to_dict()


def test_warn_once_per_text_and_logger(caplog, monkeypatch):
    monkeypatch.setattr(tessaly_logging, "_seen", set())
    caplog.set_level(logging.WARNING)
    a, b = logging.getLogger("tessaly.test.a"), logging.getLogger("tessaly.test.b")
    for _ in range(3):
        warn_once(a, "one")
        warn_once(a, "two")
        warn_once(b, "one")
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("tessaly.test.a", "one"), ("tessaly.test.a", "two"), ("tessaly.test.b", "one")]


def test_country_model_providers():
    meta = String("cc")
    df = pd.DataFrame({"cc": ["GB", "germany", "Atlantis", None, "GB"]})
    meta.extract(df)
    model = CountryModel(meta).fit(df)
    providers = model.country_to_provider_map
    assert set(providers) == {"GB", "germany", "Atlantis"}
    assert providers["GB"]._locales == ["en_GB"] and providers["germany"]._locales[0].endswith("_DE")
    assert providers["Atlantis"] is providers["GB"]
    np.random.seed(0)
    assert set(model.sample(200, produce_nans=False)["cc"]) == {"GB", "germany", "Atlantis"}


def test_address_model_config_round_trip():
    from dataclasses import asdict

    config = AddressModelConfig(learn_postcodes=True, postcode_level=2,
                                postcode_model_config=PostcodeModelConfig(postcode_level=1))
    assert AddressModelConfig(**asdict(config)) == config
