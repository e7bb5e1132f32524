// tessaly.metadata.rules.zoriel: missing values as a category of their own.
//
//   NanAsValidCategory   a context manager; inside its block metadata
//                        extraction sees missing values as a placeholder text
//                        and synthesis turns the placeholder back into NaN
//   _Wrapper             the callables it installs on the two classes
//
// The block swaps class attributes for the whole process: MetaExtractor.extract
// and PlurionSynthesizer.synthesize (and its alias sample, which would
// otherwise hand the placeholder text to the caller).  An instance restores
// exactly what its own entry saved; entering it twice, or leaving it without
// entering or out of turn, would install stale attributes process-wide, so
// those are refused with RuntimeError.
#include <string>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj NanAsValidCategory, Wrapper;
};

State& st(Args& a) { return a.state<State>(); }

// module globals are read at call time (tr::global)
constexpr auto& g = tr::global;

void append(const Obj& list, const Obj& item) {
  if (PyList_Append(list.get(), item.get()) < 0) tr::throw_error();
}

// frame[col] = value, with a second reference held: pandas reads a low
// reference count on a frame as a chained assignment and warns.
void set_column(const Obj& frame, const Obj& col, const Obj& value) {
  Obj held = frame;
  held.setitem(col, value);
}

// callable(*args, **kwargs)
Obj call_with(const Obj& callable, const Obj& args, const Obj& kwargs) {
  return Obj::checked(PyObject_Call(callable.get(), args.get(), kwargs.is_none() ? nullptr : kwargs.get()));
}

// (first, *args) as one tuple
Obj prepend(const Obj& first, const Obj& args) {
  Py_ssize_t n = PyTuple_GET_SIZE(args.get());
  Obj out = Obj::checked(PyTuple_New(n + 1));
  PyTuple_SET_ITEM(out.get(), 0, Obj(first).release());
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(out.get(), i + 1, Obj::borrow(PyTuple_GET_ITEM(args.get(), i)).release());
  return out;
}

// ---------------------------------------------------------------------------
// _Wrapper: the installed extraction or synthesis, with what it captured at
// entry.  It binds to an instance as a function does, so it can stand as the
// class attribute of a method.

Obj wrapper_init(Args& a) {
  Obj self = a[0], kind = a[1], original = a[2], placeholder = a[3], columns = a[4];
  self.setattr("_kind", kind);
  self.setattr("_original", original);
  self.setattr("_placeholder", placeholder);
  self.setattr("_columns", columns);
  self.setattr("__wrapped__", original);
  Obj name = kind.str() == "extract" ? tr::str("wrapped_extract") : tr::str("wrapped_synthesize");
  self.setattr("__name__", name);
  self.setattr("__qualname__", name);
  return {};
}

Obj wrapped_extract(const Obj& self, const Obj& args, const Obj& kwargs) {
  Obj placeholder = self.attr("_placeholder"), columns = self.attr("_columns");
  Obj original = self.attr("_original");
  Obj rest = args;
  Obj df;
  Obj kwargs_out = kwargs;
  if (PyTuple_GET_SIZE(args.get()) > 0) {
    df = Obj::borrow(PyTuple_GET_ITEM(args.get(), 0));
    rest = Obj::checked(PyTuple_GetSlice(args.get(), 1, PyTuple_GET_SIZE(args.get())));
  } else {
    if (!PyDict_Check(kwargs.get())) return call_with(original, args, kwargs);
    PyObject* v = PyDict_GetItemString(kwargs.get(), "df");  // borrowed
    if (!v) return call_with(original, args, kwargs);        // the original reports the missing frame
    df = Obj::borrow(v);
    kwargs_out = Obj::checked(PyDict_Copy(kwargs.get()));
    if (PyDict_DelItemString(kwargs_out.get(), "df") < 0) tr::throw_error();
  }
  Obj processed = df.method("copy");
  if (columns.is_none()) {
    processed = processed.method("fillna", placeholder);
  } else {
    for (const Obj& name : tr::items(columns)) {
      try {
        set_column(processed, name, processed.item(name).method("fillna", placeholder));
      } catch (tr::PyError& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        tr::Handling handling(e);
        Obj message = tr::join_text({"A column in the association is not present in the dataframe: ", e.value()});
        tr::raise(PyExc_KeyError, message);
      }
    }
  }
  return call_with(original, prepend(processed, rest), kwargs_out);
}

// The column with every cell equal to the placeholder missing.  A column
// that held placeholders comes back with the type its other values give it
// (a numeric column generated beside the placeholder is numeric again), as a
// replace with downcasting did; pandas deprecates that downcast inside
// replace, so it is done here explicitly.
Obj restore_missing(const Obj& column, const Obj& placeholder) {
  std::string kind = column.attr("dtype").attr("kind").str();
  if (kind.size() == 1 && std::string("biufcmM").find(kind[0]) != std::string::npos) return column;  // no texts
  Obj hits = column.eq(placeholder);
  if (!hits.method("any").truthy()) return column;
  return column.method("mask", hits).method("infer_objects");
}

Obj wrapped_synthesize(const Obj& self, const Obj& args, const Obj& kwargs) {
  Obj placeholder = self.attr("_placeholder"), columns = self.attr("_columns");
  Obj df = call_with(self.attr("_original"), args, kwargs);
  if (columns.is_none()) {
    Obj out = df.method("copy");
    for (const Obj& name : tr::items(out.attr("columns"))) {
      Obj column = out.item(name);
      Obj restored = restore_missing(column, placeholder);
      if (!restored.is(column)) set_column(out, name, restored);
    }
    return out;
  }
  for (const Obj& name : tr::items(columns)) {
    Obj column;
    try {
      column = df.item(name);
    } catch (tr::PyError& e) {
      if (!e.matches(PyExc_KeyError)) throw;
      continue;
    }
    set_column(df, name, restore_missing(column, placeholder));
  }
  return df;
}

Obj wrapper_call(Args& a) {
  Obj self = a[0], args = a[1], kwargs = a[2];
  if (self.attr("_kind").str() == "extract") return wrapped_extract(self, args, kwargs);
  return wrapped_synthesize(self, args, kwargs);
}

Obj wrapper_get(Args& a) {
  Obj self = a[0], obj = a[1];
  if (obj.is_none()) return self;
  return Obj::checked(PyMethod_New(self.get(), obj.get()));
}

// ---------------------------------------------------------------------------
// NanAsValidCategory

Obj init(Args& a) {
  Obj self = a[0], associations = a[1];
  self.setattr("original_extract", tr::none());
  self.setattr("original_synthesize", tr::none());
  Obj hex = g(a, "uuid").method("uuid4").attr("hex");
  self.setattr("placeholder", tr::join_text({"__ZORIEL_", hex, "__"}));
  Obj columns = tr::none();
  if (!associations.is_none()) {
    columns = tr::new_list();
    for (const Obj& rule : tr::items(associations)) {
      for (const Obj& name : tr::items(rule.attr("associations"))) append(columns, name);
      for (const Obj& name : tr::items(rule.attr("nan_associations"))) append(columns, name);
    }
  }
  self.setattr("columns_to_process", columns);
  self.setattr("_installed", tr::none());
  return {};
}

Obj class_attr(const Obj& cls, const char* name) { return cls.attr(name); }

Obj enter(Args& a) {
  Obj self = a[0];
  if (!self.attr("_installed").is_none())
    tr::raise(PyExc_RuntimeError, "NanAsValidCategory is already active; leave its block before entering it again.");
  Obj extractor = g(a, "MetaExtractor"), synth = g(a, "PlurionSynthesizer");
  Obj original_extract = class_attr(extractor, "extract");
  Obj original_synthesize = class_attr(synth, "synthesize");
  Obj original_sample = class_attr(synth, "sample");
  self.setattr("original_extract", original_extract);
  self.setattr("original_synthesize", original_synthesize);
  self.setattr("_original_sample", original_sample);
  Obj placeholder = self.attr("placeholder");
  Obj columns = self.attr("columns_to_process");
  // the wrappers keep their own copy of the column list
  if (!columns.is_none()) columns = tr::list_of(columns);
  Obj Wrapper = st(a).Wrapper;
  Obj w_extract = Wrapper.call("extract", original_extract, placeholder, columns);
  Obj w_synthesize = Wrapper.call("synthesize", original_synthesize, placeholder, columns);
  Obj w_sample = Wrapper.call("synthesize", original_sample, placeholder, columns);
  Obj staticmethod = tr::builtin("staticmethod");
  extractor.setattr("extract", staticmethod.call(w_extract));
  synth.setattr("synthesize", w_synthesize);
  synth.setattr("sample", w_sample);
  Obj installed = Obj::checked(PyTuple_Pack(3, w_extract.get(), w_synthesize.get(), w_sample.get()));
  self.setattr("_installed", installed);
  return self;
}

Obj exit_(Args& a) {
  Obj self = a[0];
  Obj installed = self.attr("_installed");
  if (installed.is_none()) tr::raise(PyExc_RuntimeError, "NanAsValidCategory was left without being entered.");
  Obj extractor = g(a, "MetaExtractor"), synth = g(a, "PlurionSynthesizer");
  // A block entered later and still open has its own wrappers installed;
  // restoring ours now would leave that block's saved attributes stale.
  bool ours = class_attr(extractor, "extract").is(installed.item(0)) &&
              class_attr(synth, "synthesize").is(installed.item(1)) && class_attr(synth, "sample").is(installed.item(2));
  if (!ours)
    tr::raise(PyExc_RuntimeError,
              "NanAsValidCategory blocks must be left in the reverse order of entering; another block is still active.");
  Obj staticmethod = tr::builtin("staticmethod");
  extractor.setattr("extract", staticmethod.call(self.attr("original_extract")));
  synth.setattr("synthesize", self.attr("original_synthesize"));
  synth.setattr("sample", self.attr("_original_sample"));
  self.setattr("_installed", tr::none());
  return {};
}

void exec_zoriel(const Obj& m, State& s) {
  tr::import_as(m, "uuid", "uuid");
  tr::from_import(m, "typing", {"List", "Optional"});
  tr::import_as(m, "numpy", "np");
  tr::from_import(m, "tessaly.complex.plurion", {"PlurionSynthesizer"});
  tr::from_import(m, "tessaly.metadata.factory", {"MetaExtractor"});
  tr::from_import(m, "tessaly.metadata.rules.association", {"Association"});

  tr::ClassDef w("_Wrapper", "", "An extraction or synthesis wrapped by an active NanAsValidCategory block.");
  w.method("__init__", "(self, kind: str, original, placeholder: str, columns: Optional[list])", &wrapper_init);
  w.method("__call__", "(self, *args, **kwargs)", &wrapper_call);
  w.method("__get__", "(self, obj, objtype=None)", &wrapper_get);
  s.Wrapper = w.create(m);

  tr::ClassDef c("NanAsValidCategory", "",
                 "Within its block, missing values are a category of their own: extraction sees a placeholder "
                 "text in their place and synthesis turns it back into missing values.");
  c.method("__init__", "(self, associations: Optional[List[Association]] = None)", &init);
  c.method("__enter__", "(self)", &enter);
  c.method("__exit__", "(self, exc_type, exc_val, exc_tb)", &exit_);
  s.NanAsValidCategory = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_zoriel, "Missing values as a category of their own.")
