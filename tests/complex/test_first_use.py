"""What a new user meets first: clear errors for wrong tables, raised before anything changes."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

from tessaly.complex.plurion import PlurionSynthesizer


def _table(n: int = 120) -> pd.DataFrame:
    rng = np.random.default_rng(3)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(list("xyz"), n),
                         "when": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 900, n), unit="D")})


@pytest.fixture(scope="module")
def built():
    df = _table()
    return df, PlurionSynthesizer.from_df(df)


@pytest.mark.parametrize("df, message", [
    (pd.DataFrame(), "The table given to PlurionSynthesizer.from_df() is empty: it has no columns. "
                     "Give a DataFrame with at least one column and one row."),
    (pd.DataFrame({"a": [], "b": []}), "The table given to PlurionSynthesizer.from_df() is empty: it has columns "
                                       "but no rows. Give a DataFrame with at least one row."),
])
def test_from_df_refuses_an_empty_table(df, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        PlurionSynthesizer.from_df(df)


def test_synthesize_before_learn_says_so(built):
    _, synth = built
    for call in (lambda: synth.synthesize(5), lambda: synth.sample(5)):
        with pytest.raises(RuntimeError, match=r"^The synthesizer has not learned yet: call learn\(df\) before "
                                               r"synthesize\(\)\.$"):
            call()


def _texts_for_numbers(df):
    return df.assign(a=[f"t{i}" for i in range(len(df))])


def _numbers_for_dates(df):
    return df.assign(when=np.arange(len(df), dtype=float))


@pytest.mark.parametrize("change, message", [
    (lambda df: df.drop(columns=["b"]),
     "The table given to learn() lacks the columns 'b' that the synthesizer was built for; give a table with "
     "every column that from_df saw."),
    (lambda df: df.drop(columns=["a", "when"]),
     "The table given to learn() lacks the columns 'a', 'when' that the synthesizer was built for; give a table "
     "with every column that from_df saw."),
    (_texts_for_numbers,
     "Column 'a' held numbers when the synthesizer was built but holds texts in the table given to learn(); give "
     "it numbers again or build a new synthesizer with from_df."),
    (_numbers_for_dates,
     "Column 'when' held dates when the synthesizer was built but holds numbers in the table given to learn(); "
     "give it dates again or build a new synthesizer with from_df."),
    (lambda df: df.iloc[:0],
     "The table given to learn() is empty: it has columns but no rows. Give a DataFrame with at least one row."),
])
def test_learn_names_what_is_wrong_and_changes_nothing(built, change, message):
    df, synth = built
    state = synth._df_transformer.to_dict()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        synth.learn(change(df), num_iterations=1, verbose=0)
    assert not synth._df_transformer.is_fitted()
    assert synth._df_transformer.to_dict() == state
    assert int(synth._global_step) == 0


def test_learn_takes_numbers_held_as_texts_and_warns_of_extra_columns():
    df = _table()
    synth = PlurionSynthesizer.from_df(df)
    given = df.assign(a=df["a"].astype(str).astype(object), extra=1, other="o")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        synth.learn(given, num_iterations=2, verbose=0)
    ours = [str(w.message) for w in caught if "ignores" in str(w.message)]
    assert ours == ["learn() ignores the columns 'extra', 'other' that the synthesizer was not built for."]
    assert [w.filename for w in caught if "ignores" in str(w.message)] == [__file__]
    assert list(synth.synthesize(10).columns) == ["a", "b", "when"]


def test_learning_off_a_terminal_writes_plain_lines_and_no_keras_warning(capfd):
    df = _table()
    synth = PlurionSynthesizer.from_df(df)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        synth.learn(df, num_iterations=20)
    out = capfd.readouterr().out
    assert "\r" not in out and "\x1b" not in out
    assert out.splitlines()[-1] == "Done." and len(out.splitlines()) <= 12
    assert not [w for w in caught if "shuffle" in str(w.message)]


@pytest.mark.parametrize("env, expected", [({}, "1"), ({"TF_CPP_MIN_LOG_LEVEL": "0"}, "0")])
def test_tensorflow_info_logs_are_quiet_unless_the_user_set_a_level(env, expected):
    import os
    import subprocess
    import sys

    environ = {k: v for k, v in os.environ.items() if k != "TF_CPP_MIN_LOG_LEVEL"} | env
    done = subprocess.run([sys.executable, "-c", "import os, tessaly; print(os.environ['TF_CPP_MIN_LOG_LEVEL'])"],
                          env=environ, capture_output=True, text=True, check=True)
    assert done.stdout.strip() == expected


# --- dtypes and identifiers of the output ---------------------------------------------

def _typed_table(n: int = 200) -> pd.DataFrame:
    rng = np.random.default_rng(5)
    return pd.DataFrame({
        "f64": rng.normal(size=n), "f32": rng.normal(size=n).astype("float32"),
        "i64": rng.integers(0, 1000, n), "i32": rng.integers(0, 1000, n).astype("int32"),
        "nullable": pd.array(np.where(rng.random(n) < 0.1, None, rng.integers(0, 40, n)), dtype="Int64"),
        "flag": rng.random(n) < 0.4, "text": rng.choice(list("abc"), n).astype(object),
        "string": pd.array(rng.choice(list("pq"), n), dtype="string"),
        "ordered": pd.Categorical(rng.choice(["lo", "mid", "hi"], n), categories=["lo", "mid", "hi"], ordered=True),
        "unordered": pd.Categorical(rng.choice(["q", "p", None], n), categories=["q", "p"]),
        "int_categories": pd.Categorical(rng.choice([30, 10, 20], n), categories=[30, 10, 20]),
        "when": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 500, n), unit="D"),
    })


@pytest.fixture(scope="module")
def typed():
    df = _typed_table()
    synth = PlurionSynthesizer.from_df(df)
    synth.learn(df, num_iterations=5, verbose=0)
    return df, synth


@pytest.mark.parametrize("produce_nans", [True, False])
def test_output_keeps_every_input_dtype_categories_and_order_included(typed, produce_nans):
    df, synth = typed
    out = synth.synthesize(60, produce_nans=produce_nans)
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    assert list(out["ordered"].cat.categories) == ["lo", "mid", "hi"] and out["ordered"].cat.ordered
    assert list(out["unordered"].cat.categories) == ["q", "p"] and not out["unordered"].cat.ordered
    assert out["ordered"].notna().all() and set(out["int_categories"]) <= {10, 20, 30}


def test_dtypes_come_back_after_a_model_file_round_trip(typed, tmp_path):
    df, synth = typed
    path = tmp_path / "typed.tessaly"
    synth.export_model(str(path))
    again = PlurionSynthesizer.import_model(str(path))
    assert again.synthesize(20).dtypes.to_dict() == df.dtypes.to_dict()


def test_integer_column_with_missing_values_keeps_the_dtype_it_can_hold():
    meta_df = pd.DataFrame({"n": np.arange(30, dtype="int32")})
    from tessaly.metadata.factory import MetaExtractor
    meta = MetaExtractor.extract(meta_df)
    out = meta.restore_dtypes(pd.DataFrame({"n": [1.0, np.nan] * 15}))
    assert out["n"].dtype == np.float64 and out["n"].isna().sum() == 15


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
def test_date_column_comes_back_in_its_coarser_unit_as_pandas_casts_it(unit):
    from tessaly.metadata.factory import MetaExtractor
    meta = MetaExtractor.extract(pd.DataFrame({"d": pd.date_range("1960-01-01", periods=30, freq="397D").astype(
        f"datetime64[{unit}]")}))
    # fractions of the unit, before and after 1970, and missing dates
    ns = np.array([-1_500_000_001, -1, 0, 1_999_999_999, 86_400_000_000_500] * 6, np.int64).view("datetime64[ns]")
    ns[::4] = np.datetime64("NaT")
    out = meta.restore_dtypes(pd.DataFrame({"d": ns.copy()}))
    pd.testing.assert_series_equal(out["d"], pd.Series(ns).astype(f"datetime64[{unit}]"), check_names=False)


def _identified(n: int = 300) -> pd.DataFrame:
    rng = np.random.default_rng(9)
    emails = [f"user{i:03d}@example.com" for i in range(n)]
    return pd.DataFrame({"email": np.where(rng.random(n) < 0.1, None, emails).astype(object),
                         "code": [f"K{i:04d}" for i in rng.choice(10_000, n, replace=False)],
                         "amount": rng.gamma(2.0, 10.0, n)})


def test_identifier_columns_get_new_values_of_the_same_form():
    df = _identified()
    synth = PlurionSynthesizer.from_df(df)
    synth.learn(df, num_iterations=5, verbose=0)
    out = synth.synthesize(2000)
    for column in ("email", "code"):
        made = out[column].dropna()
        assert not made.isin(df[column].dropna()).any()
        assert made.str.len().between(4, 20).all()
    assert out["code"].str.match(r"^K\d{4}$").all()
    assert out["email"].isna().any()
    assert out["email"].dropna().str.startswith("user").all()


def test_resampling_identifiers_is_asked_for_with_a_type_override():
    from tessaly.model import Histogram
    from tessaly.metadata.factory import MetaExtractor

    df = _identified()
    meta = MetaExtractor.extract(df)
    synth = PlurionSynthesizer(meta, type_overrides=[Histogram(meta["email"])])
    synth.learn(df, num_iterations=5, verbose=0)
    assert synth.synthesize(200)["email"].dropna().isin(df["email"].dropna()).all()


def test_a_layout_holding_only_the_real_texts_says_so():
    df = pd.DataFrame({"code": [f"K{i:03d}" for i in range(300)]})
    synth = PlurionSynthesizer.from_df(df)
    synth.learn(df, verbose=0)
    with pytest.warns(UserWarning, match=r"^Column 'code': 40 generated texts equal real values, as the layout "
                                         r"learned holds hardly any other texts\.$"):
        synth.synthesize(40)


def test_identifiers_whose_layout_shifts_with_their_length_keep_it():
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"email": [f"user{i}@example.com" for i in rng.choice(100_000, 400, replace=False)]})
    synth = PlurionSynthesizer.from_df(df)
    synth.learn(df, verbose=0)
    out = synth.synthesize(500)["email"]
    assert out.str.fullmatch(r"user\d+@example\.com").all() and not out.isin(df["email"]).any()
    assert set(out.str.len()) <= set(df["email"].str.len())

    import io
    stored = io.BytesIO()
    synth.export_model(stored)
    stored.seek(0)
    again = PlurionSynthesizer.import_model(stored).synthesize(500)["email"]
    assert again.str.fullmatch(r"user\d+@example\.com").all() and not again.isin(df["email"]).any()


def test_identifier_columns_bound_by_an_association_rule_keep_their_pairs():
    from tessaly.metadata.factory import MetaExtractor
    from tessaly.metadata.rules.association import Association

    codes = [f"P{i:05d}" for i in np.random.default_rng(4).choice(99_999, 200, replace=False)]
    df = pd.DataFrame({"code": codes, "name": [c.lower() + "-name" for c in codes], "v": np.arange(200.0)})
    synth = PlurionSynthesizer(MetaExtractor.extract(df, associations=[Association(["code", "name"])]))
    synth.learn(df, num_iterations=5, verbose=0)
    out = synth.synthesize(300, produce_nans=False)
    assert set(zip(out["code"], out["name"])) <= set(zip(df["code"], df["name"]))
