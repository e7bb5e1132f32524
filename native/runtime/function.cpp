// The function type of tessaly modules: declared from signature text, called
// through vectorcall, bound as a method, introspectable like a Python
// function (__signature__, __annotations__, __defaults__, __dict__).
//
// Argument errors follow Cython's texts and order, which the package's
// callers match on: surplus positionals; unknown and duplicate keywords;
// missing arguments; exact-type checks in parameter order; the call; the
// result check.
#include "tessaly_runtime.hpp"

#include <cstring>
#include <memory>

namespace tr {

// The order matters twice: get_signature() uses the value as an index into its table of kind
// names, and inspect.Signature wants parameters in this order.
enum class PKind { PosOnly, Pos, Star, KwOnly, StarStar };

// One declared parameter. Its position in FunctionData::params is also its slot in the value and
// given arrays of a call.
struct Param {
  Obj name;             // interned
  std::string cname;
  PKind kind;
  Obj annotation;       // text or null
  Obj def;              // default value or null
  PyTypeObject* check = nullptr;   // exact type required, if any
  bool optional = false;           // None admitted by the annotation
};

struct FunctionData {
  std::vector<Param> params;
  Py_ssize_t npos = 0;  // positional parameters (self included)
  // Required positionals come before those with defaults, so slots 0 to nreq - 1 have no default.
  // For (self, x, y=1) npos is 3 and nreq is 2.
  Py_ssize_t nreq = 0;  // of which required
  // Indexes into params; -1 means that the signature has no such parameter.
  Py_ssize_t star = -1, starstar = -1;
  Obj return_annotation;
  PyTypeObject* result_check = nullptr;
  bool result_optional = false;
  // Taken from the qualified name at declaration; assigning __name__ later does not change the
  // error texts.
  std::string name;     // for messages
  Impl impl = nullptr;
  Obj module;
};

struct Call {
  // Wraps the arrays without copying them, so the Args must not be used after the vectorcall that
  // owns them has returned.
  static Args make(PyObject** v, const bool* g, const Obj* m) {
    Args a;
    a.v_ = v;
    a.given_ = g;
    a.module_ = m;
    return a;
  }
};

namespace {

// A plain C layout, since PyObject_GC_New runs no C++ constructor. Members that need one live in
// FunctionData, which this object owns through data and deletes in fn_dealloc.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  FunctionData* data;
  PyObject* dict;
  PyObject* weaklist;
  PyObject* name;
  PyObject* qualname;
  PyObject* modname;
  PyObject* doc;
  PyObject* annotations;
  PyObject* signature;  // built on first request
};

// --- annotation text -> exact-type check ----------------------------------------
std::string strip(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}
bool unwrap(const std::string& s, const char* prefix, std::string& inner) {
  std::size_t n = std::strlen(prefix);
  // The size test demands at least one character between the brackets: "List[]" is refused and
  // "List[a]" gives "a".
  if (s.size() > n + 1 && s.compare(0, n, prefix) == 0 && s.back() == ']') {
    inner = s.substr(n, s.size() - n - 1);
    return true;
  }
  return false;
}
// Splits at commas outside brackets: "int, Dict[str, int]" gives "int" and "Dict[str, int]". Empty
// text gives one empty part.
std::vector<std::string> split_top(const std::string& s) {
  std::vector<std::string> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '[' || c == '(') ++depth;
    else if (c == ']' || c == ')') --depth;
    else if (c == ',' && depth == 0) {
      out.push_back(strip(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(strip(s.substr(start)));
  return out;
}
// Only the built-in types str, float, int, list and dict (and List[...],
// Dict[...], optionally wrapped in Optional or in a Union with None) are
// checked; anything else, several types included, passes untested.
void derive_check(const std::string& text, PyTypeObject*& check, bool& optional) {
  check = nullptr;
  optional = false;
  std::string s = strip(text), inner;
  if (unwrap(s, "Optional[", inner)) {
    optional = true;
    // "Optional[Dict[str, int]]" leaves "Dict[str, int]" here, which is matched below as dict with
    // None admitted.
    s = strip(inner);
  } else if (unwrap(s, "Union[", inner)) {
    std::vector<std::string> rest;
    for (auto& p : split_top(inner)) {
      if (p == "None") optional = true;
      else rest.push_back(p);
    }
    // "Union[int, None]" leaves one type and is checked as int or None; "Union[int, str]" leaves
    // two and is not checked.
    if (rest.size() != 1) {
      optional = false;
      return;
    }
    s = rest[0];
  }
  // The match is on the text, so spellings outside this list, such as "list[int]" or "int | None",
  // get no check.
  if (s == "str") check = &PyUnicode_Type;
  else if (s == "float") check = &PyFloat_Type;
  else if (s == "int") check = &PyLong_Type;
  else if (s == "list" || unwrap(s, "List[", inner)) check = &PyList_Type;
  else if (s == "dict" || unwrap(s, "Dict[", inner)) check = &PyDict_Type;
  if (!check) optional = false;
}
bool listed(const char* list, const std::string& name) {
  if (!list) return false;
  // The list is comma-separated text such as "a, return"; names are compared whole, after
  // stripping blanks.
  for (auto& p : split_top(list))
    if (p == name) return true;
  return false;
}

// --- error texts ---------------------------------------------------------------
void argtuple_error(const FunctionData& d, Py_ssize_t found) {
  // With no optional positionals and no *args one count alone is right, so the wording is
  // "exactly"; otherwise it gives the bound that was missed. For nreq 2 and npos 3, one argument
  // yields "at least 2" and four yield "at most 3".
  bool exact = d.nreq == d.npos && d.star < 0;
  Py_ssize_t expected;
  const char* more_or_less;
  if (found < d.nreq) {
    expected = d.nreq;
    more_or_less = "at least";
  } else {
    expected = d.npos;
    more_or_less = "at most";
  }
  if (exact) more_or_less = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               d.name.c_str(), more_or_less, expected, expected == 1 ? "" : "s", found);
}
void type_error(const Param& p, PyObject* v) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               p.cname.c_str(), p.check->tp_name, Py_TYPE(v)->tp_name);
}

// Returns the slot for a keyword or -1. Positional-only parameters are skipped, so their names
// count as unknown and may land in **kwargs.
Py_ssize_t find_keyword(const FunctionData& d, PyObject* key) {
  Py_ssize_t n = static_cast<Py_ssize_t>(d.params.size());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Param& p = d.params[i];
    // Comparing pointers is enough for most calls, as parameter names and keywords written in
    // source are both interned.
    if (p.name.get() == key && (p.kind == PKind::Pos || p.kind == PKind::KwOnly)) return i;
  }
  // names built at run time are not interned
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Param& p = d.params[i];
    // A failed comparison gives -1 with an exception set, which looks like "not equal"; the caller
    // therefore looks at the error indicator when no slot is found.
    if ((p.kind == PKind::Pos || p.kind == PKind::KwOnly) && PyUnicode_Compare(p.name.get(), key) == 0)
      return i;
  }
  return -1;
}

// Called in a catch block: the Python error for the exception being handled.
PyObject* translate() noexcept {
  detail::set_error_from_current_exception();
  return nullptr;
}

// --- the call ---------------------------------------------------------------------
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // The slots in v hold borrowed pointers: to the caller's arguments, to the defaults in params,
  // or to the local star and starstar objects, which outlive the call below. g marks the slots
  // filled by the caller.
  FunctionData& d = *reinterpret_cast<FunctionObject*>(self)->data;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  std::size_t n = d.params.size();
  PyObject* vbuf[16];
  bool gbuf[16];
  std::vector<PyObject*> vheap;
  std::unique_ptr<bool[]> gheap;
  PyObject** v = vbuf;
  bool* g = gbuf;
  // Up to 16 parameters fit in the stack buffers, which spares an allocation.
  if (n > 16) {
    vheap.resize(n);
    // A plain bool array is needed because std::vector<bool> packs its bits and has no bool
    // pointer to hand out.
    gheap.reset(new bool[n]);
    v = vheap.data();
    g = gheap.get();
  }
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = nullptr;
    g[i] = false;
  }
  Obj star, starstar;

  // 1. positionals
  if (nargs > d.npos) {
    if (d.star < 0) {
      argtuple_error(d, nargs);
      return nullptr;
    }
    // With npos 2 and four positionals, args[2] and args[3] become items 0 and 1 of the tuple.
    star = Obj::steal(PyTuple_New(nargs - d.npos));
    if (star.null()) return nullptr;
    for (Py_ssize_t i = d.npos; i < nargs; ++i)
      PyTuple_SET_ITEM(star.get(), i - d.npos, Py_NewRef(args[i]));
  }
  Py_ssize_t ntake = nargs < d.npos ? nargs : d.npos;
  for (Py_ssize_t i = 0; i < ntake; ++i) {
    // Positional parameters are the first entries of params, so argument i belongs in slot i.
    v[i] = args[i];
    g[i] = true;
  }
  // 2. keywords
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      // In the vectorcall layout keyword values follow directly after the positional ones, in the
      // order of kwnames.
      PyObject* value = args[nargs + j];
      Py_ssize_t idx = find_keyword(d, key);
      if (idx < 0) {
        // Tells a failed name comparison from a name that is simply unknown.
        if (PyErr_Occurred()) return nullptr;
        if (d.starstar < 0) {
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", d.name.c_str(), key);
          return nullptr;
        }
        if (starstar.null()) {
          // The dict is made at the first unknown keyword; if there is none, step 3 makes an empty
          // one.
          starstar = Obj::steal(PyDict_New());
          if (starstar.null()) return nullptr;
        }
        if (PyDict_SetItem(starstar.get(), key, value) < 0) return nullptr;
      } else if (g[idx]) {
        // The slot was already taken, for instance by x in f(1, x=2) when x is the first
        // parameter.
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", d.name.c_str(), key);
        return nullptr;
      } else {
        v[idx] = value;
        g[idx] = true;
      }
    }
  }
  // 3. missing arguments and defaults
  for (std::size_t i = 0; i < n; ++i) {
    // A null slot means that nothing was given for it. The slots of *args and **kwargs are still
    // null at this point and are filled below.
    if (v[i]) continue;
    const Param& p = d.params[i];
    switch (p.kind) {
      case PKind::PosOnly:
      case PKind::Pos:
        if (p.def.null()) {
          // The index of the first gap serves as the number given: for three required parameters,
          // f(1, c=3) stops at slot 1 and reports "exactly 3 positional arguments (1 given)".
          argtuple_error(d, static_cast<Py_ssize_t>(i));
          return nullptr;
        }
        v[i] = p.def.get();
        break;
      case PKind::KwOnly:
        if (p.def.null()) {
          PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", d.name.c_str(), p.name.get());
          return nullptr;
        }
        v[i] = p.def.get();
        break;
      case PKind::Star:
        // The implementation gets an empty tuple when there are no surplus positionals, not a null
        // slot.
        if (star.null()) star = Obj::steal(PyTuple_New(0));
        if (star.null()) return nullptr;
        v[i] = star.get();
        break;
      case PKind::StarStar:
        if (starstar.null()) starstar = Obj::steal(PyDict_New());
        if (starstar.null()) return nullptr;
        v[i] = starstar.get();
        break;
    }
  }
  // 4. exact-type checks of the values given
  for (std::size_t i = 0; i < n; ++i) {
    const Param& p = d.params[i];
    // Defaults are not checked, so with "x: int = None" leaving x out passes while an explicit
    // None is refused. The g flag of *args and **kwargs stays false too, so annotations on them
    // test nothing.
    if (!p.check || !g[i]) continue;
    // The type must match exactly: True is refused for int, because its type is bool, and so are
    // instances of user subclasses.
    if (Py_TYPE(v[i]) == p.check || (p.optional && v[i] == Py_None)) continue;
    type_error(p, v[i]);
    return nullptr;
  }
  // 5. the call
  PyObject* result;
  try {
    Args a = Call::make(v, g, &d.module);
    Obj r = d.impl(a);
    // An implementation that returns a null Obj gives None to Python, as a function without a
    // return statement does.
    result = r.null() ? Py_NewRef(Py_None) : r.release();
  } catch (...) {
    // Exceptions from the implementation end here, since the interpreter's C frames cannot unwind
    // them.
    return translate();
  }
  // 6. the result check
  if (d.result_check && Py_TYPE(result) != d.result_check && !(d.result_optional && result == Py_None)) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", d.result_check->tp_name, Py_TYPE(result)->tp_name);
    // The rejected result is still owned here and must be released before the error is returned.
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

// --- type slots -------------------------------------------------------------------
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->dict);
  Py_VISIT(f->annotations);
  Py_VISIT(f->signature);
  Py_VISIT(f->doc);
  if (f->data) {
    // The module and the defaults are held inside FunctionData, where the collector would not find
    // them without this. A module and its functions refer to each other, so such cycles are
    // normal.
    Py_VISIT(f->data->module.get());
    for (auto& p : f->data->params) Py_VISIT(p.def.get());
  }
  return 0;
}
int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->doc);
  if (f->data) {
    // move out first: dropping a reference may run arbitrary code
    Obj m = std::move(f->data->module);
    for (auto& p : f->data->params) Obj gone = std::move(p.def);
  }
  return 0;
}
void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Untracking comes first, so that a collection started by the code below does not visit a
  // half-cleared object.
  PyObject_GC_UnTrack(self);
  // Weak references are cleared while the contents are still there, because their callbacks may
  // run Python code.
  if (f->weaklist) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->modname);
  // fn_clear() left the struct itself in place; its remaining names and texts go with this delete.
  delete f->data;
  f->data = nullptr;
  PyObject_GC_Del(self);
}
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Access through the class passes a null obj and yields the function itself; access through an
  // instance yields a bound method that puts the instance first among the arguments.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}
PyObject* fn_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* get_slot(PyObject* v) { return Py_NewRef(v ? v : Py_None); }
int set_text_slot(PyObject*& slot, PyObject* value, const char* what) {
  // Deleting the attribute arrives as a null value and gets the same TypeError as a value that is
  // not text.
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  // Py_XSETREF stores the new value before it drops the old one, so code run by the drop finds a
  // valid slot.
  Py_XSETREF(slot, Py_NewRef(value));
  return 0;
}
#define FN(self) reinterpret_cast<FunctionObject*>(self)
PyObject* get_name(PyObject* s, void*) { return get_slot(FN(s)->name); }
int set_name(PyObject* s, PyObject* v, void*) { return set_text_slot(FN(s)->name, v, "__name__"); }
PyObject* get_qualname(PyObject* s, void*) { return get_slot(FN(s)->qualname); }
int set_qualname(PyObject* s, PyObject* v, void*) { return set_text_slot(FN(s)->qualname, v, "__qualname__"); }
PyObject* get_modname(PyObject* s, void*) { return get_slot(FN(s)->modname); }
int set_modname(PyObject* s, PyObject* v, void*) {
  // Deleting __module__ sets it to None instead of leaving the slot empty.
  Py_XSETREF(FN(s)->modname, Py_NewRef(v ? v : Py_None));
  return 0;
}
PyObject* get_doc(PyObject* s, void*) { return get_slot(FN(s)->doc); }
int set_doc(PyObject* s, PyObject* v, void*) {
  Py_XSETREF(FN(s)->doc, Py_NewRef(v ? v : Py_None));
  return 0;
}
PyObject* get_annotations(PyObject* s, void*) {
  auto* f = FN(s);
  // The slot is null after None was assigned or the attribute was deleted. The new dict is stored,
  // so that changes made through it last.
  if (!f->annotations) f->annotations = PyDict_New();
  return Py_XNewRef(f->annotations);
}
int set_annotations(PyObject* s, PyObject* v, void*) {
  if (v == Py_None) v = nullptr;
  if (v && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(FN(s)->annotations, Py_XNewRef(v));
  return 0;
}
PyObject* get_globals(PyObject* s, void*) {
  return Py_NewRef(PyModule_GetDict(FN(s)->data->module.get()));
}
PyObject* get_defaults(PyObject* s, void*) {
  try {
    std::vector<Obj> defs;
    // Keyword-only defaults are left out here; get_kwdefaults() reports them by name.
    for (auto& p : FN(s)->data->params)
      if ((p.kind == PKind::Pos || p.kind == PKind::PosOnly) && !p.def.null()) defs.push_back(p.def);
    if (defs.empty()) return Py_NewRef(Py_None);
    Obj t = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(defs.size())));
    // PyTuple_SET_ITEM takes over a reference, so the vector gives up its own.
    for (std::size_t i = 0; i < defs.size(); ++i) PyTuple_SET_ITEM(t.get(), i, defs[i].release());
    return t.release();
  } catch (...) {
    return translate();
  }
}
PyObject* get_kwdefaults(PyObject* s, void*) {
  try {
    Obj dct;
    for (auto& p : FN(s)->data->params)
      if (p.kind == PKind::KwOnly && !p.def.null()) {
        if (dct.null()) dct = new_dict();
        if (PyDict_SetItem(dct.get(), p.name.get(), p.def.get()) < 0) throw_error();
      }
    // Without a keyword-only default the answer is None, not an empty dict, as with Python
    // functions.
    return dct.null() ? Py_NewRef(Py_None) : dct.release();
  } catch (...) {
    return translate();
  }
}
PyObject* get_signature(PyObject* s, void*) {
  auto* f = FN(s);
  // Built once, from the declared parameters. Assigning __annotations__ later does not change the
  // signature.
  if (f->signature) return Py_NewRef(f->signature);
  try {
    Obj inspect = import("inspect");
    Obj P = inspect.attr("Parameter");
    // Parameter.empty marks "no default" and "no annotation"; None would read as a real default.
    Obj empty = P.attr("empty");
    // Indexed by the value of PKind, so both lists must change together.
    const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                           "VAR_KEYWORD"};
    Obj params = new_list();
    for (auto& p : f->data->params) {
      Obj kind = P.attr(kinds[static_cast<int>(p.kind)]);
      Obj par = P.call(p.name, kind, kw("default", p.def.null() ? empty : p.def),
                       kw("annotation", p.annotation.null() ? empty : p.annotation));
      if (PyList_Append(params.get(), par.get()) < 0) throw_error();
    }
    const Obj& ra = f->data->return_annotation;
    Obj sig = inspect.attr("Signature").call(params, kw("return_annotation", ra.null() ? empty : ra));
    f->signature = sig.release();
    return Py_NewRef(f->signature);
  } catch (...) {
    return translate();
  }
}
// A string from __reduce__ tells pickle to store a reference by name, so unpickling needs the
// function to be reachable in its module under its qualified name.
PyObject* fn_reduce(PyObject* s, PyObject*) { return get_slot(FN(s)->qualname); }
#undef FN

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_modname, set_modname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

PyTypeObject* function_type() {
  // One type object per module binary (the runtime is linked statically).
  static PyTypeObject type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "tessaly.function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = fn_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = fn_repr;
    // Calls made with a tuple and a dict are converted to the vectorcall form, so both ways run
    // fn_vectorcall.
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    // The method descriptor flag lets the interpreter skip the bound method and pass the instance
    // as first positional argument. That is valid because fn_descr_get() would bind it with the
    // same effect.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = fn_traverse;
    t.tp_clear = fn_clear;
    t.tp_weaklistoffset = offsetof(FunctionObject, weaklist);
    t.tp_methods = fn_methods;
    t.tp_getset = fn_getset;
    t.tp_descr_get = fn_descr_get;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    return t;
  }();
  static bool ready = false;
  // The flag is set after PyType_Ready succeeds, so a failed attempt is repeated at the next call.
  if (!ready) {
    if (PyType_Ready(&type) < 0) throw_error();
    ready = true;
  }
  return &type;
}

// --- declaration ------------------------------------------------------------------
std::unique_ptr<FunctionData> parse(const Obj& module, const char* sig, const char* unchecked,
                                    Obj& annotations) {
  auto d = std::make_unique<FunctionData>();
  Obj ast = import("ast");
  Obj unparse = ast.attr("unparse");
  // Python's own parser does the work: "(a, b=1) -> dict" is parsed as "def _(a, b=1) -> dict:
  // pass". A mistake in the text raises SyntaxError when the function is declared.
  Obj tree = ast.attr("parse").call(std::string("def _") + sig + ": pass");
  Obj fn = tree.attr("body").item(0);
  Obj a = fn.attr("args");
  annotations = new_dict();

  auto add = [&](const Obj& arg, PKind kind, const Obj& def_node) {
    Param p;
    std::string name = arg.attr("arg").str();
    p.cname = name;
    // Interning makes the pointer comparison in find_keyword() succeed for ordinary calls.
    PyObject* interned = PyUnicode_InternFromString(name.c_str());
    if (!interned) throw_error();
    p.name = Obj::steal(interned);
    p.kind = kind;
    Obj ann = arg.attr("annotation");
    if (!ann.is_none()) {
      // The annotation is turned back into text and not evaluated, so it may name types the module
      // lacks.
      p.annotation = unparse.call(ann);
      if (PyDict_SetItem(annotations.get(), p.name.get(), p.annotation.get()) < 0) throw_error();
      if (!listed(unchecked, name)) derive_check(p.annotation.str(), p.check, p.optional);
    }
    // A missing default is a null Obj or, for keyword-only parameters, Python's None; a written
    // "=None" is an AST node and does count. The default is evaluated once, at declaration, so a
    // mutable one is shared between calls.
    if (!def_node.null() && !def_node.is_none()) p.def = eval(module, unparse.call(def_node).str().c_str());
    d->params.push_back(std::move(p));
  };

  std::vector<Obj> posonly = items(a.attr("posonlyargs")), pos = items(a.attr("args")),
                   defaults = items(a.attr("defaults"));
  // ast lists defaults for the last positionals only. For (self, x, y=1) npos is 3 and first_def
  // is 2, so y at index 2 takes defaults[0].
  std::size_t npos = posonly.size() + pos.size(), first_def = npos - defaults.size();
  for (std::size_t i = 0; i < npos; ++i) {
    bool po = i < posonly.size();
    const Obj& arg = po ? posonly[i] : pos[i - posonly.size()];
    add(arg, po ? PKind::PosOnly : PKind::Pos, i >= first_def ? defaults[i - first_def] : Obj());
  }
  d->npos = static_cast<Py_ssize_t>(npos);
  d->nreq = static_cast<Py_ssize_t>(first_def);
  Obj vararg = a.attr("vararg");
  if (!vararg.is_none()) {
    // The index is noted before add() appends the parameter, so it is the slot the parameter will
    // get.
    d->star = static_cast<Py_ssize_t>(d->params.size());
    add(vararg, PKind::Star, Obj());
  }
  std::vector<Obj> kwonly = items(a.attr("kwonlyargs")), kwdefs = items(a.attr("kw_defaults"));
  // kw_defaults has one entry for each keyword-only parameter, with None where none is given, so
  // the two lists run in step.
  for (std::size_t i = 0; i < kwonly.size(); ++i) add(kwonly[i], PKind::KwOnly, kwdefs[i]);
  Obj kwarg = a.attr("kwarg");
  if (!kwarg.is_none()) {
    d->starstar = static_cast<Py_ssize_t>(d->params.size());
    add(kwarg, PKind::StarStar, Obj());
  }
  Obj ret = fn.attr("returns");
  if (!ret.is_none()) {
    d->return_annotation = unparse.call(ret);
    annotations.setitem("return", d->return_annotation);
    // results are checked only for the container types (dict, list)
    if (!listed(unchecked, "return")) {
      derive_check(d->return_annotation.str(), d->result_check, d->result_optional);
      // Another derived check is dropped: "-> int" is kept as annotation but the result is not
      // tested, while "-> Optional[dict]" admits a dict or None.
      if (d->result_check != &PyDict_Type && d->result_check != &PyList_Type) {
        d->result_check = nullptr;
        d->result_optional = false;
      }
    }
  }
  return d;
}

}  // namespace

Obj function(const Obj& module, const char* qualname, const char* sig, Impl impl, Opts opts) {
  PyTypeObject* type = function_type();
  Obj annotations;
  std::unique_ptr<FunctionData> data = parse(module, sig, opts.unchecked, annotations);
  std::string q = qualname;
  // The part after the last dot becomes __name__ and is used in messages: "Foo.bar" reports errors
  // as "bar()".
  std::size_t dot = q.rfind('.');
  data->name = dot == std::string::npos ? q : q.substr(dot + 1);
  data->impl = impl;
  data->module = module;
  // The Python objects are made before the function object is allocated. Until then a failure just
  // unwinds the Obj handles, and afterwards there is nothing left that throws.
  Obj name = str(data->name), qn = str(q), modname = module.attr("__name__");
  Obj doc = opts.doc ? str(opts.doc) : none();

  auto* f = PyObject_GC_New(FunctionObject, type);
  // On failure the handles and the unique_ptr still own their contents, as release() has not been
  // called yet.
  if (!f) throw_error();
  f->vectorcall = fn_vectorcall;
  f->data = data.release();
  // PyObject_GC_New leaves the fields after the header unset, so the null ones are written out as
  // well.
  f->dict = nullptr;
  f->weaklist = nullptr;
  f->name = name.release();
  f->qualname = qn.release();
  f->modname = modname.release();
  f->doc = doc.release();
  f->annotations = annotations.release();
  f->signature = nullptr;
  // Tracking comes last, because from here on a collection may call fn_traverse(), which reads
  // these fields.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return Obj::steal(reinterpret_cast<PyObject*>(f));
}

Obj def(const Obj& module, const char* name, const char* sig, Impl impl, Opts opts) {
  Obj f = function(module, name, sig, impl, opts);
  // The whole name is used as the module attribute, so it should be a plain one without dots,
  // under which pickle can find the function again.
  module.setattr(name, f);
  return f;
}

}  // namespace tr
