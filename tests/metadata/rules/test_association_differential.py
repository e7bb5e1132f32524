"""The binding mask and the codes written into the frame, against a plain reference.

The reference looks each value up in the category dictionary by equality, a
missing value or an unknown one giving code 0, and marks the set of complete
code tuples.  The inputs cover every way a column reaches the mask: integer
columns of each width and sign, texts with missing values and repeated or
distinct objects, numeric columns, and mixed objects.  extract, which reads
the columns of its frame directly when the rule's own methods do the work, is
held to what those methods learn from the frame extract builds for them.
"""

import math

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata import DataFrameMeta
from tessaly.metadata.rules import Association
from tessaly.metadata.value.categorical import String


def reference_codes(values, categories):
    lookup = {}
    for position, category in enumerate(categories, start=1):
        lookup[category] = position
    out = []
    for v in values:
        missing = v is None or (isinstance(v, float) and math.isnan(v))
        out.append(0 if missing else lookup.get(v, 0))
    return out


def reference_mask(code_columns, shape):
    cells = {tuple(c - 1 for c in row) for row in zip(*code_columns) if all(c > 0 for c in row)}
    mask = np.zeros(shape, dtype=np.int32)
    for cell in cells:
        mask[cell] = 1
    return mask


def learn(columns, categories):
    names = list(columns)
    df = pd.DataFrame(columns)
    metas = [String(n, categories=categories[n], nan_freq=0.0) for n in names]
    frame = df.copy()
    mask = Association(names, allocated_memory="1gb")._get_binding_mask(metas, frame)
    return df, frame, mask


def check(columns, categories):
    df, frame, mask = learn(columns, categories)
    codes = [reference_codes(df[n].tolist(), categories[n]) for n in columns]
    for name, expected in zip(columns, codes):
        assert frame[name].tolist() == expected, name
        assert frame[name].dtype.kind == "i"
    shape = tuple(len(categories[n]) for n in columns)
    np.testing.assert_array_equal(mask, reference_mask(codes, shape))


INT_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", ">i4", ">u8"]


@pytest.mark.parametrize("dtype", INT_DTYPES)
@pytest.mark.parametrize("seed", [0, 1])
def test_integer_columns_of_every_width(dtype, seed):
    rng = np.random.default_rng(seed)
    info = np.iinfo(dtype)
    rows = 3000
    # values inside and outside the categories, the dtype's extremes included
    a = rng.integers(0, 12, rows).astype(dtype)
    a[rng.random(rows) < 0.02] = info.max
    a[rng.random(rows) < 0.02] = info.min
    b = rng.integers(0, 5, rows).astype(dtype)
    check({"a": a, "b": b}, {"a": [3, 1, 4, 9, 0, 7, 2], "b": [0, 1, 2, 3, 4]})


@pytest.mark.parametrize(
    "categories",
    [
        pytest.param([-2**63, 2**63 - 1, 0], id="int64_extremes"),
        pytest.param([2**64 - 1, 5], id="beyond_int64"),
        pytest.param([10**6, -10**6, 3], id="wide_span"),
        pytest.param([1.0, 2.5, 3], id="float_categories"),
        pytest.param([True, 2, 0], id="bool_category"),
        pytest.param([], id="no_categories"),
    ],
)
def test_integer_columns_against_unusual_categories(categories):
    rng = np.random.default_rng(3)
    rows = 2000
    pool = np.array([-2**63, 2**63 - 1, 0, 1, 2, 3, 5, 10**6, -10**6], dtype=np.int64)
    a = pool[rng.integers(0, len(pool), rows)]
    b = rng.integers(0, 3, rows)
    cats = {"a": categories, "b": [0, 1, 2]}
    if not categories:
        df, frame, mask = learn({"a": a, "b": b}, cats)
        assert mask.shape == (0, 3) and (frame["a"] == 0).all()
        return
    # Python's equality between the pool's integers and the categories is the reference
    check({"a": a, "b": b}, cats)


@pytest.mark.parametrize("n_columns", [1, 2, 3, 4, 5])
@pytest.mark.parametrize("dtype", ["int64", "int32"])
def test_any_number_of_integer_columns(n_columns, dtype):
    """One to several int64 columns (read row by row) and other widths (read column by column) agree."""
    rng = np.random.default_rng(n_columns)
    rows = 5000
    sizes = [7, 5, 4, 3, 2][:n_columns]
    names = [f"c{i}" for i in range(n_columns)]
    # values below, inside and above each column's categories, the dtype's extremes included
    columns = {}
    for name, size in zip(names, sizes):
        values = rng.integers(-2, size + 2, rows).astype(dtype)
        values[rng.random(rows) < 0.01] = np.iinfo(dtype).min
        values[rng.random(rows) < 0.01] = np.iinfo(dtype).max
        columns[name] = values
    check(columns, {name: list(range(size))[::-1] for name, size in zip(names, sizes)})


def text_column(rng, rows, pool, share_objects):
    picks = rng.integers(0, len(pool), rows)
    if share_objects:
        return np.array(pool, dtype=object)[picks]
    # equal texts held by distinct objects: identity must not decide
    return np.array(["".join(list(pool[p])) if isinstance(pool[p], str) else pool[p] for p in picks], dtype=object)


@pytest.mark.parametrize("share_objects", [True, False])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_text_columns_with_missing_and_unknown_values(seed, share_objects):
    rng = np.random.default_rng(seed)
    rows = 4000
    pool_a = ["x", "y", "z", "", "é", "\udcff", "unknown", None, float("nan")]
    pool_b = ["u", "v", "w", None]
    check(
        {"a": text_column(rng, rows, pool_a, share_objects), "b": text_column(rng, rows, pool_b, share_objects)},
        {"a": ["x", "y", "z", "", "é", "\udcff", 1, 2.5, False], "b": ["w", "v", "u"]},
    )


@pytest.mark.parametrize(
    "values, categories",
    [
        pytest.param([1.0, 2.0, np.nan, 3.5, -0.0], [0.0, 1.0, 2.0, 3.5], id="floats"),
        pytest.param([True, False, True], [False, True], id="bools"),
        pytest.param([1, "1", 1.0, True, None, "a"], [1, "1", "a"], id="mixed_objects"),
        pytest.param([np.str_("a"), "a", "b"], ["a", "b"], id="text_subclass"),
        pytest.param(["a", pd.NA, "b", pd.NaT], ["a", "b"], id="other_missing_values"),
    ],
)
def test_other_columns(values, categories):
    rng = np.random.default_rng(5)
    picks = rng.integers(0, len(values), 500)
    column = pd.Series([values[p] for p in picks], dtype=object if any(isinstance(v, str) for v in values) or
                       len({type(v) for v in values}) > 1 else None)
    check({"a": column, "b": rng.integers(0, 2, 500)}, {"a": categories, "b": [0, 1]})


def is_missing(v):
    return v is None or (isinstance(v, float) and math.isnan(v))


def first_appearance(values):
    """Distinct values in order of first appearance; None and NaN one value each."""
    out, seen = [], set()
    for v in values:
        key = ("nan",) if isinstance(v, float) and math.isnan(v) else ("none",) if v is None else ("v", v)
        if key not in seen:
            seen.add(key)
            out.append(v)
    return out


def same(a, b):
    return (is_missing(a) and is_missing(b) and type(a) is type(b)) or a == b


@pytest.mark.parametrize("share_objects", [True, False])
@pytest.mark.parametrize("seed", [0, 1])
def test_binding_dictionary_of_text_columns(seed, share_objects):
    rng = np.random.default_rng(seed)
    rows = 1500
    pools = {"a": ["x", "y", "\udcff", "", None, float("nan")], "b": ["u", "v", "é", None]}
    df = pd.DataFrame({n: text_column(rng, rows, pool, share_objects) for n, pool in pools.items()})
    metas = [String(n, categories=[v for v in pool if isinstance(v, str)], nan_freq=0.0)
             for n, pool in pools.items()]
    got = Association(list(pools), allocated_memory="1gb")._get_binding_dict(metas, df.copy())
    for a, b in [("a", "b"), ("b", "a")]:
        a_values, b_values = df[a].tolist(), df[b].tolist()
        keys = first_appearance(b_values)
        assert len(got[a][b]) == len(keys)
        for (key, listed), expected_key in zip(got[a][b].items(), keys):
            assert same(key, expected_key)
            expected = [] if is_missing(expected_key) else first_appearance(
                [x for x, y in zip(a_values, b_values) if not is_missing(y) and y == expected_key])
            assert len(listed) == len(expected) and all(same(g, w) for g, w in zip(listed, expected)), (a, key)


def canonical(value):
    """A form of a learned value that compares NaN with NaN and tells None, NaN and 1.0 apart."""
    if isinstance(value, float) and math.isnan(value):
        return ("nan",)
    if value is None:
        return ("none",)
    return ("value", type(value).__name__, value)


def same_value(a, b):
    """Equal values, NaN equal to NaN of any float type, None to None."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return (a is None and b is None) or (a is not None and b is not None and a == b)


def canonical_dict(binding_dict):
    return {a: {b: [(canonical(key), [canonical(v) for v in values]) for key, values in per_b.items()]
                for b, per_b in per_a.items()}
            for a, per_a in binding_dict.items()}


class DictThroughFrame(Association):
    """Its own dictionary method: extract builds its frame and the mask is learned from it."""

    def _get_binding_dict(self, association_metas, df_associated):
        return super()._get_binding_dict(association_metas, df_associated)


class MaskThroughFrame(Association):
    """Its own mask method: extract hands it the frame, which it overwrites with the codes."""

    def _get_binding_mask(self, association_metas, df_associated):
        return super()._get_binding_mask(association_metas, df_associated)


def reference_extract_mask(df, associations, categories, nan_associations):
    codes = [reference_codes(df[n].tolist(), categories[n]) for n in associations]
    codes += [[int(m) for m in df[n].isna()] for n in nan_associations]
    shifted = [[c + 1 for c in column] for column in codes[len(associations):]]  # 0/1 -> 1/2: any row counts
    shape = tuple(len(categories[n]) for n in associations) + (2,) * len(nan_associations)
    mask = reference_mask(codes[:len(associations)] + shifted, shape)
    return mask


def random_frame(rng, rows):
    texts = ["x", "y", "z", "", "é", "\udcff", "unknown"]
    missing = [None, float("nan")]
    pick = rng.integers(0, len(texts) + len(missing), rows)
    a = np.array([(texts + missing)[p] for p in pick], dtype=object)
    b = np.array(["".join(["u", "v", "w"][p]) for p in rng.integers(0, 3, rows)], dtype=object)
    c = rng.integers(-1, 6, rows).astype("int16")
    d = rng.choice([0.5, 1.5, np.nan], rows)
    e = pd.Series([[1, "1", 1.0, None, "a"][p] for p in rng.integers(0, 5, rows)], dtype=object)
    return pd.DataFrame({"a": a, "b": b, "c": c, "d": d, "e": e})


CATEGORIES = {
    "a": ["x", "y", "z", "", "é", "\udcff", 7],
    "b": ["w", "v", "u"],
    "c": [0, 1, 2, 3, 4],
    "d": [0.5, 1.5],
    "e": [1, "1", "a"],
}


@pytest.mark.parametrize(
    "associations, nan_associations",
    [
        pytest.param(["a", "b"], [], id="texts"),
        pytest.param(["a", "b", "c"], ["d"], id="texts_integers_and_an_indicator"),
        pytest.param(["c", "b"], ["a", "d"], id="two_indicators"),
        pytest.param(["e", "b", "d"], ["a"], id="mixed_objects_and_floats"),
        pytest.param(["a"], [], id="one_column"),
        pytest.param([], ["a", "d"], id="indicators_only"),
    ],
)
@pytest.mark.parametrize("seed", [0, 1])
def test_extract_reads_the_columns_as_its_methods_read_the_frame(seed, associations, nan_associations):
    """extract's direct reading of the columns learns what the methods learn from the frame extract builds."""
    rng = np.random.default_rng(seed)
    df = random_frame(rng, 3000)
    before = df.copy()
    df_meta = DataFrameMeta(name="df_meta", children=[
        String(n, categories=CATEGORIES[n], nan_freq=float(df[n].isna().mean())) for n in df.columns])
    rules = [cls(associations, nan_associations, allocated_memory="1gb").extract(df, df_meta)
             for cls in (Association, DictThroughFrame, MaskThroughFrame)]
    pd.testing.assert_frame_equal(df, before)  # the caller's frame is only read
    expected = reference_extract_mask(df, associations, CATEGORIES, nan_associations)
    for rule in rules:
        assert rule.binding_mask.dtype == np.int32
        np.testing.assert_array_equal(rule.binding_mask, expected)
    direct = canonical_dict(rules[0].binding_dict)
    assert direct == canonical_dict(rules[1].binding_dict) == canonical_dict(rules[2].binding_dict)
    for a in associations:
        for b in associations:
            if a == b:
                continue
            keys = first_appearance(df[b].tolist())
            got = rules[0].binding_dict[a][b]
            # equal values of different types (1, 1.0) are one distinct value, shown by its first object
            assert len(got) == len(keys) and all(same_value(g, w) for g, w in zip(got, keys))
            for key, listed in got.items():
                rows = [x for x, y in zip(df[a].tolist(), df[b].tolist()) if not is_missing(key) and y == key]
                expected_values = first_appearance(rows)
                assert len(listed) == len(expected_values), (a, b, key)
                assert all(same_value(g, w) for g, w in zip(listed, expected_values)), (a, b, key)


@pytest.mark.parametrize(
    "frame",
    [
        pytest.param(lambda df: df.rename(columns={"e": "a"}), id="column_name_twice"),
        pytest.param(lambda df: df.set_axis(pd.MultiIndex.from_tuples([(n, "") for n in df.columns]), axis=1),
                     id="multiindex_columns"),
    ],
)
def test_extract_of_frames_read_through_their_own_copy(frame):
    """Frames whose columns cannot be found one by one go the general way and learn the same."""
    df = random_frame(np.random.default_rng(4), 500)
    df_meta = DataFrameMeta(name="m", children=[String(n, categories=CATEGORIES[n], nan_freq=0.1) for n in "bc"])
    rule = Association(["b", "c"], allocated_memory="1gb").extract(frame(df), df_meta)
    np.testing.assert_array_equal(rule.binding_mask, reference_extract_mask(df, ["b", "c"], CATEGORIES, []))
    plain = Association(["b", "c"], allocated_memory="1gb").extract(df, df_meta)
    assert canonical_dict(rule.binding_dict) == canonical_dict(plain.binding_dict)


def test_mask_larger_than_the_padded_map():
    """Masks beyond the byte map's size are marked in place; rows outside the categories still mark nothing."""
    rng = np.random.default_rng(7)
    rows = 20000
    sizes = {"a": 130, "b": 120, "c": 110}  # 131 * 121 * 111 padded cells, over 2**20
    columns = {n: rng.integers(-3, s + 3, rows) for n, s in sizes.items()}
    check(columns, {n: list(range(s)) for n, s in sizes.items()})


def test_frame_subclass_receives_filled_code_arrays():
    """A frame of another class gets each column of codes as an array, filled before it is set."""
    seen = []

    class Frame(pd.DataFrame):
        @property
        def _constructor(self):
            return Frame

        def isetitem(self, loc, value):
            seen.append((loc, type(value), np.asarray(value).copy()))
            return super().isetitem(loc, value)

    rng = np.random.default_rng(9)
    a = rng.integers(0, 6, 1000).astype("uint8")
    b = np.array(["p", "q", None, "r"], dtype=object)[rng.integers(0, 4, 1000)]
    frame = Frame({"a": a, "b": b})
    cats = {"a": [5, 1, 2], "b": ["q", "p"]}
    metas = [String(n, categories=cats[n], nan_freq=0.0) for n in "ab"]
    mask = Association(["a", "b"], allocated_memory="1gb")._get_binding_mask(metas, frame)
    expected = [reference_codes(a.tolist(), cats["a"]), reference_codes(b.tolist(), cats["b"])]
    assert [loc for loc, _, _ in seen] == [0, 1]
    assert all(kind is np.ndarray for _, kind, _ in seen)
    for (_, _, values), codes in zip(seen, expected):
        assert values.tolist() == codes
    assert [frame[n].tolist() for n in "ab"] == expected
    np.testing.assert_array_equal(mask, reference_mask(expected, (3, 2)))


def test_codes_written_back_are_the_frames_own():
    """The codes written into a plain frame are int64 columns of their own, apart from every input array."""
    rng = np.random.default_rng(11)
    source = {n: rng.integers(0, 4, 800) for n in "ab"}
    frame = pd.DataFrame(source)
    held = frame["a"]  # a column view taken before the codes are written
    metas = [String(n, categories=[0, 1, 2], nan_freq=0.0) for n in "ab"]
    Association(["a", "b"], allocated_memory="1gb")._get_binding_mask(metas, frame)
    assert list(frame.dtypes) == [np.dtype("int64")] * 2
    assert frame["a"].tolist() == reference_codes(source["a"].tolist(), [0, 1, 2])
    assert held.tolist() == source["a"].tolist()  # what the caller held is untouched
    assert not np.shares_memory(frame["a"].to_numpy(), frame["b"].to_numpy())
    frame.loc[0, "a"] = 99  # the frame's column is writable and its own
    assert frame.loc[0, "a"] == 99 and held.iloc[0] == source["a"][0]


def in_place_frame(columns):
    """A plain frame of int64 columns and, per column, the array it holds before learning."""
    frame = pd.DataFrame(columns)
    return frame, {n: frame[n].to_numpy() for n in frame.columns}


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda rng, n: rng.integers(0, 6, n), id="codes_in_place"),
        pytest.param(lambda rng, n: np.r_[rng.integers(1, 6, n - 1), 9], id="unknown_value_in_the_last_row"),
        pytest.param(lambda rng, n: np.r_[rng.integers(0, 6, n - 1), -1], id="negative_value_in_the_last_row"),
        pytest.param(lambda rng, n: rng.integers(0, 6, n).astype("int32"), id="int32_codes"),
        pytest.param(lambda rng, n: rng.integers(0, 6, n).astype(">i8"), id="big_endian_int64"),
    ],
)
@pytest.mark.parametrize("n_columns", [1, 3, 5])
def test_integer_columns_that_may_hold_their_codes(make, n_columns):
    """Columns whose categories are 1..k hold their codes unless a value lies outside them; both agree."""
    rng = np.random.default_rng(n_columns)
    names = [f"c{i}" for i in range(n_columns)]
    # the first column is as `make` builds it; the others hold their codes
    columns = {n: (make(rng, 3000) if i == 0 else rng.integers(0, 6, 3000)) for i, n in enumerate(names)}
    cats = {n: [1, 2, 3, 4, 5] for n in names}
    frame, held = in_place_frame(columns)
    before = frame.copy()
    mask = Association(names, allocated_memory="1gb")._get_binding_mask(
        [String(n, categories=cats[n], nan_freq=0.0) for n in names], frame)
    codes = [reference_codes(before[n].tolist(), cats[n]) for n in names]
    assert list(frame.dtypes) == [np.dtype("int64")] * n_columns
    assert [frame[n].tolist() for n in names] == codes
    np.testing.assert_array_equal(mask, reference_mask(codes, (5,) * n_columns))
    for n, expected in zip(names, codes):
        if before[n].dtype == np.dtype("int64") and before[n].tolist() == expected:
            # already its codes: the frame keeps the column it had
            assert np.shares_memory(frame[n].to_numpy(), held[n]), n
        else:
            assert not np.shares_memory(frame[n].to_numpy(), held[n]), n


def test_integer_codes_in_place_with_missing_categories_and_wide_masks():
    """Categories 1..k with gaps, a category listed twice, and a mask beyond the byte map."""
    rng = np.random.default_rng(13)
    rows = 20000
    columns = {"a": rng.integers(0, 131, rows), "b": rng.integers(0, 121, rows), "c": rng.integers(0, 4, rows)}
    cats = {"a": list(range(1, 131)), "b": list(range(1, 121)), "c": [1, 5, 3]}  # 3 is its code only by chance
    check(columns, cats)
    check({"a": rng.integers(0, 4, 500), "b": rng.integers(0, 3, 500)}, {"a": [1, 2, 3], "b": [1, 2, 2]})
    check({"a": np.zeros(0, dtype=np.int64), "b": np.zeros(0, dtype=np.int64)}, {"a": [1, 2], "b": [1]})


@pytest.mark.parametrize("kind", ["read_only", "strided"])
def test_integer_codes_in_place_in_unusual_arrays(kind):
    """A read-only column gets a writable column of codes; a strided one keeps its values."""
    rng = np.random.default_rng(17)
    values = rng.integers(0, 4, (600, 2))
    if kind == "read_only":
        values.flags.writeable = False
        frame = pd.DataFrame({"a": values[:, 0], "b": values[:, 1]}, copy=False)
    else:
        frame = pd.DataFrame(values, columns=["a", "b"])  # columns read with a stride of two values
    before = frame.copy()
    cats = {"a": [1, 2, 3], "b": [1, 2, 3]}
    mask = Association(["a", "b"], allocated_memory="1gb")._get_binding_mask(
        [String(n, categories=cats[n], nan_freq=0.0) for n in "ab"], frame)
    codes = [reference_codes(before[n].tolist(), cats[n]) for n in "ab"]
    assert [frame[n].tolist() for n in "ab"] == codes
    assert list(frame.dtypes) == [np.dtype("int64")] * 2
    np.testing.assert_array_equal(mask, reference_mask(codes, (3, 3)))
    frame.loc[0, "a"] = 2  # the frame's columns take new values
    assert frame.loc[0, "a"] == 2


@pytest.mark.parametrize("n_columns", [2, 3, 4, 5])
def test_columns_holding_their_codes_beside_columns_that_do_not(n_columns):
    """Columns kept as they are, columns given new codes and a late mismatch, learned in one pass."""
    rng = np.random.default_rng(19 + n_columns)
    rows = 4000
    names = [f"c{i}" for i in range(n_columns)]
    columns = {n: rng.integers(0, 5, rows) for n in names}
    columns[names[-1]][-1] = 7  # outside the categories, in the last row
    # the first column's codes are its values plus one; the others' are their values
    cats = {n: (list(range(5)) if i == 0 else [1, 2, 3, 4]) for i, n in enumerate(names)}
    frame, held = in_place_frame(columns)
    check(columns, cats)
    Association(names, allocated_memory="1gb")._get_binding_mask(
        [String(n, categories=cats[n], nan_freq=0.0) for n in names], frame)
    kept = [np.shares_memory(frame[n].to_numpy(), held[n]) for n in names]
    assert kept == [False] + [True] * (n_columns - 2) + [False]
