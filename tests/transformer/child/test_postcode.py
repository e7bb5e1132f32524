"""The postcode transformer: PostcodeTransformer."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.exceptions import MetaNotExtractedError
from tessaly.metadata.value import String
from tessaly.model.models import PostcodeModel
from tessaly.transformer.base import Transformer
from tessaly.transformer.child import postcode
from tessaly.transformer.child.postcode import PostcodeTransformer
from tessaly.util import get_postcode_key_from_df


def addresses():
    return pd.DataFrame({
        "p": ["SW1A 1AA", "W1 1AA", None],
        "c": ["GB", "GB", "GB"],
        "f": ["10 Downing St", "Oxford St", "1 High St, London EC1A 1BB"],
    })


def test_module_and_construction():
    assert postcode.PostcodeModel is PostcodeModel and postcode.get_postcode_key_from_df is get_postcode_key_from_df
    t = PostcodeTransformer("k", "p")
    assert issubclass(PostcodeTransformer, Transformer) and t.is_fitted()
    assert (t.country_label, t.locale, t.full_address_label, t.postcodes) == (None, None, None, None)
    assert repr(t) == str(t) == 'PostcodeTransformer(name="k", postcode_label="p", full_address_label="None")'
    assert t.fit(addresses()) is t
    assert t.in_columns == ["p"]
    assert PostcodeTransformer("k", "p", full_address_label="f").in_columns == ["p", "f"]
    assert t.out_columns == ["k"]


@pytest.mark.parametrize("args, argument, got", [
    pytest.param((1, "p"), "name", "int", id="name"),
    pytest.param(("k", None), "postcode_label", "NoneType", id="postcode_label"),
    pytest.param(("k", "p", 3), "country_label", "int", id="country_label"),
    pytest.param(("k", "p", None, 4), "locale", "int", id="locale"),
])
def test_argument_types(args, argument, got):
    with pytest.raises(TypeError, match=re.escape(
            f"Argument '{argument}' has incorrect type (expected str, got {got})")):
        PostcodeTransformer(*args)


def test_transform_writes_keys_and_drops_postcodes():
    df = addresses()
    t = PostcodeTransformer("k", "p", "c", None, "f")
    assert t.transform(df, produce_nans=False) is df
    assert df.columns.tolist() == ["c", "f", "k"]
    assert df["k"].tolist() == ["SW1A", "W1", "EC1A"]
    assert t.inverse_transform(df, produce_nans=True, other=1) is df and df.columns.tolist() == ["c", "f", "k"]


def test_key_column_named_like_postcode_column_is_kept():
    df = pd.DataFrame({"p": ["SW1A 1AA", "W1 1AA"], "z": [1, 2]})
    PostcodeTransformer("p", "p", locale="en_GB").transform(df)
    assert df.columns.tolist() == ["p", "z"] and df["p"].tolist() == ["SW1A", "W1"]


def test_arguments_passed_to_key_function(monkeypatch):
    seen = {}

    def fake(df, **kwargs):
        seen.update(kwargs)
        return pd.Series("K", index=df.index)

    monkeypatch.setattr(postcode, "get_postcode_key_from_df", fake)
    df = addresses()
    PostcodeTransformer("k", "p").transform(df)
    assert seen == {"postcode_label": "p", "country_label": None, "locale": None, "full_address_label": None,
                    "postcodes": None}
    assert df["k"].tolist() == ["K"] * 3


def test_failures(monkeypatch):
    df = addresses()
    with pytest.raises(KeyError):
        PostcodeTransformer("k", "absent").transform(df)
    assert "k" in df  # the keys were written before the drop failed

    def boom(df, **kwargs):
        raise RuntimeError("no keys")

    monkeypatch.setattr(postcode, "get_postcode_key_from_df", boom)
    df = addresses()
    with pytest.raises(RuntimeError):
        PostcodeTransformer("k", "p").transform(df)
    assert df.columns.tolist() == ["p", "c", "f"]


def test_from_meta_reads_the_postcode_model():
    df = pd.DataFrame({"p": ["SW1A 1AA", "SW1A 2AA", "W1 1AA", None]})
    model = PostcodeModel(meta=String("p"), postcode_label="p", locale="en_GB")
    with pytest.raises(MetaNotExtractedError):
        PostcodeTransformer.from_meta(model)
    model.fit(df)
    t = PostcodeTransformer.from_meta(model)
    assert (t.name, t.postcode_label, t.locale, t.postcodes) == ("p", "p", "en_GB", ["SW1A", "W1"])
    fresh = pd.DataFrame({"p": ["SW1A 9ZZ", "EC1A 1BB"]})
    t.transform(fresh)
    assert fresh["p"].tolist()[0] == "SW1A" and pd.isna(fresh["p"].tolist()[1])
