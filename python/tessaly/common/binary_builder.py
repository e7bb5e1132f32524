"""Model files: data only, never code.

A model file is a zip archive of three members:

- ``manifest.json``: format name and version, title, description, author;
- ``model.json``: the variables dictionary as a tagged tree (see ``encode``);
- ``arrays.npz``: the numeric arrays the tree refers to, saved without pickle; a long list
  of numbers of one type (the distinct values of a column) is one typed array there, not a
  node per value.

Reading a file checks the whole tree first, every tag and every class name
against the allow-list, and only then builds any object; an archive member that
would need pickle is refused by numpy itself.  Nothing in a file can make the
reader import a module outside this package or call anything but the named
classes' ``from_dict`` or a plain ``__new__`` plus ``__dict__`` update.
"""

import dataclasses
import importlib
import io
import json
import math
import os
import zipfile
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

FORMAT = "tessaly-model"
FORMAT_VERSION = 2  # 2: long lists of numbers are stored as one typed array
_MAX_MEMBER_BYTES = 4 << 30  # refuses archives that claim absurd sizes before reading them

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

    def array(self, arr: np.ndarray) -> Dict[str, Any]:
        if arr.dtype.hasobject:
            return {"__t": "objarray", "shape": list(arr.shape),
                    "v": [self.encode(v) for v in arr.ravel().tolist()]}
        key = f"a{len(self.arrays)}"
        self.arrays[key] = np.ascontiguousarray(arr)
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
            if tag not in _TAGS:
                raise ModelFileError(f"Model file holds unknown tag {tag!r}")
            if tag in ("ndarray",):
                if node.get("key") not in self.arrays:
                    raise ModelFileError(f"Model file refers to a missing array {node.get('key')!r}")
                continue
            if tag in ("config", "object", "state"):
                path = node.get("class")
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
        v = node.get("v")
        if tag == "float":
            return float(v)
        if tag == "ndarray":
            return self.arrays[node["key"]]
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
        if type(variables) is not dict:
            raise TypeError(f"Expected dict, got {type(variables).__name__}")
        tree, arrays = encode(variables)
        from .. import __version__

        manifest = {"format": FORMAT, "format_version": FORMAT_VERSION, "package_version": __version__,
                    "title": title, "description": description, "author": author}
        buffer = io.BytesIO()
        np.savez(buffer, **arrays)
        payload = io.BytesIO()
        with zipfile.ZipFile(payload, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("manifest.json", json.dumps(manifest))
            archive.writestr("model.json", json.dumps(tree, allow_nan=False))
            archive.writestr("arrays.npz", buffer.getvalue())
        data = payload.getvalue()
        if isinstance(fp, (str, os.PathLike)):
            with open(fp, "wb") as handle:
                handle.write(data)
        else:
            fp.write(data)

    @classmethod
    def from_file_or_path(cls, fp) -> "ModelBinary":
        try:
            archive = zipfile.ZipFile(fp if not isinstance(fp, os.PathLike) else os.fspath(fp))
        except (zipfile.BadZipFile, OSError) as exc:
            raise ModelFileError(f"Not a model file: {exc}") from exc
        with archive:
            members = {info.filename: info for info in archive.infolist()}
            for required in ("manifest.json", "model.json", "arrays.npz"):
                if required not in members:
                    raise ModelFileError(f"Not a model file: the member {required} is missing")
                if members[required].file_size > _MAX_MEMBER_BYTES:
                    raise ModelFileError(f"Model file member {required} is too large")
            try:
                manifest = json.loads(archive.read("manifest.json"))
                tree = json.loads(archive.read("model.json"))
                raw_arrays = archive.read("arrays.npz")
            except (ValueError, RecursionError, zipfile.BadZipFile) as exc:
                raise ModelFileError(f"Model file is damaged: {exc}") from exc
        if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
            raise ModelFileError("Not a model file of this package")
        if not isinstance(manifest.get("format_version"), int) or manifest["format_version"] > FORMAT_VERSION:
            raise ModelFileError(f"Model file format version {manifest.get('format_version')!r} is not supported")
        try:
            with np.load(io.BytesIO(raw_arrays), allow_pickle=False) as npz:
                arrays = {key: npz[key] for key in npz.files}
        except ValueError as exc:
            # numpy refuses object arrays here: they would need pickle
            raise ModelFileError(f"Model file holds arrays that cannot be read safely: {exc}") from exc
        except (OSError, zipfile.BadZipFile, EOFError) as exc:
            raise ModelFileError(f"Model file arrays are damaged: {exc}") from exc
        variables = decode(tree, arrays)
        if type(variables) is not dict:
            raise ModelFileError("Model file does not hold a variables dictionary")
        return cls(variables, title=manifest.get("title"), description=manifest.get("description"),
                   author=manifest.get("author"), manifest=manifest)


__all__ = ["ModelBinary", "ModelFileError", "encode", "decode"]
