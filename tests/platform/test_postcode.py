"""Postcode keys (tessaly.util.postcode) and the postcode model."""

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.exceptions import MetaNotExtractedError
from tessaly.metadata.value import String
from tessaly.model.models import DiscreteModel, PostcodeModel
from tessaly.model.models.postcode import POSTCODE_USAGE_EXPLAINER
from tessaly.util import get_postcode_key_from_df, postcodes_dict


def keys(values, **kwargs):
    df = pd.DataFrame({"p": values}, index=[10 + i for i in range(len(values))])
    out = get_postcode_key_from_df(df, postcode_label="p", **kwargs)
    assert out.index.equals(df.index)
    return [None if pd.isna(v) else v for v in out]


@pytest.mark.parametrize("values, kwargs, expected", [
    pytest.param(["sw1a 1aa", "W1 1AA", "EC1A1BB", "SW1A"], {"locale": "en_GB"}, ["SW1A", "W1", "EC1A", "SW1A"],
                 id="gb_outward_codes"),
    pytest.param(["12345-6789", "12345"], {"locale": "en_US"}, ["12345", "12345"], id="us_zip"),
    pytest.param(["K1A 0B1"], {"locale": "fr_CA"}, ["K1A"], id="ca_area"),
    pytest.param([None, np.nan, "  "], {"locale": "en_GB"}, [None, None, None], id="missing"),
    pytest.param(["ZZ 9"], {"locale": "en_GB"}, ["ZZ9"], id="unmatched_kept_whole"),
    pytest.param(["SW1A 1AA", "W1 1AA"], {"locale": "en_GB", "postcodes": ["W1"]}, [None, "W1"], id="filter"),
    pytest.param(["SW1A 1AA"], {}, ["SW1A"], id="no_country_tries_all"),
])
def test_keys(values, kwargs, expected):
    assert keys(values, **kwargs) == expected


def test_country_column_and_full_address():
    df = pd.DataFrame({"p": ["SW1A 1AA", "12345-1111", None],
                       "c": ["gb", "US", "GB"],
                       "f": [None, None, "1 High St, London EC1A 1BB"]})
    out = get_postcode_key_from_df(df, postcode_label="p", country_label="c", full_address_label="f")
    assert out.tolist() == ["SW1A", "12345", "EC1A"]
    assert get_postcode_key_from_df(df.iloc[:0], postcode_label="p").tolist() == []
    assert all(k.isupper() and len(k) == 2 for k in postcodes_dict)


def frame():
    return pd.DataFrame({"pc": ["SW1A 1AA", "SW1A 2AA", "W1 1AA", None, "EC1A 1BB", "SW1A 1AA"]})


def test_model_fit_and_categories():
    model = PostcodeModel(meta=String("pc"), postcode_label="pc", locale="en_GB")
    assert isinstance(model, DiscreteModel) and model.name == "pc" and isinstance(POSTCODE_USAGE_EXPLAINER, str)
    with pytest.raises(MetaNotExtractedError):
        model.categories
    assert model.fit(frame()) is model
    assert model.categories == ["SW1A", "W1", "EC1A"]


def test_model_samples_real_postcodes():
    df = frame()
    model = PostcodeModel(meta=String("pc"), postcode_label="pc", locale="en_GB").fit(df)
    sample = model.sample(n=200, produce_nans=False)
    assert len(sample) == 200 and set(sample["pc"]) <= set(df["pc"].dropna())
    assert (sample["pc"].str.startswith("SW1A").mean()) > 0.3
    with_nans = model.sample(n=400)
    assert 0 < with_nans["pc"].isna().sum() < 200

    conditions = pd.DataFrame({"pc": ["SW1A", None, "W1", "NOPE"]}, index=[3, 4, 5, 6])
    given = model.sample(conditions=conditions)
    assert given.index.tolist() == [3, 4, 5, 6]
    assert given[3].startswith("SW1A ") and pd.isna(given[4]) and given[5] == "W1 1AA"
    assert given[6] in set(df["pc"].dropna())


def test_model_dictionary_round_trip():
    model = PostcodeModel(meta=String("pc"), postcode_label="pc", locale="en_GB").fit(frame())
    again = PostcodeModel.from_dict(model.to_dict())
    assert type(again) is PostcodeModel and again.categories == model.categories and again.locale == "en_GB"
    assert set(again.sample(n=20, produce_nans=False)["pc"]) <= set(frame()["pc"].dropna())


class GroupMeta(String):
    """A grouped meta as the address model builds it: folded column plus its labels."""

    def __init__(self, name, labels, **kw):
        super().__init__(name, **kw)
        self.labels = labels


def test_grouped_columns_folded_or_not():
    labels = {"postcode": "pc", "city": "town"}
    folded = pd.DataFrame({"postcode_city": ["SW1A 1AA|London", "M1 1AE|Manchester", None]})
    model = PostcodeModel(meta=GroupMeta("postcode_city", labels), postcode_label="pc", locale="en_GB")
    model.fit(folded)
    assert model.categories == ["SW1A", "M1"]
    sample = model.sample(n=10, produce_nans=False)
    assert sample.columns.tolist() == ["pc", "town"]
    pairs = set(zip(sample["pc"], sample["town"]))
    assert pairs <= {("SW1A 1AA", "London"), ("M1 1AE", "Manchester")}
    plain = pd.DataFrame({"pc": ["SW1A 1AA"], "town": ["London"]})
    model2 = PostcodeModel(meta=GroupMeta("postcode_city", labels), postcode_label="pc", locale="en_GB").fit(plain)
    assert model2.categories == ["SW1A"]
