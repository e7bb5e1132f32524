"""Address model: construction, fitting, sampling, field generation, missing values, locales."""

import inspect
import logging
import re
import subprocess
import sys
from dataclasses import asdict
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from faker import Faker

address = pytest.importorskip("tessaly.model.models.address")

from tessaly.config import AddressLabels, AddressModelConfig, AddressRecord  # noqa: E402
from tessaly.metadata.rules.association import Association  # noqa: E402
from tessaly.metadata.value import Address, GroupedString, String  # noqa: E402
from tessaly.model.models.postcode import POSTCODE_USAGE_EXPLAINER, PostcodeModel  # noqa: E402
from tessaly.util.postcode import postcodes_dict  # noqa: E402
import tessaly.util.logging as tessaly_logging  # noqa: E402

AddressModel = address.AddressModel
LOGGER = "tessaly.model.models.address"
GB_POSTCODE = re.compile(r"^[A-Z]{1,2}[0-9][A-Z0-9]? ?[0-9][A-Z]{2}$")

FULL = AddressLabels(postcode="pc", city="city", street="street", house_number="num", flat="flat",
                     state="county", country="cc")


@pytest.fixture(autouse=True)
def _seeded(monkeypatch):
    Faker.seed(1234)
    np.random.seed(1234)
    import random
    random.seed(1234)
    monkeypatch.setattr(tessaly_logging, "_seen", set())


def raw_frame(rows=40, countries=("GB",), missing_every=5):
    """Address columns with every ``missing_every``-th row wholly missing."""
    base = {
        "pc": ["LS1 1AA", "YO1 7HH", "EC1A 1BB", "M1 1AE"],
        "city": ["Leeds", "York", "London", "Manchester"],
        "street": ["Park Row", "Stonegate", "King St", "Oxford Rd"],
        "num": ["1", "22", "3", "45"],
        "flat": ["Flat 1", None, "Flat 9", None],
        "county": ["West Yorkshire", "North Yorkshire", "Greater London", "Greater Manchester"],
    }
    data = {k: [v[i % 4] for i in range(rows)] for k, v in base.items()}
    data["cc"] = [countries[i % len(countries)] for i in range(rows)]
    df = pd.DataFrame(data, dtype=object)
    df.loc[df.index % missing_every == missing_every - 1, :] = None
    return df


def meta_for(labels=FULL, df=None, locales=None, name="addr"):
    meta = Address(name, labels=labels, locales=locales)
    if df is not None:
        meta.extract(df[[c for c in meta.keys()]])
    return meta


def fitted(labels=FULL, config=None, df=None, locales=None):
    df = raw_frame() if df is None else df
    meta = meta_for(labels, df, locales)
    model = AddressModel(meta, config) if config is not None else AddressModel(meta)
    return model.fit(df)


def split(model, out):
    """The sampled frame with its child columns again."""
    frame = out.copy()
    model.meta.convert_df_for_children(frame)
    return frame


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# ============================================================================
# Construction


W_LOCALES = "Ignoring locales as country_label is set"
W_BOTH = ("sample_addresses and learn_postcodes are both set to True. Setting sample_addresses to False and "
          "learning postcodes.")
W_NO_PC = "No postcodes label provided. `learn_postcodes` set to False."


@pytest.mark.parametrize("labels, config, locales, warnings, flags, has_postcode_model", [
    pytest.param(AddressLabels(city="city"), AddressModelConfig(learn_postcodes=True, sample_addresses=True), None,
                 [W_BOTH, W_NO_PC], (False, False), False, id="both_flags_no_postcode_label"),
    pytest.param(AddressLabels(city="city"), AddressModelConfig(), None, [W_NO_PC], (False, False), False,
                 id="no_postcode_label_warns_anyway"),
    pytest.param(AddressLabels(postcode="pc", country="cc"), AddressModelConfig(), ("en_GB",), [W_LOCALES],
                 (False, False), False, id="country_with_locales"),
    pytest.param(AddressLabels(postcode="pc"), AddressModelConfig(learn_postcodes=True, sample_addresses=True), None,
                 [W_BOTH], (True, False), True, id="postcodes_win_over_resampling"),
    pytest.param(AddressLabels(postcode="", city="city"), AddressModelConfig(learn_postcodes=True), None, [W_NO_PC],
                 (False, False), False, id="empty_postcode_label_means_none"),
    pytest.param(AddressLabels(city="city"), AddressModelConfig(learn_postcodes=True), ("en_GB", "en_US"),
                 [W_NO_PC], (False, False), False, id="two_locales_without_postcodes"),
])
def test_construction_resolves_settings(caplog, labels, config, locales, warnings, flags, has_postcode_model):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    model = AddressModel(meta_for(labels, locales=list(locales) if locales else None), config)
    assert messages(caplog) == warnings
    assert (model.learn_postcodes, model.sample_addresses) == flags
    assert (model.postcode_model is not None) == has_postcode_model
    assert (model.hidden_model_country is not None) == bool(labels.country)
    assert model.config is config


def test_two_locales_with_postcodes_are_refused():
    meta = meta_for(AddressLabels(postcode="pc"), locales=["en_GB", "en_US"])
    with pytest.raises(ValueError, match=re.escape("Cannot learn postcodes with multiple locales. "
                                                   + str(POSTCODE_USAGE_EXPLAINER))):
        AddressModel(meta, AddressModelConfig(learn_postcodes=True))


@pytest.mark.parametrize("given, expected", [
    pytest.param(("en_GB", "de_DE"), ["en_GB", "de_DE"], id="tuple_becomes_list"),
    pytest.param((), None, id="empty_stays_none"),
    pytest.param(None, None, id="none"),
])
def test_locales_come_from_the_meta(given, expected):
    meta = meta_for(AddressLabels(city="city"))
    meta.locales = given
    assert AddressModel(meta).locales == expected


def test_locales_list_is_kept_as_it_is():
    meta = meta_for(AddressLabels(city="city"))
    meta.locales = ["en_GB"]
    assert AddressModel(meta).locales is meta.locales


def test_default_config_is_shared_once():
    a, b = AddressModel(meta_for(AddressLabels(city="c"))), AddressModel(meta_for(AddressLabels(city="c")))
    assert a.config is b.config and a.config == AddressModelConfig()


@pytest.mark.parametrize("labels, level, name, keys", [
    pytest.param(AddressLabels(postcode="pc", country="cc"), 2, "postcode_country", ["postcode", "country"],
                 id="postcode_and_country_any_level"),
    pytest.param(AddressLabels(postcode="pc", state="s", city="c", street="st", country="cc"), 1,
                 "postcode_state_city_country", ["postcode", "state", "city", "country"], id="level_1"),
    pytest.param(AddressLabels(postcode="pc", state="s", city="c", street="st", country="cc"), 2,
                 "postcode_state_city_street_country", ["postcode", "state", "city", "street", "country"],
                 id="level_2_adds_street"),
    pytest.param(AddressLabels(postcode="pc", state="s", city="c", country="cc"), -1, "postcode_country",
                 ["postcode", "country"], id="negative_level"),
])
def test_grouped_postcode_meta(labels, level, name, keys):
    model = AddressModel(meta_for(labels), AddressModelConfig(learn_postcodes=True, postcode_level=level))
    pmeta = model.postcode_model.meta
    assert isinstance(pmeta, GroupedString)
    assert pmeta.name == name and list(pmeta.labels) == keys
    assert model.postcode_model.postcode_label == "pc" and model.postcode_model.country_label == labels.country


def test_postcode_alone_gives_a_string_meta_named_after_its_column():
    model = AddressModel(meta_for(AddressLabels(postcode="pc", city="city")), AddressModelConfig(learn_postcodes=True))
    pmeta = model.postcode_model.meta
    assert type(pmeta) is String and pmeta.name == "pc"
    with pytest.raises(AttributeError, match=re.escape("Postcode label not provided, cannot setup postcode model.")):
        AddressModel(meta_for(AddressLabels(city="city")))._setup_postcode_model()


def test_locale_without_postcode_data_is_refused():
    meta = meta_for(AddressLabels(postcode="pc"), locales=["ja_JP"])
    with pytest.raises(ValueError, match=re.escape("Locale ja_JP not supported for postcode generation")):
        AddressModel(meta, AddressModelConfig(learn_postcodes=True))
    model = AddressModel(meta_for(AddressLabels(postcode="pc"), locales=["en_GB"]),
                         AddressModelConfig(learn_postcodes=True))
    assert model.postcode_model.locale == "en_GB"


def test_params_must_be_a_dict():
    class OddAddress(Address):
        @property
        def params(self):
            return ["pc"]

    model = AddressModel(OddAddress("a", labels=AddressLabels(city="city")))
    with pytest.raises(TypeError, match=re.escape("Expected dict, got list")):
        model.params


def test_signatures():
    sig = inspect.signature(AddressModel.sample)
    assert [(p.name, p.annotation, p.default) for p in list(sig.parameters.values())[1:]] == [
        ("n", "Optional[int]", None), ("produce_nans", "bool", True), ("conditions", "Optional[pd.DataFrame]", None),
        ("associations", "Optional[List[Association]]", None)]
    assert list(inspect.signature(AddressModel.__init__).parameters) == ["self", "meta", "config"]
    with pytest.raises(TypeError, match=re.escape("Argument 'n' has incorrect type (expected int, got float)")):
        fitted(AddressLabels(city="city")).sample(2.0)
    with pytest.raises(TypeError, match=re.escape("Argument 'associations' has incorrect type")):
        fitted(AddressLabels(city="city")).sample(2, associations=())


# ============================================================================
# Dictionary form


def test_round_trip_restores_the_fitted_country_model_and_postcodes():
    model = fitted(config=AddressModelConfig(learn_postcodes=True))
    d = model.to_dict()
    assert type(d) is dict and d["config"] == asdict(model.config) and "postcode_model" in d
    back = AddressModel.from_dict(d)
    assert back.to_dict() == d
    assert isinstance(back.postcode_model, PostcodeModel) and back.postcode_model.categories
    assert set(back._country_to_provider_map) == {"GB"}
    out = split(back, back.sample(30, produce_nans=False))
    assert out["pc"].isin(set(raw_frame()["pc"].dropna())).all()


@pytest.mark.parametrize("change, expected", [
    pytest.param(lambda d: d.pop("config"), AddressModelConfig(), id="missing_config_is_default_postcodes_kept"),
    pytest.param(lambda d: d.__setitem__("postcode_model", None), AddressModelConfig(learn_postcodes=True),
                 id="stored_none_keeps_the_new_postcode_model"),
])
def test_from_dict_defaults(change, expected):
    model = AddressModel(meta_for(AddressLabels(postcode="pc")), AddressModelConfig(learn_postcodes=True))
    d = model.to_dict()
    change(d)
    back = AddressModel.from_dict(d)
    assert back.config == expected
    # a stored postcode model is rebuilt whatever the configuration says
    assert isinstance(back.postcode_model, PostcodeModel)


def test_from_dict_errors():
    d = AddressModel(meta_for(AddressLabels(city="city"))).to_dict()
    assert "postcode_model" not in d and "country_model" not in d
    with pytest.raises(TypeError, match=re.escape("argument after ** must be a mapping, not NoneType")):
        AddressModel.from_dict({**d, "config": None})
    with pytest.raises(TypeError, match=re.escape("Argument 'd' has incorrect type (expected dict, got list)")):
        AddressModel.from_dict([])
    with pytest.raises(KeyError):
        AddressModel.from_dict({"config": {}})


def test_unfitted_country_model_is_not_stored():
    model = AddressModel(meta_for(FULL, raw_frame()))
    back = AddressModel.from_dict(model.to_dict())
    assert back._country_to_provider_map is None


# ============================================================================
# Fitting


@pytest.mark.parametrize("frame, expected", [
    pytest.param(pd.DataFrame({"pc": ["a", None, None, "b"] + ["c"] * 6, "city": ["x", "y", None, "z"] + ["w"] * 6}),
                 0.1, id="only_rows_with_every_field_missing"),
    pytest.param(pd.DataFrame({"pc": [None] * 3 + ["a"] * 7, "city": [None] * 3 + ["b"] * 7}), 0.3, id="three_of_ten"),
    pytest.param(pd.DataFrame({"pc": pd.Series([], dtype=object), "city": pd.Series([], dtype=object)}), 0.0,
                 id="no_rows"),
])
def test_fit_learns_the_whole_address_rate(frame, expected):
    labels = AddressLabels(postcode="pc", city="city")
    meta = Address("addr", labels=labels, categories=["a|x"])
    for child in meta.children:
        child.extract(frame[[child.name]])
    model = AddressModel(meta).fit(frame)
    assert meta.nan_freq == pytest.approx(expected) and type(meta.nan_freq) is float


def test_fit_keeps_a_known_rate_and_restores_the_frame():
    df = raw_frame()
    meta = meta_for(FULL, df)
    meta.nan_freq = 0.5
    before = df.copy()
    model = AddressModel(meta, AddressModelConfig(learn_postcodes=True)).fit(df)
    assert meta.nan_freq == 0.5
    pd.testing.assert_frame_equal(df, before)
    assert set(model._country_to_provider_map) == {"GB"}


def test_fit_restores_the_frame_when_a_hidden_fit_raises():
    df = raw_frame()
    model = AddressModel(meta_for(FULL, df), AddressModelConfig(learn_postcodes=True))

    def broken(frame):
        assert "postcode_state_country" in frame.columns
        raise RuntimeError("broken")

    model.postcode_model.fit = broken
    folded = df.copy()
    model.meta.revert_df_from_children(folded)
    with pytest.raises(RuntimeError, match="broken"):
        model.fit(folded)
    assert list(folded.columns) == ["addr"]


def test_fit_without_country_label_keeps_the_map_and_refit_replaces_it():
    model = fitted(AddressLabels(postcode="pc", city="city"))
    assert model._country_to_provider_map is None
    model = fitted(df=raw_frame(countries=("GB",)))
    first = model._country_to_provider_map
    df = raw_frame(countries=("GB", "US"))
    model.meta["cc"].categories = ["GB", "US"]
    model.fit(df)
    assert model._country_to_provider_map is not first and set(model._country_to_provider_map) == {"GB", "US"}


# ============================================================================
# Sampling


def test_sample_argument_rules():
    model = fitted(AddressLabels(city="city", postcode="pc"))
    with pytest.raises(ValueError, match=re.escape("One of n or conditions must be supplied.")):
        model.sample()
    with pytest.raises(ValueError, match=re.escape("Size of conditions DataFrame does not equal n.")):
        model.sample(3, conditions=pd.DataFrame({"city": ["a", "b"]}))
    assert len(model.sample(conditions=pd.DataFrame({"city": ["a", "b"]}))) == 2
    assert len(model.sample(conditions=pd.DataFrame(index=range(4)))) == 4


@pytest.mark.parametrize("config", [AddressModelConfig(), AddressModelConfig(sample_addresses=True),
                                    AddressModelConfig(learn_postcodes=True)], ids=["generate", "resample", "postcodes"])
def test_zero_rows_keep_the_layout(config):
    model = fitted(config=config)
    empty, some = model.sample(0), model.sample(3)
    assert len(empty) == 0 and list(empty.columns) == list(some.columns) == ["addr"]


def test_resampling_returns_original_addresses_only(caplog):
    df = raw_frame()
    model = fitted(config=AddressModelConfig(sample_addresses=True), df=df)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    out = split(model, model.sample(conditions=pd.DataFrame({"city": ["Nowhere"] * 200}), produce_nans=False))
    assert "sample_addresses set to True. conditions will not be used." in messages(caplog)
    assert "Nowhere" not in set(out["city"])
    originals = set(map(tuple, df.dropna(how="all").astype(object).where(df.notna(), None).values.tolist()))
    kept = out.dropna(how="all")
    rows = set(map(tuple, kept.astype(object).where(kept.notna(), None).values.tolist()))
    assert rows and rows <= originals


def test_generation_fills_every_field_from_en_gb():
    labels = AddressLabels(postcode="pc", city="city", street="street", house_number="num", flat="flat",
                           state="county")
    model = fitted(labels, locales=["en_GB"])
    out = split(model, model.sample(50, produce_nans=False))
    assert list(out.columns) == ["pc", "city", "street", "num", "flat", "county"]
    assert out.notna().all().all()
    assert out["pc"].str.match(GB_POSTCODE).all()
    # en_GB has no states: they are its counties
    assert getattr(Faker("en_GB"), "state", None) is None
    assert not out["county"].isin(set(raw_frame()["county"].dropna())).all()


def test_postcodes_come_from_the_postcode_model():
    df = raw_frame()
    model = fitted(config=AddressModelConfig(learn_postcodes=True), df=df)
    out = split(model, model.sample(60, produce_nans=False))
    originals = set(df["pc"].dropna())
    assert out["pc"].isin(originals).all()
    # the grouped columns come with them: each postcode keeps its county
    pairs = set(zip(df["pc"].dropna(), df["county"].dropna()))
    assert set(zip(out["pc"], out["county"])) <= pairs


def test_given_postcodes_are_replaced_on_a_copy_aligned_by_position():
    df = raw_frame()
    model = fitted(config=AddressModelConfig(learn_postcodes=True), df=df)
    conditions = pd.DataFrame({"pc": ["LS1 9ZZ", "YO1 1AB", "M1 2CD"], "city": ["A", "B", "C"]}, index=[30, 10, 20])
    before = conditions.copy()
    out = split(model, model.sample(conditions=conditions, produce_nans=False))
    pd.testing.assert_frame_equal(conditions, before)
    assert list(out["city"]) == ["A", "B", "C"]
    assert [p.split()[0] for p in out["pc"]] == ["LS1", "YO1", "M1"]
    assert out["pc"].isin(set(df["pc"].dropna())).all()


def test_country_conditions_choose_the_providers():
    model = fitted(df=raw_frame(countries=("GB", "US")))

    def refuse(*args, **kwargs):
        raise AssertionError("the country model must not be asked")

    model.hidden_model_country.sample = refuse
    conditions = pd.DataFrame({"cc": ["GB", "US"] * 20})
    out = split(model, model.sample(conditions=conditions, produce_nans=False))
    assert out.loc[out["cc"] == "GB", "pc"].str.match(GB_POSTCODE).all()
    assert out.loc[out["cc"] == "US", "pc"].str.fullmatch(r"[0-9]{5}").all()


def test_unknown_caller_country_is_named():
    model = fitted()
    with pytest.raises(ValueError, match=re.escape("No address provider for country 'Atlantis'")):
        model.sample(conditions=pd.DataFrame({"cc": ["GB", "Atlantis"]}))


def test_countries_come_from_the_country_model():
    model = fitted(df=raw_frame(countries=("GB", "US")))
    out = split(model, model.sample(200, produce_nans=False))
    assert set(out["cc"]) == {"GB", "US"}


@pytest.mark.parametrize("columns, refused", [
    pytest.param(["cc"], None, id="country"),
    pytest.param(["pc"], None, id="postcode"),
    pytest.param(["income", "age"], None, id="other_models"),
    pytest.param(["cc", "city"], "city", id="city_refused"),
])
def test_check_associations(columns, refused):
    model = AddressModel(meta_for(AddressLabels(postcode="pc", city="city", country="cc")))
    rules = [Association(associations=columns)]
    if refused is None:
        assert model.check_associations(rules) is None
        return
    with pytest.raises(ValueError, match=re.escape(
            f"Association being applied to column: {refused} which is modelled with the model: AddressModel. "
            "AddressModel only supports associations for the country and postcode columns.")):
        model.check_associations(rules)


# ============================================================================
# Field generation and providers


def test_conditions_take_precedence_missing_values_included():
    model = fitted(AddressLabels(postcode="pc", city="city", street="street"))
    records = model.generate_address_records(3, df_conditions=pd.DataFrame(
        {"city": ["Gotham", None, "Metropolis"], "income": [1, 2, 3]}))
    assert [r.city for r in records] == ["Gotham", None, "Metropolis"]
    assert all(type(r) is AddressRecord and r.street and r.postcode for r in records)
    assert not hasattr(records[0], "income")


@pytest.mark.parametrize("labels, label, kind, conditions, expected", [
    pytest.param(AddressLabels(city="city"), "city", "city", {}, True, id="absent"),
    pytest.param(AddressLabels(city="city"), "city", "city", {"city": "x"}, False, id="given_by_column"),
    pytest.param(AddressLabels(house_number="num"), "num", "building_number", {"house_number": "1"}, False,
                 id="given_by_field_after_renaming"),
    pytest.param(AddressLabels(city="city"), None, "postcode", {}, False, id="no_label"),
    pytest.param(AddressLabels(city="city", full_address="full"), None, "postcode", {"postcode": "x"}, True,
                 id="full_address_generates_its_parts"),
    pytest.param(AddressLabels(city="city", full_address="full"), None, "secondary_address", {}, False,
                 id="full_address_not_flat"),
])
def test_should_generate(labels, label, kind, conditions, expected):
    assert AddressModel(meta_for(labels))._should_generate(label, kind, conditions) is expected


def test_overridden_hooks_are_used():
    class Constant(AddressModel):
        def _generate_field(self, field, provider):
            return "X-" + field

        def _should_generate(self, label, generation_type, conditions):
            return generation_type != "city"

    model = Constant(meta_for(AddressLabels(postcode="pc", city="city", street="street")))
    out = split(model, model.sample(3, produce_nans=False))
    assert out["pc"].tolist() == ["X-postcode"] * 3 and out["street"].tolist() == ["X-street_name"] * 3
    assert out["city"].isna().all()


def test_fit_extracts_a_group_never_extracted():
    df = raw_frame()
    model = AddressModel(Address("addr", labels=FULL)).fit(df)
    assert model.meta.nan_freq == pytest.approx(0.2)
    assert set(model.meta["cc"].categories) == {"GB"}
    assert split(model, model.sample(5, produce_nans=False))["cc"].tolist() == ["GB"] * 5


def test_default_provider_is_memoised_and_en_gb():
    model = fitted(AddressLabels(city="city"))
    provider = model._get_provider_from_conditions({})
    assert provider is model.get_default_provider() and provider._locales == ["en_GB"]


def test_locale_providers_are_made_once_in_locale_order():
    model = fitted(AddressLabels(city="city"), locales=["de_DE", "en_US"])
    with pytest.raises(AttributeError):
        model._provider_list
    model.generate_address_records(5)
    first = model._provider_list
    assert [p._locales for p in first] == [["de_DE"], ["en_US"]]
    model.generate_address_records(5)
    assert model._provider_list is first


@pytest.mark.parametrize("missing", [None, np.nan, pd.NA, "<NA>"], ids=["none", "nan", "pd_na", "na_text"])
def test_missing_country_draws_from_the_map(missing):
    model = fitted(df=raw_frame(countries=("GB", "US")))
    seen = {id(model._get_provider_from_conditions({"country": missing})) for _ in range(40)}
    assert seen == {id(p) for p in model._country_to_provider_map.values()}


def test_missing_provider_method_warns_once(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    model = fitted(AddressLabels(city="city", flat="flat"), locales=["de_DE"])
    out = split(model, model.sample(100, produce_nans=False))
    assert out["flat"].isna().all() and out["city"].notna().all()
    assert [m for m in messages(caplog) if m.startswith("Field")] == [
        "Field secondary_address not supported in locale ['de_DE']"]


def test_full_address_is_built_from_generated_parts():
    df = raw_frame()
    df["full"] = df["num"] + " " + df["street"]
    model = fitted(AddressLabels(postcode="pc", full_address="full"), df=df)
    records = model.generate_address_records(5)
    for r in records:
        assert r.postcode and r.full_address and r.full_address.endswith(r.postcode)
        assert r.city and r.street and r.house_number
    given = model.generate_address_records(1, pd.DataFrame({"full": ["1 Main St"]}))
    assert given[0].full_address == "1 Main St"


@pytest.mark.parametrize("new, address_text, patterns, expected", [
    pytest.param("ZZ9 9ZZ", "1 High St, LS1 1AA", [r"[A-Z]{2}[0-9] [0-9][A-Z]{2}", r"High"],
                 "1 High St, ZZ9 9ZZ", id="first_matching_pattern"),
    pytest.param("X", "AB1 and AB1", [r"AB1"], "X and X", id="every_match"),
    pytest.param(r"\1\g<0>\n", "code AB1", [r"(AB1)"], r"code \1\g<0>\n", id="backslashes_are_data"),
])
def test_insert_postcode(new, address_text, patterns, expected):
    compiled = [re.compile(p) for p in patterns]
    assert AddressModel._insert_postcode_into_address(new, address_text, compiled) == expected


def test_insert_postcode_without_match():
    with pytest.raises(ValueError, match=re.escape("Could not find postcode in address: no code")):
        AddressModel._insert_postcode_into_address("X", "no code", [re.compile(r"[0-9]+")])


def test_assertions_of_the_provider_choice():
    model = AddressModel(meta_for(FULL, raw_frame()))
    with pytest.raises(AssertionError, match=re.escape("Country to provider map not set")):
        model._get_provider_from_conditions({"country": "GB"})
    with pytest.raises(AssertionError, match=re.escape(
            "Country label not in conditions, should be provided or generated by country\n            model")):
        model._get_provider_from_conditions({})


# ============================================================================
# Missing values


def test_learned_rates_over_many_rows():
    df = raw_frame(rows=400, countries=("GB", "US"))
    df.loc[df.index % 5 == 0, "flat"] = None
    df.loc[df.index % 7 == 0, "city"] = None
    for config in (AddressModelConfig(), AddressModelConfig(learn_postcodes=True)):
        model = fitted(config=config, df=df)
        out = split(model, model.sample(20_000))
        whole = out.isna().all(axis=1).mean()
        assert whole == pytest.approx(model.meta.nan_freq, abs=0.01)
        for column in model.meta.keys():
            assert out[column].isna().mean() == pytest.approx(df[column].isna().mean(), abs=0.01), column


def test_extreme_rates():
    df = raw_frame(rows=400)
    model = fitted(AddressLabels(postcode="pc", city="city", flat="flat"), df=df)
    model.meta.nan_freq = 1.0
    assert split(model, model.sample(500)).isna().all().all()
    model.meta.nan_freq = 0.0
    out = split(model, model.sample(4000))
    # no address goes missing as a whole: each field at its own share among all rows
    for column in ("pc", "city", "flat"):
        assert out[column].isna().mean() == pytest.approx(df[column].isna().mean(), abs=0.03)


def test_field_rarer_than_the_address_is_missing_only_with_it():
    df = raw_frame(rows=400)
    model = fitted(AddressLabels(postcode="pc", city="city"), df=df)
    model.meta.nan_freq = 0.5
    out = split(model, model.sample(1000))
    assert (out["city"].isna() == out.isna().all(axis=1)).all()


def test_conditions_keep_fixed_and_missing_columns():
    model = fitted(AddressLabels(postcode="pc", city="city", flat="flat"), df=raw_frame(rows=400))
    conditions = pd.DataFrame({"city": ["Leeds"] * 1000})
    out = split(model, model.sample(conditions=conditions))
    assert (out["city"] == "Leeds").all()
    assert out["flat"].isna().mean() > 0.4
    df = pd.DataFrame({"pc": ["A"] * 10, "city": [None] + ["B"] * 9, "flat": ["F"] * 10})
    result = model._add_nans(df.copy(), conditions=pd.DataFrame({"pc": ["A"] * 10}))
    assert (result["pc"] == "A").all() and result["city"].isna().sum() == 1
    assert result["city"].iloc[0] is pd.NA


def test_validate_locale_refuses_under_optimisation():
    """A user's locale is checked even when assertions are off."""
    code = ("from tessaly.model.models.address import validate_locale\n"
            "try:\n    validate_locale('xx_QQ')\nexcept ValueError as e:\n    print(e)\n")
    root = Path(__file__).resolve().parents[3]
    done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                          env={"PYTHONPATH": str(root / "python"), "PATH": "/usr/bin:/bin"})
    assert done.stdout.strip() == "Locale xx_QQ not supported for postcode generation", done.stderr


# ============================================================================
# Supported countries and locales


def test_supported_locales_and_countries():
    locales = address.all_supported_locales()
    postcode_locales = address.all_supported_postcode_locales()
    assert type(locales) is list and "en_GB" in postcode_locales
    assert postcode_locales == [x for x in locales if "_" in x and x.split("_")[1] in postcodes_dict]
    names = address.all_supported_country_names()
    assert type(names) is dict and type(address.all_supported_country_codes()) is dict
    kept = address.all_supported_postcode_country_names()
    from tessaly.util.locale.locale import lookup_country_code
    assert kept == [n for n in names if lookup_country_code(n) in postcodes_dict]
    assert kept and len(kept) < len(names)
    for locale in postcode_locales:
        assert address.validate_locale(locale) is None
    for bad in ("en", "ja_JP", "en_GB_x"):
        with pytest.raises(ValueError, match=re.escape(f"Locale {bad} not supported for postcode generation")):
            address.validate_locale(bad)
    with pytest.raises(TypeError):
        address.validate_locale(None)


def test_postcode_locale_rule(monkeypatch):
    monkeypatch.setattr(address, "all_supported_locales", lambda: ["en", "en_GB", "x_GB_y", "ja_JP", "en_GB"])
    assert address.all_supported_postcode_locales() == ["en_GB", "x_GB_y", "en_GB"]
