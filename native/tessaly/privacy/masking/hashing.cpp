// tessaly.privacy.masking.hashing: HashingMask.
//
// Pseudonymises one column: every non-missing value becomes the hexadecimal
// HMAC-SHA256 digest of its text under the mask's key.  Every value hashed
// is remembered in `mapping` (value -> digest), so equal values get equal
// digests, each distinct value is hashed once, and digests can be turned
// back into values.  The mapping therefore reverses the pseudonymisation and
// is as secret as the data itself; the key is written out only on request.
//
// The column loops run here: one pass over the cells, a dictionary look-up
// per cell, and an HMAC (hmac_sha256.hpp) only for a value not seen before.
#include "tessaly_runtime.hpp"

#include <cstddef>
#include <vector>

#include "hmac_sha256.hpp"
#include "mask_common.hpp"

using tessaly::crypto::HmacSha256;
using tessaly::masking::class_repr;
using tessaly::masking::column_key;
using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj pd, secrets, HashingMask, generate_hash;
};

State& st(Args& a) { return a.state<State>(); }

// 32 random bytes (256 bits) from the operating system's strong source
constexpr int kSeedBytes = 32;

Obj hashing_init(Args& a) {
  Obj self = a[0], name = a[1], seed = a[2], mapping = a[3];
  State& s = st(a);
  tr::super(s.HashingMask, self).method("__init__", kw("name", name));
  if (seed.is_none()) {
    seed = s.secrets.method("token_hex", kSeedBytes);
  } else if (PyUnicode_GET_LENGTH(seed.get()) == 0) {
    // an empty key makes every digest computable by anyone
    tr::raise(PyExc_ValueError, "The seed of a HashingMask must not be empty.");
  }
  self.setattr("_seed", seed);
  self.setattr("mapping", mapping.is_none() ? tr::new_dict() : mapping);
  return {};
}

Obj hashing_repr(Args& a) { return class_repr(a[0]); }

// The mask's key and mapping, checked once per call.
struct Keyed {
  Obj mapping;
  std::vector<unsigned char> key;
};

Keyed keyed(const Obj& self) {
  Keyed k;
  k.mapping = self.attr("mapping");
  if (!PyDict_Check(k.mapping.get()))
    tr::raise_instance(Obj::borrow(PyExc_TypeError)
                           .call(tr::join_text({"HashingMask.mapping must be a dict, not ",
                                                tr::str(k.mapping.type_name())})));
  Obj seed = self.attr("_seed");
  tr::expect_type(seed, &PyUnicode_Type, "HashingMask._seed");
  Py_ssize_t n = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(seed.get(), &n);
  if (!bytes) tr::throw_error();
  k.key.assign(bytes, bytes + n);
  return k;
}

// The memoised digest of `val`: the stored one, or a new one stored now.
Obj digest_of(const Keyed& k, const HmacSha256& mac, const Obj& val) {
  PyObject* found = PyDict_GetItemWithError(k.mapping.get(), val.get());
  if (found) {
    Obj stored = Obj::borrow(found);
    if (!PyUnicode_Check(stored.get()) && !stored.is_none())
      tr::raise_instance(Obj::borrow(PyExc_TypeError)
                             .call(tr::join_text({"Expected unicode, got ", tr::str(stored.type_name())})));
    return stored;
  }
  if (PyErr_Occurred()) tr::throw_error();  // an unhashable value
  Obj text = PyUnicode_Check(val.get()) ? val : val.text();
  Py_ssize_t n = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!bytes) tr::throw_error();
  char hex[64];
  mac.hexdigest(reinterpret_cast<const unsigned char*>(bytes), static_cast<std::size_t>(n), hex);
  Obj digest = Obj::checked(PyUnicode_FromStringAndSize(hex, 64));
  if (PyDict_SetItem(k.mapping.get(), val.get(), digest.get()) < 0) tr::throw_error();
  return digest;
}

Obj hashing_generate_hash(Args& a) {
  Obj self = a[0], val = a[1];
  Keyed k = keyed(self);
  HmacSha256 mac(k.key.data(), k.key.size());
  return digest_of(k, mac, val);
}

// A subclass that overrides _generate_hash gets it called per value; the
// mask itself hashes in the loop below.
bool own_hash(const Obj& self, const State& s) {
  Obj fn = tr::builtin("getattr").call(self.attr("__class__"), "_generate_hash", tr::none());
  return fn.is(s.generate_hash);
}

// The cells of a column as a list, with the cells pandas treats as missing.
struct Cells {
  Obj values, missing_array;
  Py_ssize_t n = 0;
};

Cells cells_of(const Obj& column) {
  Cells c;
  c.values = column.method("tolist");
  tr::expect_type(c.values, &PyList_Type, "Series.tolist()");
  c.n = PyList_GET_SIZE(c.values.get());
  c.missing_array = column.method("isna").method("to_numpy", kw("dtype", tr::builtin("bool")));
  return c;
}

// Cell i of the list, owned; the list is ours, but Python code that runs
// meanwhile (a __hash__ or __eq__) is not trusted to leave it alone.
Obj cell(const Cells& c, Py_ssize_t i) { return tr::list_item(c.values, i); }

Obj replaced_column(const Obj& column, const Obj& out, const State& s) {
  return s.pd.attr("Series").call(out, kw("index", column.attr("index")), kw("name", column.attr("name")),
                                  kw("dtype", tr::builtin("object")));
}

Obj hashing_fit(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj column = df.item(self.attr("name"));
  Obj distinct = column.method("astype", s.pd.attr("StringDtype").call()).method("unique");
  std::vector<Obj> values = tr::items(distinct);
  if (own_hash(self, s)) {
    Keyed k = keyed(self);
    HmacSha256 mac(k.key.data(), k.key.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      digest_of(k, mac, values[i]);
      if ((i & 0xffff) == 0xffff) tr::check_interrupt();
    }
  } else {
    for (const Obj& v : values) self.method("_generate_hash", v);
  }
  return tr::super(s.HashingMask, self).method("fit", df);
}

Obj hashing_transform(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj column = df.attr("loc").item(column_key(name));
  Cells c = cells_of(column);
  tr::Buffer missing(c.missing_array, PyBUF_C_CONTIGUOUS);
  const bool* is_missing = missing.rows<bool>(c.n, "the missing-value flags do not match the column");
  Obj out = tr::new_list(c.n);
  const bool own = own_hash(self, s);
  Keyed k = keyed(self);
  HmacSha256 mac(k.key.data(), k.key.size());
  for (Py_ssize_t i = 0; i < c.n; ++i) {
    Obj v = cell(c, i);
    Obj r = is_missing[i] ? v : own ? digest_of(k, mac, v) : self.method("_generate_hash", v);
    PyList_SET_ITEM(out.get(), i, r.release());
    if ((i & 0xffff) == 0xffff) tr::check_interrupt();
  }
  // assigned only once the whole new column exists: a failure above leaves
  // the frame as it was; replaced whole, as loc would keep the old dtype
  df.setitem(name, replaced_column(column, out, s));
  return df;
}

Obj hashing_inverse_transform(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj column = df.attr("loc").item(column_key(name));
  Obj mapping = self.attr("mapping");
  // digest -> value, walked in insertion order so the value stored last
  // wins; taken from a snapshot of the items, as hashing a stored digest may
  // run Python code
  Obj inverse = tr::new_dict();
  for (const Obj& pair : tr::items(mapping.method("items"))) {
    tr::expect_type(pair, &PyTuple_Type, "mapping.items() entry");
    if (PyTuple_GET_SIZE(pair.get()) != 2) tr::raise(PyExc_ValueError, "mapping.items() must yield pairs");
    Obj value = Obj::borrow(PyTuple_GET_ITEM(pair.get(), 0)), digest = Obj::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    if (PyDict_SetItem(inverse.get(), digest.get(), value.get()) < 0) tr::throw_error();
  }
  Cells c = cells_of(column);
  tr::Buffer missing(c.missing_array, PyBUF_C_CONTIGUOUS);
  const bool* is_missing = missing.rows<bool>(c.n, "the missing-value flags do not match the column");
  Obj out = tr::new_list(c.n);
  for (Py_ssize_t i = 0; i < c.n; ++i) {
    Obj v = cell(c, i), r = v;
    if (!is_missing[i]) {
      PyObject* found = PyDict_GetItemWithError(inverse.get(), v.get());
      if (found) {
        r = Obj::borrow(found);
      } else if (PyErr_Occurred()) {
        // an unhashable cell is no digest of ours: it stays as it is
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) tr::throw_error();
        PyErr_Clear();
      }
      // a cell that is no recorded digest (another mask's digest, any other
      // text) is kept, not turned into a missing value
    }
    PyList_SET_ITEM(out.get(), i, r.release());
    if ((i & 0xffff) == 0xffff) tr::check_interrupt();
  }
  df.setitem(name, replaced_column(column, out, s).method("infer_objects"));
  return df;
}

Obj hashing_to_dict(Args& a) {
  Obj self = a[0], include_seed = a[1];
  Obj d = tr::new_dict();
  d.setitem("__class__", self.attr("__class__").attr("__name__"));
  d.setitem("name", self.attr("name"));
  // the key stays out unless asked for: with it, anyone holding the form
  // can test guesses of the original values against the digests
  d.setitem("seed", include_seed.truthy() ? self.attr("_seed") : tr::none());
  d.setitem("mapping", self.attr("mapping"));
  return d;
}

Obj hashing_from_dict(Args& a) {
  Obj d = a[1];
  Obj name = d.item("name");
  return st(a).HashingMask.call(name, d.method("get", "seed"), d.method("get", "mapping"));
}

Obj hashing_from_meta(Args& a) {
  Obj cls = a[0], meta = a[1];
  return cls.call(meta.attr("name"));
}

void exec_hashing(const Obj& m, State& s) {
  tr::import_as(m, "hashlib", "hashlib");
  tr::import_as(m, "hmac", "hmac");
  s.secrets = tr::import_as(m, "secrets", "secrets");
  tr::from_import(m, "typing", {"Any", "Dict", "Optional"});
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata.value", {"String"});
  tr::from_import(m, "tessaly.transformer.base", {"Transformer"});

  tr::ClassDef c("HashingMask", "Transformer",
                 "Replaces the values of a column by their keyed hashes (HMAC-SHA256).\n\n"
                 "Every non-missing value becomes the 64-character hexadecimal digest of its\n"
                 "text under the mask's key.  Equal values get equal digests, and every value\n"
                 "hashed is kept with its digest in ``mapping`` so ``inverse_transform`` can\n"
                 "turn digests back into values.\n\n"
                 "The mapping reverses the pseudonymisation: keep it, and any dictionary form\n"
                 "holding it, as secret as the original data.  The key (``seed``) is drawn with\n"
                 "256 bits from ``secrets`` unless given, and ``to_dict`` writes it only when\n"
                 "asked with ``include_seed=True``.\n\n"
                 "Attributes:\n"
                 "    name: the column to mask.\n"
                 "    mapping: value -> digest of every value hashed so far.");
  c.method("__init__", "(self, name: str, seed: Optional[str] = None, mapping: Optional[Dict[str, str]] = None)",
           &hashing_init);
  c.method("__repr__", "(self) -> str", &hashing_repr);
  c.method("fit", "(self, df: pd.DataFrame) -> 'HashingMask'", &hashing_fit);
  c.method("_generate_hash", "(self, val: Any) -> str", &hashing_generate_hash);
  c.method("transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &hashing_transform);
  c.method("inverse_transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &hashing_inverse_transform);
  c.method("to_dict", "(self, include_seed: bool = False) -> dict", &hashing_to_dict);
  c.classmethod("from_dict", "(cls, d: dict) -> 'HashingMask'", &hashing_from_dict, {.unchecked = "d"});
  c.classmethod("from_meta", "(cls, meta: String) -> 'HashingMask'", &hashing_from_meta);
  s.HashingMask = c.create(m);
  s.generate_hash = s.HashingMask.attr("_generate_hash");
}

}  // namespace

TR_MODULE(State, exec_hashing, "The keyed-hash mask: HashingMask.")
