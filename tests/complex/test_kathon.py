"""The event synthesizer: step rows, model split, generation of one entity and model files."""

import io
import re
from dataclasses import asdict

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tessaly.common.binary_builder import ModelBinary
from tessaly.complex.kathon import Kathon
from tessaly.config import DeepStateConfig


def events(lengths=(5, 8, 3), seed=0, numeric_time=False):
    """One row per event; entity e has lengths[e] events, times going forward."""
    rng = np.random.default_rng(seed)
    rows = []
    for e, length in enumerate(lengths):
        t = 100 * e if numeric_time else pd.Timestamp("2021-03-01") + np.timedelta64(e, "D")
        level = float(e) + 0.5
        for _ in range(length):
            step = int(rng.integers(1, 4))
            t = t + (step if numeric_time else np.timedelta64(step, "h"))
            rows.append({"id": f"e{e}", "t": t, "kind": str(rng.choice(["a", "b"])),
                         "amount": level + float(rng.normal()), "level": level})
    return pd.DataFrame(rows)


def tiny_config(**fields):
    values = dict(capacity=8, latent_size=2, batch_size=4, max_time_steps=5)
    values.update(fields)
    return DeepStateConfig(**values)


def kathon(df=None, **kw):
    args = dict(event_cols=["kind", "amount"], const_cols=["level"], config=tiny_config())
    args.update(kw)
    return Kathon(events() if df is None else df, "id", "t", **args)


def type_message(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.fixture(scope="module")
def trained():
    """A small trained synthesizer (read only) with a clustered constant column."""
    df = events(lengths=(4, 6, 5, 3, 6, 4), seed=2)
    df["shop"] = df["id"].map({f"e{i}": f"s{i % 3}" for i in range(6)})
    k = Kathon(df, "id", "t", event_cols=["kind", "amount"], const_cols=["level", "shop"],
               sample_cols=["shop"], config=tiny_config())
    k.learn(epochs=1, steps_per_epoch=20)
    return k


# --- step rows -------------------------------------------------------------------------------------

def test_step_rows_cut_pad_and_time_columns():
    df = events()
    k = kathon(df)
    p = k.df_processed
    assert list(p.columns) == ["id", "kind", "amount", "level", "t_0", "t_diff"]
    assert p.index.names == ["id", "_step"]
    assert p.groupby(level=0).size().to_dict() == {"e0": 5, "e1": 5, "e2": 5}
    e1 = df[df["id"] == "e1"]
    # cut after 5 rows in frame order; the origin is the minimum over all 8 rows
    assert (p.loc["e1", "t_0"] == e1["t"].min()).all()
    np.testing.assert_allclose(p.loc["e1", "amount"].to_numpy(), e1["amount"].to_numpy()[:5])
    assert pd.isna(p.loc["e1", "t_diff"].iloc[0])
    assert list(p.loc["e1", "t_diff"].iloc[1:]) == list(e1["t"].diff().iloc[1:5])
    # two filler rows after the three real ones repeat the entity's last row and are marked,
    # so that no missing value stands for the end of an entity
    pad = p.loc["e2"].iloc[3:]
    assert list(pad.index) == [3, 4]
    assert (pad["id"] == "e2").all() and (pad["level"] == 2.5).all()
    assert (pad["t_0"] == df.loc[df["id"] == "e2", "t"].min()).all()
    last = p.loc["e2"].iloc[2]
    assert (pad[["kind", "amount", "t_diff"]] == last[["kind", "amount", "t_diff"]]).all().all()
    assert k._pad_rows.tolist() == [False] * 13 + [True] * 2


def test_filler_rows_carry_no_missing_values_without_constant_fill():
    p = kathon(config=tiny_config(constant_fill=False)).df_processed
    pad = p.loc["e2"].iloc[3:]
    assert (pad["id"] == "e2").all()
    assert not pad.isna().any().any()


@pytest.mark.parametrize("values,expected", [
    pytest.param([np.nan, "A", "A"], "A", id="missing_then_A"),
    pytest.param(["B", np.nan], "B", id="B_then_missing"),
    pytest.param([np.nan, np.nan], None, id="missing_only"),
    pytest.param(["A", "B"], "B", id="not_constant"),
])
def test_fill_value_of_pad_rows(values, expected):
    n = len(values)
    df = pd.DataFrame({"id": ["x"] * n + ["y"] * 4, "t": list(range(n)) + list(range(4)),
                       "c": values + ["Z"] * 4, "v": np.arange(n + 4, dtype=float)})
    k = Kathon(df, "id", "t", event_cols=["v"], const_cols=["c"], config=tiny_config(max_time_steps=4))
    fill = k.df_processed.loc["x", "c"].iloc[n:]
    if expected is None:
        assert fill.isna().all()
    else:
        assert (fill == expected).all()


def test_unpadded_rows_keep_lengths_order_and_negative_deltas():
    df = pd.DataFrame({"id": [1, 1, 1, 2, 2, None], "t": [5, 3, 9, 1, 2, 7], "v": [1.0, 2, 3, 4, 5, 6]})
    k = Kathon(df, "id", "t", event_cols=["v"], config=tiny_config())
    p = k.preprocess_df(df, pad=False)
    assert p.groupby(level=0).size().to_list() == [3, 2]
    assert p.loc[1.0].index.to_list() == [0, 1, 2]
    assert p.loc[1.0, "t_diff"].to_list()[1:] == [-2, 6]
    assert (p.loc[1.0, "t_0"] == 3).all()
    assert "t" not in p.columns and 6.0 not in p["v"].to_list()


def test_short_entities_are_padded_to_the_step_count_training_uses():
    """When every entity is shorter than max_time_steps, training cuts by the step rows'
    own count, so entities never run into each other."""
    k = kathon(events(lengths=(2, 3, 1)), config=tiny_config(max_time_steps=30))
    assert k.max_time_steps == 3
    assert k.df_processed.groupby(level=0).size().to_list() == [3, 3, 3]
    k.learn(epochs=1, steps_per_epoch=1)


def test_numeric_times_stay_numeric():
    k = kathon(events(numeric_time=True))
    for column in ("t_0", "t_diff"):
        assert pd.api.types.is_numeric_dtype(k.df_processed[column])
    k.learn(epochs=1, steps_per_epoch=1)
    out = k.synthesize(4)
    assert pd.api.types.is_numeric_dtype(out["t"])


def test_an_input_without_entities_fails():
    df = pd.DataFrame({"id": [None, None], "t": [1, 2], "v": [1.0, 2.0]})
    with pytest.raises(ValueError):
        Kathon(df, "id", "t", event_cols=["v"], config=tiny_config())


# --- model split -----------------------------------------------------------------------------------

def test_split_places_roles_and_time_columns():
    df = events()
    df["x"] = np.arange(len(df), dtype=float)
    k = kathon(df, exog_cols=["x"])
    parts = k._split_df_model(k.df_model)
    assert [p.meta.name for p in parts] == ["id", "const", "wendle", "exogenous"]
    assert [list(p.keys()) for p in parts] == [["id"], ["level", "t_0"], ["kind", "amount", "t_diff"], ["x"]]
    assert parts[2]["amount"] is k.df_model["amount"]


def test_split_without_roles_and_with_an_unlisted_sample_column():
    df = events()
    df["shop"] = "s" + df["id"]
    k = Kathon(df, "id", "t", sample_cols=["shop"], config=tiny_config())
    parts = (k.df_model_id, k.df_model_const, k.df_model_wendle, k.df_model_exog)
    assert [list(p.keys()) for p in parts] == [["id"], ["t_0"], ["t_diff"], []]
    assert "shop" in k.df_model


@pytest.mark.parametrize("kwargs,name,expected,got", [
    ({"id_idx": None}, "id_idx", "str", "NoneType"),
    ({"event_cols": ("kind",)}, "event_cols", "list", "tuple"),
])
def test_constructor_types(kwargs, name, expected, got):
    args = {"df": events(), "id_idx": "id", "time_idx": "t"}
    args.update(kwargs)
    with pytest.raises(TypeError, match=re.escape(type_message(name, expected, got))):
        Kathon(**args)


# --- generation ------------------------------------------------------------------------------------

@pytest.mark.parametrize("with_id", [False, True])
def test_generation_gives_n_rows_in_time_order(trained, with_id):
    kwargs = {}
    if with_id:
        kwargs = dict(id="e1", df_const=pd.DataFrame({"level": [1.5], "shop": [1.0],
                                                      "t_0": [pd.Timestamp("2021-03-02")]}))
    out = trained.synthesize(7, **kwargs)
    assert len(out) == 7
    expected = ["id", "t", "kind", "amount", "level", "shop"]
    assert list(out.columns) == (expected if with_id else expected[1:])
    assert out["t"].is_monotonic_increasing
    if with_id:
        assert (out["id"] == "e1").all()
    # constants, the clustered one included, are one value for the whole entity
    assert out["level"].nunique(dropna=False) == 1
    assert out["shop"].nunique(dropna=False) == 1 and out["shop"].iloc[0] in {"s0", "s1", "s2"}


def test_constants_without_df_const_name_the_columns(trained):
    message = ("df_const is None but df_value_const.learned_input_size != 0. Ensure that df_const is supplied "
               "with the column names ['level', 'shop']")
    with pytest.raises(ValueError, match=re.escape(message)):
        trained.synthesize(3, id="e1")
    trained.synthesize(3, df_const=None)  # without an id the engine draws the entity


def test_exogenous_columns_must_be_given_again():
    df = events()
    df["x"] = np.linspace(0, 1, len(df))
    k = kathon(df, exog_cols=["x"])
    k.learn(epochs=1, steps_per_epoch=2)
    message = "Exogenous variables used to train the model must also be provided during synthesis."
    with pytest.raises(ValueError, match=re.escape(message)):
        k.synthesize(3)
    out = k.synthesize(3, df_exogenous=pd.DataFrame({"x": [0.1, 0.2, 0.3, 0.4]}))
    assert out["x"].to_list() == [0.1, 0.2, 0.3]


def test_overwrite_values_come_back_and_the_callers_frame_is_untouched(trained):
    # values inside the training range (the transform of a continuous column clips outside it)
    given = pd.DataFrame({"amount": [1.25, 2.5, 3.75]})
    before = given.copy()
    out = trained.synthesize(5, df_overwrite=given)
    pd.testing.assert_frame_equal(given, before)
    np.testing.assert_allclose(out["amount"].to_numpy()[:3], [1.25, 2.5, 3.75], rtol=1e-3)


class Tag:
    def __init__(self, f):
        self.f = f

    def apply(self, df):
        return self.f(df)


@pytest.mark.parametrize("rules,expected", [
    (None, None),
    ([], None),
    ([Tag(lambda d: d.assign(r=1)), Tag(lambda d: d.assign(r=d["r"] * 10 + 2))], 12),
])
def test_expression_rules_apply_in_order(trained, rules, expected):
    out = trained.synthesize(3, expression_rules=rules)
    if expected is None:
        assert "r" not in out.columns
    else:
        assert (out["r"] == expected).all()


@pytest.mark.parametrize("kwargs,name,expected,got", [
    ({"n": True}, "n", "int", "bool"),
    ({"n": 2.0}, "n", "int", "float"),
    ({"n": 2, "expression_rules": (Tag(lambda d: d),)}, "expression_rules", "list", "tuple"),
])
def test_generation_argument_types(trained, kwargs, name, expected, got):
    with pytest.raises(TypeError, match=re.escape(type_message(name, expected, got))):
        trained.synthesize(**kwargs)


def test_generation_changes_nothing_on_the_instance(trained):
    before = dict(trained.__dict__)
    trained.synthesize(3)
    assert trained.__dict__.keys() == before.keys()
    assert all(trained.__dict__[k] is v for k, v in before.items())


# --- model files -----------------------------------------------------------------------------------

def export(k, **kw):
    buf = io.BytesIO()
    k.export_model(buf, **kw)
    buf.seek(0)
    return buf


def test_round_trip_generates_at_once(trained):
    buf = export(trained)
    assert ModelBinary.from_file_or_path(io.BytesIO(buf.getvalue())).title == "Kathon"

    class Sub(Kathon):
        pass

    k = Sub.import_model(buf)
    assert type(k) is Kathon
    assert set(k.clusters) == {"shop"}
    assert list(k.df_model_const.keys()) == ["level", "shop", "t_0"]
    out = k.synthesize(4, id="e2", df_const=pd.DataFrame({"level": [2.5], "shop": [2.0],
                                                          "t_0": [pd.Timestamp("2021-03-03")]}))
    assert len(out) == 4 and out["t"].is_monotonic_increasing and out["shop"].iloc[0] in {"s0", "s1", "s2"}
    assert k._engine.to_dict()["weights"][0].tolist() == trained._engine.to_dict()["weights"][0].tolist()


def test_import_defaults_and_independent_config(trained):
    variables = ModelBinary.from_file_or_path(export(trained)).get_model_dict()
    stored_config = variables["config"]
    for key in ("event_cols", "const_cols", "exog_cols", "sample_cols"):
        variables[key] = None
    variables["version"] = "0.0.1"
    k = Kathon._from_dict(variables)
    assert (k.event_cols, k.const_cols, k.exog_cols, k.sample_cols) == ([], [], [], [])
    assert k.config == stored_config and k.config is not stored_config
    k.config.batch_size = 999
    assert stored_config.batch_size != 999
    del variables["config"]
    assert Kathon._from_dict(variables).config == DeepStateConfig()


def test_import_refuses_other_mappings_and_titles_are_checked(trained):
    with pytest.raises(TypeError, match=re.escape(type_message("variables", "dict", "list"))):
        Kathon._from_dict([])
    with pytest.raises(KeyError, match="id_idx"):
        Kathon._from_dict({})
    with pytest.raises(TypeError, match=re.escape(type_message("title", "str", "NoneType"))):
        trained.export_model(io.BytesIO(), title=None)


def test_import_of_a_malformed_model_dictionary_is_a_model_file_error(trained):
    from tessaly.common.binary_builder import ModelFileError

    variables = ModelBinary.from_file_or_path(export(trained)).get_model_dict()
    del variables["id_idx"]
    buf = io.BytesIO()
    ModelBinary.write(buf, variables)
    buf.seek(0)
    with pytest.raises(ModelFileError, match="KeyError: 'id_idx'"):
        Kathon.import_model(buf)


@pytest.mark.parametrize("clusters", ["absent", None, 5, [("shop", 1)], {}])
def test_a_model_file_without_the_cluster_of_a_sample_column_is_refused(trained, clusters):
    from tessaly.common.binary_builder import ModelFileError

    variables = ModelBinary.from_file_or_path(export(trained)).get_model_dict()
    if clusters == "absent":
        del variables["clusters"]
    else:
        variables["clusters"] = clusters
    buf = io.BytesIO()
    ModelBinary.write(buf, variables)
    buf.seek(0)
    with pytest.raises(ModelFileError, match="no cluster is stored for the sample column 'shop'"):
        Kathon.import_model(buf)


# --- what a user gets ---------------------------------------------------------------------------------

def ar_events(entities=200, steps=20, phi=0.7, seed=1):
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(entities):
        level = rng.normal(10, 3)
        x = rng.normal(0, 1 / np.sqrt(1 - phi ** 2))
        t = 0.0
        for _ in range(steps):
            x = phi * x + rng.normal()
            t += rng.uniform(0.5, 1.5)
            rows.append({"id": e, "t": t, "y": level + x})
    return pd.DataFrame(rows)


def sequence_stats(frames):
    """Mean lag-1 autocorrelation around each entity's own level, and the entities' levels."""
    lags, levels = [], []
    for f in frames:
        y = f["y"].to_numpy(float)
        d = y - np.nanmean(y)
        lags.append(np.nansum(d[1:] * d[:-1]) / np.nansum(d * d))
        levels.append(np.nanmean(y))
    return float(np.mean(lags)), np.asarray(levels)


def test_ar1_entities_keep_autocorrelation_and_levels():
    """Trains longer than the other tests (about half a minute).  The level distribution is
    compared by its mean and by the earth mover's distance between the real and the generated
    levels, both within 10 % of the real mean level."""
    from scipy.stats import wasserstein_distance

    np.random.seed(7)
    tf.random.set_seed(7)
    df = ar_events()
    real_lag, real_levels = sequence_stats([g for _, g in df.groupby("id")])
    config = DeepStateConfig(capacity=32, latent_size=4, batch_size=32, max_time_steps=20, learning_rate=1e-2)
    k = Kathon(df, "id", "t", event_cols=["y"], config=config)
    k.learn(epochs=1, steps_per_epoch=800)
    lag, levels = sequence_stats([k.synthesize(20) for _ in range(150)])
    scale = abs(real_levels.mean())
    assert abs(lag - real_lag) < 0.15
    assert abs(levels.mean() - real_levels.mean()) < 0.1 * scale
    assert wasserstein_distance(levels, real_levels) < 0.1 * scale


def test_clustered_id_and_a_column_in_no_role():
    """A text column that no role names is left out of training; an id whose column is
    clustered is encoded by its code and comes back as given."""
    k = kathon(event_cols=["amount"], const_cols=None, sample_cols=["id"])
    assert set(k.df_processed["id"].unique()) == set(k.clusters["id"].custmap.values())
    k.learn(epochs=1, steps_per_epoch=1)
    out = k.synthesize(3, id="e1", df_const=pd.DataFrame({"t_0": [pd.Timestamp("2021-03-02")]}))
    assert (out["id"] == "e1").all() and out["kind"].isna().all()
