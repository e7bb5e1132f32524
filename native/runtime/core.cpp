// Object handle, errors, values and module-namespace helpers.
#include "tessaly_runtime.hpp"

#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tr {

// --- Obj --------------------------------------------------------------------
bool Obj::truthy() const {
  // The result is 1, 0 or -1; -1 means that __bool__ or __len__ raised.
  int r = PyObject_IsTrue(p_);
  if (r < 0) throw_error();
  return r == 1;
}
Obj Obj::attr(const char* name) const { return checked(PyObject_GetAttrString(p_, name)); }
Obj Obj::attr(const Obj& name) const { return checked(PyObject_GetAttr(p_, name.get())); }
// getattr(o, name, <absent>): 1 found, 0 absent (AttributeError), -1 error
static int optional_attr(PyObject* o, const char* name, PyObject** out) {
  *out = PyObject_GetAttrString(o, name);
  if (*out) return 1;
  // Just AttributeError counts as absence. Another exception stays set for the caller to throw, so
  // a failing property is not mistaken for a missing one.
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}
bool Obj::hasattr(const char* name) const {
  PyObject* r = nullptr;
  int found = optional_attr(p_, name, &r);
  // The found value is a new reference and is dropped before a possible throw; it is null in the
  // other two cases.
  Py_XDECREF(r);
  if (found < 0) throw_error();
  return found == 1;
}
void Obj::setattr(const char* name, const Obj& v) const {
  if (PyObject_SetAttrString(p_, name, v.get()) < 0) throw_error();
}
Py_ssize_t Obj::len() const {
  Py_ssize_t n = PyObject_Length(p_);
  if (n < 0) throw_error();
  return n;
}
bool Obj::contains(const Obj& v) const {
  int r = PySequence_Contains(p_, v.get());
  if (r < 0) throw_error();
  return r == 1;
}
// The UTF-8 form of a str.  Strict UTF-8 refuses lone surrogates, which any
// name read from a file system or a frame may hold; those are written as
// their own three bytes ("surrogatepass"), which tr::str() decodes back.
static std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  // The buffer belongs to the str object and is copied before that object can go away. Passing the
  // length keeps embedded null characters.
  const char* c = PyUnicode_AsUTF8AndSize(s, &n);
  if (c) return std::string(c, static_cast<std::size_t>(n));
  // Only the refusal to encode is handled here; another failure, such as lack of memory, is passed
  // on. For the lone surrogate U+D800 the second attempt writes the bytes ED A0 80.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_error();
  PyErr_Clear();
  Obj bytes = Obj::checked(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}
std::string Obj::str() const {
  // An exact str is encoded directly. A subclass goes through text(), because its __str__ may give
  // something else.
  if (PyUnicode_CheckExact(p_)) return utf8(p_);
  Obj s = text();
  return utf8(s.get());
}
std::string Obj::repr() const {
  Obj s = repr_text();
  return utf8(s.get());
}
// str() and repr() may return a str subclass (a user's __str__ may); it is
// used as it is, as "".join and str.format use it.
Obj Obj::text() const { return checked(PyObject_Str(p_)); }
Obj Obj::repr_text() const { return checked(PyObject_Repr(p_)); }
Obj Obj::compare(const Obj& o, int op) const { return checked(PyObject_RichCompare(p_, o.get(), op)); }
long long Obj::as_ll() const {
  long long v = PyLong_AsLongLong(p_);
  // -1 is also a legal value, so the error indicator decides. A number too large for long long
  // arrives here as OverflowError.
  if (v == -1 && PyErr_Occurred()) throw_error();
  return v;
}
double Obj::as_double() const {
  double v = PyFloat_AsDouble(p_);
  // As in as_ll(), -1.0 alone does not prove a failure.
  if (v == -1.0 && PyErr_Occurred()) throw_error();
  return v;
}

// --- errors -------------------------------------------------------------------
PyError PyError::fetch() noexcept {
  // This takes the exception out of the interpreter and leaves the error indicator clear, so that
  // C++ code can go on calling Python while the PyError is in flight.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) {
    // A failure reported without an exception still needs something to throw, so a SystemError is
    // made; callers may rely on this when an API returns null and sets nothing.
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    exc = PyErr_GetRaisedException();
  }
  return PyError(exc);
}
bool PyError::matches(PyObject* cls) const noexcept {
  return exc_ && PyErr_GivenExceptionMatches(exc_, cls);
}
bool PyError::matches(const Obj& cls) const noexcept { return matches(cls.get()); }
void PyError::restore() noexcept {
  // The call takes over the reference, so the member is emptied straight after. From then on
  // matches() answers false.
  PyErr_SetRaisedException(exc_);
  exc_ = nullptr;
}

void throw_error() { throw PyError::fetch(); }
void raise(PyObject* cls) {
  PyErr_SetNone(cls);
  throw_error();
}
void raise(const Obj& cls) { raise(cls.get()); }
void raise(PyObject* cls, const std::string& message) {
  Obj msg = str(message);
  // PyErr_SetObject makes the instance from the class and this one argument, and links it to the
  // exception being handled as its __context__.
  PyErr_SetObject(cls, msg.get());
  throw_error();
}
void raise(const Obj& cls, const std::string& message) { raise(cls.get(), message); }
void raise(PyObject* cls, const Obj& message) {
  // The message is not turned into text. By the rules of PyErr_SetObject a tuple is spread over
  // the constructor's arguments, and an instance of cls is raised as it is.
  PyErr_SetObject(cls, message.get());
  throw_error();
}
void raise(const Obj& cls, const Obj& message) { raise(cls.get(), message); }
void raise_instance(const Obj& exc) {
  // With the object's own type as the class, PyErr_SetObject keeps the instance and does not
  // construct a second one.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw_error();
}

// For its lifetime this object plays the part of an except block: sys.exception() reports the
// error, and exceptions raised meanwhile get it as __context__. Nested objects must end in reverse
// order, since each puts back what it found.
Handling::Handling(const PyError& e) noexcept : saved_(PyErr_GetHandledException()) {
  PyObject* v = e.value().release();
  PyErr_SetHandledException(v);
  // PyErr_SetHandledException takes its own reference, so the one released above is given up here.
  Py_XDECREF(v);
}
Handling::~Handling() {
  PyErr_SetHandledException(saved_);
  Py_XDECREF(saved_);
}

namespace detail {
// -1: not read yet.  sys.flags cannot change after start-up.
static int optimize_flag = -1;
}
Buffer::Buffer(const Obj& o, int flags) {
  // If the request fails, the constructor throws and the destructor does not run, so there is no
  // release of a view that was not acquired.
  if (PyObject_GetBuffer(o.get(), &view_, flags) < 0) throw_error();
}

// This behaves as the assert statement does: under python -O sys.flags.optimize is 1 and a false
// condition passes silently. The condition itself has already been computed by the caller in
// either case.
void check(bool condition, const char* message) {
  if (condition) return;
  // The flag is read at the first failing check and then kept, so checks that pass cost no lookup.
  if (detail::optimize_flag < 0) {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (!flags) throw_error();
    detail::optimize_flag = static_cast<int>(Obj::borrow(flags).attr("optimize").as_ll());
  }
  if (detail::optimize_flag > 0) return;
  if (message) raise(PyExc_AssertionError, message);
  raise(PyExc_AssertionError);
}

void check_interrupt() {
  // PyErr_CheckSignals runs pending Python signal handlers, and the default one for Ctrl-C raises
  // KeyboardInterrupt. It does so in the main thread; elsewhere the call has no effect.
  if (PyErr_CheckSignals() < 0) throw_error();
}

void release_free_heap() {
#if defined(__GLIBC__)
  // Asks glibc to give free heap pages back to the system. With another C library this function
  // does nothing.
  malloc_trim(0);
#endif
}

// --- values -------------------------------------------------------------------
Obj none() { return Obj::borrow(Py_None); }
Obj boolean(bool b) { return Obj::borrow(b ? Py_True : Py_False); }
// "surrogatepass" reads back the lone surrogates that Obj::str() writes.
Obj str(std::string_view s) {
  // Bytes that are not UTF-8 even with surrogates allowed raise UnicodeDecodeError.
  return Obj::checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

// A str or a subclass of it is taken as it is, without calling its __str__; other objects are
// converted, so the integer 3 becomes "3".
TextPart::TextPart(const Obj& o) : value(PyUnicode_Check(o.get()) ? o : o.text()) {}
TextPart::TextPart(const char* s) : value(str(s)) {}
TextPart::TextPart(const std::string& s) : value(str(s)) {}
TextPart::TextPart(std::string_view s) : value(str(s)) {}

Obj join_text(std::initializer_list<TextPart> parts) {
  Obj list = Obj::checked(PyList_New(static_cast<Py_ssize_t>(parts.size())));
  Py_ssize_t i = 0;
  // PyList_SET_ITEM takes over a reference, while the part keeps its own, hence the new one. The
  // fresh list has empty slots, which must be filled before the join reads them.
  for (const TextPart& p : parts) PyList_SET_ITEM(list.get(), i++, Py_NewRef(p.value.get()));
  Obj empty = Obj::checked(PyUnicode_FromStringAndSize("", 0));
  return Obj::checked(PyUnicode_Join(empty.get(), list.get()));
}
Obj integer(long long v) { return Obj::checked(PyLong_FromLongLong(v)); }
Obj floating(double v) { return Obj::checked(PyFloat_FromDouble(v)); }
Obj new_list(Py_ssize_t n) { return Obj::checked(PyList_New(n)); }
Obj new_dict() { return Obj::checked(PyDict_New()); }
Obj builtin(const char* name) {
  PyObject* b = PyEval_GetBuiltins();  // borrowed
  if (!b) throw_error();
  // The lookup yields a borrowed reference and sets no exception for a missing name, so the
  // NameError is made here.
  PyObject* v = PyDict_GetItemString(b, name);  // borrowed
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_error();
  }
  return Obj::borrow(v);
}
Obj import(const char* name) { return Obj::checked(PyImport_ImportModule(name)); }

Obj global(const Args& a, const char* name) {
  PyObject* globals = PyModule_GetDict(a.module().get());
  // The module's namespace comes first and the builtins second, the order in which Python resolves
  // a global name. Since the lookup is made at each call, a name rebound in the module is seen by
  // the next call.
  PyObject* v = PyDict_GetItemString(globals, name);  // borrowed
  if (!v) v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_error();
  }
  return Obj::borrow(v);
}
bool isinstance(const Obj& o, const Obj& cls) {
  int r = PyObject_IsInstance(o.get(), cls.get());
  if (r < 0) throw_error();
  return r == 1;
}
Obj super(const Obj& cls, const Obj& self) {
  // Both arguments are given explicitly, because the form without arguments reads them from a
  // Python frame, which compiled code does not have.
  PyObject* args[] = {cls.get(), self.get()};
  return Obj::checked(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), args, 2, nullptr));
}
std::vector<Obj> items(const Obj& iterable) {
  std::vector<Obj> out;
  Obj it = Obj::checked(PyObject_GetIter(iterable.get()));
  // an iterator written in C (itertools.count()) runs no bytecode, so
  // nothing else would notice Ctrl-C while it goes on
  while (PyObject* x = PyIter_Next(it.get())) {
    out.push_back(Obj::steal(x));
    // The low 16 bits are zero at 65536, 131072 and so on, so signals are looked at once in 65536
    // elements.
    if ((out.size() & 0xFFFF) == 0) check_interrupt();
  }
  // PyIter_Next returns null both at the end and on failure; the error indicator tells them apart.
  if (PyErr_Occurred()) throw_error();
  return out;
}

Obj list_item(const Obj& list, Py_ssize_t i) {
  // PyList_GetItem would report a non-list as an internal SystemError; this gives a TypeError that
  // names the type. Negative indexes are not counted from the end but raise IndexError.
  expect_type(list, &PyList_Type, "the sequence");
  PyObject* v = PyList_GetItem(list.get(), i);  // borrowed; IndexError when out of range
  if (!v) throw_error();
  return Obj::borrow(v);
}

void expect_type(const Obj& o, PyTypeObject* type, const char* what) {
  // Subclasses are admitted here, unlike in the argument checks of declared functions, which want
  // the exact type.
  if (PyObject_TypeCheck(o.get(), type)) return;
  PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", what, type->tp_name, o.type_name());
  throw_error();
}

Obj list_of(const Obj& iterable) { return Obj::checked(PySequence_List(iterable.get())); }
Obj set_of(const Obj& iterable) { return Obj::checked(PySet_New(iterable.get())); }
Obj sorted(const Obj& iterable) {
  // The sort works in place on a new list, so the caller's object keeps its order.
  Obj l = list_of(iterable);
  if (PyList_Sort(l.get()) < 0) throw_error();
  return l;
}
static bool has_surrogate(PyObject* s) {
  const int kind = PyUnicode_KIND(s);
  // One-byte strings hold nothing above U+00FF, so they need no scan.
  if (kind == PyUnicode_1BYTE_KIND) return false;
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return true;
  }
  return false;
}

// Gives the distinct values in order of first appearance. Object columns made up of texts, at
// least one of them with a lone surrogate, are handled here with a dict; the rest goes to the
// object's own unique().
Obj distinct_values(const Obj& values) {
  Obj np = import("numpy");
  Obj dtype = values.hasattr("dtype") ? values.attr("dtype") : none();
  // pandas takes its string table only for an object column holding texts
  // and nothing else
  if (isinstance(dtype, np.attr("dtype")) && dtype.attr("kind").eq(str("O")).truthy()) {
    const std::vector<Obj> cells = items(np.attr("asarray").call(values));
    bool texts = true, surrogate = false;
    for (const Obj& c : cells) {
      if (!PyUnicode_Check(c.get())) {
        texts = false;
        break;
      }
      // The scan stops being needed once one surrogate is found, but the loop goes on, because a
      // later cell that is not text still rules this path out.
      surrogate = surrogate || has_surrogate(c.get());
    }
    if (texts && surrogate) {
      Obj seen = new_dict();  // insertion order is first appearance
      for (const Obj& c : cells)
        if (!PyDict_SetDefault(seen.get(), c.get(), Py_None)) throw_error();
      // Without the explicit object dtype numpy would turn a list of texts into a fixed-width
      // string array.
      return np.attr("array").call(list_of(seen), kw("dtype", builtin("object")));
    }
  }
  return values.method("unique");
}

Obj add(const Obj& a, const Obj& b) { return Obj::checked(PyNumber_Add(a.get(), b.get())); }
Obj sub(const Obj& a, const Obj& b) { return Obj::checked(PyNumber_Subtract(a.get(), b.get())); }
Obj mul(const Obj& a, const Obj& b) { return Obj::checked(PyNumber_Multiply(a.get(), b.get())); }
Obj truediv(const Obj& a, const Obj& b) { return Obj::checked(PyNumber_TrueDivide(a.get(), b.get())); }

namespace detail {
// Positional values come first and keyword values follow in the same array; names lists the
// keywords. With two positionals and one keyword argv has four slots, the callee sees the last
// three, and the count passed is 2. The array holds plain pointers, so pos and kws must stay
// unchanged until the call returns.
Obj vcall(PyObject* callable, std::vector<Obj>& pos, std::vector<Kw>& kws) {
  std::size_t n = pos.size() + kws.size();
  // slot 0 is scratch space so callees may use PY_VECTORCALL_ARGUMENTS_OFFSET
  std::vector<PyObject*> argv(n + 1);
  for (std::size_t i = 0; i < pos.size(); ++i) argv[i + 1] = pos[i].get();
  Obj names;
  if (!kws.empty()) {
    names = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(kws.size())));
    for (std::size_t i = 0; i < kws.size(); ++i) {
      PyObject* k = PyUnicode_InternFromString(kws[i].name);
      if (!k) throw_error();
      PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), k);  // steals k
      argv[pos.size() + i + 1] = kws[i].value.get();
    }
  }
  // names is null when there are no keywords, which the vectorcall protocol accepts.
  return Obj::checked(PyObject_Vectorcall(callable, argv.data() + 1,
                                          pos.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

// This must be called inside a catch block: the bare throw raises the current C++ exception again
// so that it can be sorted by type. bad_alloc derives from std::exception and so has to be caught
// before it.
void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (PyError& e) {
    e.restore();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

int run_exec(PyObject* module, void (*body)(const Obj&, void*), void* state) {
  // No C++ exception may pass into the interpreter, so this is the boundary: 0 for success, -1
  // with the Python error set.
  try {
    body(Obj::borrow(module), state);
    return 0;
  } catch (...) {
    set_error_from_current_exception();
  }
  return -1;
}
void* module_state(const Obj& module) {
  void* s = PyModule_GetState(module.get());
  // A module without state gives null and no exception; throw_error() then supplies a SystemError.
  if (!s) throw_error();
  return s;
}
}  // namespace detail

// --- module namespace ----------------------------------------------------------
void set(const Obj& module, const char* name, const Obj& value) { module.setattr(name, value); }
Obj get(const Obj& module, const char* name) { return module.attr(name); }

void from_import(const Obj& module, const char* from, std::initializer_list<const char*> names) {
  Obj fromlist = Obj::checked(PyList_New(0));
  for (const char* n : names) {
    Obj s = str(n);
    if (PyList_Append(fromlist.get(), s.get()) < 0) throw_error();
  }
  Obj globals = Obj::borrow(PyModule_GetDict(module.get()));
  // The non-empty list of names makes the import of "a.b" return the module b; with an empty one
  // it would return the package a. Level 0 means an absolute import.
  Obj src = Obj::checked(PyImport_ImportModuleLevel(from, globals.get(), nullptr, fromlist.get(), 0));
  for (const char* n : names) {
    PyObject* v = nullptr;
    if (optional_attr(src.get(), n, &v) < 0) throw_error();
    if (!v) {
      // a submodule not yet bound as attribute, as the import statement does
      std::string full = std::string(from) + "." + n;
      PyObject* sub = PyImport_ImportModule(full.c_str());
      if (!sub) {
        // Whatever stopped the submodule import is replaced by the ImportError that names both the
        // attribute and its source.
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, from);
        throw_error();
      }
      v = sub;
    }
    Obj value = Obj::steal(v);
    module.setattr(n, value);
  }
}

Obj import_as(const Obj& module, const char* name, const char* as) {
  Obj m = import(name);
  module.setattr(as, m);
  return m;
}

Obj eval(const Obj& module, const char* expr) {
  Obj globals = Obj::borrow(PyModule_GetDict(module.get()));
  // Python's own eval runs the text with the module dict as globals, so it sees what the module
  // has bound up to this moment.
  return builtin("eval").call(expr, globals);
}

Obj define(const Obj& module, const char* name, const char* expr) {
  Obj v = eval(module, expr);
  module.setattr(name, v);
  return v;
}

}  // namespace tr
