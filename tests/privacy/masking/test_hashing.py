"""HashingMask: keyed digests equal to the standard library's, memoised mapping, inverse and dictionary form."""

import hashlib
import hmac
import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.value import String
from tessaly.privacy.masking.hashing import HashingMask
from tessaly.transformer.base import Transformer


def reference(seed: str, value) -> str:
    return hmac.new(seed.encode("utf-8"), str(value).encode("utf-8"), hashlib.sha256).hexdigest()


@pytest.mark.parametrize(
    "key, data, digest",
    [
        # RFC 4231, test cases 1 and 2 (the vectors whose key and data are texts)
        pytest.param("\x0b" * 20, "Hi There",
                     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", id="rfc4231_1"),
        pytest.param("Jefe", "what do ya want for nothing?",
                     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", id="rfc4231_2"),
    ],
)
def test_rfc4231_vectors(key, data, digest):
    assert HashingMask("c", seed=key)._generate_hash(data) == digest


@pytest.mark.parametrize(
    "value",
    ["", "a", "x" * 55, "x" * 56, "x" * 64, "x" * 1000, "ünïcödé ✓ 🜁", 0, -17, 2.5, True, None.__class__],
    ids=["empty", "one", "55", "56_padding_edge", "64_block", "long", "unicode", "zero", "neg", "float", "bool",
         "type"],
)
@pytest.mark.parametrize("seed", ["k", "s" * 64, "s" * 65, "ключ"], ids=["short", "block", "over_block", "utf8"])
def test_digest_equals_hmac(seed, value):
    """Every message length and key length around the block size gives Python's hmac digest."""
    assert HashingMask("c", seed=seed)._generate_hash(value) == reference(seed, value)


def test_column_digests_and_memo():
    mask = HashingMask("c", seed="key")
    df = pd.DataFrame({"c": ["a", "b", "a", None], "d": [1, 2, 3, 4]})
    out = mask.transform(df)
    assert out is df
    assert df["c"].tolist()[:3] == [reference("key", "a"), reference("key", "b"), reference("key", "a")]
    assert df["c"].iloc[3] is None
    assert list(mask.mapping) == ["a", "b"]
    assert df["d"].tolist() == [1, 2, 3, 4]


def test_fit_hashes_text_forms_and_missing_marker():
    mask = HashingMask("c", seed="key")
    assert mask.fit(pd.DataFrame({"c": [1, 2, np.nan, 1]})) is mask
    assert mask.is_fitted()
    keys = list(mask.mapping)
    assert keys[:2] == ["1.0", "2.0"] and keys[2] is pd.NA
    assert mask.mapping["1.0"] == reference("key", "1.0")
    assert mask.mapping[pd.NA] == reference("key", "<NA>")


@pytest.mark.parametrize(
    "values",
    [
        pytest.param([3, 1, 3, 7], id="int"),
        pytest.param([1.5, np.nan, -2.0], id="float_with_nan"),
        pytest.param(["x", None, "y", "x"], id="text_with_none"),
        pytest.param([True, False, True], id="bool"),
        pytest.param(pd.to_datetime(["2017-04-09", None, "2018-12-31"]), id="datetime"),
    ],
)
def test_inverse_restores_values_and_types(values):
    """transform then inverse_transform gives the column back, dtype and missing cells included."""
    df = pd.DataFrame({"c": values})
    original = df["c"].copy()
    mask = HashingMask("c")
    mask.transform(df)
    assert df["c"].dropna().map(len).eq(64).all()
    mask.inverse_transform(df)
    pd.testing.assert_series_equal(df["c"], original)


def test_inverse_leaves_unknown_cells_unchanged():
    """A cell that is no recorded digest (another mask's digest, plain text) is kept, not blanked."""
    mask, other = HashingMask("c"), HashingMask("c")
    foreign = other._generate_hash("v")
    df = pd.DataFrame({"c": [mask._generate_hash("v"), foreign, "plain", None, 5]})
    mask.inverse_transform(df)
    assert df["c"].tolist() == ["v", foreign, "plain", None, 5]


def test_equal_values_of_different_types_share_one_entry():
    mask = HashingMask("c", seed="k")
    df = pd.DataFrame({"c": pd.Series([1, 1.0, True], dtype=object)})
    mask.transform(df)
    assert df["c"].nunique() == 1 and df["c"].iloc[0] == reference("k", 1)
    assert len(mask.mapping) == 1


def test_default_seeds_are_strong_and_distinct():
    a, b = HashingMask("c"), HashingMask("c")
    assert re.fullmatch("[0-9a-f]{64}", a._seed)  # 256 bits
    assert a._seed != b._seed
    assert a._generate_hash("v") != b._generate_hash("v")
    assert HashingMask("c", seed="s")._generate_hash("v") == HashingMask("c", seed="s")._generate_hash("v")


def test_empty_seed_refused():
    with pytest.raises(ValueError, match=re.escape("The seed of a HashingMask must not be empty.")):
        HashingMask("c", seed="")


def test_dictionary_form_writes_key_only_on_request():
    mask = HashingMask("c", seed="secret")
    mask.transform(pd.DataFrame({"c": ["a", "b"]}))
    d = mask.to_dict()
    assert list(d) == ["__class__", "name", "seed", "mapping"]
    assert d["__class__"] == "HashingMask" and d["name"] == "c"
    assert d["seed"] is None
    assert d["mapping"] is mask.mapping
    assert mask.to_dict(include_seed=True)["seed"] == "secret"


def test_dictionary_round_trip_keeps_digests():
    """With the key given explicitly the rebuilt mask hashes and inverts as the saved one."""
    mask = HashingMask("c")
    df = pd.DataFrame({"c": ["a", "b"]})
    mask.transform(df)
    restored = HashingMask.from_dict(mask.to_dict(include_seed=True))
    assert restored.mapping is mask.mapping
    assert restored._generate_hash("new") == mask._generate_hash("new")
    restored.inverse_transform(df)
    assert df["c"].tolist() == ["a", "b"]
    # without the key the stored digests still invert, new values get other digests
    keyless = HashingMask.from_dict(mask.to_dict())
    assert keyless._generate_hash("other") != HashingMask("c", seed=mask._seed)._generate_hash("other")
    assert keyless._generate_hash("a") == mask.mapping["a"]


class SubMask(HashingMask):
    def _generate_hash(self, val):
        return "h:" + str(val)


def test_subclass_override_and_class_forms():
    sub = SubMask.from_meta(String("col"))
    assert type(sub) is SubMask and repr(sub) == 'SubMask(name="col")'
    df = pd.DataFrame({"col": ["a", None]})
    sub.transform(df)
    assert df["col"].tolist() == ["h:a", None]
    assert type(SubMask.from_dict({"name": "col"})) is HashingMask
    assert isinstance(sub, Transformer)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        ({"name": "c", "seed": 5}, "Argument 'seed' has incorrect type (expected str, got int)"),
        ({"name": "c", "mapping": []}, "Argument 'mapping' has incorrect type (expected dict, got list)"),
    ],
)
def test_argument_types(kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        HashingMask(**kwargs)


def test_failures_leave_the_column():
    mask = HashingMask("c", mapping={"bad": 3})
    df = pd.DataFrame({"c": ["ok", "bad"]})
    with pytest.raises(TypeError, match=re.escape("Expected unicode, got int")):
        mask.transform(df)
    assert df["c"].tolist() == ["ok", "bad"]
    with pytest.raises(TypeError):
        mask.transform(pd.DataFrame({"c": [[1], [2]]}))
    with pytest.raises(KeyError):
        mask.fit(pd.DataFrame({"x": [1]}))
    with pytest.raises(KeyError):
        HashingMask.from_dict({"seed": "s"})


def test_surrogate_value_is_refused_cleanly():
    """A text UTF-8 cannot encode raises a clear error instead of hashing something else."""
    with pytest.raises(UnicodeEncodeError):
        HashingMask("c", seed="k")._generate_hash("\udcff")


def test_value_that_mutates_the_mapping_while_hashed():
    """Python code run by a cell's __hash__ may empty the mapping and the frame; nothing is read freed."""
    mask = HashingMask("c", seed="k")
    df = pd.DataFrame({"c": pd.Series(["a", "b"], dtype=object)})
    mask.transform(df)

    class Hostile:
        def __hash__(self):
            mask.mapping.clear()
            df.drop(index=df.index, inplace=True)
            return 1

        def __str__(self):
            return "hostile"

    frame = pd.DataFrame({"c": pd.Series([Hostile(), "a", Hostile()], dtype=object)})
    mask.transform(frame)
    assert frame["c"].tolist() == [reference("k", "hostile"), reference("k", "a"), reference("k", "hostile")]
    # the last __hash__ emptied the mapping again: only that cell's entry is left
    mask.inverse_transform(frame)
    assert isinstance(frame["c"].iloc[0], Hostile) and frame["c"].iloc[1] == reference("k", "a")
