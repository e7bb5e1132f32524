// tessaly.transformer.child.categorical: CategoricalTransformer and NanDict.
//
// CategoricalTransformer codes the categories of one column as 1..n and
// everything else (missing values, values unseen at fit time) as 0;
// NanDict is its value-to-code table, a dictionary answering 0 for an
// absent key.  Coding and decoding run as one C++ pass over the column's
// values: one dictionary lookup per row, no Python call per row.
#include "tessaly_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "child_text.hpp"

using tessaly::child::class_name;
using tessaly::child::concat;
using tessaly::child::text_of;
using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj np, pd, nan, object, int64, dt_ns, td_ns, maybe_convert_objects, generic, time_scalars;
  Obj CategoricalTransformer, NanDict;
};

State& st(Args& a) { return a.state<State>(); }

// A one-dimensional object array of the items of `items` (a list), built
// element by element so that tuples among the categories stay elements.
Obj object_array(State& s, const Obj& items) {
  return s.np.attr("fromiter").call(items, kw("dtype", s.object), kw("count", items.len()));
}

// The candidate categories as Python values.  Numbers, booleans and texts
// keep their own type (a numeric array is not widened to text, nor a text
// array's numbers turned into texts); date-times and time deltas stay numpy
// scalars, which is the form transform looks them up in.
Obj as_category_list(const Obj& arr) {
  Obj kind = arr.attr("dtype").attr("kind");
  if (kind.eq(tr::str("M")).truthy() || kind.eq(tr::str("m")).truthy()) return tr::list_of(arr);
  Obj out = arr.method("tolist");
  if (!PyList_CheckExact(out.get())) out = tr::list_of(out);
  return out;
}

// The value of a code table entry as a machine integer.
std::int64_t code_value(const Obj& v) {
  if (!PyLong_Check(v.get()))
    tr::raise(PyExc_TypeError, std::string("category codes must be integers, got ") + v.type_name());
  return v.as_ll();
}

// table[key] for the value-to-code table: 0 when absent (what NanDict
// answers; a mapping of another type is asked through its own __getitem__).
std::int64_t lookup_code(const Obj& table, PyObject* key) {
  if (PyDict_Check(table.get())) {
    PyObject* found = PyDict_GetItemWithError(table.get(), key);
    if (!found) {
      if (PyErr_Occurred()) tr::throw_error();
      return 0;
    }
    return code_value(Obj::borrow(found));
  }
  PyObject* found = PyObject_GetItem(table.get(), key);
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) tr::throw_error();
    PyErr_Clear();
    return 0;
  }
  return code_value(Obj::steal(found));
}

// ============================================================================
// CategoricalTransformer
Obj categorical_init(Args& a) {
  Obj self = a[0], name = a[1], categories = a[2];
  State& s = st(a);
  tr::super(s.CategoricalTransformer, self).method("__init__", kw("name", name));
  self.setattr("categories", categories);
  Obj idx_to_category = tr::new_dict();
  idx_to_category.setitem(tr::integer(0), s.nan);
  self.setattr("idx_to_category", idx_to_category);
  self.setattr("category_to_idx", s.NanDict.call());
  return {};
}

Obj categorical_repr(Args& a) {
  Obj self = a[0];
  return concat({class_name(self), tr::str("(name=\""), text_of(self.attr("name")), tr::str("\", categories="),
                 text_of(self.attr("categories")), tr::str(")")});
}

Obj categorical_fit(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj given = self.attr("categories");
  Obj candidates;
  if (given.is_none()) {
    candidates = df.item(self.attr("name")).method("unique");
  } else if (tr::isinstance(given, s.np.attr("ndarray"))) {
    candidates = given;
  } else {
    candidates = object_array(s, tr::list_of(given));
  }
  Obj missing = s.pd.attr("isna").call(candidates);
  Obj kept = s.np.attr("delete").call(candidates, missing.method("nonzero"));
  Obj categories = as_category_list(s.np.attr("asarray").call(kept));

  // Position i (from 1) numbers the i-th category; a repeated category
  // keeps its last position in the value-to-code table while every
  // position still decodes to it.
  Obj category_to_idx = self.attr("category_to_idx");
  Obj idx_to_category = self.attr("idx_to_category");
  const Py_ssize_t n = PyList_GET_SIZE(categories.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Obj category = Obj::borrow(PyList_GET_ITEM(categories.get(), i));
    // numpy numbers and booleans (categories of a meta) are kept as the
    // Python values they equal; date-times and time deltas stay numpy
    // scalars, the form transform looks them up in
    if (tr::isinstance(category, s.generic) && !tr::isinstance(category, s.time_scalars))
      category = category.method("item");
    Obj code = tr::integer(static_cast<long long>(i) + 1);
    category_to_idx.setitem(category, code);
    idx_to_category.setitem(code, category);
  }
  return tr::super(s.CategoricalTransformer, self).method("fit", df);
}

// The lookup keys of a column's values, as a list we own: numpy date-time
// and time-delta scalars for nanosecond columns (a missing one is numpy's
// NaT, which equals nothing), the values themselves otherwise.
Obj column_keys(State& s, const Obj& sr) {
  Obj dtype = sr.attr("dtype");
  if (dtype.eq(s.dt_ns).truthy() || dtype.eq(s.td_ns).truthy()) return tr::list_of(sr.method("to_numpy"));
  Obj values = sr.method("to_numpy", kw("dtype", s.object)).method("tolist");
  if (!PyList_CheckExact(values.get())) values = tr::list_of(values);
  return values;
}

// Whether the column holds a plain numpy dtype: the nullable extension
// dtypes (Int64, ...) carry missing values no machine integer can hold, and
// take the general path.
bool numpy_typed(State& s, const Obj& sr) { return tr::isinstance(sr.attr("dtype"), s.np.attr("dtype")); }

// A contiguous array of the given dtype filled from a vector.
template <class T>
Obj array_of(State& s, const std::vector<T>& v, const Obj& dtype) {
  Obj arr = s.np.attr("empty").call(static_cast<long long>(v.size()), kw("dtype", dtype));
  tr::Buffer b(arr, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  if (b.count<T>() < static_cast<Py_ssize_t>(v.size())) tr::raise(PyExc_SystemError, "array shorter than asked for");
  std::copy(v.begin(), v.end(), b.data<T>());
  return arr;
}

// Codes of a numeric column found by a hash join of the values against the
// table's keys, when the table is a dictionary keyed by plain numbers only:
// equal numbers are equal keys (3 matches 3.0), as the dictionary itself
// would answer.  Null when the shortcut does not apply.
Obj numeric_codes(State& s, const Obj& sr, const Obj& table) {
  if (!PyDict_Check(table.get()) || !numpy_typed(s, sr)) return {};
  const std::string kind = sr.attr("dtype").attr("kind").str();
  const bool integral = kind == "i";
  if (!integral && kind != "f") return {};
  std::vector<std::int64_t> ikeys, codes;
  std::vector<double> fkeys;
  constexpr double exact_limit = 9007199254740992.0;  // 2**53: integers a double holds exactly
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(table.get(), &pos, &key, &value)) {
    if (!PyLong_CheckExact(value)) return {};
    int overflow = 0;
    const long long code = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || (code == -1 && PyErr_Occurred())) { PyErr_Clear(); return {}; }
    if (PyLong_CheckExact(key)) {
      const long long k = PyLong_AsLongLongAndOverflow(key, &overflow);
      if (overflow || (k == -1 && PyErr_Occurred())) { PyErr_Clear(); return {}; }
      if (integral) ikeys.push_back(k);
      else if (static_cast<double>(k) > exact_limit || static_cast<double>(k) < -exact_limit) return {};
      else fkeys.push_back(static_cast<double>(k));
    } else if (PyFloat_CheckExact(key)) {
      const double k = PyFloat_AS_DOUBLE(key);
      if (integral) {
        // only a whole float can equal an integer value
        if (!(k == std::trunc(k)) || std::fabs(k) > exact_limit) continue;
        ikeys.push_back(static_cast<std::int64_t>(k));
      } else {
        fkeys.push_back(k);
      }
    } else {
      return {};
    }
    codes.push_back(code);
  }
  Obj keys = integral ? array_of(s, ikeys, s.int64) : array_of(s, fkeys, s.np.attr("float64"));
  Obj found = s.pd.attr("Index").call(keys).method("get_indexer", sr.method("to_numpy"));
  found = s.np.attr("ascontiguousarray").call(found, kw("dtype", s.int64));
  const Py_ssize_t n = sr.len();
  Obj out = s.np.attr("zeros").call(static_cast<long long>(n), kw("dtype", s.int64));
  tr::Buffer fb(found, PyBUF_C_CONTIGUOUS), ob(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  if (fb.count<std::int64_t>() < n || ob.count<std::int64_t>() < n)
    tr::raise(PyExc_SystemError, "index buffer shorter than the column");
  const std::int64_t* f = fb.data<std::int64_t>();
  std::int64_t* o = ob.data<std::int64_t>();
  const std::int64_t n_codes = static_cast<std::int64_t>(codes.size());
  for (Py_ssize_t i = 0; i < n; ++i) o[i] = (f[i] >= 0 && f[i] < n_codes) ? codes[f[i]] : 0;
  return out;
}

Obj categorical_transform(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj sr = df.item(name);
  Obj table = self.attr("category_to_idx");
  Obj codes = numeric_codes(s, sr, table);
  if (codes.null()) {
    Obj keys = column_keys(s, sr);
    const Py_ssize_t n = PyList_GET_SIZE(keys.get());
    codes = s.np.attr("zeros").call(static_cast<long long>(n), kw("dtype", s.int64));
    tr::Buffer out(codes, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    if (out.count<std::int64_t>() < n) tr::raise(PyExc_SystemError, "code buffer shorter than the column");
    std::int64_t* dst = out.data<std::int64_t>();
    for (Py_ssize_t i = 0; i < n; ++i) {
      // own the key: a key's __eq__ may run Python code while it is looked up
      Obj key = Obj::borrow(PyList_GET_ITEM(keys.get(), i));
      dst[i] = lookup_code(table, key.get());
    }
  }
  df.setitem(name, s.pd.attr("Series").call(codes, kw("index", sr.attr("index"))));
  return df;
}

// The categories of integer codes taken from a dense array, when the code
// table is a dictionary keyed by small non-negative integers: every code is
// first checked to have an entry, so an unknown code raises the KeyError a
// lookup would, before anything is built.  Null when the shortcut does not
// apply.
Obj decode_dense(State& s, const Obj& sr, const Obj& table) {
  if (!PyDict_Check(table.get()) || !numpy_typed(s, sr)) return {};
  if (sr.attr("dtype").attr("kind").str() != "i") return {};
  const Py_ssize_t n_entries = PyDict_GET_SIZE(table.get());
  std::int64_t top = -1;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(table.get(), &pos, &key, &value)) {
    if (!PyLong_CheckExact(key)) return {};
    int overflow = 0;
    const long long k = PyLong_AsLongLongAndOverflow(key, &overflow);
    if (overflow || k < 0 || k > 4 * static_cast<long long>(n_entries) + 1024) { PyErr_Clear(); return {}; }
    top = std::max<std::int64_t>(top, k);
  }
  const Py_ssize_t size = static_cast<Py_ssize_t>(top + 1);
  Obj lookup = s.np.attr("empty").call(static_cast<long long>(size), kw("dtype", s.object));
  std::vector<unsigned char> present(static_cast<std::size_t>(size), 0);
  pos = 0;
  while (PyDict_Next(table.get(), &pos, &key, &value)) {
    const Py_ssize_t k = static_cast<Py_ssize_t>(PyLong_AsLongLong(key));
    Obj v = Obj::borrow(value);
    if (PySequence_SetItem(lookup.get(), k, v.get()) < 0) tr::throw_error();
    present[static_cast<std::size_t>(k)] = 1;
  }
  Obj codes = s.np.attr("ascontiguousarray").call(sr.method("to_numpy"), kw("dtype", s.int64));
  const Py_ssize_t n = sr.len();
  std::vector<std::int64_t> used;
  {
    tr::Buffer cb(codes, PyBUF_C_CONTIGUOUS);
    if (cb.count<std::int64_t>() < n) tr::raise(PyExc_SystemError, "code buffer shorter than the column");
    const std::int64_t* c = cb.data<std::int64_t>();
    for (Py_ssize_t i = 0; i < n; ++i) {
      const std::int64_t code = c[i];
      if (code < 0 || code >= size || !present[static_cast<std::size_t>(code)]) {
        Obj missing = tr::integer(code);
        PyErr_SetObject(PyExc_KeyError, missing.get());
        tr::throw_error();
      }
      // 2 marks a code seen in the column
      if (present[static_cast<std::size_t>(code)] == 1) {
        present[static_cast<std::size_t>(code)] = 2;
        used.push_back(code);
      }
    }
  }
  // The column's dtype depends only on which categories occur, so it is
  // inferred from the distinct ones and the column is taken from a typed table.
  Obj used_codes = array_of(s, used, s.int64);
  Obj distinct = s.maybe_convert_objects.call(lookup.method("take", used_codes));
  if (distinct.attr("dtype").eq(s.object).truthy()) return lookup.method("take", codes);
  Obj typed = s.np.attr("empty").call(static_cast<long long>(size), kw("dtype", distinct.attr("dtype")));
  typed.setitem(used_codes, distinct);
  return typed.method("take", codes);
}

// The codes of `sr` with every code 0 (a missing value) replaced, as a
// series on the same index; `sr` itself when it holds no 0.  A replaced cell
// takes the code of a row drawn at random among the column's rows that hold
// another code, so the column keeps the shares of its categories; a column of
// nothing but 0 draws among the categories evenly.  A column without
// categories has nothing to draw and is left as it is.  The draws come from
// numpy's global generator, which `numpy.random.seed` fixes.
Obj without_missing_codes(State& s, const Obj& sr, const Obj& table) {
  Obj codes = sr.method("to_numpy", kw("copy", true));
  Obj missing = s.np.attr("asarray").call(codes.eq(tr::integer(0)), kw("dtype", tr::builtin("bool")));
  const long long n_missing = missing.method("sum").as_ll();
  if (n_missing == 0) return sr;
  Obj random = s.np.attr("random");
  Obj donors = s.np.attr("flatnonzero").call(Obj::checked(PyNumber_Invert(missing.get())));
  Obj drawn;
  if (donors.len() > 0) {
    Obj picks = random.method("randint", 0, tr::integer(donors.len()), kw("size", tr::integer(n_missing)));
    drawn = codes.item(donors.item(picks));
  } else {
    Obj known = tr::new_list();
    for (const Obj& code : tr::items(table))
      if (!code.eq(tr::integer(0)).truthy() && PyList_Append(known.get(), code.get()) < 0) tr::throw_error();
    if (known.len() == 0) return sr;
    drawn = random.method("choice", object_array(s, known), kw("size", tr::integer(n_missing)));
  }
  codes.setitem(missing, drawn);
  return s.pd.attr("Series").call(codes, kw("index", sr.attr("index")));
}

Obj categorical_inverse_transform(Args& a) {
  Obj self = a[0], df = a[1];
  const bool produce_nans = Obj::borrow(a.raw(2)).truthy();
  State& s = st(a);
  Obj name = self.attr("name");
  Obj sr = df.item(name);
  Obj table = self.attr("idx_to_category");
  if (!produce_nans) sr = without_missing_codes(s, sr, table);
  Obj values = decode_dense(s, sr, table);
  if (values.null()) {
    Obj codes = sr.method("to_numpy", kw("dtype", s.object)).method("tolist");
    if (!PyList_CheckExact(codes.get())) codes = tr::list_of(codes);
    const Py_ssize_t n = PyList_GET_SIZE(codes.get());
    Obj decoded = tr::new_list(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      Obj code = Obj::borrow(PyList_GET_ITEM(codes.get(), i));
      // a plain dictionary lookup: an unknown code raises KeyError before the
      // column is touched
      Obj value = Obj::checked(PyObject_GetItem(table.get(), code.get()));
      PyList_SET_ITEM(decoded.get(), i, value.release());
    }
    // the same dtype inference as a per-row apply: numbers and booleans get
    // a numeric column, anything else stays objects
    values = s.maybe_convert_objects.call(object_array(s, decoded));
  }
  df.setitem(name, s.pd.attr("Series").call(values, kw("index", sr.attr("index"))));
  return df;
}

Obj categorical_from_meta(Args& a) {
  Obj cls = a[0], meta = a[1];
  return cls.call(meta.attr("name"), meta.attr("categories"));
}

Obj categorical_from_model(Args& a) {
  Obj cls = a[0], model = a[1];
  return cls.call(model.attr("name"), model.attr("categories"));
}

// ============================================================================
// NanDict
Obj nandict_missing(Args&) { return tr::integer(0); }

// ============================================================================
// DiscreteModel comes from the model platform, which may not be installed
// in a partial checkout; it only annotates from_model, so its absence is
// tolerated and nothing else.
void import_discrete_model(const Obj& m) {
  try {
    tr::from_import(m, "tessaly.model", {"DiscreteModel"});
  } catch (tr::PyError& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    Obj exc = e.value();
    Obj mod_name = exc.attr("name");
    if (!mod_name.is_none() && !mod_name.eq(tr::str("tessaly.model")).truthy()) throw;
  }
}

void exec_categorical(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Any", "Dict", "Optional", "Sequence"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata", {"Nominal"});
  import_discrete_model(m);
  tr::from_import(m, "tessaly.transformer.base", {"Transformer"});

  s.nan = s.np.attr("nan");
  s.object = tr::builtin("object");
  s.int64 = s.np.attr("int64");
  s.dt_ns = s.np.attr("dtype").call("M8[ns]");
  s.td_ns = s.np.attr("dtype").call("timedelta64[ns]");
  s.generic = s.np.attr("generic");
  s.time_scalars = Obj::checked(PyTuple_Pack(2, s.np.attr("datetime64").get(), s.np.attr("timedelta64").get()));
  s.maybe_convert_objects = tr::import("pandas._libs.lib").attr("maybe_convert_objects");

  {
    tr::ClassDef c("CategoricalTransformer", "Transformer",
                   "Map nominal values onto integers.\n\n"
                   "Attributes:\n"
                   "    name: the column to transform.\n"
                   "    categories: an optional list of unique categories; when None they are\n"
                   "        extracted from the data by fit.");
    c.method("__init__", "(self, name: str, categories: Optional[Sequence] = None)", &categorical_init);
    c.method("__repr__", "(self)", &categorical_repr);
    c.method("fit", "(self, df: pd.DataFrame) -> 'CategoricalTransformer'", &categorical_fit);
    c.method("transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &categorical_transform);
    c.method("inverse_transform", "(self, df: pd.DataFrame, produce_nans: bool = True, **kwargs) -> pd.DataFrame",
             &categorical_inverse_transform);
    c.classmethod("from_meta", "(cls, meta: Nominal) -> 'CategoricalTransformer'", &categorical_from_meta);
    c.classmethod("from_model", "(cls, model: 'DiscreteModel') -> 'CategoricalTransformer'",
                  &categorical_from_model);
    s.CategoricalTransformer = c.create(m);
  }
  {
    tr::ClassDef c("NanDict", "dict", "A dictionary that returns 0 when the key doesn't exist");
    c.method("__missing__", "(self, key) -> int", &nandict_missing);
    s.NanDict = c.create(m);
  }
}

}  // namespace

TR_MODULE(State, exec_categorical, "Categorical codes of one column: CategoricalTransformer and NanDict.")
