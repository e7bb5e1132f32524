"""Fuzz target: model files read back by the synthesizers' import, from bytes that choose the zip's
members and mutate a real model's content (its tagged tree, its arrays and their headers, the
manifest, the archive's own bytes).

Every refusal must be a ModelFileError (or, for a model older than the synthesizer supports,
IncompatibleSynthesizerVersion); anything else escaping, or a C++ fault behind the refusal, is a
finding.
"""

import io
import json
import os
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import harness  # noqa: E402
from tessaly.common.binary_builder import ModelBinary, ModelFileError, encode  # noqa: E402
from tessaly.complex.kathon import Kathon  # noqa: E402
from tessaly.complex.plurion import IncompatibleSynthesizerVersion, PlurionSynthesizer  # noqa: E402
from tessaly.config import PlurionConfig  # noqa: E402

TAGS = ["float", "npscalar", "objarray", "ndarray", "tuple", "set", "frozenset", "dict", "pairs", "bytes",
        "Timestamp", "NaT", "Timedelta", "Interval", "IntervalIndex", "Index", "Series", "DataFrame", "config",
        "object", "state", "floats", "ints", "scalars", "reduce", harness.LONE]
CLASSES = ["tessaly.metadata.data_frame_meta:DataFrameMeta", "tessaly.model:DataFrameModel",
           "tessaly.config:PlurionConfig", "tessaly.transformer:DataFrameTransformer", "os:system",
           "tessaly.metadata.rules.node:Value", "tessaly.model:" + harness.LONE, "a:b:c", "tessaly.common:<x>"]
DESCRS = ["'<f8'", "'<i8'", "'|b1'", "'|O'", "'<U3'", "'|V0'", "'<q9'", "[('a', '<f8')]", "'>f4'", "'<M8[ns]'"]
SHAPES = ["()", "(0,)", "(3,)", "(1000000000000,)", "(-1,)", "(2, 2)", "(3", "'x'", "(2**62, 2**62)"]


def _seed():
    """A real model's content: the single-table synthesizer's variables (its engine left out, so
    that rebuilding it stays fast) and its arrays."""
    rng = np.random.default_rng(0)
    n = 40
    df = pd.DataFrame({"x": rng.normal(size=n), "c": rng.choice(["a", "b", harness.LONE], n).astype(object),
                       "d": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 99, n), unit="D"),
                       "k": rng.integers(0, 5, n)})
    df.loc[::5, "x"] = np.nan
    synth = PlurionSynthesizer.from_df(df, config=PlurionConfig(capacity=8, latent_size=2, batch_size=8))
    variables = synth._get_variables()
    variables["engine"] = None
    variables["version"] = "2.8.0"
    tree, arrays = encode(variables)
    return json.loads(json.dumps(tree)), arrays


SEED_TREE, SEED_ARRAYS = _seed()


def _json_value(r: harness.Reader, depth: int = 0):
    kind = r.int(0, 9)
    if kind == 0:
        return None
    if kind == 1:
        return r.integer()
    if kind == 2:
        return r.float()  # NaN and infinity are written as JSON's non-standard constants
    if kind == 3:
        return r.text()
    if kind == 4:
        return r.bool()
    if kind == 5 and depth < 2:
        return [_json_value(r, depth + 1) for _ in range(r.int(0, 3))]
    if kind == 6 and depth < 2:
        node = {"__t": r.pick(TAGS)}
        for key in ("v", "class", "key", "shape", "dtype", "left", "right", "closed", "name", "index", "tz")[
                :r.int(0, 5)]:
            node[key] = r.pick(CLASSES) if key == "class" else _json_value(r, depth + 1)
        return node
    if kind == 7:
        return {"__t": "ndarray", "key": r.pick(list(SEED_ARRAYS) + ["a999", harness.LONE])}
    if kind == 8:
        return {"__t": "dict", "v": {r.text(2): _json_value(r, depth + 1) for _ in range(r.int(0, 2))}}
    return "[" * r.int(0, 3000)


def _tree(r: harness.Reader):
    tree = json.loads(json.dumps(SEED_TREE))
    places = harness.places(tree)
    for _ in range(r.int(0, 4)):
        node, key = places[r.int(0, len(places) - 1)]
        if key not in node if isinstance(node, dict) else key >= len(node):
            continue
        if r.int(0, 3) == 3 and isinstance(node, dict):
            del node[key]
        else:
            node[key] = _json_value(r)
    return tree


def _npy(r: harness.Reader, arr: np.ndarray) -> bytes:
    buffer = io.BytesIO()
    np.save(buffer, arr, allow_pickle=False)
    data = buffer.getvalue()
    how = r.int(0, 6) if r.int(0, 7) == 7 else 0
    if how == 1:
        data = data.replace(repr(arr.shape).encode(), r.pick(SHAPES).encode(), 1)
    elif how == 2:
        data = data.replace(repr(arr.dtype.str).encode(), r.pick(DESCRS).encode(), 1)
    elif how == 3:
        data = data[:r.int(0, len(data))]
    elif how == 4:
        data = data[r.int(0, 12):]
    return data


def _zip(members, r: harness.Reader) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, content in members:
            archive.writestr(name, content, compress_type=r.pick([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED]))
    return buffer.getvalue()


def _file(r: harness.Reader) -> bytes:
    # the draws past the input's end are 0: they leave the rest of the file as it was
    manifest = {"format": "tessaly-model", "format_version": 1, "title": "t"}
    if r.int(0, 4) == 4:
        manifest[r.pick(["format", "format_version", "title", "author", "x"])] = _json_value(r)
    arrays = [(f"{key}.npy", _npy(r, arr)) for key, arr in SEED_ARRAYS.items()]
    if r.int(0, 5) == 5:
        arrays.append((r.pick(["a0.npy", "x.txt", "\u00e9.npy", "../a1.npy"]), r.text().encode("utf-8", "replace")))
    if arrays and r.int(0, 5) == 5:
        del arrays[r.int(0, len(arrays) - 1)]
    tree = json.dumps(_tree(r))
    members = [("manifest.json", json.dumps(manifest)), ("model.json", tree), ("arrays.npz", _zip(arrays, r))]
    if r.int(0, 5) == 5:
        del members[r.int(0, 2)]
    if r.int(0, 7) == 7:
        members.append((r.pick(["model.json", "extra"]), r.text().encode("utf-8", "replace")))
    data = _zip(members, r)
    if r.int(0, 5) == 5:  # damage the archive's own bytes
        data = bytearray(data)
        for _ in range(r.int(1, 4)):
            data[r.int(0, len(data) - 1)] = r.byte()
        data = bytes(data)
    return data


def _refusal_hides_a_finding(e: BaseException) -> bool:
    while e is not None:
        if harness.is_finding(e) and not isinstance(e, RecursionError):
            return True
        e = e.__cause__
    return False


def one_input(data: bytes) -> None:
    r = harness.Reader(data)
    content = _file(r)
    importer = r.pick([PlurionSynthesizer.import_model, Kathon.import_model, ModelBinary.from_file_or_path])
    try:
        importer(io.BytesIO(content))
    except (ModelFileError, IncompatibleSynthesizerVersion) as e:
        if _refusal_hides_a_finding(e):
            raise
    except Exception as e:
        raise AssertionError(f"import refused a file with {type(e).__name__}, not ModelFileError") from e


if __name__ == "__main__":
    harness.main(one_input)
