"""Column models, the table model and the factory that chooses them."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata import DataFrameMeta, MetaNotExtractedError
from tessaly.metadata.factory import MetaExtractor
from tessaly.metadata.rules import Association
from tessaly.metadata.value import String
from tessaly.model import (BankModel, ContinuousModel, DataFrameModel, DeepCategorical, DiscreteModel,
                           Enumeration, FormattedStringModel, Histogram, Model, ModelFactory)


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(7)
    n = 3000
    kind = rng.choice(["a", "b", "c"], n, p=[0.5, 0.3, 0.2])
    sub = np.where(kind == "a", rng.choice(["a1", "a2"], n), np.where(kind == "b", "b1", "c1"))
    df = pd.DataFrame({
        "row": np.arange(10, 10 + 2 * n, 2),
        "kind": kind,
        "sub": sub,
        "amount": rng.gamma(2.0, 50.0, n),
        "small": rng.integers(0, 4, n),
        "count": rng.integers(0, 10_000, n),
        "when": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 365 * 24, n), unit="h"),
        "day": pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 900, n), unit="D"))
        .dt.strftime("%d/%m/%Y"),
        "code": [f"GB{rng.integers(10, 99)}-{rng.integers(1000, 9999)}" for _ in range(n)],
    })
    df.loc[rng.random(n) < 0.1, "amount"] = np.nan
    df.loc[rng.random(n) < 0.2, "kind"] = None
    return df


@pytest.fixture(scope="module")
def fitted(table):
    rule = Association(associations=["kind", "sub"])
    df_meta = MetaExtractor.extract(table, associations=[rule])
    df_model = ModelFactory()(df_meta, type_overrides=[FormattedStringModel(df_meta["code"])])
    return df_model.fit(table), rule


def test_factory_chooses_models_by_meta_and_data(fitted):
    df_model, _ = fitted
    assert {name: type(m) for name, m in df_model.items()} == {
        "row": Enumeration, "kind": Histogram, "sub": Histogram, "amount": ContinuousModel,
        "small": Histogram, "count": ContinuousModel, "when": ContinuousModel, "day": ContinuousModel,
        "code": FormattedStringModel,
    }
    assert df_model.num_rows == 3000 and len(df_model) == 9 and "kind" in df_model


def test_sample_keeps_marginals_missing_shares_and_types(table, fitted):
    df_model, _ = fitted
    out = df_model.sample(20_000)
    assert list(out.columns) == list(table.columns) and len(out) == 20_000
    freq = out["kind"].value_counts(normalize=True, dropna=False)
    orig = table["kind"].value_counts(normalize=True, dropna=False)
    assert np.allclose(freq.sort_index().to_numpy(), orig.sort_index().to_numpy(), atol=0.02)
    assert abs(out["amount"].isna().mean() - table["amount"].isna().mean()) < 0.02
    assert abs(out["amount"].mean() / table["amount"].mean() - 1) < 0.05
    assert abs(out["amount"].std() / table["amount"].std() - 1) < 0.05
    assert out["row"].tolist()[:3] == [10, 12, 14]
    assert out["small"].dtype == np.int64 and set(out["small"]) <= set(range(4))
    assert out["when"].dtype == "datetime64[ns]"
    parsed = pd.to_datetime(out["day"], format="%d/%m/%Y")
    assert parsed.between("2020-01-01", "2022-06-30").all()
    assert out["code"].str.fullmatch(r"GB\d\d-\d{4}").all()


def test_rules_hold_for_sampled_and_given_columns(table, fitted):
    df_model, rule = fitted
    seen = set(zip(table["kind"].where(table["kind"].notna(), None), table["sub"]))
    out = df_model.sample(5000, associations=[rule])
    assert set(zip(out["kind"].where(out["kind"].notna(), None), out["sub"])) <= seen
    # the sub column alone, conditioned on given kinds, indexed like the conditions
    only_sub = DataFrameModel(df_model.meta)
    only_sub.update({"sub": df_model["sub"]})
    conditions = pd.DataFrame({"kind": ["b", "c", "a", "b"] * 50}, index=range(500, 700))
    got = only_sub.sample(conditions=conditions, associations=[rule])
    assert got.index.equals(conditions.index)
    pairs = set(zip(conditions["kind"], got["sub"]))
    assert pairs <= {("a", "a1"), ("a", "a2"), ("b", "b1"), ("c", "c1")}
    # without the rule the draw ignores the conditions
    free = only_sub.sample(conditions=conditions)
    assert not set(zip(conditions["kind"], free["sub"])) <= {("a", "a1"), ("a", "a2"), ("b", "b1"), ("c", "c1")}


@pytest.mark.parametrize("groups", [7, 45])
def test_a_bound_column_keeps_its_missing_share_whatever_the_bound_value(groups):
    """A city bound to its country, 5 % of cities missing: the missing share of the cities drawn
    for given countries stays 5 %, however few cities a country allows."""
    rng = np.random.default_rng(1)
    city = rng.integers(0, 120, 4000)
    df = pd.DataFrame({"city": [f"c{i}" for i in city], "country": [f"k{i % groups}" for i in city]})
    df.loc[rng.random(4000) < 0.05, "city"] = None
    rule = Association(associations=["city", "country"])
    df_model = ModelFactory()(MetaExtractor.extract(df, associations=[rule])).fit(df)
    only_city = DataFrameModel(df_model.meta)
    only_city.update({"city": df_model["city"]})
    got = only_city.sample(conditions=df[["country"]], associations=[rule])
    assert abs(got["city"].isna().mean() - 0.05) < 0.02
    assert set(zip(got["city"].dropna(), df["country"][got["city"].notna()])) <= set(zip(df["city"], df["country"]))
    assert only_city.sample(conditions=df[["country"]], associations=[rule], produce_nans=False)["city"].notna().all()


def test_dictionary_round_trip_restores_every_model(fitted):
    df_model, _ = fitted
    d = df_model.to_dict()
    again = DataFrameModel.from_dict(d)
    assert [type(m) for m in again.children] == [type(m) for m in df_model.children]
    assert again.to_dict() == d
    np.random.seed(3)
    a = df_model.sample(50)
    np.random.seed(3)
    b = again.sample(50)
    pd.testing.assert_frame_equal(a, b)


def test_diagnostics_are_dictionaries(fitted):
    report = fitted[0].diagnostics()
    assert type(report) is dict and all(type(v) is dict for v in report.values())
    assert report["kind"]["num_categories"] == 3


def test_models_of_unextracted_metas():
    model = Histogram(String("x"))
    with pytest.raises(MetaNotExtractedError):
        model.categories
    assert isinstance(model, DiscreteModel) and isinstance(DeepCategorical(String("x")), DiscreteModel)
    assert issubclass(BankModel, FormattedStringModel) and issubclass(Histogram, Model)


@pytest.mark.parametrize("meta, n, conditions, message", [
    (DataFrameMeta(name="empty"), None, None, "sample needs a row count n or a conditions frame"),
    (MetaExtractor.extract(pd.DataFrame({"kind": ["a"]})), 3, pd.DataFrame({"kind": ["a"]}),
     "The conditions frame has 1 rows, but 3 rows were asked for"),
])
def test_sample_refuses_unclear_row_counts(meta, n, conditions, message):
    df_model = DataFrameModel(meta)
    with pytest.raises(ValueError, match=re.escape(message)):
        df_model.sample(n=n, conditions=conditions)


def test_person_group_hides_gender_and_country_models():
    from tessaly.config import PersonLabels
    from tessaly.metadata.value import Person
    from tessaly.model import CountryModel, GenderModel, PersonModel

    df = pd.DataFrame({"g": ["F", "M", "F", "F"], "fn": ["Ann", "Bob", "Cat", "Di"], "ln": ["X", "Y", "Z", "W"],
                       "c": ["GB", "DE", "GB", "GB"], "age": [30, 41, 52, 23]})
    person = Person("person", labels=PersonLabels(gender="g", firstname="fn", lastname="ln", country="c"))
    df_meta = MetaExtractor.extract(df, annotations=[person])
    df_model = ModelFactory()(df_meta).fit(df)
    model = df_model["person"]
    assert isinstance(model, PersonModel) and df_model["fn"] is model
    assert type(model.hidden_model_gender) is GenderModel and type(model.hidden_model_country) is CountryModel
    conditions = pd.DataFrame({"g": ["F", "M"] * 10, "c": ["GB"] * 20}, index=range(100, 120))
    out = df_model.sample(conditions=conditions)
    assert out.index.equals(conditions.index)
    assert out["g"].tolist() == conditions["g"].tolist() and out["fn"].notna().all()


@pytest.mark.parametrize("column", [
    pytest.param([2.5] * 40, id="float"),
    pytest.param([7.0] * 30 + [np.nan] * 10, id="float_with_missing"),
    pytest.param([pd.Timestamp("2020-03-01")] * 40, id="date"),
])
def test_column_of_one_value_is_modelled_as_its_value(column):
    """A density fitted to one value has zero width (its scaler has nothing to fit)."""
    from tessaly.complex.plurion import PlurionSynthesizer

    rng = np.random.default_rng(3)
    df = pd.DataFrame({"constant": column, "x": rng.normal(size=40), "y": rng.choice(["a", "b"], 40)})
    df_model = ModelFactory()(MetaExtractor.extract(df))
    assert type(df_model["constant"]) is Histogram and type(df_model["x"]) is ContinuousModel
    synth = PlurionSynthesizer.from_df(df)
    synth.learn(df, num_iterations=2, verbose=0)
    out = synth.synthesize(200)
    present = out["constant"].dropna()
    assert len(present) > 0 and (present == df["constant"].dropna().iloc[0]).all()
    assert out["constant"].isna().any() == df["constant"].isna().any()


def _floats(values, rows, missing=0.0, seed=5):
    rng = np.random.default_rng(seed)
    column = rng.choice(np.asarray(values, dtype=float), rows)
    column[rng.random(rows) < missing] = np.nan
    return column


@pytest.mark.parametrize("column, expected", [
    pytest.param(_floats([3.2, 5.5, 24.5, 189.0], 400), DeepCategorical, id="prices"),
    pytest.param(_floats(np.arange(40) / 2, 3000, missing=0.2), DeepCategorical, id="halves_with_missing"),
    pytest.param(_floats([0.0, 0.5], 100), DeepCategorical, id="two_values"),
    # integers with missing cells are rounded onto their grid, as integers are
    pytest.param(_floats(np.arange(40), 3000, missing=0.2), ContinuousModel, id="integers_with_missing"),
    pytest.param(_floats(np.arange(300) / 4, 9000), ContinuousModel, id="too_many_values"),
    pytest.param(_floats(np.arange(100) / 4, 1000), ContinuousModel, id="too_few_rows_per_value"),
    pytest.param(_floats(np.arange(40), 3000).astype(np.int64), ContinuousModel, id="integers_one_apart"),
    pytest.param(_floats(79 * np.arange(1, 41), 3000).astype(np.int64), DeepCategorical, id="integer_totals"),
    pytest.param(_floats(79 * np.arange(1, 41), 3000, missing=0.1), DeepCategorical, id="whole_totals_with_missing"),
])
def test_numbers_of_few_repeated_values_are_learned_as_categories(column, expected):
    from tessaly.config import DeepStateConfig

    df_meta = MetaExtractor.extract(pd.DataFrame({"x": column}))
    assert type(ModelFactory()(df_meta)["x"]) is expected
    # the sequence synthesizers keep a density: their numbers follow each other in time, also
    # under a record stored before the setting
    for config in (DeepStateConfig(), DeepStateConfig(model_builder_config={"categorical_threshold": 30}),
                   DeepStateConfig(model_builder_config=None)):
        assert type(ModelFactory(config.model_builder_config)(df_meta)["x"]) is not DeepCategorical


def test_synthesized_totals_are_values_of_the_column():
    """A density would put totals between a price's multiples, off quantity * price."""
    from tessaly.complex.plurion import PlurionSynthesizer

    rng = np.random.default_rng(11)
    n = 2000
    price = rng.choice([2.5, 7.25, 19.99], n)
    quantity = rng.integers(1, 6, n)
    df = pd.DataFrame({"price": price, "quantity": quantity, "total": np.round(price * quantity, 2),
                       "x": rng.normal(size=n)})
    df.loc[rng.random(n) < 0.1, "total"] = np.nan
    synth = PlurionSynthesizer.from_df(df)
    synth.learn(df, num_iterations=200, verbose=0)
    for produce_nans in (True, False):
        out = synth.synthesize(3000, produce_nans=produce_nans)
        assert out["total"].dtype == np.float64
        assert out["total"].isna().any() == produce_nans
        assert out["total"].dropna().isin(df["total"].dropna()).all()
        assert out["price"].isin([2.5, 7.25, 19.99]).all()
