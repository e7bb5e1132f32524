"""Model files: data only, never code.

A model file is a zip archive of three members:

- ``manifest.json``: format name and version, title, description, author;
- ``model.json``: the variables dictionary as a tagged tree (see ``encode``);
- ``arrays.npz``: the numeric arrays the tree refers to, saved without pickle; a long list
  of numbers of one type (the distinct values of a column) is one typed array there, not a
  node per value, and equal arrays (a column's values that several metas hold, weights that
  a network and its engine both list) are stored once, under one key.

Reading a file checks the whole tree first, every tag and every class name
against the allow-list, and only then builds any object; an archive member that
would need pickle is refused by numpy itself.  Nothing in a file can make the
reader import a module outside this package or call anything but the named
classes' ``from_dict`` or a plain ``__new__`` plus ``__dict__`` update.
"""

import dataclasses
import hashlib
import importlib
import io
import json
import math
import os
import secrets
import stat
import zipfile
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

FORMAT = "tessaly-model"
FORMAT_VERSION = 2  # 2: long lists of numbers are stored as one typed array

# foreign classes whose state may be stored as their __dict__
_STATE_CLASSES = {
    "sklearn.preprocessing._data:StandardScaler",
    "sklearn.preprocessing._data:QuantileTransformer",
    "sklearn.preprocessing._data:MinMaxScaler",
}


# lists at least this long of numbers of one type are stored as one typed array
_TYPED_LIST_MIN = 8
# numpy scalar kinds such a list may hold: booleans, numbers, dates and durations
_TYPED_KINDS = "biufcmM"


class ModelFileError(Exception):
    """A model file cannot be written or read (damaged, foreign or unsafe content)."""


# --- encoding ------------------------------------------------------------------------------
class _Encoder:
    def __init__(self):
        self.arrays: Dict[str, np.ndarray] = {}
        # (dtype, shape, digest of the bytes) -> keys of the arrays stored with them
        self._stored: Dict[tuple, List[str]] = {}

    def array(self, arr: np.ndarray) -> Dict[str, Any]:
        if arr.dtype.hasobject:
            return {"__t": "objarray", "shape": list(arr.shape),
                    "v": [self.encode(v) for v in arr.ravel().tolist()]}
        arr = np.ascontiguousarray(arr)
        data = arr.tobytes()
        keys = self._stored.setdefault((arr.dtype.str, arr.shape, hashlib.blake2b(data).digest()), [])
        for key in keys:
            if self.arrays[key].tobytes() == data:
                return {"__t": "ndarray", "key": key}
        key = f"a{len(self.arrays)}"
        self.arrays[key] = arr
        keys.append(key)
        return {"__t": "ndarray", "key": key}

    def typed_list(self, items: list) -> Optional[Dict[str, Any]]:
        """A long list of numbers of one type as one typed array (a node per value costs far more)."""
        if len(items) < _TYPED_LIST_MIN:
            return None
        first = type(items[0])
        if any(type(v) is not first for v in items):
            return None
        if first is float or first is int:
            try:
                arr = np.asarray(items, dtype=np.float64 if first is float else np.int64)
            except OverflowError:
                return None
            return {"__t": "floats" if first is float else "ints", "v": self.array(arr)}
        if issubclass(first, np.generic):
            dtype = items[0].dtype
            if dtype.kind not in _TYPED_KINDS or any(v.dtype != dtype for v in items):
                return None
            return {"__t": "scalars", "v": self.array(np.asarray(items, dtype=dtype))}
        return None

    def encode(self, obj: Any) -> Any:
        if obj is None or isinstance(obj, (bool, str)):
            return obj
        if type(obj) is int:
            return obj
        if type(obj) is float:
            if math.isfinite(obj):
                return obj
            return {"__t": "float", "v": repr(obj)}
        if isinstance(obj, np.ndarray):
            return self.array(obj)
        if isinstance(obj, (np.datetime64, np.timedelta64)):
            return {"__t": "npscalar", "dtype": obj.dtype.str, "v": self.array(np.asarray([obj]))}
        if isinstance(obj, np.generic):
            return {"__t": "npscalar", "dtype": obj.dtype.str, "v": self.encode(obj.item())}
        if isinstance(obj, list) and type(obj) is list:
            typed = self.typed_list(obj)
            return typed if typed is not None else [self.encode(v) for v in obj]
        if type(obj) is tuple:
            return {"__t": "tuple", "v": [self.encode(v) for v in obj]}
        if type(obj) in (set, frozenset):
            return {"__t": type(obj).__name__, "v": [self.encode(v) for v in obj]}
        if isinstance(obj, dict) and type(obj) is dict:
            if all(type(k) is str for k in obj):
                return {"__t": "dict", "v": {k: self.encode(v) for k, v in obj.items()}}
            return {"__t": "pairs", "v": [[self.encode(k), self.encode(v)] for k, v in obj.items()]}
        if isinstance(obj, bytes):
            return {"__t": "bytes", "v": self.array(np.frombuffer(obj, dtype=np.uint8))}
        if isinstance(obj, pd.Timestamp):
            return {"__t": "Timestamp", "v": obj.value, "tz": None if obj.tz is None else str(obj.tz)}
        if obj is pd.NaT:
            return {"__t": "NaT"}
        if isinstance(obj, pd.Timedelta):
            return {"__t": "Timedelta", "v": obj.value}
        if isinstance(obj, pd.Interval):
            return {"__t": "Interval", "left": self.encode(obj.left), "right": self.encode(obj.right),
                    "closed": obj.closed}
        if isinstance(obj, pd.IntervalIndex):
            return {"__t": "IntervalIndex", "left": self.encode(obj.left), "right": self.encode(obj.right),
                    "closed": obj.closed, "name": self.encode(obj.name)}
        if isinstance(obj, pd.Index):
            return {"__t": "Index", "v": self.array(obj.to_numpy()), "dtype": str(obj.dtype),
                    "name": self.encode(obj.name)}
        if isinstance(obj, pd.Series):
            return {"__t": "Series", "v": self.array(obj.to_numpy()), "dtype": str(obj.dtype),
                    "index": self.encode(obj.index), "name": self.encode(obj.name)}
        if isinstance(obj, pd.DataFrame):
            return {"__t": "DataFrame", "columns": self.encode(list(obj.columns)),
                    "index": self.encode(obj.index),
                    "data": [self.encode(obj.iloc[:, i]) for i in range(obj.shape[1])]}
        cls = type(obj)
        path = f"{cls.__module__}:{cls.__qualname__}"
        if dataclasses.is_dataclass(obj) and cls.__module__.startswith("tessaly.config"):
            return {"__t": "config", "class": path,
                    "v": self.encode({f.name: getattr(obj, f.name) for f in dataclasses.fields(obj)})}
        if _own_class(path) and callable(getattr(obj, "to_dict", None)) \
                and callable(getattr(cls, "from_dict", None)):
            return {"__t": "object", "class": path, "v": self.encode(obj.to_dict())}
        if _own_class(path, "state") or path in _STATE_CLASSES:
            node = {"__t": "state", "class": path, "v": self.encode(dict(vars(obj)))}
            if isinstance(obj, dict):
                # a mapping of our own (such as a dictionary that looks missing values up):
                # its entries live outside __dict__
                node["items"] = self.encode(dict(obj))
            return node
        raise ModelFileError(f"Cannot store an object of type {cls.__module__}.{cls.__qualname__} in a model file")


# packages whose classes may be rebuilt from a file; rule and privacy classes never are
_OWN_PACKAGES = ("tessaly.config", "tessaly.metadata", "tessaly.model", "tessaly.transformer",
                 "tessaly.common")
# rules evaluate texts they build from their state: only their checked from_dict may build them
_NO_STATE = ("tessaly.metadata.rules:", "tessaly.metadata.rules.")


def _own_class(path: str, tag: str = "object") -> bool:
    if "<" in path or (tag == "state" and path.startswith(_NO_STATE)):
        return False
    module = path.partition(":")[0]
    return any(module == p or module.startswith(p + ".") for p in _OWN_PACKAGES)


# --- decoding ------------------------------------------------------------------------------
_TAGS = {"float", "npscalar", "objarray", "ndarray", "tuple", "set", "frozenset", "dict", "pairs", "bytes",
         "Timestamp", "NaT", "Timedelta", "Interval", "IntervalIndex", "Index", "Series", "DataFrame",
         "config", "object", "state", "floats", "ints", "scalars"}


def _resolve(path: str, tag: str):
    """The class a tree names, allowed for that tag; refuses anything else without importing it."""
    if not isinstance(path, str) or path.count(":") != 1:
        raise ModelFileError(f"Model file names a malformed class {path!r}")
    if not (_own_class(path, tag) or (tag == "state" and path in _STATE_CLASSES)):
        raise ModelFileError(f"Model file names class {path!r}, which may not be restored from a model file")
    module_name, qualname = path.split(":")
    if tag == "config" and not module_name.startswith("tessaly.config"):
        raise ModelFileError(f"Model file names {path!r} as a configuration record")
    try:
        obj = importlib.import_module(module_name)
        for part in qualname.split("."):
            obj = getattr(obj, part)
    except (ImportError, AttributeError) as exc:
        raise ModelFileError(f"Model file names unknown class {path!r}") from exc
    if not isinstance(obj, type):
        raise ModelFileError(f"Model file names {path!r}, which is not a class")
    if tag == "config" and not dataclasses.is_dataclass(obj):
        raise ModelFileError(f"Model file names {path!r} as a configuration record")
    if tag == "object" and not callable(getattr(obj, "from_dict", None)):
        raise ModelFileError(f"Model file names {path!r}, which cannot be rebuilt from a dictionary")
    return obj


class _Decoder:
    def __init__(self, arrays):
        self.arrays = arrays
        self.classes: Dict[str, type] = {}
        self._handed_out: set = set()  # keys of the arrays already in the content

    def check(self, tree: Any) -> None:
        """Walks the whole tree (no recursion) and resolves every class before anything is built."""
        stack = [tree]
        while stack:
            node = stack.pop()
            if isinstance(node, list):
                stack.extend(node)
                continue
            if not isinstance(node, dict):
                if node is not None and not isinstance(node, (bool, int, float, str)):
                    raise ModelFileError(f"Model file holds an unexpected value of type {type(node).__name__}")
                continue
            tag = node.get("__t")
            if not isinstance(tag, str) or tag not in _TAGS:
                raise ModelFileError(f"Model file holds unknown tag {tag!r}")
            if tag in ("ndarray",):
                if not isinstance(node.get("key"), str) or node["key"] not in self.arrays:
                    raise ModelFileError(f"Model file refers to a missing array {node.get('key')!r}")
                continue
            if tag in ("config", "object", "state"):
                path = node.get("class")
                if not isinstance(path, str):
                    raise ModelFileError(f"Model file names a malformed class {path!r}")
                if path not in self.classes:
                    self.classes[path] = _resolve(path, tag)
            for key, value in node.items():
                if key in ("__t", "class"):
                    continue
                if key == "v" and tag == "dict":
                    if not isinstance(value, dict):
                        raise ModelFileError("Model file holds a malformed dictionary")
                    stack.extend(value.values())
                else:
                    stack.append(value)

    @staticmethod
    def typed_list(tag: str, arr: Any) -> list:
        if not isinstance(arr, np.ndarray) or arr.ndim != 1 or \
                arr.dtype.kind not in {"floats": "f", "ints": "i", "scalars": _TYPED_KINDS}[tag]:
            raise ModelFileError(f"Model file holds a malformed list of numbers ({tag})")
        # Python numbers for the plain lists, numpy scalars of the stored dtype for the others
        return arr.tolist() if tag != "scalars" else list(arr)

    def decode(self, node: Any) -> Any:
        if isinstance(node, list):
            return [self.decode(v) for v in node]
        if not isinstance(node, dict):
            return node
        tag = node["__t"]
        try:
            return self._tagged(tag, node)
        except (ModelFileError, RecursionError):
            raise
        except Exception as exc:
            # a tag with content it cannot take, or a class whose from_dict refuses its fields
            what = f"{tag!r} value" if "class" not in node else f"{tag!r} value of class {node['class']!r}"
            raise ModelFileError(f"Model file holds a malformed {what}: {type(exc).__name__}: {exc}") from exc

    def _tagged(self, tag: str, node: dict) -> Any:
        v = node.get("v")
        if tag == "float":
            return float(v)
        if tag == "ndarray":
            # an array stored once for several places: each further place gets its own copy,
            # as it had when it was written, so that changing one changes no other
            key = node["key"]
            if key in self._handed_out:
                return self.arrays[key].copy()
            self._handed_out.add(key)
            return self.arrays[key]
        if tag in ("floats", "ints", "scalars"):
            return self.typed_list(tag, self.decode(v))
        if tag == "objarray":
            items = [self.decode(x) for x in v]
            arr = np.empty(len(items), dtype=object)
            arr[:] = items
            return arr.reshape(node["shape"])
        if tag == "npscalar":
            value = self.decode(v)
            if isinstance(value, np.ndarray):
                return value[0]
            return np.dtype(node["dtype"]).type(value)
        if tag == "tuple":
            return tuple(self.decode(x) for x in v)
        if tag in ("set", "frozenset"):
            return (set if tag == "set" else frozenset)(self.decode(x) for x in v)
        if tag == "dict":
            return {k: self.decode(x) for k, x in v.items()}
        if tag == "pairs":
            return {_hashable(self.decode(k)): self.decode(x) for k, x in v}
        if tag == "bytes":
            return self.decode(v).tobytes()
        if tag == "Timestamp":
            ts = pd.Timestamp(int(v))
            return ts if node.get("tz") is None else ts.tz_localize("UTC").tz_convert(node["tz"])
        if tag == "NaT":
            return pd.NaT
        if tag == "Timedelta":
            return pd.Timedelta(int(v))
        if tag == "Interval":
            return pd.Interval(self.decode(node["left"]), self.decode(node["right"]), closed=node["closed"])
        if tag == "IntervalIndex":
            return pd.IntervalIndex.from_arrays(self.decode(node["left"]), self.decode(node["right"]),
                                                closed=node["closed"], name=self.decode(node["name"]))
        if tag == "Index":
            return pd.Index(self.decode(v), dtype=node["dtype"], name=self.decode(node["name"]))
        if tag == "Series":
            return pd.Series(self.decode(v), dtype=node["dtype"], index=self.decode(node["index"]),
                             name=self.decode(node["name"]))
        if tag == "DataFrame":
            columns = self.decode(node["columns"])
            data = [self.decode(c) for c in node["data"]]
            frame = pd.concat(data, axis=1) if data else pd.DataFrame(index=self.decode(node["index"]))
            frame.columns = columns
            return frame
        cls = self.classes[node["class"]]
        fields = self.decode(v)
        if tag == "config":
            return cls(**fields)
        if tag == "object":
            return cls.from_dict(fields)
        obj = cls.__new__(cls)
        if "items" in node:
            if not issubclass(cls, dict):
                raise ModelFileError(f"Model file gives entries to {node['class']!r}, which is not a mapping")
            dict.update(obj, self.decode(node["items"]))
        obj.__dict__.update(fields)
        return obj


def _hashable(key):
    if isinstance(key, list):
        return tuple(_hashable(k) for k in key)
    if isinstance(key, np.ndarray):
        return tuple(key.tolist())
    return key


def encode(obj: Any):
    """(tagged tree, arrays) for ``obj``."""
    encoder = _Encoder()
    return encoder.encode(obj), encoder.arrays


def decode(tree: Any, arrays: Dict[str, np.ndarray]) -> Any:
    decoder = _Decoder(arrays)
    decoder.check(tree)
    try:
        return decoder.decode(tree)
    except RecursionError as exc:
        raise ModelFileError("Model file nests its content too deeply") from exc


# --- the file ------------------------------------------------------------------------------
# What reading a file may unpack: the members' declared sizes, and the arrays' sizes as their
# headers declare them, together stay within this floor plus this many times the file's own
# size.  A real model's weights hardly compress; a file that claims far more than that is a
# decompression bomb and is refused before anything is inflated.
UNPACK_FLOOR = 64 << 20
UNPACK_RATIO = 100
_MEMBERS = ("manifest.json", "model.json", "arrays.npz")


def _write_all(fp, data: bytes) -> None:
    """Writes every byte: a file object may take fewer than it was given (a raw stream)."""
    view = memoryview(data)
    written = 0
    while written < len(data):
        n = fp.write(data if written == 0 else view[written:])
        if n is None:
            if isinstance(fp, io.RawIOBase):
                raise ModelFileError("The file object took no bytes (a non-blocking stream that is full)")
            return  # a file object that does not report a count takes everything
        if not isinstance(n, int) or isinstance(n, bool) or n < 0 or n > len(data) - written:
            raise ModelFileError(f"The file object's write returned {n!r}, not a count of bytes written")
        if n == 0:
            raise ModelFileError(f"The file object took no more bytes after {written} of {len(data)}")
        written += n


def _write_path(path, data: bytes) -> None:
    """Replaces the file at ``path`` in one step: a failure leaves the file that was there."""
    target = os.path.realpath(os.fspath(path))
    folder, base = os.path.split(target)
    while True:
        temp = os.path.join(folder, f".{base}.{secrets.token_hex(6)}.tmp")
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as handle:
            _write_all(handle, data)
            handle.flush()
            os.fsync(handle.fileno())
        try:
            os.chmod(temp, stat.S_IMODE(os.stat(target).st_mode))  # a replaced model keeps its permissions
        except FileNotFoundError:
            pass
        os.replace(temp, target)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    try:  # the rename itself outlives a crash once the folder is on disk
        dir_fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(dir_fd)
    except OSError:
        pass
    finally:
        os.close(dir_fd)


def _file_size(fp) -> int:
    if isinstance(fp, (str, bytes, os.PathLike)):
        return os.stat(fp).st_size
    position = fp.tell()
    try:
        return fp.seek(0, os.SEEK_END) - position
    finally:
        fp.seek(position)


class _Budget:
    """What a file may still unpack."""

    def __init__(self, file_size: int):
        self.left = UNPACK_FLOOR + UNPACK_RATIO * file_size
        self.limit = self.left

    def take(self, size: int, what: str) -> None:
        if size > self.left:
            raise ModelFileError(f"Model file {what} declares {size} bytes, beyond the {self.limit} bytes a "
                                 f"model file of this size may unpack")
        self.left -= size


def _no_constant(name):
    raise ModelFileError(f"Model file holds {name} outside a tagged value")


def _read_json(archive: zipfile.ZipFile, name: str):
    try:
        return json.loads(archive.read(name), parse_constant=_no_constant)
    except RecursionError as exc:
        raise ModelFileError(f"Model file member {name} nests too deeply") from exc
    except ValueError as exc:  # also a text that is not UTF-8
        raise ModelFileError(f"Model file member {name} is not valid JSON: {exc}") from exc


def _read_array(npz: zipfile.ZipFile, info: zipfile.ZipInfo, budget: _Budget) -> np.ndarray:
    """One array of the arrays member, after its header is checked against the member's size."""
    fmt = np.lib.format
    name = info.filename
    with npz.open(info) as member:
        try:
            version = fmt.read_magic(member)
        except ValueError as exc:
            raise ModelFileError(f"Model file array {name} has no array header") from exc
        try:
            read_header = fmt.read_array_header_1_0 if version == (1, 0) else fmt.read_array_header_2_0
            shape, _, dtype = read_header(member)
        except Exception as exc:  # numpy parses the header as a Python literal
            raise ModelFileError(f"Model file array {name} has a malformed header: {exc}") from exc
        if dtype.hasobject:
            raise ModelFileError(f"Model file array {name} holds Python objects and cannot be read safely")
        count = math.prod(shape)
        if count * dtype.itemsize != info.file_size - member.tell() or count > budget.limit:
            raise ModelFileError(f"Model file array {name} declares {count} values of {dtype.itemsize} bytes "
                                 f"in a member of {info.file_size} bytes")
        member.seek(0)
        return fmt.read_array(member, allow_pickle=False)


def _read_arrays(raw: bytes, budget: _Budget) -> Dict[str, np.ndarray]:
    with zipfile.ZipFile(io.BytesIO(raw)) as npz:
        infos = npz.infolist()
        for info in infos:
            if not info.filename.endswith(".npy"):
                raise ModelFileError(f"Model file arrays member holds {info.filename!r}, which is not an array")
            if info.compress_type == zipfile.ZIP_STORED:
                # stored as they are: the bytes were counted with the arrays member itself
                if not info.file_size == info.compress_size <= len(raw):
                    raise ModelFileError(f"Model file array {info.filename} declares sizes that disagree")
            else:
                budget.take(info.file_size, f"array {info.filename}")
        return {info.filename[:-4]: _read_array(npz, info, budget) for info in infos}


def _entry(name: str, compression: int = zipfile.ZIP_DEFLATED) -> zipfile.ZipInfo:
    """An archive entry dated at the zip format's epoch: equal models give equal files, byte for
    byte, whenever they are written."""
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.compress_type = compression
    info.external_attr = 0o600 << 16
    return info


class ModelBinary:
    """A model file: its manifest and the stored variables dictionary."""

    def __init__(self, variables: Dict[str, Any], title: Optional[str] = None,
                 description: Optional[str] = None, author: Optional[str] = None,
                 manifest: Optional[Dict[str, Any]] = None):
        self._variables = variables
        self.title = title
        self.description = description
        self.author = author
        self.manifest = manifest or {}

    def get_model_dict(self) -> dict:
        return dict(self._variables)

    @staticmethod
    def write(fp, variables: Dict[str, Any], title: Optional[str] = None, description: Optional[str] = None,
              author: Optional[str] = None) -> None:
        """Writes a model file to a file object or a path.

        A path is replaced only once the whole new file is on disk, so a failed write (a full
        disk) leaves the model that was there; a file object receives every byte or an error.
        """
        if type(variables) is not dict:
            raise TypeError(f"Expected dict, got {type(variables).__name__}")
        tree, arrays = encode(variables)
        from .. import __version__

        manifest = {"format": FORMAT, "format_version": FORMAT_VERSION, "package_version": __version__,
                    "title": title, "description": description, "author": author}
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as npz:
            for name, array in arrays.items():
                with npz.open(_entry(name + ".npy", zipfile.ZIP_STORED), "w", force_zip64=True) as handle:
                    np.lib.format.write_array(handle, np.asanyarray(array), allow_pickle=False)
        payload = io.BytesIO()
        with zipfile.ZipFile(payload, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            archive.writestr(_entry("manifest.json"), json.dumps(manifest))
            archive.writestr(_entry("model.json"), json.dumps(tree, allow_nan=False))
            archive.writestr(_entry("arrays.npz"), buffer.getvalue())
        data = payload.getvalue()
        if isinstance(fp, (str, bytes, os.PathLike)):
            _write_path(fp, data)
        else:
            _write_all(fp, data)

    @classmethod
    def from_file_or_path(cls, fp) -> "ModelBinary":
        """Reads a model file from a file object that reads bytes, or a path.

        Anything wrong with the file (damaged, foreign, unsafe, or declaring more content
        than a file of its size may unpack) raises ``ModelFileError``.
        """
        try:
            budget = _Budget(_file_size(fp))
            archive = zipfile.ZipFile(os.fspath(fp) if isinstance(fp, os.PathLike) else fp)
        except (zipfile.BadZipFile, OSError, EOFError, ValueError) as exc:
            raise ModelFileError(f"Not a model file: {exc}") from exc
        try:
            with archive:
                members = {info.filename: info for info in archive.infolist()}
                for required in _MEMBERS:
                    if required not in members:
                        raise ModelFileError(f"Not a model file: the member {required} is missing")
                    budget.take(members[required].file_size, f"member {required}")
                manifest = _read_json(archive, "manifest.json")
                if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
                    raise ModelFileError("Not a model file of this package")
                version = manifest.get("format_version")
                if type(version) is not int or not 1 <= version <= FORMAT_VERSION:
                    raise ModelFileError(f"Model file format version {version!r} is not supported")
                for key in ("title", "description", "author"):
                    if not isinstance(manifest.get(key), (str, type(None))):
                        raise ModelFileError(f"Model file manifest holds a {key} that is not a text")
                tree = _read_json(archive, "model.json")
                arrays = _read_arrays(archive.read("arrays.npz"), budget)
        except ModelFileError:
            raise
        except Exception as exc:  # zip, inflate and npy errors of a damaged file
            raise ModelFileError(f"Model file is damaged: {type(exc).__name__}: {exc}") from exc
        variables = decode(tree, arrays)
        if type(variables) is not dict:
            raise ModelFileError("Model file does not hold a variables dictionary")
        return cls(variables, title=manifest.get("title"), description=manifest.get("description"),
                   author=manifest.get("author"), manifest=manifest)

    @staticmethod
    def restore(build, *args, keep=()):
        """``build(*args)`` for a synthesizer's import: a dictionary read from a file that it cannot
        rebuild from (an entry missing or of the wrong kind) raises ``ModelFileError``; the
        exception type (or tuple of types) ``keep``, a documented refusal, passes unchanged."""
        try:
            return build(*args)
        except ModelFileError:
            raise
        except Exception as exc:
            if keep and isinstance(exc, keep):
                raise
            raise ModelFileError(f"Model file does not hold a usable model: {type(exc).__name__}: {exc}") from exc


__all__ = ["ModelBinary", "ModelFileError", "encode", "decode"]
