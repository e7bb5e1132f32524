"""Model files: data-only round trips and refusal of anything that could run code."""

import io
import json
import re
import zipfile
from dataclasses import asdict
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from tessaly.common.binary_builder import ModelBinary, ModelFileError, decode, encode
from tessaly.common.synthesizer import Synthesizer
from tessaly.config import PlurionConfig
from tessaly.metadata import DataFrameMeta
from tessaly.metadata.factory import MetaExtractor
from tessaly.model import DataFrameModel, ModelFactory


@pytest.fixture
def variables():
    df = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", None]})
    df_meta = MetaExtractor.extract(df)
    return {
        "config": PlurionConfig(latent_size=7),
        "weights": [np.arange(6, dtype=np.float32).reshape(2, 3), np.array([True, False])],
        "texts": np.array(["a", "\udcff"], dtype=object),
        "index": pd.Index([3, 1], name="ix"),
        "interval": pd.Interval(0.0, 1.5, closed="left"),
        "intervals": pd.IntervalIndex.from_breaks([0, 1, 2]),
        "when": pd.Timestamp("2020-02-29 12:00"),
        "gap": pd.Timedelta("3h"),
        "day": np.datetime64("2021-03-04", "ns"),
        "scalar": np.int64(5),
        "nan": float("nan"),
        "pairs": {1: "one", (2, 3): "tuple", None: "none"},
        "tuple": (1, "two"),
        "model": ModelFactory()(df_meta).fit(df),
        "frame": df,
        "lone \udcff key": "value",
    }


def _roundtrip(variables, **manifest):
    buffer = io.BytesIO()
    ModelBinary.write(buffer, variables, **manifest)
    buffer.seek(0)
    return ModelBinary.from_file_or_path(buffer)


def test_round_trip_restores_values_and_objects(variables, tmp_path):
    path = tmp_path / "m.zip"
    ModelBinary.write(str(path), variables, title="t", description="d", author="me")
    binary = ModelBinary.from_file_or_path(str(path))
    got = binary.get_model_dict()
    assert type(got) is dict and list(got) == list(variables)
    assert (binary.title, binary.description, binary.author) == ("t", "d", "me")
    assert got["config"] == variables["config"]
    for a, b in zip(got["weights"], variables["weights"]):
        np.testing.assert_array_equal(a, b)
        assert a.dtype == b.dtype
    assert got["texts"].tolist() == ["a", "\udcff"]
    pd.testing.assert_index_equal(got["index"], variables["index"])
    pd.testing.assert_index_equal(got["intervals"], variables["intervals"])
    for key in ("interval", "when", "gap", "day", "scalar", "pairs", "tuple", "lone \udcff key"):
        assert got[key] == variables[key] and type(got[key]) is type(variables[key])
    assert np.isnan(got["nan"])
    assert isinstance(got["model"], DataFrameModel)
    assert got["model"].to_dict() == variables["model"].to_dict()
    pd.testing.assert_frame_equal(got["frame"], variables["frame"])


class _Stored(Synthesizer):
    """A synthesizer with a model file: it keeps the base's variables."""

    def _get_variables(self):
        return super()._get_variables()


def test_synthesizer_export_adds_the_version():
    synth = _Stored(name="s")
    buffer = io.BytesIO()
    synth.export_model(buffer, title="x")
    buffer.seek(0)
    got = ModelBinary.from_file_or_path(buffer).get_model_dict()
    assert got == {"name": "s", "steps_per_epoch": None, "version": "2.8.0"}


def test_unstorable_objects_are_refused_on_write():
    with pytest.raises(ModelFileError, match=re.escape("Cannot store an object of type builtins.function")):
        encode({"f": lambda: None})


class _Payload:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (exec, (f"open({str(self.marker)!r}, 'w').write('ran')",))


def _archive(tree, arrays=None, manifest=None):
    buffer = io.BytesIO()
    npz = io.BytesIO()
    np.savez(npz, **(arrays or {}))
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("manifest.json", json.dumps(manifest or {"format": "tessaly-model", "format_version": 1}))
        archive.writestr("model.json", json.dumps(tree))
        archive.writestr("arrays.npz", npz.getvalue())
    buffer.seek(0)
    return buffer


def test_pickle_payload_is_refused_and_never_runs(tmp_path):
    marker = tmp_path / "ran"
    payload = np.empty(1, dtype=object)
    payload[0] = _Payload(marker)
    tree = {"__t": "dict", "v": {"w": {"__t": "ndarray", "key": "a0"}}}
    with pytest.raises(ModelFileError, match="cannot be read safely"):
        ModelBinary.from_file_or_path(_archive(tree, {"a0": payload}))
    assert not marker.exists()


@pytest.mark.parametrize("node, message", [
    ({"__t": "reduce", "v": ["os", "system"]}, "Model file holds unknown tag 'reduce'"),
    ({"__t": "state", "class": "os:system", "v": {"__t": "dict", "v": {}}},
     "Model file names class 'os:system', which may not be restored"),
    ({"__t": "object", "class": "subprocess:Popen", "v": {"__t": "dict", "v": {}}},
     "Model file names class 'subprocess:Popen', which may not be restored"),
    ({"__t": "state", "class": "tessaly.metadata.rules.node:Value", "v": {"__t": "dict", "v": {}}},
     "which may not be restored"),
    ({"__t": "config", "class": "tessaly.model.factory:ModelFactory", "v": {"__t": "dict", "v": {}}},
     "as a configuration record"),
    ({"__t": "object", "class": "tessaly.model:NoSuchModel", "v": {"__t": "dict", "v": {}}},
     "Model file names unknown class 'tessaly.model:NoSuchModel'"),
    ({"__t": "ndarray", "key": "a9"}, "Model file refers to a missing array 'a9'"),
])
def test_unknown_tags_and_classes_are_refused_before_anything_is_built(monkeypatch, node, message):
    built = []
    monkeypatch.setattr(DataFrameMeta, "from_dict", classmethod(lambda cls, d: built.append(d)))
    good = {"__t": "object", "class": "tessaly.metadata.data_frame_meta:DataFrameMeta",
            "v": {"__t": "dict", "v": {}}}
    tree = {"__t": "dict", "v": {"first": good, "bad": [node]}}
    with pytest.raises(ModelFileError, match=re.escape(message)):
        ModelBinary.from_file_or_path(_archive(tree))
    assert built == []


@pytest.mark.parametrize("content, message", [
    (b"not a zip", "Not a model file"),
    (None, "Not a model file of this package"),
])
def test_foreign_files_are_refused(content, message):
    fp = io.BytesIO(content) if content else _archive({"__t": "dict", "v": {}}, manifest={"format": "other"})
    with pytest.raises(ModelFileError, match=re.escape(message)):
        ModelBinary.from_file_or_path(fp)


def test_every_configuration_record_rebuilds_from_its_fields():
    import dataclasses

    import tessaly.config as config

    records = [getattr(config, name) for name in config.__all__]
    assert all(dataclasses.is_dataclass(r) for r in records)
    for record in records:
        value = record()
        assert record(**asdict(value)) == value
        tree, arrays = encode(value)
        assert decode(tree, arrays) == value


@pytest.mark.parametrize("items", [
    [0.5, -0.0, float("nan"), float("inf"), 1e300, 2.0, 3.0, 4.0],
    list(range(-4, 6)) + [2**62],
    [np.float64(v) for v in (0.25, np.nan, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0)],
    [np.int16(v) for v in range(9)],
    list(np.array(["2020-01-01", "NaT", "1969-12-31T23:59:59", *["2021-05-06"] * 6], dtype="datetime64[s]")),
    list(np.array([1, 2, 3, 4, 5, 6, 7, 8], dtype="timedelta64[ms]")),
])
def test_long_lists_of_numbers_keep_their_values_and_types(items):
    tree, arrays = encode({"v": items})
    assert len(arrays) == 1 and len(json.dumps(tree)) < 200
    got = decode(tree, arrays)["v"]
    assert type(got) is list and [type(v) for v in got] == [type(v) for v in items]
    assert [getattr(v, "dtype", None) for v in got] == [getattr(v, "dtype", None) for v in items]
    np.testing.assert_array_equal(np.asarray(got), np.asarray(items))
    if type(items[0]) is float:
        assert np.signbit(got).tolist() == np.signbit(items).tolist()


@pytest.mark.parametrize("items", [
    [1, 2.0] * 5,                               # mixed Python types
    [1, 2, 3, 4, 5, 6, 7, 2**64],               # beyond int64
    [np.float32(1)] * 4 + [np.float64(1)] * 4,  # mixed numpy types
    [True, False] * 5,
    ["a", "b"] * 5,
])
def test_other_lists_stay_lists_of_values(items):
    tree, arrays = encode({"v": items})
    got = decode(tree, arrays)["v"]
    assert got == items and [type(v) for v in got] == [type(v) for v in items]


def test_equal_arrays_are_stored_once_and_read_back_apart():
    weights = np.linspace(0.0, 1.0, 500)
    content = {"meta": {"values": weights}, "model": {"values": weights.copy(), "again": [weights] * 9},
               "other": [weights.astype(np.float32), weights.reshape(20, 25), weights.view(np.int64),
                         np.zeros(0), np.zeros((0, 3)), np.datetime64("2020-01-01", "ns")]}
    tree, arrays = encode(content)
    # one array per distinct (type, shape, bytes)
    assert len(arrays) == 7
    got = _roundtrip(content).get_model_dict()
    places = [got["meta"]["values"], got["model"]["values"], *got["model"]["again"]]
    for arr in places:
        np.testing.assert_array_equal(arr, weights)
    for arr, expected in zip(got["other"], content["other"]):
        assert np.asarray(arr).dtype == np.asarray(expected).dtype and np.shape(arr) == np.shape(expected)
        np.testing.assert_array_equal(arr, expected)
    # each place has its own buffer, as before it was written
    places[0][0] = 7.0
    assert all(arr[0] == 0.0 for arr in places[1:])


def test_a_typed_list_over_an_array_of_the_wrong_kind_is_refused():
    tree = {"__t": "dict", "v": {"w": {"__t": "ints", "v": {"__t": "ndarray", "key": "a0"}}}}
    with pytest.raises(ModelFileError, match=re.escape("malformed list of numbers (ints)")):
        ModelBinary.from_file_or_path(_archive(tree, {"a0": np.array(["x"])}, manifest=_MANIFEST_2))


_MANIFEST_2 = {"format": "tessaly-model", "format_version": 2}
_FIRST_LAYOUT = Path(__file__).parent / "data" / "customers-format1.tessaly"


def test_a_file_of_the_first_layout_loads_synthesizes_and_keeps_its_content_when_stored_again():
    from tessaly.complex.plurion import PlurionSynthesizer

    old = ModelBinary.from_file_or_path(str(_FIRST_LAYOUT))
    assert old.manifest["format_version"] == 1
    with open(_FIRST_LAYOUT, "rb") as handle:
        synth = PlurionSynthesizer.import_model(handle)
    rows = synth.synthesize(40)
    assert rows.shape == (40, 15) and str(rows["signup_date"].dtype).startswith("datetime64")
    buffer = io.BytesIO()
    synth.export_model(buffer)
    with zipfile.ZipFile(_FIRST_LAYOUT) as archive:
        old_tree_bytes = archive.getinfo("model.json").file_size
    with zipfile.ZipFile(io.BytesIO(buffer.getvalue())) as archive:
        assert archive.getinfo("model.json").file_size < old_tree_bytes / 4
    buffer.seek(0)
    new = ModelBinary.from_file_or_path(buffer)
    # both contents stored by one encoder: the same tree and the same arrays, beside the
    # settings added since, at their defaults, and no latent codes to draw from (the file has none)
    content = new.get_model_dict()
    added = (content["config"].pop("draw_from_posterior"), content["engine"]["config"].pop("draw_from_posterior"),
             content["engine"]["config"].pop("hidden_share"), content["engine"]["config"].pop("category_fills"),
             content["engine"]["config"].pop("category_led"), content["engine"]["config"].pop("number_fills"),
             content["engine"].pop("latent_prior"),
             content["engine"].pop("standard_calibration"), content["config"].pop("loss_scale_rows"),
             content["config"].pop("batch_at_most_rows"), content["config"].pop("shuffle_whole_table"),
             content["config"].pop("max_precision_weight"), content["engine"]["config"].pop("max_precision_weight"),
             content["config"].pop("posterior_temperature"), content["engine"]["config"].pop("posterior_temperature"),
             *(content["config"].pop(k) for k in ("rate_decay_below", "rate_decays", "rate_warmup_epochs",
                                                      "rate_peak_factor", "rate_decay_every")),
             *(content["config"]["model_builder_config"].pop(k)
               for k in ("discrete_number_values", "discrete_number_rows")))
    # an engine of such a file was trained on the plain squared error, and keeps it, and draws
    # from the whole posterior of its rows
    assert added == (True, True, 0.0, {}, {}, {}, None, None, 5_000, True, False, PlurionConfig().max_precision_weight, 1.0,
                     PlurionConfig().posterior_temperature, 1.0,
                     0.005, PlurionConfig().rate_decays, 5, 2.0, PlurionConfig().rate_decay_every, 256, 20.0)
    old_tree, old_arrays = encode(old.get_model_dict())
    new_tree, new_arrays = encode(content)
    assert new_tree == old_tree and old_arrays.keys() == new_arrays.keys()
    for key, arr in old_arrays.items():
        np.testing.assert_array_equal(new_arrays[key], arr)
        assert new_arrays[key].dtype == arr.dtype


_HALF_PRECISION_CODES = Path(__file__).parent / "data" / "customers-half-precision-codes.tessaly"


def test_a_file_with_latent_codes_in_half_precision_loads_synthesizes_and_keeps_them():
    from tessaly.complex.plurion import PlurionSynthesizer

    stored = ModelBinary.from_file_or_path(str(_HALF_PRECISION_CODES)).get_model_dict()["engine"]["latent_prior"]
    assert stored["means"].dtype == np.float16 and stored["means"].shape == (400, 8)
    with open(_HALF_PRECISION_CODES, "rb") as handle:
        from_handle = PlurionSynthesizer.import_model(handle)
    for synth in (from_handle, PlurionSynthesizer.import_model(str(_HALF_PRECISION_CODES))):
        rows = synth.synthesize(40)
        assert rows.shape == (40, 15) and rows["segment"].notna().all()
        means, deviations = (t.numpy() for t in synth._engine._prior_tensors())
        np.testing.assert_array_equal(means, stored["means"].astype(np.float32))
        np.testing.assert_array_equal(deviations, stored["deviations"].astype(np.float32))
    buffer = io.BytesIO()
    from_handle.export_model(buffer)
    buffer.seek(0)
    again = ModelBinary.from_file_or_path(buffer).get_model_dict()["engine"]["latent_prior"]
    assert set(again) == {"step", "means", "deviations"}
    for key in ("means", "deviations"):
        assert again[key].dtype == np.float16
        np.testing.assert_array_equal(again[key], stored[key])
    # the arrays that several metas held once each are stored once now
    assert len(buffer.getvalue()) < 0.8 * _HALF_PRECISION_CODES.stat().st_size


# --- writing: every byte, and never a half-written model ------------------------------------
class _Trickle(io.RawIOBase):
    """A raw stream that takes at most ``step`` bytes per call (``None``: reports nothing)."""

    def __init__(self, step):
        self.step, self.data = step, bytearray()

    def writable(self):
        return True

    def write(self, b):
        if self.step is None:
            return None
        chunk = bytes(b[:self.step])
        self.data += chunk
        return len(chunk)


def _weights(n, seed=0):
    return {"w": np.random.default_rng(seed).normal(size=n)}


def test_a_stream_taking_a_few_bytes_per_call_receives_the_whole_file():
    sink = _Trickle(4096)
    ModelBinary.write(sink, _weights(30_000))
    assert len(sink.data) > 50 * 4096
    got = ModelBinary.from_file_or_path(io.BytesIO(bytes(sink.data))).get_model_dict()
    np.testing.assert_array_equal(got["w"], _weights(30_000)["w"])


@pytest.mark.parametrize("step, message", [(0, "took no more bytes after 0 of"), (None, "took no bytes")])
def test_a_stream_that_stops_taking_bytes_is_an_error(step, message):
    with pytest.raises(ModelFileError, match=message):
        ModelBinary.write(_Trickle(step), _weights(10))


def test_a_write_failing_midway_leaves_the_model_that_was_there(tmp_path):
    import errno
    import os
    import resource
    import signal

    path = tmp_path / "model.zip"
    ModelBinary.write(path, _weights(10))
    os.chmod(path, 0o640)
    before = path.read_bytes()
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    # a disk that is full after 64 KiB: the new model is far larger
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, hard))
    try:
        with pytest.raises(OSError) as failure:
            ModelBinary.write(path, _weights(100_000))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, handler)
    assert failure.value.errno == errno.EFBIG
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["model.zip"]
    # a write that succeeds replaces the model in one step and keeps its permissions
    ModelBinary.write(str(path), _weights(100_000))
    assert os.listdir(tmp_path) == ["model.zip"] and os.stat(path).st_mode & 0o777 == 0o640
    np.testing.assert_array_equal(ModelBinary.from_file_or_path(path).get_model_dict()["w"],
                                  _weights(100_000)["w"])


# --- reading: malformed and oversized files ---------------------------------------------------
def _claim_size(data: bytes, name: str, size: int) -> bytes:
    """The archive with the uncompressed size its directory declares for ``name`` replaced."""
    import struct

    data = bytearray(data)
    at = 0
    while (at := data.find(b"PK\x01\x02", at)) >= 0:
        name_length = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + name_length] == name.encode():
            struct.pack_into("<I", data, at + 24, size)
            return bytes(data)
        at += 4
    raise AssertionError(name)


def _npz(members, compression=zipfile.ZIP_STORED) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=compression) as npz:
        for name, content in members.items():
            npz.writestr(name, content)
    return buffer.getvalue()


def _npy(arr) -> bytes:
    buffer = io.BytesIO()
    np.save(buffer, arr)
    return buffer.getvalue()


def _file(tree=None, npz=None, manifest=None, model_json=None, drop=(), compression=zipfile.ZIP_DEFLATED):
    members = {
        "manifest.json": json.dumps(manifest or {"format": "tessaly-model", "format_version": 1}),
        "model.json": model_json if model_json is not None else json.dumps(tree or {"__t": "dict", "v": {}}),
        "arrays.npz": npz if npz is not None else _npz({}),
    }
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=compression) as archive:
        for name, content in members.items():
            if name not in drop:
                archive.writestr(name, content)
    return buffer.getvalue()


_A0 = {"__t": "dict", "v": {"w": {"__t": "ndarray", "key": "a0"}}}
_OBJECT = "tessaly.metadata.data_frame_meta:DataFrameMeta"


def _good() -> bytes:
    buffer = io.BytesIO()
    ModelBinary.write(buffer, _weights(1000))
    return buffer.getvalue()


def _flipped(data: bytes) -> bytes:
    data = bytearray(data)
    data[len(data) // 3] ^= 0xFF
    return bytes(data)


def _one(tagged) -> bytes:
    return _file({"__t": "dict", "v": {"x": tagged}})


@pytest.mark.parametrize("content, message", [
    # the container
    (lambda: _good()[: len(_good()) // 2], "Not a model file"),
    (lambda: _flipped(_good()), "damaged"),
    (lambda: _file(drop=("arrays.npz",)), "the member arrays.npz is missing"),
    (lambda: _file(manifest={"format": "tessaly-model", "format_version": "1"}), "format version '1'"),
    (lambda: _file(manifest={"format": "tessaly-model", "format_version": 99}), "format version 99"),
    (lambda: _file(manifest={"format": "tessaly-model", "format_version": 1, "title": 3}), "title"),
    (lambda: _file(model_json=b"\xff\xfe{"), "model.json is not valid JSON"),
    (lambda: _file(model_json='{"__t": "dict", "v": {"x": NaN}}'), "NaN outside a tagged value"),
    (lambda: _file(model_json='{"__t": "dict", "v": {"x": -Infinity}}'), "-Infinity outside"),
    (lambda: _file(model_json="[" * 100_000 + "]" * 100_000), "nests too deeply"),
    # tagged values that do not hold what their tag needs
    (lambda: _one({"__t": {"__t": "dict"}}), "unknown tag {'__t': 'dict'}"),
    (lambda: _one({"__t": "ndarray", "key": ["a0"]}), "missing array ['a0']"),
    (lambda: _one({"__t": "object", "class": {}}), "malformed class {}"),
    (lambda: _one({"__t": "float", "v": [1]}), "malformed 'float' value: TypeError"),
    (lambda: _file(model_json='{"__t": "Timestamp", "v": 1e400}'), "malformed 'Timestamp' value: OverflowError"),
    (lambda: _one({"__t": "Timedelta", "v": "soon"}), "malformed 'Timedelta' value: ValueError"),
    (lambda: _one({"__t": "pairs", "v": [[1]]}), "malformed 'pairs' value"),
    (lambda: _one({"__t": "objarray", "shape": [10 ** 12], "v": []}), "malformed 'objarray' value"),
    (lambda: _one({"__t": "bytes", "v": 5}), "malformed 'bytes' value: AttributeError"),
    (lambda: _one({"__t": "state", "class": "tessaly.common.synthesizer:Synthesizer", "v": [1]}),
     "malformed 'state' value of class 'tessaly.common.synthesizer:Synthesizer'"),
    (lambda: _one({"__t": "object", "class": _OBJECT, "v": {"__t": "dict", "v": {"children": 5}}}),
     f"malformed 'object' value of class '{_OBJECT}'"),
    # the arrays member
    (lambda: _file(_A0, _npz({"a0.npy": b"\x00" * 64})), "array a0.npy has no array header"),
    (lambda: _file(_A0, _npz({"a0.npy": _npy(np.arange(3)), "run.py": b"x"})), "holds 'run.py'"),
    (lambda: _file(_A0, _npz({"a0.npy": _npy(np.arange(3))[:-8]})), "declares 3 values of 8 bytes"),
    (lambda: _file(_A0, _npz({"a0.npy": _npy(np.arange(3)).replace(b"(3,)", b"(1000000000000,)")})),
     "declares 1000000000000 values"),
    (lambda: _file(_A0, _npz({"a0.npy": _npy(np.arange(3)).replace(b"'<i8'", b"'<q9'")})), "malformed header"),
    (lambda: _file(_A0, _claim_size(_npz({"a0.npy": _npy(np.arange(3))}), "a0.npy", 1 << 30)),
     "array a0.npy declares sizes that disagree"),
    (lambda: _file(_A0, b"PK junk"), "damaged"),
])
def test_malformed_files_are_refused_with_what_is_wrong(content, message):
    with pytest.raises(ModelFileError, match=re.escape(message)):
        ModelBinary.from_file_or_path(io.BytesIO(content()))


@pytest.mark.parametrize("content, message", [
    # a model text padded to 2 GiB, and an array member that inflates to 1 GiB
    (lambda: _claim_size(_file(), "model.json", 2 << 30), "member model.json declares 2147483648 bytes"),
    (lambda: _file(_A0, _claim_size(_npz({"a0.npy": _npy(np.zeros(1000))}, zipfile.ZIP_DEFLATED), "a0.npy",
                                    1 << 30)),
     "array a0.npy declares 1073741824 bytes"),
    # a real bomb: 128 MiB of zeros deflated into a hundred KiB or so
    (lambda: _file(_A0, _npz({"a0.npy": _npy(np.zeros(16 << 20))}, zipfile.ZIP_DEFLATED), zipfile.ZIP_STORED),
     "array a0.npy declares 134217856 bytes"),
])
def test_files_declaring_more_than_their_size_allows_are_refused_before_inflating(content, message):
    import time
    import tracemalloc

    data = content()
    assert len(data) < 1 << 20
    tracemalloc.start()
    start = time.perf_counter()
    try:
        with pytest.raises(ModelFileError, match=re.escape(message) + ".*beyond the"):
            ModelBinary.from_file_or_path(io.BytesIO(data))
        assert time.perf_counter() - start < 1
        assert tracemalloc.get_traced_memory()[1] < 32 << 20
    finally:
        tracemalloc.stop()


def test_what_a_model_may_unpack_grows_with_its_size(monkeypatch):
    import tessaly.common.binary_builder as binary_builder

    monkeypatch.setattr(binary_builder, "UNPACK_FLOOR", 0)
    # weights hardly compress: their model loads; zeros inflate past the ratio
    ModelBinary.from_file_or_path(io.BytesIO(_file(_A0, _npz({"a0.npy": _npy(_weights(100_000)["w"])}))))
    with pytest.raises(ModelFileError, match="array a0.npy declares 800128 bytes, beyond the"):
        ModelBinary.from_file_or_path(io.BytesIO(_file(_A0, _npz({"a0.npy": _npy(np.zeros(100_000))},
                                                                  zipfile.ZIP_DEFLATED))))
