"""The date-part inverse: whole-column rounding gives the stamps of Series.dt.round."""

import numpy as np
import pandas as pd
import pytest

from tessaly.transformer.date_part import _NAT, _UNIT_NS, DatePartTransformer, _round_ns


@pytest.mark.parametrize("unit", sorted(_UNIT_NS))
def test_rounding_is_that_of_dt_round(unit):
    rng = np.random.default_rng(len(unit))
    size = _UNIT_NS[unit]
    ties = rng.integers(-10**6, 10**6, 2000) * size + size // 2
    ns = np.concatenate([rng.integers(-3 * 10**18, 3 * 10**18, 50_000), ties, ties - 1, ties + 1,
                         [0, size // 2, -(size // 2), 3 * size // 2, _NAT]])
    missing = ns == _NAT
    expected = pd.Series(ns.view("datetime64[ns]")).dt.round(unit).to_numpy().view(np.int64)
    np.testing.assert_array_equal(_round_ns(ns, missing, size), expected)


@pytest.mark.parametrize("dates, fmt", [
    (pd.Series(pd.date_range("2020-01-01", periods=300, freq="D")), None),
    (pd.Series(pd.date_range("2020-01-01 08:00", periods=300, freq="37min")), None),
    (pd.Series(pd.date_range("2021-03-27 22:00", periods=300, freq="h", tz="Europe/Oslo")), None),
    (pd.Series(pd.date_range("2020-01-01", periods=300, freq="D").strftime("%d.%m.%Y")), "%d.%m.%Y"),
])
def test_inverse_matches_the_series_rounding_inverse(dates, fmt):
    frame = dates.rename("t").to_frame()
    frame.loc[::29, "t"] = None
    part = DatePartTransformer("t", date_format=fmt).fit(frame)
    encoded = part.transform(frame.copy())
    rng = np.random.default_rng(5)
    seconds = encoded["t"].to_numpy() + rng.normal(0, 40_000, len(frame))
    drawn = encoded.assign(t=seconds.astype(np.float32))
    back = part.inverse_transform(drawn.copy())
    assert list(back.columns) == ["t"]
    # the same stamps through pandas' own rounding
    ns = np.round(drawn["t"].to_numpy(dtype=np.float64) * 1e9)
    missing = np.isnan(ns)
    stamps = pd.Series(np.where(missing, 0, ns).astype(np.int64).view("datetime64[ns]")).where(~missing)
    if part.resolution is not None:
        stamps = stamps.dt.round(part.resolution)
    if part.kind == "datetime_tz":
        expected = stamps.dt.tz_localize("UTC").dt.tz_convert(part.tz)
    elif part.kind == "text":
        expected = stamps.dt.round(part._resolution()).dt.strftime(fmt).astype(object).where(~missing, None)
    else:
        expected = stamps
    pd.testing.assert_series_equal(back["t"], expected.rename("t"), check_exact=True)
