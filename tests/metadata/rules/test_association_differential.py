"""The binding mask and the codes written into the frame, against a plain reference.

The reference looks each value up in the category dictionary by equality, a
missing value or an unknown one giving code 0, and marks the set of complete
code tuples.  The inputs cover every way a column reaches the mask: integer
columns of each width and sign, texts with missing values and repeated or
distinct objects, numeric columns, and mixed objects.
"""

import math

import numpy as np
import pandas as pd
import pytest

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


INT_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]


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
