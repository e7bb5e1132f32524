"""The differencing time-series synthesizer and its keyword routing."""

import contextlib
import inspect
import io
import re
import subprocess
import sys
import textwrap
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from tessaly.complex import hovrik
from tessaly.complex.hovrik import WendleDifferenceSynthesizer, get_valid_kwargs
from tessaly.complex.plurion import PlurionSynthesizer
from tessaly.config import PlurionConfig
from tessaly.metadata.factory import MetaExtractor
from tessaly.transformer.wendle import WendleDifferenceTransformer

NOTE = "Note: No records with just 1 row exist in original data so no records with 1 row will be produced"
NOT_EXTRACTED = "Synthesizer has not been extracted. Call .extract() before .learn()."
NOT_TRAINED = "Synthesizer has not been trained. Call .learn() before .synthesize()."


def config():
    return PlurionConfig(capacity=32, latent_size=8, batch_size=64)


def series_table(n_single, lengths, level=(5000.0, 10000.0), seed=0):
    """Entities whose levels are large against their steps (mean step about 3)."""
    rng = np.random.default_rng(seed)
    kinds = np.array([1] * n_single + list(lengths))
    rng.shuffle(kinds)
    rows = []
    for e, n in enumerate(kinds):
        start = rng.uniform(*level)
        values = start + np.concatenate([[0.0], np.cumsum(rng.normal(3.0, 1.0, n - 1))])
        group = rng.choice(["a", "b"])
        rows += [(e, t, v, group) for t, v in enumerate(values)]
    return pd.DataFrame(rows, columns=["id", "t", "v", "group"])


def mean_step(df):
    """Mean absolute step between consecutive rows of an entity, in row order."""
    return df.groupby("id", sort=False)["v"].diff().abs().mean()


def printed_lines(text):
    return [line for line in text.splitlines() if line.startswith(("Note:", "Training"))]


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(3)
    return series_table(60, rng.integers(2, 8, 150))


@pytest.fixture(scope="module")
def trained(table):
    """A synthesizer learned from a mixed table (read-only for the tests that share it)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        synth = WendleDifferenceSynthesizer.from_df(table, "id", "t", ["v"], None, config=config(),
                                                    num_iterations=600, verbose=0, not_a_keyword=1)
    synth.printed = out.getvalue()
    return synth


# -- keyword filtering ---------------------------------------------------------------------------

def two(a, b):
    pass


def variadic(a, **kw):
    pass


def positional_only(a, /, b):
    pass


class Callee:
    def __init__(self, x, y=1):
        pass

    def method(self, p, *, q=2):
        pass


@pytest.mark.parametrize("function, kwargs, force_remove, expected, same", [
    pytest.param(two, {"a": 1, "c": 2}, None, {"a": 1}, False, id="declared_only"),
    pytest.param(two, {"c": 1, "b": 2, "a": 3}, None, {"b": 2, "a": 3}, False, id="order_of_kwargs"),
    pytest.param(two, {"a": 1, "b": 2}, ["b", "zz"], {"a": 1}, False, id="forced_and_absent_names"),
    pytest.param(positional_only, {"a": 1, "b": 2}, None, {"a": 1, "b": 2}, False, id="names_not_kinds"),
    pytest.param(Callee, {"self": 0, "x": 1, "z": 2}, None, {"x": 1}, False, id="class_constructor"),
    pytest.param(Callee(0).method, {"self": 0, "p": 1, "q": 2}, None, {"p": 1, "q": 2}, False, id="bound_method"),
    pytest.param(variadic, {"a": 1, "c": 2}, None, {"a": 1, "c": 2}, True, id="variadic_is_the_same_dict"),
    pytest.param(variadic, {"a": 1, 5: 2}, [], {"a": 1, 5: 2}, False, id="variadic_forced_copy"),
    pytest.param(PlurionSynthesizer, {"config": 1, "df_meta": 2, "verbose": 0}, None,
                 {"config": 1, "df_meta": 2}, False, id="native_class"),
])
def test_get_valid_kwargs(function, kwargs, force_remove, expected, same):
    given = dict(kwargs)
    result = get_valid_kwargs(given, function, force_remove)
    assert result == expected and list(result) == list(expected)
    assert (result is given) == same
    assert given == kwargs


def test_forced_removal_leaves_the_callers_dictionary_whole():
    """A variadic callee must not take "config" away from the callees after it."""
    given = {"a": 1, "c": 2}
    result = get_valid_kwargs(given, variadic, force_remove=["c"])
    assert result == {"a": 1} and given == {"a": 1, "c": 2}


@pytest.mark.parametrize("args, text", [
    pytest.param((OrderedDict(a=1), two), "Argument 'kwargs' has incorrect type (expected dict, got collections.OrderedDict)",
                 id="dict_subclass"),
    pytest.param(({"a": 1}, two, ("a",)),
                 "Argument 'force_remove' has incorrect type (expected list, got tuple)", id="tuple"),
])
def test_get_valid_kwargs_types(args, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        get_valid_kwargs(*args)


def test_signatures():
    assert str(inspect.signature(get_valid_kwargs)) == (
        "(kwargs: 'Dict[Hashable, Any]', function: 'Callable', force_remove: 'Optional[List[str]]' = None)"
        " -> 'Dict[Hashable, Any]'")
    assert list(inspect.signature(WendleDifferenceSynthesizer.from_df).parameters) == [
        "df", "primary_id_column", "primary_wendle_column", "columns_to_diff",
        "columns_to_cast_to_wendle_datatypes", "kwargs"]
    assert list(inspect.signature(WendleDifferenceSynthesizer.synthesize).parameters) == [
        "self", "num_rows", "multi_row_category_counts", "kwargs"]
    assert WendleDifferenceSynthesizer.fit is WendleDifferenceSynthesizer.learn
    assert WendleDifferenceSynthesizer.sample is WendleDifferenceSynthesizer.synthesize
    assert str(WendleDifferenceSynthesizer._MIN_COMPATIBLE_VERSION) == "2.2"


# -- construction, text form, persistence --------------------------------------------------------

def test_construction_reads_the_parts_once_and_the_text_form_shows_nothing_extracted(table):
    transformer = WendleDifferenceTransformer(table, "id", "t", ["v"], None)
    single, multi = transformer.df_1_entry_per_group, transformer.df_multi_entry_per_group_diff
    synth = WendleDifferenceSynthesizer(transformer)
    transformer.df_1_entry_per_group = transformer.df_multi_entry_per_group_diff = None
    assert synth.df_single_row is single and synth.df_multi_row_diff is multi
    assert synth.time_diff_transformer is transformer and synth._name == "wendle_difference_synthesizer"
    assert repr(synth) == (f"WendleDifferenceSynthesizer(time_diff_transformer={transformer}, "
                           "df_meta_single_row=None, df_meta_multi_row=None, synth_single_row=None, "
                           "synth_multi_row=None, )")


@pytest.mark.parametrize("call", [
    pytest.param(lambda s: s.export_model(), id="export_model"),
    pytest.param(lambda s: WendleDifferenceSynthesizer.import_model(), id="import_model"),
    pytest.param(lambda s: WendleDifferenceSynthesizer.check_model_dict_compatibility(), id="check"),
    pytest.param(lambda s: WendleDifferenceSynthesizer._from_dict({}), id="from_dict"),
])
def test_persistence_is_refused(table, call):
    synth = WendleDifferenceSynthesizer(WendleDifferenceTransformer(table, "id", "t", ["v"], None))
    with pytest.raises(NotImplementedError) as info:
        call(synth)
    assert info.value.args == ()


def test_from_df_checks_its_arguments(table):
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'primary_id_column' has incorrect type (expected str, got int)")):
        WendleDifferenceSynthesizer.from_df(table, 1, "t", ["v"])
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'columns_to_diff' has incorrect type (expected list, got tuple)")):
        WendleDifferenceSynthesizer.from_df(table, "id", "t", ("v",))


# -- preconditions -------------------------------------------------------------------------------

def test_a_table_of_single_rows_is_refused_after_its_single_row_part(table):
    single = table.drop_duplicates("id").rename(columns={"id": "entity"})
    synth = WendleDifferenceSynthesizer(WendleDifferenceTransformer(single, "entity", "t", ["v"], None))
    with pytest.raises(AssertionError, match=re.escape(
            "No id in the 'entity' column has more than 1 record associated with it, so this data is not real "
            "wendle data and this synthesizer should not be used on it.")):
        synth.extract(config=config())
    assert isinstance(synth.synth_single_row, PlurionSynthesizer) and synth.df_meta_single_row is not None
    assert synth.synth_multi_row is None and synth.df_meta_multi_row is None
    with pytest.raises(AssertionError, match=re.escape(NOT_EXTRACTED)):
        synth.learn()
    with pytest.raises(AssertionError, match=re.escape(NOT_TRAINED)):
        synth.synthesize()


def test_preconditions_hold_under_optimisation():
    """The user-facing checks must not vanish with python -O."""
    script = textwrap.dedent("""
        import pandas as pd
        from tessaly.complex.hovrik import WendleDifferenceSynthesizer
        from tessaly.transformer.wendle import WendleDifferenceTransformer
        df = pd.DataFrame({"id": [1, 2], "t": [0, 0], "v": [1.0, 2.0]})
        synth = WendleDifferenceSynthesizer(WendleDifferenceTransformer(df, "id", "t", ["v"], None))
        texts = []
        for call in (synth.learn, synth.synthesize, synth.extract):
            try:
                call()
            except AssertionError as e:
                texts.append(str(e))
        print("|".join(texts))
    """)
    done = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1].split("|") == [
        NOT_EXTRACTED, NOT_TRAINED,
        "No id in the 'id' column has more than 1 record associated with it, so this data is not real wendle "
        "data and this synthesizer should not be used on it."]


# -- keyword routing -----------------------------------------------------------------------------

class VariadicExtractor:
    calls = []

    @staticmethod
    def extract(df, **kwargs):
        VariadicExtractor.calls.append(dict(kwargs))
        return MetaExtractor.extract(df)


class ConfigExtractor:
    calls = []

    @staticmethod
    def extract(df, annotations=None, config=None):
        ConfigExtractor.calls.append({"annotations": annotations, "config": config})
        return MetaExtractor.extract(df)


@pytest.mark.parametrize("extractor, single_keys, multi_keys", [
    pytest.param(VariadicExtractor, ["annotations", "unknown"], ["annotations", "config", "unknown"],
                 id="variadic"),
    pytest.param(ConfigExtractor, ["annotations", "config"], ["annotations", "config"], id="declares_config"),
])
def test_config_reaches_both_inner_synthesizers(monkeypatch, table, extractor, single_keys, multi_keys):
    monkeypatch.setattr(hovrik, "MetaExtractor", extractor)
    extractor.calls.clear()
    record = config()
    keywords = {"config": record, "annotations": None, "unknown": 1}
    synth = WendleDifferenceSynthesizer(WendleDifferenceTransformer(table, "id", "t", ["v"], None))
    synth.extract(**keywords)
    single, multi = extractor.calls
    assert sorted(single) == single_keys and sorted(multi) == multi_keys
    if extractor is ConfigExtractor:
        assert single["config"] is None and multi["config"] is record
    assert synth.synth_single_row.config is record and synth.synth_multi_row.config is record


# -- learning and generation ---------------------------------------------------------------------

def test_from_df_learns_both_parts(trained, table):
    assert printed_lines(trained.printed) == ["Training single-row synthesizer", "Training multi-row synthesizer"]
    assert type(trained.synth_single_row) is PlurionSynthesizer
    assert list(trained.df_meta_single_row.columns) == ["id", "t", "v", "group"]
    assert list(trained.df_meta_multi_row.columns) == ["t", "t_level", "v", "v_level", "group", "is_first_row"]
    assert trained.synth_single_row.config.capacity == 32 and trained.synth_multi_row.config.capacity == 32


def test_joined_frame_has_the_tables_columns_and_entity_counts(trained, table):
    out = trained.synthesize()
    assert list(out.columns) == list(table.columns)
    counts = trained.time_diff_transformer.category_counts
    n_multi = sum(length * number for length, number in counts.items())
    multi, single = out.iloc[:n_multi], out.iloc[n_multi:]
    assert len(single) == len(trained.df_single_row)
    sizes = multi.groupby("id", sort=False).size()
    assert sizes.value_counts().sort_index().to_dict() == dict(sorted(counts.items()))
    # an id of its own for every generated entity, none taken from the training table
    assert multi["id"].min() > table["id"].max()
    assert single["id"].is_unique and set(single["id"]).isdisjoint(multi["id"])
    assert out["id"].nunique() == len(single) + sum(counts.values())


@pytest.mark.parametrize("num_rows, counts, n_single, expected_counts", [
    pytest.param(7, {3: 4}, 7, {3: 4}, id="given"),
    pytest.param(0, {}, None, None, id="zero_and_empty_mean_the_training_tables"),
    pytest.param(None, None, None, None, id="defaults"),
])
def test_synthesize_counts(monkeypatch, trained, num_rows, counts, n_single, expected_counts):
    asked = []
    inner = trained.synth_multi_row.synthesize

    def spy(num_rows, produce_nans=True, progress_callback=None):
        asked.append(num_rows)
        return inner(num_rows, produce_nans=produce_nans, progress_callback=progress_callback)

    monkeypatch.setattr(trained.synth_multi_row, "synthesize", spy)
    out = trained.synthesize(num_rows, counts, produce_nans=False, not_a_keyword=1)
    assert asked == [5 * len(trained.time_diff_transformer.df)]
    expected_counts = expected_counts or trained.time_diff_transformer.category_counts
    n_multi = sum(length * number for length, number in expected_counts.items())
    assert len(out) - n_multi == (n_single or len(trained.df_single_row))


def test_category_counts_of_another_type_are_refused(monkeypatch, trained):
    monkeypatch.setattr(trained.time_diff_transformer, "category_counts", [(3, 1)])
    with pytest.raises(TypeError, match=re.escape("Expected dict, got list")):
        trained.synthesize(5)


@pytest.mark.parametrize("kwargs, text", [
    pytest.param({"num_rows": True}, "Argument 'num_rows' has incorrect type (expected int, got bool)",
                 id="bool_rows"),
    pytest.param({"multi_row_category_counts": [1]},
                 "Argument 'multi_row_category_counts' has incorrect type (expected dict, got list)", id="counts"),
])
def test_synthesize_checks_its_arguments(trained, kwargs, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        trained.synthesize(**kwargs)


def test_generated_entities_keep_the_step_size_when_levels_are_large(trained, table):
    """A level drawn as a step would add thousands to an entity; steps must stay about 3."""
    original = mean_step(table)
    assert original == pytest.approx(3.0, rel=0.15)
    counts = trained.time_diff_transformer.category_counts
    n_multi = sum(length * number for length, number in counts.items())
    generated = mean_step(trained.synthesize().iloc[:n_multi])
    assert generated == pytest.approx(original, rel=0.10)


def test_a_table_of_multi_row_entities_needs_no_single_row_synthesizer(capsys):
    class Derived(WendleDifferenceSynthesizer):
        pass

    df = series_table(0, [3] * 30 + [4] * 20, seed=5)
    synth = Derived.from_df(df, "id", "t", ["v"], config=config(), num_iterations=20, verbose=0)
    assert type(synth) is WendleDifferenceSynthesizer
    assert printed_lines(capsys.readouterr().out) == [NOTE, "Training multi-row synthesizer"]
    assert synth.synth_single_row is None and synth.df_meta_single_row is None
    out = synth.synthesize(num_rows=25)
    assert len(out) == 3 * 30 + 4 * 20 and out["id"].nunique() == 50


def test_missing_values_only_on_request():
    """Missing cells in a text and a number column, of single-row and multi-row entities."""
    rng = np.random.default_rng(5)
    df = series_table(40, rng.integers(2, 6, 100))
    df["group"] = df["group"].astype(object)
    df.loc[rng.random(len(df)) < 0.15, "group"] = np.nan
    df["w"] = np.where(rng.random(len(df)) < 0.15, np.nan, rng.normal(size=len(df)))
    with contextlib.redirect_stdout(io.StringIO()):
        synth = WendleDifferenceSynthesizer.from_df(df, "id", "t", ["v"], None, config=config(),
                                                    num_iterations=100, verbose=0)
    assert not synth.synthesize(produce_nans=False).isna().any().any()
    with_missing = synth.synthesize(produce_nans=True)
    assert with_missing["group"].isna().any() and with_missing["w"].isna().any()

def firm_panel(firms=60, years=8, seed=0):
    """A random walk with rising values per firm, a region constant per firm and text ids."""
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(firms):
        value = rng.uniform(10, 20)
        for year in range(2000, 2000 + years):
            value += rng.uniform(0.5, 2.0)
            rows.append({"firm": f"F{e:03d}", "year": year, "region": ["north", "south", "east"][e % 3],
                         "value": value})
    return pd.DataFrame(rows)


def test_generated_panel_keeps_order_constants_ids_and_range():
    df = firm_panel()
    with contextlib.redirect_stdout(io.StringIO()):
        synth = WendleDifferenceSynthesizer.from_df(df, "firm", "year", ["value"], config=config(),
                                                    num_iterations=150)
        out = synth.synthesize()
    firms = out.groupby("firm", sort=False)
    assert firms.ngroups == 60 and out["year"].dtype == df["year"].dtype
    assert firms["year"].apply(lambda t: bool((np.diff(t.to_numpy()) > 0).all())).all()
    assert (firms["region"].nunique(dropna=False) == 1).all()
    assert out["firm"].str.fullmatch(r"F\d{3}").all() and set(out["firm"]).isdisjoint(df["firm"])
    largest_step = df.groupby("firm")["value"].diff().abs().max()
    assert out["value"].between(df["value"].min() - largest_step, df["value"].max() + largest_step).all()
