"""WexlowMask: a date-time column reduced to one component; format given or inferred once; never inverted."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.exceptions import UnknownDateFormatError
from tessaly.metadata.value import DateTime
from tessaly.privacy.masking.wexlow import WexlowMask
from tessaly.transformer.exceptions import NonInvertibleTransformError


@pytest.mark.parametrize(
    "values, portion, expected",
    [
        pytest.param(["2017-04-09", "2018-12-31"], None, [2017, 2018], id="year_default"),
        pytest.param(["2017-04-09", "2018-12-31"], "", [2017, 2018], id="empty_portion_is_year"),
        pytest.param(["2017-04-09", "2018-12-31"], "month", [4, 12], id="month"),
        pytest.param(["09/04/2017", "31/12/2018"], "day", [9, 31], id="day_first_format"),
        pytest.param(pd.to_datetime(["2017-04-09 13:45:00", "2018-12-31 01:00:00"]), "hour", [13, 1],
                     id="datetime_dtype"),
    ],
)
def test_component_kept(values, portion, expected):
    df = pd.DataFrame({"d": values, "other": [1, 2]})
    mask = WexlowMask("d", portion=portion)
    assert mask.fit(df) is mask
    assert mask.transform(df) is df
    assert df["d"].tolist() == expected
    assert df["other"].tolist() == [1, 2]
    assert list(df.columns) == ["d", "other"]


def test_format_inferred_once_and_kept():
    mask = WexlowMask("d")
    assert mask.portion == "year" and mask.date_format is None
    mask.fit(pd.DataFrame({"d": ["09/04/2017", "31/12/2018"]}))
    assert mask.date_format == "%d/%m/%Y"
    mask.fit(pd.DataFrame({"d": ["2017-04-09"]}))
    assert mask.date_format == "%d/%m/%Y"
    given = WexlowMask("d", date_format="%Y|%m|%d")
    given.fit(pd.DataFrame({"d": ["2017|04|09"]}))
    assert given.date_format == "%Y|%m|%d"


def test_datetime_dtype_gets_the_full_format():
    mask = WexlowMask("d")
    mask.fit(pd.DataFrame({"d": pd.to_datetime(["2017-04-09"])}))
    assert mask.date_format == "%Y-%m-%d %H:%M:%S"


def test_missing_cells_stay_missing():
    df = pd.DataFrame({"d": ["2017-04-09", None, "2019-01-02"]})
    WexlowMask("d").fit(df).transform(df)
    assert df["d"].iloc[[0, 2]].tolist() == [2017, 2019]
    assert np.isnan(df["d"].iloc[1])


def test_unparseable_or_unknown_portion_leaves_column():
    df = pd.DataFrame({"d": ["2017-04-09", "not a date"]})
    mask = WexlowMask("d", date_format="%Y-%m-%d")
    with pytest.raises(ValueError):
        mask.transform(df)
    assert df["d"].tolist() == ["2017-04-09", "not a date"]
    ok = pd.DataFrame({"d": ["2017-04-09"]})
    with pytest.raises(AttributeError):
        WexlowMask("d", portion="fortnight").transform(ok)
    assert ok["d"].tolist() == ["2017-04-09"]


def test_unknown_format_propagates_and_fit_stays_unfitted():
    mask = WexlowMask("d")
    with pytest.raises(UnknownDateFormatError, match=re.escape("Unable to infer date format for column ")):
        mask.fit(pd.DataFrame({"d": ["soon", "later"]}))
    assert mask.date_format is None and not mask.is_fitted()


def test_inverse_always_raises():
    mask = WexlowMask("d")
    df = pd.DataFrame({"d": [2017]})
    for frame in (df, pd.DataFrame()):
        with pytest.raises(NonInvertibleTransformError) as info:
            mask.inverse_transform(frame)
        assert info.value.args == ()
    assert df["d"].tolist() == [2017]


def test_dictionary_form_and_constructors():
    mask = WexlowMask("d")
    assert mask.to_dict() == {"__class__": "WexlowMask", "name": "d", "date_format": None, "portion": "year"}
    assert list(mask.to_dict()) == ["__class__", "name", "date_format", "portion"]
    rebuilt = WexlowMask.from_dict(mask.to_dict())
    assert rebuilt.date_format is None and not rebuilt.is_fitted()
    mask.fit(pd.DataFrame({"d": ["09/04/2017"]}))
    again = WexlowMask.from_dict({"name": "d", "date_format": mask.date_format, "portion": "month"})
    assert (again.date_format, again.portion) == ("%d/%m/%Y", "month")
    assert WexlowMask.from_dict({"name": "d"}).portion == "year"
    with pytest.raises(KeyError):
        WexlowMask.from_dict({"portion": "year"})
    meta_mask = WexlowMask.from_meta(DateTime("when"))
    assert (meta_mask.name, meta_mask.portion, meta_mask.date_format) == ("when", "year", None)
    assert repr(meta_mask) == 'WexlowMask(name="when")'


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": 3}, "Argument 'name' has incorrect type (expected str, got int)"),
        ({"name": "d", "portion": 1}, "Argument 'portion' has incorrect type (expected str, got int)"),
        ({"name": "d", "date_format": b"%Y"}, "Argument 'date_format' has incorrect type (expected str, got bytes)"),
    ],
)
def test_argument_types(kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        WexlowMask(**kwargs)
