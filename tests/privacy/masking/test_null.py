"""NanMask: a column blanked to empty texts in place; a missing column is an error; never inverted."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata import Mostrel
from tessaly.metadata.value import DateTime
from tessaly.privacy.masking.null import NanMask
from tessaly.transformer.exceptions import NonInvertibleTransformError


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(["some_example_value", 3, None, np.nan], id="mixed_with_missing"),
        pytest.param([1.5, np.nan, 2.0, 3.0], id="float"),
        pytest.param(pd.to_datetime(["2017-04-09", None, "2018-01-01", "2019-01-01"]), id="datetime"),
    ],
)
def test_blanks_every_cell(values):
    df = pd.DataFrame({"a": [1, 2, 3, 4], "c": values, "z": list("wxyz")})
    mask = NanMask("c")
    assert mask.fit(df) is mask and mask.is_fitted()
    assert mask.transform(df) is df
    assert df["c"].tolist() == [""] * 4
    assert list(df.columns) == ["a", "c", "z"]
    assert df["a"].tolist() == [1, 2, 3, 4]


def test_empty_frame_stays_empty():
    df = pd.DataFrame({"c": pd.Series([], dtype=float)})
    NanMask("c").transform(df)
    assert len(df) == 0 and list(df.columns) == ["c"]


def test_missing_column_raises_key_error():
    """The frame is neither given a new column nor left unmasked silently."""
    df = pd.DataFrame({"other": ["secret"]})
    with pytest.raises(KeyError):
        NanMask("c").transform(df)
    assert list(df.columns) == ["other"]


def test_inverse_always_raises():
    df = pd.DataFrame({"c": [""]})
    for frame in (df, pd.DataFrame({"x": [1]})):
        with pytest.raises(NonInvertibleTransformError) as info:
            NanMask("c").inverse_transform(frame)
        assert info.value.args == ()
    assert df["c"].tolist() == [""]


def test_dictionary_form_and_constructors():
    mask = NanMask("c")
    assert list(mask.to_dict().items()) == [("__class__", "NanMask"), ("name", "c")]
    rebuilt = NanMask.from_dict({"name": "c", "extra": 1, "__class__": "Other"})
    assert type(rebuilt) is NanMask and rebuilt.name == "c"
    with pytest.raises(KeyError):
        NanMask.from_dict({})
    for meta in (Mostrel("m"), DateTime("d")):
        assert NanMask.from_meta(meta).name == meta.name
    assert repr(NanMask("col \udcff")) == 'NanMask(name="col \udcff")'


@pytest.mark.parametrize("name, got", [(None, "NoneType"), (1, "int"), (b"c", "bytes")])
def test_name_type(name, got):
    with pytest.raises(TypeError, match=re.escape(f"Argument 'name' has incorrect type (expected str, got {got})")):
        NanMask(name)
