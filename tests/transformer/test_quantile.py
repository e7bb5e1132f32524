"""The quantile-normal inverse: the grid lookup gives np.interp's values exactly."""

import numpy as np
import pandas as pd
import pytest
from scipy.special import ndtr

from tessaly.transformer.quantile import QuantileNormalTransformer, _interp_on_grid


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
    np.testing.assert_array_equal(_interp_on_grid(u, grid, refs), expected)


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
