"""The standard-scaling transformer: Urnow."""

import re

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import StandardScaler

from tessaly.config import UrnowTransformerConfig
from tessaly.metadata.factory import MetaExtractor
from tessaly.transformer.base import Transformer
from tessaly.transformer.child import urnow
from tessaly.transformer.child.urnow import Urnow


def column(values):
    return pd.DataFrame({"v": values})


def test_construction_and_text():
    t = Urnow("v")
    assert issubclass(Urnow, Transformer) and urnow._Urnow is StandardScaler
    assert isinstance(t._transformer, StandardScaler) and t.noise == 0.0
    assert repr(t) == str(t) == 'Urnow(name="v", with_mean=True, with_std="True", noise=0.0)'
    cfg = UrnowTransformerConfig(with_mean=False, with_std=True, noise=0.1)
    t = Urnow("v", config=cfg)
    assert repr(t) == 'Urnow(name="v", with_mean=False, with_std="True", noise=0.1)'
    assert t.in_columns == t.out_columns == ["v"]
    with pytest.raises(TypeError, match=re.escape("Argument 'name' has incorrect type (expected str, got int)")):
        Urnow(1)

    class Partial:
        with_mean = True
        with_std = True

    with pytest.raises(AttributeError):
        Urnow("v", config=Partial())


@pytest.mark.parametrize("values, mean", [
    pytest.param([1.0, 2.0, 3.0, 4.0, np.nan], 2.5, id="no_dominant_value"),
    pytest.param([0.0] * 8 + [5.0] * 2, 2.5, id="dominant_value_folded"),
    pytest.param([1.0] * 6 + [np.nan] * 4 + [], 1.0, id="missing_rows_count_in_n"),
])
def test_fit_on_folded_resample(values, mean):
    t = Urnow("v")
    assert t.fit(column(values)) is t and t.is_fitted()
    assert t._transformer.mean_[0] == pytest.approx(mean)


def test_missing_rows_fold_the_only_value():
    """Six rows of 1.0 among ten: the value enters the fit min(10 - 6, 6) = 4 times."""
    t = Urnow("v").fit(column([1.0] * 6 + [np.nan] * 4))
    assert t._transformer.n_samples_seen_ == 4


@pytest.mark.parametrize("values", [[3.0, 3.0, 3.0], [np.nan, np.nan]])
def test_constant_or_empty_column_cannot_be_fitted(values):
    t = Urnow("v")
    with pytest.raises(ValueError):
        t.fit(column(values))
    assert not t.is_fitted() and t._nonnegative


def test_transform_and_inverse_round_trip():
    df = column([1.0, 2.0, np.nan, 4.0])
    t = Urnow("v").fit(df)
    out = t.transform(df)
    assert out is df and df["v"].dtype == np.float32 and np.isnan(df["v"].iloc[2])
    assert df["v"].iloc[[0, 1, 3]].mean() == pytest.approx(0.0, abs=1e-6)
    back = t.inverse_transform(df, produce_nans=False)
    assert back is df
    np.testing.assert_allclose(df["v"].to_numpy(), [1.0, 2.0, np.nan, 4.0], rtol=1e-6)


@pytest.mark.parametrize("noise, scaled, expected", [
    pytest.param(0.1, [0.3, 0.5, -1.0], [0.0, 0.5, 0.0], id="noise_band_clipped"),
    pytest.param(0.0, [0.3, 0.5, -1.0], [0.3, 0.5, 0.0], id="only_negatives_clipped"),
    pytest.param(None, [0.3, -1.0, np.nan], [0.3, 0.0, np.nan], id="missing_stays_missing"),
])
def test_inverse_clips_nonnegative_column(noise, scaled, expected):
    t = Urnow("v", config=UrnowTransformerConfig(with_mean=False, with_std=False, noise=noise))
    t.fit(column([0.0, 1.0, 2.0]))
    df = column(scaled)
    t.inverse_transform(df)
    np.testing.assert_allclose(df["v"].to_numpy(), expected, atol=1e-6)


def test_negative_column_is_not_clipped():
    t = Urnow("v", config=UrnowTransformerConfig(with_mean=False, with_std=False)).fit(column([-1.0, 1.0, 2.0]))
    df = column([-3.0])
    t.inverse_transform(df)
    assert df["v"].tolist() == [-3.0] and not t._nonnegative


def test_noise_differs_between_calls():
    cfg = UrnowTransformerConfig(noise=0.5)
    t = Urnow("v", config=cfg).fit(column([1.0, 2.0, 3.0, 4.0]))
    a, b = t.transform(column([1.0, 2.0])), t.transform(column([1.0, 2.0]))
    assert not np.allclose(a["v"], b["v"])
    quiet = Urnow("v").fit(column([1.0, 2.0, 3.0, 4.0]))
    assert quiet.transform(column([1.0, 2.0])).equals(quiet.transform(column([1.0, 2.0])))


def test_unfitted_transform_leaves_frame_unchanged():
    """The fitted check comes before the noise, so a refused transform changes nothing."""
    t = Urnow("v", config=UrnowTransformerConfig(noise=1.0))
    df = column([1.0, 2.0])
    with pytest.raises(NotFittedError):
        t.transform(df)
    assert df["v"].tolist() == [1.0, 2.0]
    with pytest.raises(NotFittedError):
        t.inverse_transform(df)


def test_missing_column():
    with pytest.raises(KeyError):
        Urnow("v").fit(pd.DataFrame({"w": [1.0, 2.0]}))


def test_from_meta_and_default_config():
    df = pd.DataFrame({"f": [1.5, 2.5, 4.0, np.nan]})
    meta = MetaExtractor.extract(df)

    class Sub(Urnow):
        pass

    t = Sub.from_meta(meta["f"], config=UrnowTransformerConfig(noise=0.2))
    assert type(t) is Sub and t.name == "f" and t.noise == 0.2
    plain = Urnow.from_meta(meta["f"]).fit(df)
    original = df.copy()
    plain.inverse_transform(plain.transform(df))
    np.testing.assert_allclose(df["f"], original["f"], rtol=1e-6)


@pytest.mark.parametrize("with_mean, with_std, noise", [(True, True, 0.0), (False, True, 0.1), (True, False, None)])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_inverse_gives_the_scalers_values(with_mean, with_std, noise, dtype):
    """A float32 column is inverted on its own array; the values are those of the scaler's
    inverse (as float32, clipped at the threshold), whatever path the column takes."""
    rng = np.random.default_rng(3)
    fitted = column(np.abs(rng.gamma(2.0, 3.0, 500)))
    t = Urnow("v", config=UrnowTransformerConfig(with_mean=with_mean, with_std=with_std, noise=noise)).fit(fitted)
    scaled = rng.normal(size=2000)
    scaled[::50] = np.nan
    df = pd.DataFrame({"v": scaled.astype(dtype), "w": np.arange(2000)})
    expected = t._transformer.inverse_transform(df[["v"]].to_numpy()).astype("float32").reshape(-1)
    threshold = 4 * noise if noise else 0.0
    expected[expected < np.float32(threshold)] = 0
    out = t.inverse_transform(df)
    assert out is df and df["v"].dtype == dtype and df["w"].tolist() == list(range(2000))
    np.testing.assert_array_equal(df["v"].to_numpy(dtype="float32"), expected)


def test_inverse_refuses_infinite_values_as_the_scaler_does():
    t = Urnow("v").fit(column([1.0, 2.0, 3.0]))
    with pytest.raises(ValueError, match="infinity"):
        t.inverse_transform(column(np.array([0.5, np.inf], dtype="float32")))
