"""The quantile-normal inverse: the one-pass row loop gives np.interp's values, masses and rounding exactly."""

import numpy as np
import pandas as pd
import pytest
from scipy.special import ndtr

from tessaly.transformer.child.urnow import _quantile_inverse
from tessaly.transformer.quantile import QuantileNormalTransformer


def _refs(kind, k, rng):
    refs = np.sort(rng.normal(size=k) * 1000.0)
    if kind == "ties":
        refs[k // 3: k // 3 + max(2, k // 10)] = refs[k // 3]
    elif kind == "constant_run_at_the_end":
        refs[-min(3, k):] = refs[-min(3, k)]
    elif kind == "infinite_ends":
        refs[0], refs[-1] = -np.inf, np.inf
    return refs


@pytest.mark.parametrize("k", [2, 3, 17, 1000])
@pytest.mark.parametrize("kind", ["plain", "ties", "constant_run_at_the_end", "infinite_ends"])
def test_grid_lookup_is_np_interp(k, kind):
    rng = np.random.default_rng(k)
    refs = _refs(kind, k, rng)
    grid = np.linspace(0.0, 1.0, k)
    u = np.concatenate([rng.random(50_000), grid, np.nextafter(grid, 2.0), np.nextafter(grid, -1.0),
                        [0.0, 1.0, np.nan, -0.5, 1.5, np.inf, -np.inf]])
    with np.errstate(invalid="ignore"):
        expected = np.interp(u, grid, refs)
    np.testing.assert_array_equal(_quantile_inverse(u, grid, refs, None, np.empty(0), False, None), expected)


def _old_inverse(q, df):
    """The inverse as written before the grid lookup: np.interp and a copying drop."""
    z = pd.to_numeric(df[q.name], errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
    refs = q.references
    x = np.where(np.isnan(z), np.nan, refs[0]) if len(refs) < 2 else np.interp(ndtr(z), q._grid(), refs)
    if q.n_masses and q.mass_column in df.columns:
        codes = pd.to_numeric(df[q.mass_column], errors="coerce").fillna(1).to_numpy().astype(np.int64)
        for j, mass in enumerate(q.masses):
            x = np.where(codes == j + 2, mass, x)
        df = df.drop(columns=[q.mass_column])
    if q.integer:
        x = np.round(x)
        if not np.isnan(x).any():
            x = x.astype(np.int64)
    elif q.decimals is not None:
        x = np.round(x, q.decimals)
    df[q.name] = x
    return df


@pytest.mark.parametrize("integer, with_nan", [(False, False), (True, False), (True, True)])
def test_inverse_matches_the_interpolating_inverse(integer, with_nan):
    rng = np.random.default_rng(4)
    values = np.r_[np.zeros(400), np.round(rng.gamma(2.0, 30.0, 1600), 0 if integer else 2)]
    q = QuantileNormalTransformer("v", n_masses=1, integer=integer).fit(pd.DataFrame({"v": values}))
    z = rng.normal(size=5000).astype(np.float32)
    if with_nan:
        z[::97] = np.nan
    drawn = pd.DataFrame({"v": z, "v_mass": rng.choice([0, 1, 2], 5000), "other": np.arange(5000)})
    expected = _old_inverse(q, drawn.copy())
    got = q.inverse_transform(drawn)
    assert got is drawn  # the mass column is dropped in place
    pd.testing.assert_frame_equal(got, expected, check_exact=True)


@pytest.mark.parametrize("values, codes", [
    (np.full(300, 7.25), None),  # a single reference
    (np.r_[np.zeros(100), np.arange(200.0)], [0.0, 1.0, 2.0, np.nan, 5.0]),  # codes read as numbers, unknown ones
    (np.r_[np.zeros(100), np.arange(200.0)], ["2", "1", None, "x", "2"]),
])
def test_inverse_of_other_columns_matches_the_interpolating_inverse(values, codes):
    q = QuantileNormalTransformer("v", n_masses=1).fit(pd.DataFrame({"v": values}))
    z = np.array([-9.0, -0.3, np.nan, 0.4, 9.0])
    frame = {"v": z} if codes is None else {"v": z, "v_mass": pd.Series(codes, dtype=object)}
    expected = _old_inverse(q, pd.DataFrame(frame))
    pd.testing.assert_frame_equal(q.inverse_transform(pd.DataFrame(frame)), expected, check_exact=True)


@pytest.mark.parametrize("grid, refs, codes, message", [
    ([0.0], [1.0], None, "at least two"),
    ([0.0, 0.5, 1.0], [1.0, 2.0], None, "references"),
    ([0.0, 1.0], [1.0, 2.0], [2, 2], "mass codes"),
])
def test_row_loop_refuses_mismatched_arrays(grid, refs, codes, message):
    with pytest.raises(ValueError, match=message):
        _quantile_inverse(np.array([0.5, 0.7, 0.9]), np.array(grid), np.array(refs), codes, np.array([1.0]), False, None)
