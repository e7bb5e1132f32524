"""JSON: a column of JSON documents, unpacked into dotted member columns and repacked into texts."""

import gc
import json
import random
import re
import weakref

import numpy as np
import pandas as pd
import pytest

twisk = pytest.importorskip("tessaly.metadata.value.twisk")
from tessaly.metadata.exceptions import MetaNotExtractedError  # noqa: E402
from tessaly.metadata.data_frame_meta import DataFrameMeta  # noqa: E402
from tessaly.metadata.value.categorical import String  # noqa: E402
from tessaly.metadata.value.continuous import Integer  # noqa: E402

JSON = twisk.JSON
JSONText = twisk.JSONText


def type_error(arg, expected, got):
    return re.escape(f"Argument '{arg}' has incorrect type (expected {expected}, got {got})")


def texts(*docs, name="doc", index=None):
    return pd.Series([json.dumps(d) if isinstance(d, (dict, list)) else d for d in docs], dtype=object,
                     name=name, index=index)


# --------------------------------------------------------------------------
# The meta


def test_params_labels_and_dictionary_form():
    meta = JSON("doc", children=[String("doc.a"), String("doc.b.x")], nan_freq=0.5, num_rows=2,
                categories=["{}"])
    assert meta.params == {"doc.a": "None", "doc.b.x": "None"}
    assert meta.labels == ["doc.a", "doc.b.x"]
    assert repr(meta) == "<Nominal[object]: JSON(name=doc)>"
    d = meta.to_dict()
    assert type(d) is dict and d["labels"] == meta.params and list(d)[-1] == "labels"
    d["labels"] = {"doc.zzz": "None"}  # not read: the children carry their names
    back = JSON.from_dict(d)
    assert type(back) is JSON and back.labels == ["doc.a", "doc.b.x"]
    assert (back.num_rows, back.nan_freq, back.categories) == (2, 0.5, ["{}"])


def test_labels_without_children():
    meta = JSON("doc")
    assert meta.params == {} and meta.to_dict()["labels"] == {}
    with pytest.raises(MetaNotExtractedError) as info:
        meta.labels
    assert info.value.args == ()


@pytest.mark.parametrize("call, arg, expected, got", [
    (lambda: JSON(1), "name", "str", "int"),
    (lambda: JSON("d", nan_freq=np.float64(0.1)), "nan_freq", "float", "numpy.float64"),
    (lambda: JSON("d", num_rows=True), "num_rows", "int", "bool"),
    (lambda: JSON.from_dict({"name": "d", "nan_freq": np.float64(0.1)}), "nan_freq", "float", "numpy.float64"),
    (lambda: JSON.from_dataframe(1, pd.DataFrame()), "name", "str", "int"),
    (lambda: JSON.unpack_json(pd.Series([], dtype=object), 1), "name", "str", "int"),
    (lambda: JSON._get_dict(("a",), 0), "columns", "list", "tuple"),
    (lambda: JSON.repack_json(pd.DataFrame(), ["a"], True), "key_index", "int", "bool"),
])
def test_argument_types(call, arg, expected, got):
    with pytest.raises(TypeError, match=type_error(arg, expected, got)):
        call()


def test_extract_returns_the_meta():
    meta = JSON("doc")
    assert meta.extract(pd.DataFrame({"doc": texts({"a": 1}, {"a": 1}, None)})) is meta
    assert meta.categories == ['{"a": 1}'] and meta.nan_freq == pytest.approx(1 / 3)


def test_from_dataframe_takes_member_columns_only():
    """Columns that merely begin with the name ("docs.x", the text column itself) are not members."""
    df = pd.DataFrame({"doc": ["{}"], "doc.a": [1], "docs.x": ["s"], "doc.b.c": [2.5]})
    meta = JSON.from_dataframe("doc", df)
    assert meta.keys() == ["doc.a", "doc.b.c"]
    assert meta._categories is None and meta.num_rows is None


def test_from_series():
    meta = JSON.from_series(texts({"a": 1, "b": {"x": "s"}}, {"a": 2}, name=7))
    assert meta.name == "7" and meta.keys() == ["7.a", "7.b.x"]


# --------------------------------------------------------------------------
# Unpacking


def test_unpack_example():
    frame = JSON.unpack_json(texts({"a": 1, "b": {"x": 2, "y": "s"}}, {"a": 3}, "null"), "doc")
    assert list(frame.columns) == ["doc.a", "doc.b.x", "doc.b.y"]
    assert list(frame.dtypes.astype(str)) == ["float64", "float64", "object"]
    assert frame.iloc[0].tolist() == [1.0, 2.0, "s"]
    assert frame["doc.a"].iloc[1] == 3.0 and frame.iloc[1, 1:].isna().all() and frame.iloc[2].isna().all()


def test_unpack_keeps_the_index_and_reads_missing_cells_as_empty():
    index = ["r", "r", "q", "p"]
    frame = JSON.unpack_json(texts({"a": {"x": 1}}, None, {"a": {"x": 2}, "b": True}, np.nan, index=index), "doc")
    assert list(frame.index) == index
    assert list(frame.columns) == ["doc.a.x", "doc.b"]
    assert frame["doc.a.x"].tolist()[::2] == [1.0, 2.0] and frame.iloc[[1, 3]].isna().all().all()


@pytest.mark.parametrize("docs, columns", [
    pytest.param([{"b": {"x": {"p": 1}}, "c": 0}], ["doc.b.x.p", "doc.c"], id="deep_object_in_place"),
    pytest.param([{"a": None}, {"a": {"x": 1}}], ["doc.a.x"], id="object_after_null"),
    pytest.param([{"a": None}, {"a": None}], ["doc.a"], id="null_everywhere_stays_a_column"),
    pytest.param([{"a": [1, {"b": 2}]}], ["doc.a"], id="arrays_stay_cells"),
    pytest.param([{"b": 1, "a": 2}, {"c": 3, "a": 4}], ["doc.b", "doc.a", "doc.c"], id="first_appearance"),
    pytest.param([{}, "null"], [], id="no_members"),
])
def test_unpack_columns(docs, columns):
    assert list(JSON.unpack_json(texts(*docs), "doc").columns) == columns


@pytest.mark.parametrize("cells", [
    pytest.param(["[1, 2]"], id="array_document"),
    pytest.param(["3", '{"a": 1}'], id="number_document"),
    pytest.param(['"text"'], id="text_document"),
    pytest.param([{"a": 1}], id="parsed_dictionary_cell"),
    pytest.param(['{"a": 1}', 5], id="number_cell"),
])
def test_unpack_hands_back_a_column_that_is_not_object_texts(cells):
    sr = pd.Series(cells, dtype=object)
    assert JSON.unpack_json(sr, "doc") is sr


@pytest.mark.parametrize("text", [
    '{"a": }', '{"a" 1}', '{"a": 1,}', '[1,]', '{"a": 1} x', '{"a": "b', '{"a": "\\x"}', '{"a": "\\u12"}',
    '{"a": "tab\there"}', "", "   ", "{'a': 1}", '{"a": -}', '{"a": tru}', "[1 2]",
    "{", '{"a"', '{"ab', '{"a": 1 "b": 2}', '{"a": 1}}', '{"a": 1, "b"}', "{,}", '{"a\\x": 1}', '{"a\nb": 1}',
    '{"\\u00e9": 1, "\\ud800": 2, "a": 3, "\\u12": 4}', ' {"a": 1} {"b": 2}',
])
def test_invalid_texts_raise_the_parsers_error(text):
    with pytest.raises(json.JSONDecodeError) as expected:
        json.loads(text)
    with pytest.raises(json.JSONDecodeError) as got:
        JSON.unpack_json(pd.Series(['{"ok": 1}', text]), "doc")
    assert (got.value.msg, got.value.pos, got.value.doc) == (expected.value.msg, expected.value.pos, text)
    assert gc.isenabled()  # the collector, paused while parsing, runs again


@pytest.mark.parametrize("cells", [
    pytest.param(['{"a": 1, "b": 2}', '{"b": 3, "a": 4}', '{"c": 5, "a": 6}', '{"a": 7}'], id="names_in_other_orders"),
    pytest.param(['{"ab": 1, "a": 2, "abc": 3}', '{"a": 4, "ab": 5, "abc": 6}', '{"abc": 7, "ab": 8}'],
                 id="names_sharing_a_beginning"),
    pytest.param(['{"a": 1, "b": 2}', '{"\\u0061": 3, "b\\u0000": 4, "\\"": 5}'], id="escaped_names"),
    pytest.param(['{"a": 1, "a": 2, "b": 3}', '{"b": 4, "a": 5, "b": 6}'], id="repeated_names"),
    pytest.param(['{"\u00e9": 1, "a": "\u0101"}', '{"a": "x", "\u00e9": 2, "\U0001d11e": 3}',
                  '{"\U0001d11e": 4, "a": 1, "\u00e9": 5, "\u0101": {"x": 1}}'], id="names_beyond_ascii"),
    pytest.param([b'{"a": 1, "b": 2}', '{"b": 3, "a": 4}', bytearray(b'{"a": 5, "c": 6}'), '{"c": 7}'],
                 id="bytes_beside_texts"),
    pytest.param(['  {"a" :1 , "b":{"x" : 2}}  ', '\n{\n}\n', '{"b": {}, "a": 2}'], id="blanks_and_empty"),
])
def test_members_read_as_the_json_module_reads_them(cells):
    """Names in any order, written with escapes, repeated (the last value counts), of any width."""
    sr = pd.Series(cells, dtype=object, name="doc")
    pd.testing.assert_frame_equal(JSON.unpack_json(sr, "doc"), reference_unpack(sr, "doc"), check_column_type=False)
    meta = JSON.from_series(sr)
    assert [meta_state(c) for c in meta.children] == [meta_state(c) for c in extractor_children(sr)]


def test_member_path_clash():
    with pytest.raises(ValueError, match=re.escape("cannot insert doc.a.b, already exists")):
        JSON.unpack_json(texts({"a": {"b": 1}, "a.b": 2}), "doc")


@pytest.mark.parametrize("docs, path", [
    pytest.param([{"a": {"x": 1}}, {"a": 2}], "doc.a", id="object_first"),
    pytest.param([{"a": 1}, {"a": {"b": 2}}], "doc.a", id="number_first"),
    pytest.param([{"a": None}, {"a": [1]}, {"a": {"b": 2}}], "doc.a", id="array_first"),
    pytest.param([{"a": {"x": 1}}, {"a": {"x": "t"}}, {"a": {"x": {"y": 1}}}], "doc.a.x", id="nested"),
])
def test_object_column_mixing_other_values(docs, path):
    """The same error in any order, also through from_series."""
    for sr in (texts(*docs), texts(*docs[::-1])):
        with pytest.raises(ValueError, match=re.escape(f"member {path} holds objects and other values")):
            JSON.unpack_json(sr, "doc")
        with pytest.raises(ValueError, match=re.escape(f"member {path} holds objects and other values")):
            JSON.from_series(sr)


@pytest.mark.parametrize("values, expected", [
    ([None, {"a": 1}, 3], True), ([np.nan, 3, {"a": 1}], False), ([pd.NA, "{}"], False),
])
def test_is_dict_looks_at_first_present_value(values, expected):
    assert JSON._is_dict(pd.Series(values, dtype=object)) is expected


def test_is_dict_without_present_value():
    with pytest.raises(IndexError):
        JSON._is_dict(pd.Series([None, np.nan], dtype=object))


def test_unpack_one_level_in_place():
    df = pd.DataFrame({"z": [0, 1], "d": [{"x": 1, "y": {"p": 2}}, None]}, index=[3, 3])
    JSON._unpack_json("d", 1, df)
    assert list(df.columns) == ["z", "d.x", "d.y"]
    assert df["d.y"].iloc[0] == {"p": 2} and pd.isna(df["d.x"].iloc[1])


def test_convert_df_for_children():
    meta = JSON("doc", children=[String("doc.a"), String("doc.b.x")])
    meta.children[0].pd_dtype = "float64"
    df = pd.DataFrame({"id": [1, 2], "doc": texts({"a": 1, "b": {"x": "s"}, "c": 0}, {"a": 2}).values,
                       "z": [0, 0]},
                      index=[9, 8])
    meta.convert_df_for_children(df)
    assert list(df.columns) == ["id", "doc.a", "doc.b.x", "z"]
    assert df["doc.a"].dtype == "float64" and df["doc.b.x"].dtype == object
    assert df["doc.b.x"].iloc[0] == "s"


def test_convert_errors():
    meta = JSON("doc", children=[String("doc.a")])
    with pytest.raises(KeyError):
        meta.convert_df_for_children(pd.DataFrame({"x": ["{}"]}))
    df = pd.DataFrame({"doc": texts({"a": 1}), "doc.a": [0]})
    before = df.copy()
    with pytest.raises(ValueError, match="already exists"):
        meta.convert_df_for_children(df)
    pd.testing.assert_frame_equal(df, before)
    with pytest.raises(KeyError):
        meta.convert_df_for_children(pd.DataFrame({"doc": texts({"b": 1})}))


# --------------------------------------------------------------------------
# Repacking

SIX = ["doc.a", "doc.b.x", "doc.b.y", "doc.c.d.e", "doc.c.d.f", "doc.c.g"]


def six_meta():
    return JSON("doc", children=[String(c) for c in SIX])


def test_revert_example():
    df = pd.DataFrame({"doc.a": [1, 5, 7], "doc.b.x": [2.0, np.nan, np.nan], "doc.b.y": ["s", None, None],
                       "doc.c.d.e": [3.0, 6.0, np.nan], "doc.c.d.f": [np.nan] * 3,
                       "doc.c.g": [4, 8, 9], "z": [0, 0, 0]})
    df[["doc.a", "doc.c.g"]] = df[["doc.a", "doc.c.g"]].astype(object)
    df.loc[2, ["doc.a", "doc.c.g"]] = None
    six_meta().revert_df_from_children(df)
    assert list(df.columns) == ["doc", "z"]
    assert df["doc"].tolist() == [
        '{"a": 1, "b": {"x": 2.0, "y": "s"}, "c": {"d": {"e": 3.0}, "g": 4}}',
        '{"a": 5, "c": {"d": {"e": 6.0}, "g": 8}}',
        "{}",
    ]


def test_revert_keeps_the_index_and_writes_every_value():
    """Texts go to their own rows; arrays, objects and equal last name parts all survive."""
    names = ["doc.c.X.a", "doc.c.X.b.y", "doc.c.X.y", "doc.c.Z", "doc.y", "doc.l"]
    meta = JSON("doc", children=[String(c) for c in names])
    df = pd.DataFrame({"doc.c.X.a": [1, 2], "doc.c.X.b.y": [3, 4], "doc.c.X.y": [0, 9], "doc.c.Z": [5, 6],
                       "doc.y": ["p", "q"], "doc.l": [[1, "é", None], {"k": [True]}]}, index=[7, 7])
    meta.revert_df_from_children(df)
    assert list(df.index) == [7, 7]
    assert [json.loads(t) for t in df["doc"]] == [
        {"c": {"X": {"a": 1, "b": {"y": 3}, "y": 0}, "Z": 5}, "y": "p", "l": [1, "é", None]},
        {"c": {"X": {"a": 2, "b": {"y": 4}, "y": 9}, "Z": 6}, "y": "q", "l": {"k": [True]}},
    ]
    assert df["doc"].iloc[0].endswith('"l": [1, "\\u00e9", null]}')


def test_revert_single_member_objects_keep_their_nesting():
    docs = [{"d": {"x": 1}}, {"d": {"x": {"y": 1, "z": 2}}}]
    for doc in docs:
        sr = texts(doc)
        meta = JSON.from_series(sr)
        df = sr.to_frame()
        meta.convert_df_for_children(df)
        meta.revert_df_from_children(df)
        assert json.loads(df["doc"].iloc[0]) == doc


@pytest.mark.parametrize("value, error, message", [
    (pd.Timestamp("2020-01-01"), TypeError, "Object of type Timestamp is not JSON serializable"),
    ({1j: 1}, TypeError, "keys must be str, int, float, bool or None, not complex"),
])
def test_revert_unwritable_value(value, error, message):
    df = pd.DataFrame({"doc.v": pd.Series([value], dtype=object)})
    before = df.copy()
    with pytest.raises(error, match=re.escape(message)):
        JSON("doc", children=[String("doc.v")]).revert_df_from_children(df)
    pd.testing.assert_frame_equal(df, before)


def test_revert_circular_value():
    loop = [1]
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        JSON("doc", children=[String("doc.v")]).revert_df_from_children(
            pd.DataFrame({"doc.v": pd.Series([loop], dtype=object)}))


def test_documents_without_members_come_back_empty():
    sr = texts({}, {}, "{}")
    meta = JSON.from_series(sr)
    assert meta.children == []
    df = pd.DataFrame({"id": [1, 2, 3], "doc": sr})
    meta.convert_df_for_children(df)
    assert list(df.columns) == ["id"]
    meta.revert_df_from_children(df)
    assert list(df.columns) == ["id", "doc"] and df["doc"].tolist() == ["{}"] * 3
    with pytest.raises(ValueError, match="cannot insert doc, already exists"):
        meta.revert_df_from_children(df)


def test_revert_errors():
    meta = JSON("doc", children=[String("doc.a"), String("doc.b")])
    for df, error in [(pd.DataFrame({"doc.b": [1]}), KeyError), (pd.DataFrame({"doc.a": [1]}), KeyError),
                      (pd.DataFrame({"doc.a": [1], "doc.b": [2], "doc": ["x"]}), ValueError)]:
        before = df.copy()
        with pytest.raises(error):
            meta.revert_df_from_children(df)
        pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("columns, key_index, expected", [
    (["a.x", "a.y.p", "a.y.q", "b"], 0, {"a": {"a.x", "a.y"}, "b": {"b"}}),
    (["a.x", "a.y.p", "a.y.q", "b"], 1, {}),
    (["a.x", "a.y.p", "a.y.q"], 1, {"a.x": {"a.x"}, "a.y": {"a.y.p", "a.y.q"}}),
    (["a.x", "a.y.p", "a.y.q"], 2, {}),
    (["a.y.p", "a.y.q"], 2, {"a.y.p": {"a.y.p"}, "a.y.q": {"a.y.q"}}),
    (["a.y.p", "a.y.q"], 3, {}),
    ([], 0, {}),
])
def test_get_dict(columns, key_index, expected):
    got = JSON._get_dict(columns, key_index)
    assert list(got) == list(expected) and {k: set(v) for k, v in got.items()} == expected
    assert all(type(v) is list and len(v) == len(set(v)) for v in got.values())


def test_repack_json_levels():
    df = pd.DataFrame({"z": [0, 0], "q.r.s": [1, np.nan], "q.r.t": [2, np.nan]}, index=[4, 4])
    JSON.repack_json(df, ["q"])
    assert list(df.columns) == ["z", "q.r"] and df["q.r"].iloc[0] == {"s": 1, "t": 2} and df["q.r"].iloc[1] is pd.NA
    JSON.repack_json(df, ["q"])
    assert list(df.columns) == ["z", "q"] and df["q"].iloc[0] == {"r": {"s": 1, "t": 2}}
    df = pd.DataFrame({"p.a": [1], "x": [0], "p.b": ["s"]})
    JSON.repack_json(df, ["p"])
    assert list(df.columns) == ["p", "x"] and df["p"].iloc[0] == {"a": 1, "b": "s"}
    # members packed in one step keep their nesting, so equal last parts stay apart
    df = pd.DataFrame({"c.X.a": [1], "c.X.b.y": [2], "c.X.y": [3]})
    JSON.repack_json(df, ["c.X"], 1)
    assert list(df.columns) == ["c.X"] and df["c.X"].iloc[0] == {"a": 1, "b": {"y": 2}, "y": 3}


# --------------------------------------------------------------------------
# Reading and writing against the standard json module


def random_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 3 else 6)
    if kind == 0:
        return rng.randrange(-10**6, 10**6)
    if kind == 1:
        return rng.choice([0.1, -2.5e-300, 1e300, 3.0, float(rng.random()), 2**70, -(2**64)])
    if kind == 2:
        return "".join(rng.choice(["a", "\u00e9", "\"", "\\", "\n", "\x01", "\u2028", "\U0001F600", "\ud800", " "])
                       for _ in range(rng.randrange(6)))
    if kind == 3:
        return rng.choice([True, False])
    if kind == 4:
        return None
    if kind == 5:
        return rng.choice([float("nan"), float("inf"), -float("inf"), 0.0])
    if kind in (6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {f"k{rng.randrange(5)}\u00fc": random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def test_values_read_and_written_as_json_does():
    """A member value (kept in one cell as an array) reads as json.loads reads it and writes as json.dumps does."""
    rng = random.Random(7)
    values = [[random_value(rng) for _ in range(3)] for _ in range(300)]
    sr = pd.Series([json.dumps({"v": v}) for v in values] + ['{"v" : [ 1 , {"a\\ud83d\\ude00\\u00e9" : [] } ] }'])
    frame = JSON.unpack_json(sr, "doc")
    got = frame["doc.v"].tolist()
    expected = [json.loads(t)["v"] for t in sr]
    assert json.dumps(got) == json.dumps(expected)  # NaN-safe equality, types and order included
    assert [type(x) for g in got for x in g] == [type(x) for e in expected for x in e]
    df = frame.copy()
    JSON("doc", children=[String("doc.v")]).revert_df_from_children(df)
    assert df["doc"].tolist() == [json.dumps({"v": v}) for v in expected]


def test_deep_nesting_does_not_exhaust_the_stack():
    depth = 200_000
    text = '{"v": ' + "[" * depth + "]" * depth + "}"
    frame = JSON.unpack_json(pd.Series([text]), "doc")
    df = frame.copy()
    JSON("doc", children=[String("doc.v")]).revert_df_from_children(df)
    assert df["doc"].iloc[0] == text.replace(" ", " ")


def random_document(rng, depth=0):
    """Objects whose leaves are present values: the shapes that unpack and repack to equal documents."""
    doc = {}
    for i in rng.sample(range(6), rng.randrange(1, 4)):
        if depth < 3 and rng.random() < 0.35:
            doc[f"m{i}"] = random_document(rng, depth + 1)
        else:
            # arrays stay cells, which the platform's text metas cannot extract (unhashable)
            doc[f"m{i}"] = rng.choice([rng.randrange(100), rng.random(), "t\u00e9xt", True, "\ud800"])
    return doc


def test_convert_then_revert_returns_equal_documents():
    rng = random.Random(11)
    shape = random_document(rng)
    docs = []
    for _ in range(60):
        doc = json.loads(json.dumps(shape))
        # drop some members row by row; members keep one kind of value per column
        for key in list(doc):
            if rng.random() < 0.2:
                del doc[key]
        docs.append(doc)
    sr = texts(*docs, index=rng.sample(range(1000), len(docs)))
    meta = JSON.from_series(sr)
    df = pd.DataFrame({"id": range(len(docs)), "doc": sr})
    meta.convert_df_for_children(df)
    meta.revert_df_from_children(df)
    assert list(df.columns) == ["id", "doc"]
    assert [json.loads(t) for t in df["doc"]] == docs


ARRAY_DOCS = [
    {"id": 1, "tags": ["a", "b"], "user": {"age": 30, "pets": [{"kind": "cat"}, None], "geo": {"lat": 1.5}}},
    {"id": 2, "tags": [], "user": {"age": 41, "geo": {"lat": 2.5}}},
    {"id": 3, "user": {"pets": ["dog", 7, [True]], "geo": {"lat": 0.5}}},
    {"id": 4, "tags": "solo", "user": {"age": 30}},
    {"tags": ["a", "b"], "user": {"age": 30, "pets": []}},
]


def test_arrays_are_described_by_their_json_texts():
    sr = texts(*ARRAY_DOCS)
    meta = JSON.from_series(sr)
    kinds = {c.name: type(c).__name__ for c in meta.children}
    assert kinds == {"doc.id": "Float", "doc.tags": "JSONText", "doc.user.age": "Float",
                     "doc.user.pets": "JSONText", "doc.user.geo.lat": "Float"}
    assert isinstance(meta.children[1], String)
    # described over the whole table, and through the dictionary form of a model file
    df_meta = DataFrameMeta(name="df_meta", children=[Integer("k"), meta]).extract(
        pd.DataFrame({"k": range(len(ARRAY_DOCS)), "doc": sr}))
    tags = df_meta["doc"].children[1]
    assert sorted(tags.categories) == ['"solo"', '["a", "b"]', "[]"]
    assert tags.nan_freq == pytest.approx(0.2)
    back = DataFrameMeta.from_dict(df_meta.to_dict())
    assert [type(c).__name__ for c in back["doc"].children] == list(kinds.values())

    df = pd.DataFrame({"k": range(len(ARRAY_DOCS)), "doc": sr})
    back["doc"].convert_df_for_children(df)
    assert df["doc.tags"].tolist()[:2] == ['["a", "b"]', "[]"] and pd.isna(df["doc.tags"].iloc[2])
    assert df["doc.user.pets"].iloc[0] == '[{"kind": "cat"}, null]'
    back["doc"].revert_df_from_children(df)
    assert list(df.columns) == ["k", "doc"]
    assert [json.loads(t) for t in df["doc"]] == ARRAY_DOCS


def test_repack_gives_arrays_back():
    frame = JSON.unpack_json(texts(*ARRAY_DOCS), "doc")
    JSON.repack_json(frame, ["doc"])
    assert frame.columns.tolist() == ["doc"]
    assert frame["doc"].iloc[0]["tags"] == ["a", "b"]
    assert frame["doc"].iloc[2]["user"]["pets"] == ["dog", 7, [True]]


def test_signatures():
    import inspect

    assert list(inspect.signature(JSON.__init__).parameters) == [
        "self", "name", "children", "categories", "nan_freq", "num_rows"]
    assert str(inspect.signature(JSON.repack_json)) == "(df: 'pd.DataFrame', keys: 'list', key_index: 'int' = 0) -> 'None'"
    assert str(inspect.signature(JSON._get_dict)) == "(columns: 'list', key_index: 'int') -> 'Dict'"
    assert JSON.dtype == "object" and JSON.__doc__ == "Describe values in a dataset that contains JSON objects."


def reference_unpack(sr, name):
    """The stepwise unpacking with pandas' own calls, for frames on the default index.

    The top level is built from the records as a whole, so each member keeps the kind of value the
    parser gave it (one series per document would turn the integers of a document that also holds a
    float into floats).
    """
    df = pd.DataFrame(sr.apply(json.loads).tolist())
    df.columns = [".".join([name, c]) for c in df.columns]
    i = 0
    while i < len(df.columns):
        col = df.columns[i]
        if df[col].dropna().apply(type).unique()[0] is dict:
            inner = pd.DataFrame(df[col].apply(lambda x: {} if pd.isna(x) else x).values.tolist())
            for j, key in enumerate(inner.columns):
                df.insert(i + j, ".".join([col, key]), inner[key])
            df.drop(columns=col, inplace=True)
        else:
            i += 1
    return df


def test_unpack_matches_the_stepwise_pandas_form():
    """Column order, values and dtypes agree with pandas on the inputs both handle."""
    rng = random.Random(3)
    for _ in range(20):
        shape = random_document(rng)
        docs = []
        for _ in range(rng.randrange(1, 12)):
            doc = json.loads(json.dumps(shape))
            for key in list(doc)[1:]:
                if rng.random() < 0.3:
                    del doc[key]
            docs.append(doc)
        sr = texts(*docs)
        expected = reference_unpack(sr, "doc")
        pd.testing.assert_frame_equal(JSON.unpack_json(sr, "doc"), expected, check_column_type=False)


# --------------------------------------------------------------------------
# Describing the members: the same metas as the extractor gives, member by member


def extractor_children(sr):
    """The member metas the extractor describes over the unpacked member columns (arrays as JSON texts)."""
    from tessaly.metadata.factory import MetaExtractor

    frame = JSON.unpack_json(sr, sr.name)
    arrays = [c for c in frame.columns if frame[c].map(lambda v: isinstance(v, list)).any()]
    for c in arrays:
        frame[c] = frame[c].map(lambda v: json.dumps(v) if isinstance(v, (list, dict)) or not pd.isna(v) else v)
    children = MetaExtractor.extract(frame).children
    return [JSONText.from_dict(c.to_dict()) if c.name in arrays else c for c in children]


def meta_state(meta):
    """Everything a meta holds, with the types of its values, nested metas included."""
    state = {"class": type(meta).__name__}
    for key, value in vars(meta).items():
        if key == "children":
            value = [meta_state(c) for c in value]
        elif hasattr(value, "to_dict"):
            value = meta_state(value)
        elif isinstance(value, list):
            value = [(type(v).__name__, str(v)) for v in value]
        else:
            value = (type(value).__name__, str(value))
        state[key] = value
    return state


MIXED = [
    {"i": 3, "bit": 1, "f": 0.5, "neg": -7, "edge": 2 ** 52, "s": "alpha", "id": "A-17", "b": True, "d": "2020-01-05",
     "n": {"k": 4, "m": {"x": 1.5}, "t": "x"}, "arr": [1, 2], "mix": 1, "big": 2 ** 60, "nz": -0.0, "hot": 1e308},
    {"i": 1, "bit": 0, "f": 2, "neg": 9, "edge": -2 ** 52, "s": "beta", "id": "B-2", "b": False, "d": "2021-02-01",
     "n": {"k": 5, "m": {"x": -1.5}, "t": "y"}, "arr": [3], "mix": "a", "big": 1, "nz": 1.0, "hot": -1e308},
    {"i": 3, "bit": 0, "f": 1e300, "neg": 0, "edge": 0, "s": "alpha", "id": "C-3", "b": True, "d": "2022-03-05",
     "n": {"k": 4, "m": {"x": 0.25}, "t": "\udcff"}, "arr": [], "mix": 2.5, "big": 3, "nz": 0.0, "hot": 0.0},
]


def sparse(docs):
    """Each document with every other member left out in turn, null values and a missing row."""
    out = []
    for r, doc in enumerate(docs):
        out.append({k: (None if (j + r) % 5 == 0 else v) for j, (k, v) in enumerate(doc.items()) if (j + r) % 3})
    return out + [None, {"bool": True}, {"bool": None, "flag": False, "nan": "nan"}, {"flag": True, "nan": "x"}]


@pytest.mark.parametrize("docs, index", [
    pytest.param(MIXED, None, id="every_member_present"),
    pytest.param(MIXED[:1], None, id="one_row"),
    pytest.param(sparse(MIXED), None, id="missing_members_and_nulls"),
    pytest.param(sparse(MIXED)[:4], [7, 7, 3, 3], id="repeated_index_labels"),
    pytest.param([{"t": "x", "n": "nan"}, {"t": "NaN", "n": "2020-01-01"}], [0, 0], id="missing_value_texts"),
    pytest.param([{"a": True}, {"a": "yes"}, {"a": None}], None, id="truth_values_beside_texts"),
    pytest.param([{"a": "", "b": ["x", 1]}, {"a": "", "b": "[1]"}, {"b": 2 ** 60}], None, id="empty_texts_and_arrays"),
    pytest.param([{"a": 1, "b": True}, {"a": True, "b": 1}], None, id="truth_values_beside_numbers"),
    pytest.param([{"a": 2 ** 64}, {"a": 1}], None, id="integer_beyond_64_bits"),
    pytest.param([{"a": float("inf"), "b": float("nan")}, {"a": 1.0}], None, id="infinity_and_nan"),
    pytest.param([{}, {}], None, id="no_members"),
    pytest.param([{"a": -30000, "b": 4}, {"a": 30000, "b": -4}], None, id="integers_in_a_short_span"),
    pytest.param([{"a": -3, "b": 70000}, {"a": 5, "b": -70000}], None, id="integers_in_a_wide_span"),
])
def test_members_are_described_as_the_extractor_describes_them(docs, index):
    sr = texts(*docs, name="doc", index=index)
    meta = JSON.from_series(sr)
    expected = extractor_children(sr)
    assert [meta_state(c) for c in meta.children] == [meta_state(c) for c in expected]
    assert meta.to_dict()["children"] == {c.name: c.to_dict() for c in expected}


def test_unsigned_integers_beyond_64_bit_signed_are_refused_as_by_the_extractor():
    with pytest.raises(ValueError, match="holds unsigned integers of 2\\*\\*63 or more"):
        JSON.from_series(texts({"a": 2 ** 63}, {"a": 1}))


def test_listed_date_formats_decide_which_texts_are_dates(monkeypatch):
    datetime = pytest.importorskip("tessaly.metadata.value.datetime")
    sr = texts({"month": "January", "word": "plain"}, {"month": "March", "word": "text"})
    assert [type(c).__name__ for c in JSON.from_series(sr).children] == ["String", "String"]
    # a format reading no digit: texts without digits may be dates after all
    monkeypatch.setattr(datetime, "DATE_FORMATS", ("%B",))
    meta = JSON.from_series(sr)
    assert [type(c).__name__ for c in meta.children] == ["DateTime", "String"]
    assert [meta_state(c) for c in meta.children] == [meta_state(c) for c in extractor_children(sr)]
    # a format beginning with a sign: JSON texts of arrays may read as dates
    sr = texts({"a": [1], "b": [1, 2]}, {"a": [12], "b": []})
    assert [type(c).__name__ for c in JSON.from_series(sr).children] == ["JSONText", "JSONText"]
    monkeypatch.setattr(datetime, "DATE_FORMATS", ("[%d]",))
    meta = JSON.from_series(sr)
    assert [meta_state(c) for c in meta.children] == [meta_state(c) for c in extractor_children(sr)]


def test_many_members_of_every_kind():
    rng = random.Random(5)
    kinds = [lambda: rng.randrange(-5, 5), lambda: rng.random(), lambda: rng.choice("xyz"), lambda: rng.random() < 0.5,
             lambda: None, lambda: [rng.randrange(3)], lambda: {"in": rng.randrange(2)}]
    docs = [{f"m{j}": kinds[j % len(kinds)]() for j in range(300) if rng.random() < 0.8} for _ in range(6)]
    sr = texts(*docs)
    meta = JSON.from_series(sr)
    assert [meta_state(c) for c in meta.children] == [meta_state(c) for c in extractor_children(sr)]


def test_texts_near_dates_are_described_as_the_extractor_describes_them():
    """Dates, dates with a character more or less, long and spaced texts, month names and signs."""
    rng = random.Random(11)
    shapes = ["2024-01-05", "05/01/24", "2024-01-05 10:20:30", "2024-01-05T10:20:30Z", "05-Jan-2024",
              "Jan/05/24 01:02:03", "1", "12", "2024", " 5/1/24", "[1]", "-5", "Mar-05-2024 10:20:30", "id-17",
              "user_42", "x2024-01-05", "2024_01_05", "+2024-01-05", "2024-01-05\t10:20:30", "DEC-05-2024",
              "2024-jan-05t10:20:30z", "Sept-05-2024"]

    def text():
        value = rng.choice(shapes)
        edit = rng.randrange(6)
        if edit == 1:
            value += rng.choice(["x", "0", " ", ":", "Z", "  1"])
        elif edit == 2:
            value = value[:-1]
        elif edit == 3:
            value = value.replace("-", "   -  ") if rng.random() < 0.5 else value + " " * 20
        elif edit == 4:
            value = value * 2
        return value

    docs = [{f"m{j}": text() for j in range(120)} for _ in range(2)]
    # the longest texts the listed formats read, and one character more
    for doc, day in zip(docs, ("05", "06")):
        doc.update({"iso": f"2024-01-{day}T10:20:30Z", "named": f"Jan-{day}-2024   10:20:30",
                    "widest": f"{day}/Jan/2024 10:20:30.123456", "longer": f"{day}/Jan/2024 10:20:30.1234567"})
    sr = texts(*docs)
    meta = JSON.from_series(sr)
    expected = extractor_children(sr)
    assert {type(c).__name__ for c in expected} >= {"String", "DateTime"}
    assert [meta_state(c) for c in meta.children] == [meta_state(c) for c in expected]


def dated_documents():
    """Date members in many formats, some missing or null in some documents, beside texts that are not dates."""
    rng = random.Random(29)
    formats = ["%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%d/%m/%y", "%m/%d/%Y %H:%M", "%Y-%b-%d", "%d-%b-%Y %H:%M:%S.%f",
               "%Y-%m-%dT%H:%M:%SZ", "%y/%m/%d %H.%M.%S", "%b-%d-%y %H.%M", "%d.%m.%Y"]
    docs = []
    for row in range(9):
        when = lambda: pd.Timestamp(rng.randint(1678, 2261), rng.randint(1, 12), rng.randint(1, 28),  # noqa: E731
                                    rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59), rng.randint(0, 999999))
        doc = {f"f{j}": when().strftime(f) for j, f in enumerate(formats) if (row + j) % 4}
        doc.update({
            "before_1970": f"1969-12-{31 - row:02d} 23:59:{row:02d}",
            "same_day": "2024-02-29",
            "no_zeros": f"{1 + row}/{1 + row % 3}/2024",
            "some_null": "2024-01-05" if row % 3 else None,
            "some_docs": f"2023-11-{10 + row}" if row % 2 else "",
            "code": f"A-{row}",
            "street": f"{row} Main St",
            "later_text": "2024-01-05" if row < 8 else "soon",
            "out_of_range": "2300-01-01" if row == 4 else "2020-01-01",
            "missing_text": "NaN" if row == 2 else "2020-01-01",
            "nested": {"when": f"0{1 + row % 9}/04/05", "n": row},
        })
        if row % 2:
            del doc["some_docs"]  # absent, not only empty
        docs.append(doc)
    return docs + [None, {}]


def test_date_members_are_described_as_the_extractor_describes_them(monkeypatch):
    sr = texts(*dated_documents())
    from tessaly.metadata import factory
    through_extractor = []
    describe_one = factory._meta_for_column
    monkeypatch.setattr(factory, "_meta_for_column", lambda name, column: (through_extractor.append(name),
                                                                            describe_one(name, column))[1])
    meta = JSON.from_series(sr)
    monkeypatch.undo()
    expected = extractor_children(sr)
    assert [meta_state(c) for c in meta.children] == [meta_state(c) for c in expected]
    assert meta.to_dict()["children"] == {c.name: c.to_dict() for c in expected}
    kinds = {c.name: type(c).__name__ for c in meta.children}
    # "%d.%m.%Y" is no listed format
    assert {name for name, kind in kinds.items() if kind == "DateTime"} == {
        *[f"doc.f{j}" for j in range(9)], "doc.before_1970", "doc.same_day", "doc.no_zeros", "doc.some_null",
        "doc.missing_text", "doc.nested.when"}
    # only what the extractor alone can tell goes through it: a year beyond the nanosecond range and a
    # missing-value text (which drops the rows beside it by their index labels)
    assert through_extractor == ["doc.out_of_range", "doc.missing_text"]


def all_metas(meta):
    out, todo = [], [meta]
    while todo:
        m = todo.pop()
        out.append(m)
        todo.extend(m.children)
        if getattr(m, "_unit_meta", None) is not None:
            todo.append(m._unit_meta)
    return out


@pytest.mark.parametrize("through", ["file_object", "path"])
def test_member_metas_are_their_own_and_survive_a_model_file(through, tmp_path):
    from io import BytesIO
    from tessaly.common.binary_builder import ModelBinary

    docs = [{f"m{j}": f"2024-0{1 + (j + r) % 3}-1{r}" for j in range(4) if (j + r) % 3} | {"n": r % 2, "x": None}
            for r in range(5)]
    meta = JSON.from_series(texts(*docs))
    metas = all_metas(meta)
    lists = [id(v) for m in metas for k, v in vars(m).items() if isinstance(v, list)]
    assert len(lists) == len(set(lists))  # no list held by two metas
    target = BytesIO() if through == "file_object" else tmp_path / "model.bin"
    ModelBinary.write(target, {"meta": meta})
    if through == "file_object":
        target.seek(0)
    back = ModelBinary.from_file_or_path(target).get_model_dict()["meta"]
    assert [meta_state(c) for c in back.children] == [meta_state(c) for c in meta.children]
    before = [meta_state(c) for c in meta.children]
    first = meta.children[0]
    first.children[1]._categories.append(np.int64(99))
    first.unit_meta.name = "renamed"
    assert [meta_state(c) for c in meta.children[1:]] == before[1:]
    assert meta_state(first) != before[0] and meta_state(back.children[0]) == before[0]


@pytest.mark.parametrize("enabled", [True, False])
def test_dictionary_form_leaves_the_collector_as_it_found_it(enabled):
    class Failing(String):
        def to_dict(self):
            raise RuntimeError("no dictionary form")

    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        meta = JSON.from_series(texts({"a": "2024-01-05", "b": 1}, {"a": "2024-02-05", "b": 2}))
        assert meta.to_dict()["children"]["doc.a"]["children"]["doc.a_year"]["categories"] == [2024]
        assert gc.isenabled() is enabled
        meta.children.append(Failing("doc.c"))
        with pytest.raises(RuntimeError, match="no dictionary form"):
            meta.to_dict()
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_member_metas_are_left_out_of_the_collectors_passes():
    """Many members make millions of metas that no collection could free; the column meta itself is collected."""
    docs = [{f"m{j}": (f"2024-01-{1 + (j + r) % 28:02d}" if j % 2 else j * r) for j in range(200)} for r in range(3)]
    sr = texts(*docs)
    expected = [meta_state(c) for c in extractor_children(sr)]
    JSON.from_series(sr)  # imports and caches made once
    gc.collect()
    before = len(gc.get_objects())
    meta = JSON.from_series(sr)
    assert len(gc.get_objects()) - before < 20  # 100 date members of 13 metas each, 100 of 3
    gc.collect()
    assert [meta_state(c) for c in meta.children] == expected
    meta.itself = meta
    alive = weakref.ref(meta)
    del meta
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("column, member", [
    pytest.param("doc", "m", id="ascii"),
    pytest.param("doc", "\u00e9t\u00e9", id="latin_1"),
    pytest.param("\u0434\u043e\u043a", "m", id="wide_column_name"),
    pytest.param("doc", "\U0001f642", id="astral"),
])
def test_unit_and_part_metas_of_any_member_name(column, member):
    """Shared instants, gaps and floats in another order in every member, under names of any characters."""
    days = [f"2024-0{1 + k % 3}-{10 + k:02d}" for k in range(4)]
    docs = [{f"{member}{j}": days[(r * (j + 1) + j) % 4] for j in range(5)} for r in range(4)]
    for r, doc in enumerate(docs):
        doc.update({f"{member}.f{j}": [0.5, -1.25, 3.0, 0.5][(r + j) % 4] * (1 + j % 2) for j in range(3)})
    sr = texts(*docs, name=column)
    meta = JSON.from_series(sr)
    expected = extractor_children(sr)
    assert [meta_state(c) for c in meta.children] == [meta_state(c) for c in expected]
    assert meta.to_dict()["children"] == {c.name: c.to_dict() for c in expected}
    date = meta.children[0]
    assert [type(date).__name__, date.unit_meta.name, [c.name for c in date.children][-1]] == [
        "DateTime", f"{column}.{member}0'", f"{column}.{member}0_year"]


def test_date_members_follow_a_replaced_date_inference(monkeypatch):
    from tessaly.metadata import value
    sr = texts({"a": "2024-01-05", "b": "A-17"}, {"a": "2024-02-05", "b": "B-2"})
    monkeypatch.setattr(value, "get_date_format", lambda column: "%Y-%m-%d" if column.name == "doc.b" else "%d")
    meta = JSON.from_series(sr)
    assert [(type(c).__name__, c.date_format) for c in meta.children] == [("DateTime", "%d"),
                                                                           ("DateTime", "%Y-%m-%d")]
