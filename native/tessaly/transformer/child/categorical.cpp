// tessaly.transformer.child.categorical: CategoricalTransformer and NanDict.
//
// CategoricalTransformer codes the categories of one column as 1..n and
// everything else (missing values, values unseen at fit time) as 0;
// NanDict is its value-to-code table, a dictionary answering 0 for an
// absent key.  Coding and decoding run as one C++ pass over the column's
// values: one dictionary lookup per row, no Python call per row.
#include "tessaly_runtime.hpp"

#include <cstdint>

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

Obj categorical_transform(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj sr = df.item(name);
  Obj keys = column_keys(s, sr);
  Obj table = self.attr("category_to_idx");
  const Py_ssize_t n = PyList_GET_SIZE(keys.get());
  Obj codes = s.np.attr("zeros").call(static_cast<long long>(n), kw("dtype", s.int64));
  {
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

Obj categorical_inverse_transform(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj sr = df.item(name);
  Obj codes = sr.method("to_numpy", kw("dtype", s.object)).method("tolist");
  if (!PyList_CheckExact(codes.get())) codes = tr::list_of(codes);
  Obj table = self.attr("idx_to_category");
  const Py_ssize_t n = PyList_GET_SIZE(codes.get());
  Obj decoded = tr::new_list(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Obj code = Obj::borrow(PyList_GET_ITEM(codes.get(), i));
    // a plain dictionary lookup: an unknown code raises KeyError before the
    // column is touched
    Obj value = Obj::checked(PyObject_GetItem(table.get(), code.get()));
    PyList_SET_ITEM(decoded.get(), i, value.release());
  }
  // the same dtype inference as a per-row apply: numbers and booleans get a
  // numeric column, anything else stays objects
  Obj values = s.maybe_convert_objects.call(object_array(s, decoded));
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
    c.method("inverse_transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame",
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
