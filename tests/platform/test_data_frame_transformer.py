"""The table transformer and the engine values built for the same models."""

import io

import numpy as np
import pandas as pd
import pytest

from tessaly.common.binary_builder import ModelBinary
from tessaly.config import MetaTransformerConfig, ValueFactoryConfig
from tessaly.metadata.factory import MetaExtractor
from tessaly.model import ModelFactory
from tessaly.transformer.data_frame_transformer import DataFrameTransformer
from tessaly.transformer.date_part import DatePartTransformer
from tessaly.transformer.quantile import QuantileNormalTransformer


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(11)
    n = 2000
    df = pd.DataFrame({
        "amount": rng.lognormal(3.0, 1.0, n),
        "gain": np.where(rng.random(n) < 0.6, 0.0, rng.gamma(2.0, 300.0, n)),
        "count": rng.integers(0, 5000, n),
        "grade": rng.integers(1, 6, n),
        "kind": rng.choice(["x", "y", "z"], n),
        "when": pd.Timestamp("2019-03-01") + pd.to_timedelta(rng.integers(0, 10**8, n), unit="s"),
        "day": (pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 9000, n), unit="D")).strftime("%d/%m/%Y"),
    })
    df.loc[rng.random(n) < 0.1, "amount"] = np.nan
    df.loc[rng.random(n) < 0.1, "kind"] = None
    df.loc[rng.random(n) < 0.1, "when"] = pd.NaT
    return df


@pytest.fixture(scope="module")
def fitted(table):
    df_model = ModelFactory()(MetaExtractor.extract(table))
    return df_model, DataFrameTransformer.from_meta(df_model, config=MetaTransformerConfig()).fit(table)


def test_children_follow_the_models(fitted):
    df_model, transformer = fitted
    assert df_model["gain"].point_masses > 0 and df_model["amount"].point_masses == 0
    kinds = [(type(t).__name__, t.name) for t in transformer]
    assert kinds[:3] == [("NanTransformer", "amount"), ("QuantileNormalTransformer", "amount"), ("Urnow", "amount")]
    assert ("CategoricalTransformer", "grade") in kinds and ("DatePartTransformer", "when") in kinds
    assert transformer.in_columns == list(df_model)
    assert transformer.out_columns == [
        "amount", "amount_nan", "gain", "gain_mass", "count", "count_mass", "grade", "kind",
        "when", "when_nan", "when_hour", "when_dow", "when_day", "when_month",
        "day", "day_hour", "day_dow", "day_day", "day_month"]


def test_round_trip_restores_the_table(table, fitted):
    _, transformer = fitted
    before = table.copy()
    encoded = transformer.transform(table)
    pd.testing.assert_frame_equal(table, before)  # the caller's frame is untouched
    assert list(encoded[transformer.out_columns].columns) == transformer.out_columns
    z = encoded["amount"].dropna()
    assert abs(z.mean()) < 0.05 and abs(z.std() - 1) < 0.05
    assert encoded["gain"].isna().mean() == pytest.approx((table["gain"] == 0).mean())
    assert set(encoded["when_hour"].unique()) <= set(range(25))
    back = transformer.inverse_transform(encoded[transformer.out_columns])
    assert list(back.columns) == list(table.columns)
    np.testing.assert_allclose(back["amount"], table["amount"], rtol=2e-2)
    assert back["amount"].isna().equals(table["amount"].isna())
    assert ((back["gain"] == 0) == (table["gain"] == 0)).all()
    np.testing.assert_array_equal(back["count"], table["count"])
    assert back["count"].dtype == np.int64
    pd.testing.assert_series_equal(back["grade"], table["grade"])
    assert back["kind"].fillna("NA").equals(table["kind"].fillna("NA"))
    # the engine works in 32-bit floats: a date comes back to within a minute
    assert (back["when"] - table["when"]).abs().max() < pd.Timedelta("1min")
    assert back["when"].isna().equals(table["when"].isna())
    assert back["day"].tolist() == table["day"].tolist()


def test_engine_output_without_part_columns_inverts(table, fitted):
    _, transformer = fitted
    encoded = transformer.transform(table)
    engine_columns = [c for c in transformer.out_columns if not c.endswith(("_hour", "_dow", "_day", "_month"))]
    back = transformer.inverse_transform(encoded[engine_columns].copy(), produce_nans=True)
    assert back["day"].tolist() == table["day"].tolist()


def test_values_read_the_transformed_columns(fitted):
    from tessaly.common.values import CategoricalValue, ContinuousValue, DateValue, ValueExtractor

    df_model, transformer = fitted
    values = ValueExtractor.extract(df_model=df_model, config=ValueFactoryConfig())
    assert list(values.keys()) == ["amount", "amount_nan", "gain", "gain_mass", "count", "count_mass", "grade", "kind",
                                   "when", "when_nan", "day"]
    assert type(values["amount"]) is ContinuousValue and type(values["when"]) is DateValue
    assert values["grade"].num_categories == 5 and values["gain_mass"].num_categories == 3
    assert isinstance(values["kind"], CategoricalValue)
    assert set(values.columns()) <= set(transformer.out_columns)
    plain = ValueExtractor.extract(df_model=df_model, config=ValueFactoryConfig(dates_as_continuous=True))
    assert type(plain["when"]) is ContinuousValue


def test_dictionary_form_survives_a_model_file(table, fitted):
    _, transformer = fitted
    buffer = io.BytesIO()
    ModelBinary.write(buffer, {"transformer": transformer.to_dict()})
    buffer.seek(0)
    again = DataFrameTransformer.from_dict(ModelBinary.from_file_or_path(buffer).get_model_dict()["transformer"])
    assert again.is_fitted() and again.out_columns == transformer.out_columns
    pd.testing.assert_frame_equal(again.transform(table), transformer.transform(table))


def test_combined_transformers_apply_every_operand(table, fitted):
    _, transformer = fitted
    children = list(transformer)
    left = DataFrameTransformer(transformers=children[:3])
    right = DataFrameTransformer(transformers=children[3:])
    both = left + right
    assert list(both) == children and both.out_columns == transformer.out_columns


@pytest.mark.parametrize("values, masses, expected_masses", [
    (np.r_[np.zeros(500), np.arange(1.0, 501.0)], 2, [0.0]),
    (np.r_[np.full(300, 7.0), np.full(250, -1.0), np.linspace(0, 1, 450)], 2, [7.0, -1.0]),
    (np.linspace(0, 1, 1000), 2, []),
    # every value a mass: the continuous part would be empty, so the value stays ordinary
    (np.full(50, 3.0), 1, []),
])
def test_point_masses_are_learned_apart(values, masses, expected_masses):
    frame = pd.DataFrame({"v": values})
    q = QuantileNormalTransformer("v", n_masses=masses, mass_share=0.1).fit(frame)
    assert q.masses == expected_masses
    back = q.inverse_transform(q.transform(frame.copy()))
    np.testing.assert_allclose(back["v"], values, atol=1e-6 * max(1.0, np.abs(values).max()) + 2e-3)


def test_quantile_map_clips_out_of_range_scores():
    q = QuantileNormalTransformer("v", integer=True).fit(pd.DataFrame({"v": np.arange(100)}))
    back = q.inverse_transform(pd.DataFrame({"v": [-50.0, 0.0, 50.0, np.nan]}))
    assert back["v"].iloc[:3].tolist() == [0, 50, 99] or back["v"].iloc[:3].tolist() == [0, 49, 99]
    assert np.isnan(back["v"].iloc[3])


def test_time_zone_aware_dates_come_back_in_their_zone():
    when = pd.Series(pd.date_range("2021-03-27 22:00", periods=6, freq="h", tz="Europe/Oslo"), name="t")
    frame = when.to_frame()
    part = DatePartTransformer("t").fit(frame)
    encoded = part.transform(frame.copy())
    assert encoded["t_hour"].tolist() == [22, 23, 24, 1, 2, 3]  # hours of the UTC instants, plus one
    back = part.inverse_transform(encoded[["t"]].copy())
    pd.testing.assert_series_equal(back["t"], when, check_freq=False)


def test_generated_values_keep_the_precision_of_the_data():
    frame = pd.DataFrame({
        "price": np.round(np.random.default_rng(0).gamma(2.0, 10.0, 500), 2),
        "hour": pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(500), unit="h"),
    })
    q = QuantileNormalTransformer("price").fit(frame)
    part = DatePartTransformer("hour").fit(frame)
    assert (q.decimals, part.resolution) == (2, "h")
    drawn = pd.DataFrame({"price": np.random.default_rng(1).normal(size=200),
                          "hour": np.random.default_rng(2).uniform(1.5778e9, 1.5796e9, 200)})
    price = q.inverse_transform(drawn.copy())["price"]
    assert np.allclose(price, price.round(2)) and not np.allclose(price, price.round(1))
    hours = part.inverse_transform(drawn.copy())["hour"]
    assert (hours == hours.dt.floor("h")).all()


def test_wide_table_transforms_without_fragmentation_warnings():
    import warnings

    rng = np.random.default_rng(2)
    n = 300
    # every column has a point mass and missing values, so each adds columns of its own
    wide = pd.DataFrame({f"c{i}": np.where(rng.random(n) < 0.4, 0.0, rng.normal(size=n)) for i in range(70)})
    wide.iloc[::7, ::3] = np.nan
    transformer = DataFrameTransformer.from_meta(ModelFactory()(MetaExtractor.extract(wide)))
    with warnings.catch_warnings():
        warnings.simplefilter("error", pd.errors.PerformanceWarning)
        transformer.fit(wide)
        out = transformer.transform(wide)
    assert out.shape[1] > 150
    np.testing.assert_allclose(transformer.inverse_transform(out)[wide.columns], wide, atol=1e-4)
