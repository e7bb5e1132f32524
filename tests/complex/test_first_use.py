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
