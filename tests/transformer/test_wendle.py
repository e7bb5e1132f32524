"""The differencing transformer: split of a time-series table and integration of generated rows."""

import re

import numpy as np
import pandas as pd
import pytest

from tessaly.transformer.wendle import WendleDifferenceTransformer


def table():
    """Entities 7 and 9 have one row; 1 and 4 several, given out of time order."""
    return pd.DataFrame({
        "id": [4, 7, 1, 4, 1, 9, 4, 1],
        "t": [2, 0, 1, 0, 0, 0, 1, 2],
        "v": [130, 5, 1010, 100, 1000, 8, 110, 1030],
        "x": [0.3, 0.7, 0.2, 0.1, 0.5, 0.9, 0.2, 0.8],
    })


def equal_length_table(levels, steps, length):
    rows = []
    for e, level in enumerate(levels):
        values = level + np.concatenate([[0.0], np.cumsum(steps[e * (length - 1):(e + 1) * (length - 1)])])
        rows += [(e, t, v) for t, v in enumerate(values)]
    return pd.DataFrame(rows, columns=["id", "t", "v"])


def test_split_keeps_single_rows_and_differences_the_others_in_time_order():
    w = WendleDifferenceTransformer(table(), "id", "t", ["v"], None)
    assert w.df_1_entry_per_group.to_dict("list") == {"id": [7, 9], "t": [0, 0], "v": [5, 8], "x": [0.7, 0.9]}
    d = w.df_multi_entry_per_group_diff
    assert list(d.columns) == ["t", "t_level", "v", "v_level", "x", "is_first_row"]
    # entity 4 first (first seen), each in time order; levels apart from steps; the time is
    # differenced too, its first row holding the entity's next step
    assert d["t"].tolist() == [1, 1, 1, 1, 1, 1] and d["t_level"].tolist() == [0] * 6
    assert d["v"].tolist() == [0, 10, 20, 0, 10, 20]
    assert d["v_level"].tolist() == [100, 100, 100, 1000, 1000, 1000]
    assert d["is_first_row"].tolist() == [1, 0, 0, 1, 0, 0]
    assert d["x"].tolist() == [0.1, 0.2, 0.3, 0.5, 0.2, 0.8]
    assert w.category_counts == {3: 2}
    assert all(type(k) is int and type(v) is int for k, v in w.category_counts.items())
    assert w.df is not None and len(w.df) == 8 and w.primary_id_column == "id"


@pytest.mark.parametrize("ids, counts, n_single", [
    pytest.param([1, 1, 2, 3, 3, 3], {2: 1, 3: 1}, 1, id="mixed"),
    pytest.param([1, 2, 3], {}, 3, id="all_single"),
    pytest.param(["a", "a", "b", "b"], {2: 2}, 0, id="all_multi_text_ids"),
    pytest.param([1.0, np.nan, np.nan, 2.0], {2: 1}, 2, id="missing_id_is_an_entity"),
])
def test_split_counts(ids, counts, n_single):
    df = pd.DataFrame({"id": ids, "t": range(len(ids)), "v": np.arange(len(ids), dtype=float)})
    w = WendleDifferenceTransformer(df, "id", "t", ["v"])
    assert w.category_counts == counts
    assert len(w.df_1_entry_per_group) == n_single
    assert len(w.df_multi_entry_per_group_diff) == len(ids) - n_single


def test_names_of_added_columns_never_replace_the_tables():
    df = table().assign(v_level=1.0, is_first_row=2)
    w = WendleDifferenceTransformer(df, "id", "t", ["v"])
    d = w.df_multi_entry_per_group_diff
    assert d["v_level"].tolist() == [1.0] * 6 and d["is_first_row"].tolist() == [2] * 6
    assert d["_v_level"].tolist()[0] == 100 and d["_is_first_row"].tolist() == [1, 0, 0, 1, 0, 0]
    out = w.postprocess_wendle_difference_method(d, None)
    assert list(out.columns) == list(df.columns)
    assert sorted(out["v"].tolist()) == sorted([100, 110, 130, 1000, 1010, 1030])


@pytest.mark.parametrize("dtype", ["int64", "float64"])
def test_integration_of_the_own_differences_rebuilds_the_entities(dtype):
    """Equal lengths take first and step rows in order, so the entities come back as they were."""
    rng = np.random.default_rng(1)
    df = equal_length_table(rng.integers(1000, 9000, 6), rng.integers(-5, 6, 6 * 3), 4).astype({"v": dtype})
    w = WendleDifferenceTransformer(df, "id", "t", ["v"])
    out = w.postprocess_wendle_difference_method(w.df_multi_entry_per_group_diff, w.category_counts)
    assert list(out.columns) == ["id", "t", "v"] and out["v"].dtype == dtype
    assert out["v"].tolist() == df["v"].tolist() and out["t"].tolist() == df["t"].tolist()
    assert out.index.equals(pd.RangeIndex(len(df)))


@pytest.mark.parametrize("arrangement", ["firsts_last", "shuffled", "firsts_first"])
def test_a_level_never_enters_a_running_sum_as_a_step(arrangement):
    """Whatever order the generated rows come in, each entity is one level plus steps."""
    n_first, n_step = 40, 200
    gen = pd.DataFrame({
        "t": 1,
        "t_level": 0,
        "v": np.r_[np.zeros(n_first), np.ones(n_step)],
        "v_level": np.r_[np.full(n_first, 5000.0), np.full(n_step, 7000.0)],
        "is_first_row": np.r_[np.ones(n_first, int), np.zeros(n_step, int)],
    })
    order = {"firsts_last": np.r_[n_first:n_first + n_step, 0:n_first],
             "shuffled": np.random.default_rng(2).permutation(n_first + n_step),
             "firsts_first": np.arange(n_first + n_step)}[arrangement]
    w = WendleDifferenceTransformer(equal_length_table([5000, 7000], [1, 1], 2), "id", "t", ["v"])
    out = w.postprocess_wendle_difference_method(gen.iloc[order], {2: 10, 5: 6})
    sizes = out.groupby("id", sort=False).size()
    assert sorted(sizes.value_counts().to_dict().items()) == [(2, 10), (5, 6)]
    firsts = out.groupby("id", sort=False)["v"].first()
    assert (firsts == 5000.0).all()
    assert (out.groupby("id", sort=False)["v"].diff().dropna() == 1.0).all()


def test_new_ids_are_unused_by_the_training_table():
    df = pd.DataFrame({"id": ["1", "1", "0", "x", "x"], "t": [0, 1, 0, 0, 1], "v": [1.0, 2, 3, 4, 5]})
    w = WendleDifferenceTransformer(df, "id", "t", ["v"])
    out = w.postprocess_wendle_difference_method(w.df_multi_entry_per_group_diff, {2: 3})
    assert set(out["id"]).isdisjoint(set(df["id"])) and out["id"].nunique() == 3
    numeric = WendleDifferenceTransformer(table(), "id", "t", ["v"])
    out = numeric.postprocess_wendle_difference_method(numeric.df_multi_entry_per_group_diff, None)
    assert out["id"].tolist() == [10] * 3 + [11] * 3


def test_too_few_generated_rows_are_drawn_again():
    w = WendleDifferenceTransformer(table(), "id", "t", ["v"])
    gen = w.df_multi_entry_per_group_diff
    out = w.postprocess_wendle_difference_method(gen, {3: 5, 1: 2})
    assert len(out) == 17 and out["id"].nunique() == 7
    assert set(out.groupby("id")["v"].first()) <= {100, 1000}


def test_times_rise_by_generated_steps_from_a_generated_start():
    w = WendleDifferenceTransformer(table(), "id", "t", ["v"])
    gen = w.df_multi_entry_per_group_diff.copy()
    gen["t"] = [5, 9, 3, 8, 7, 1]
    gen["t_level"] = [10, 0, 0, 20, 0, 0]
    out = w.postprocess_wendle_difference_method(gen, {3: 2})
    # a first row's step is not used: the start is its level
    assert out["t"].tolist() == [10, 19, 22, 20, 27, 28] and out["t"].dtype == "int64"
    assert out["v"].tolist() == [100, 110, 130, 1000, 1010, 1030]


def test_constant_columns_stay_constant_and_text_ids_keep_their_form():
    df = pd.DataFrame({"firm": ["F07", "F07", "F07", "F10", "F10"], "year": [2001, 2002, 2003, 2001, 2003],
                       "region": ["n", "n", "n", "s", "s"], "v": [1.0, 2.0, 4.0, 10.0, 12.0]})
    w = WendleDifferenceTransformer(df, "firm", "year", ["v"])
    gen = w.df_multi_entry_per_group_diff.copy()
    gen["region"] = ["n", "s", "s", "s", "n"]
    out = w.postprocess_wendle_difference_method(gen, {3: 2})
    assert out["firm"].tolist() == ["F11"] * 3 + ["F12"] * 3
    assert (out.groupby("firm")["region"].nunique() == 1).all()
    assert out.groupby("firm")["region"].first().tolist() == ["n", "s"]


def test_integrated_values_stay_within_the_real_range_widened_by_the_largest_step():
    w = WendleDifferenceTransformer(equal_length_table([100.0, 110.0], [1.0, 2.0, 3.0, 1.0, 1.0, 1.0], 4),
                                    "id", "t", ["v"])
    gen = w.df_multi_entry_per_group_diff.copy()
    gen["v"] = [0.0, 50.0, 50.0, 0.0, -60.0, -60.0, -60.0, 0.0]
    out = w.postprocess_wendle_difference_method(gen, {4: 2})
    assert out["v"].max() == 113.0 + 3.0 and out["v"].min() == 100.0 - 3.0


def test_dates_are_differenced_in_seconds_and_cast_columns_regain_their_type():
    df = pd.DataFrame({
        "id": [1, 1, 1, 2, 2, 2],
        "when": pd.to_datetime(["2024-01-01", "2024-01-03", "2024-01-02", "2024-05-01", "2024-05-02",
                                "2024-05-04"]),
        "n": [1, 2, 3, 4, 5, 6],
    })
    w = WendleDifferenceTransformer(df, "id", "when", ["when"], ["n"])
    d = w.df_multi_entry_per_group_diff
    # a first row's time step is its entity's next one
    assert d["when"].tolist() == [86400.0, 86400.0, 86400.0, 86400.0, 86400.0, 2 * 86400.0]
    assert d["when_level"].dtype == "datetime64[ns]"
    out = w.postprocess_wendle_difference_method(d.assign(n=d["n"] + 0.2), None)
    assert out["when"].dtype == "datetime64[ns]" and out["n"].dtype == "int64"
    assert out["n"].tolist() == [1, 3, 2, 4, 5, 6]
    assert out["when"].tolist() == df["when"].iloc[[0, 2, 1, 3, 4, 5]].tolist()


def test_missing_steps_stay_missing_and_add_nothing():
    w = WendleDifferenceTransformer(equal_length_table([100.0], [1.0, 2.0, 3.0], 4), "id", "t", ["v"])
    gen = w.df_multi_entry_per_group_diff.copy()
    gen.loc[2, "v"] = np.nan
    out = w.postprocess_wendle_difference_method(gen, None)
    assert out["v"].tolist()[:2] == [100.0, 101.0] and np.isnan(out["v"][2]) and out["v"][3] == 104.0


@pytest.mark.parametrize("args, error, text", [
    pytest.param(("frame", "id", "t", ["v"]), TypeError, "df must be a pandas DataFrame, got str", id="df"),
    pytest.param((None, 1, "t", ["v"]), TypeError, "primary_id_column must be a column name (str), got int",
                 id="id_type"),
    pytest.param((None, "id", "t", ("v",)), TypeError, "columns_to_diff must be a list of column names, got tuple",
                 id="diff_type"),
    pytest.param((None, "id", "t", ["v"], "x"), TypeError,
                 "columns_to_cast_to_wendle_datatypes must be a list of column names, got str", id="cast_type"),
    pytest.param((None, "id", "t", ["w"]), KeyError, "Columns not in the table: ['w']", id="unknown_column"),
    pytest.param((None, "id", "t", ["id"]), ValueError, "The id column 'id' cannot be differenced", id="diff_id"),
    pytest.param((None, "id", "t", ["s"]), TypeError, "Column 's' in columns_to_diff must be numeric or date-time",
                 id="text_column"),
    pytest.param((None, "id", "t", ["b"]), TypeError, "Column 'b' in columns_to_diff must be numeric or date-time",
                 id="bool_column"),
])
def test_construction_errors(args, error, text):
    df = table().assign(s="a", b=True)
    args = tuple(df if a is None else a for a in args)
    with pytest.raises(error, match=re.escape(text)):
        WendleDifferenceTransformer(*args)


@pytest.mark.parametrize("frame, counts, error, text", [
    pytest.param(None, [3], TypeError, "category_counts must be a dict of entity length to count, got list",
                 id="counts_type"),
    pytest.param(None, {3.0: 1}, TypeError, "category_counts holds a length that is not an integer: 3.0",
                 id="float_length"),
    pytest.param(None, {3: True}, TypeError, "category_counts holds a count that is not an integer: True",
                 id="bool_count"),
    pytest.param(None, {0: 1}, ValueError, "category_counts needs lengths of at least 1", id="zero_length"),
    pytest.param("drop_level", None, KeyError, "The generated rows lack the columns ['v_level']", id="columns"),
    pytest.param("steps_only", None, ValueError, "The generated rows hold no first row of an entity",
                 id="no_first_rows"),
    pytest.param("firsts_only", None, ValueError, "The generated rows hold no step row of an entity",
                 id="no_step_rows"),
])
def test_integration_errors(frame, counts, error, text):
    w = WendleDifferenceTransformer(table(), "id", "t", ["v"])
    d = w.df_multi_entry_per_group_diff
    d = {None: d, "drop_level": d.drop(columns=["v_level"]), "steps_only": d[d["is_first_row"] == 0],
         "firsts_only": d[d["is_first_row"] == 1]}[frame]
    with pytest.raises(error, match=re.escape(text)):
        w.postprocess_wendle_difference_method(d, counts)


def test_no_entities_asked_gives_an_empty_frame_of_the_tables_columns():
    w = WendleDifferenceTransformer(table(), "id", "t", ["v"])
    out = w.postprocess_wendle_difference_method(w.df_multi_entry_per_group_diff.iloc[:0], {3: 0})
    assert list(out.columns) == ["id", "t", "v", "x"] and len(out) == 0


@pytest.mark.parametrize("ids, multi_ids", [
    pytest.param([1, 1, 7, 40], [10, 11], id="numbers_repeated_and_beyond"),
    pytest.param(["1", "1", "a"], ["0", "2"], id="texts"),
])
def test_single_row_entities_get_ids_of_their_own(ids, multi_ids):
    df = pd.DataFrame({"id": [str(i) for i in ids] if isinstance(ids[0], str) else ids,
                       "t": 0, "v": 1.0}).astype({"id": object if isinstance(ids[0], str) else "int64"})
    train = pd.concat([df, df.iloc[[0]]], ignore_index=True)
    w = WendleDifferenceTransformer(train, "id", "t", ["v"])
    out = w.assign_single_row_ids(df, pd.DataFrame({"id": multi_ids}))
    assert out["id"].is_unique and len(out) == len(df)
    assert set(out["id"]).isdisjoint(set(train["id"]) | set(multi_ids))
    assert df["id"].tolist() == ids  # the generated frame itself is left as it was
    missing = w.assign_single_row_ids(df.drop(columns=["id"]))
    assert list(missing.columns) == ["id", "t", "v"] and missing["id"].is_unique
