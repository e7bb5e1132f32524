// tessaly_runtime.hpp: the small runtime every tessaly extension module is
// written on.  It sits directly on the CPython C API and offers
//
//   tr::Obj        an owning reference (the only handle type; copies incref)
//   tr::PyError    a C++ exception that carries a raised Python exception
//   tr::Handling   marks a caught exception as "being handled" (except block)
//   tr::Args       the checked arguments of a call, by declared position
//   tr::ClassDef   builds a class as a class statement would (types.new_class)
//   tr::def        a module-level function
//   TR_MODULE      multi-phase module definition with a state struct
//
// Rules for module code:
//  * Every C API call that can fail is wrapped (Obj::checked, tr::throw_error)
//    so that failure becomes a thrown tr::PyError.  Entry points (calls of
//    our functions, module exec) turn it back into the Python error; no C++
//    exception ever reaches the interpreter.
//  * Parameters are declared once, as Python signature text.  From that text
//    come the argument parser, the exact-type checks, __signature__,
//    __annotations__ and __defaults__.
//  * No static Obj: keep classes and imported objects in the module state.
//  * The GIL is held everywhere; never touch objects from other threads.
//  * Input is hostile (README.md, "Safety"): owned references across every
//    call into Python, checked types of Python results, buffer lengths
//    checked before a kernel reads them, no recursion whose depth the input
//    decides, texts with user names or values built as Python strings.
//
// See README.md next to this file for a complete example module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tr {

class Obj;
[[noreturn]] void throw_error();

// ---------------------------------------------------------------------------
// Obj: an owning reference.  A null Obj is allowed (an unset slot) but every
// operation on it other than null()/get() is a bug.
class Obj {
 public:
  Obj() noexcept = default;
  Obj(const Obj& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Obj(Obj&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Obj& operator=(const Obj& o) noexcept {
    Py_XINCREF(o.p_);
    PyObject* old = p_;
    p_ = o.p_;
    Py_XDECREF(old);
    return *this;
  }
  Obj& operator=(Obj&& o) noexcept {
    if (this != &o) {
      PyObject* old = p_;
      p_ = o.p_;
      o.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Obj() { Py_XDECREF(p_); }

  // A new reference handed over to us (may be null: stays null).
  static Obj steal(PyObject* p) noexcept { Obj o; o.p_ = p; return o; }
  // A borrowed reference: we take a reference of our own.
  static Obj borrow(PyObject* p) noexcept { Py_XINCREF(p); return steal(p); }
  // The result of a C API call returning a new reference; null means the
  // call failed with a Python error set, which is thrown.
  static Obj checked(PyObject* p) { if (!p) throw_error(); return steal(p); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { PyObject* p = p_; p_ = nullptr; return p; }
  bool null() const noexcept { return p_ == nullptr; }
  bool is(const Obj& o) const noexcept { return p_ == o.p_; }
  bool is(PyObject* o) const noexcept { return p_ == o; }
  bool is_none() const noexcept { return p_ == Py_None; }
  PyTypeObject* type() const noexcept { return Py_TYPE(p_); }
  const char* type_name() const noexcept { return Py_TYPE(p_)->tp_name; }

  bool truthy() const;                     // bool(x)
  Obj attr(const char* name) const;        // x.name
  Obj attr(const Obj& name) const;
  bool hasattr(const char* name) const;
  void setattr(const char* name, const Obj& v) const;
  template <class... A> Obj call(A&&... a) const;   // x(...), tr::kw for keywords
  template <class... A> Obj method(const char* name, A&&... a) const {
    return attr(name).call(std::forward<A>(a)...);
  }
  template <class K> Obj item(K&& key) const;        // x[key]
  template <class K, class V> void setitem(K&& key, V&& v) const;
  Py_ssize_t len() const;
  bool contains(const Obj& v) const;                 // v in x
  // str(x) / repr(x) as UTF-8 bytes.  A lone surrogate ("\udcff", as
  // os.fsdecode makes of a stray byte) passes as its own three bytes, and
  // tr::str() reads it back, so a text made this way loses nothing; still,
  // build texts that show user names or values with text() and
  // tr::join_text(), which never leave Python strings.
  std::string str() const;
  std::string repr() const;
  Obj text() const;                                  // str(x), a Python str
  Obj repr_text() const;                             // repr(x), a Python str
  Obj lt(const Obj& o) const { return compare(o, Py_LT); }   // x < o, as given
  Obj le(const Obj& o) const { return compare(o, Py_LE); }
  Obj eq(const Obj& o) const { return compare(o, Py_EQ); }
  Obj gt(const Obj& o) const { return compare(o, Py_GT); }
  Obj compare(const Obj& o, int op) const;
  long long as_ll() const;
  double as_double() const;

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors
class PyError : public std::exception {
 public:
  // Takes the currently raised Python exception (a SystemError if none).
  static PyError fetch() noexcept;
  explicit PyError(PyObject* exc) noexcept : exc_(exc) {}
  PyError(const PyError& o) noexcept : exc_(o.exc_) { Py_XINCREF(exc_); }
  PyError(PyError&& o) noexcept : exc_(o.exc_) { o.exc_ = nullptr; }
  PyError& operator=(const PyError&) = delete;
  ~PyError() override { Py_XDECREF(exc_); }

  // isinstance(exception, cls), subclasses included; cls may be a tuple.
  bool matches(const Obj& cls) const noexcept;
  bool matches(PyObject* cls) const noexcept;
  Obj value() const noexcept { return Obj::borrow(exc_); }
  // Hands the exception back to the interpreter (error indicator set).
  void restore() noexcept;
  const char* what() const noexcept override { return "Python exception"; }

 private:
  PyObject* exc_;
};

// Throws the Python error currently set.
[[noreturn]] void throw_error();
// raise cls / raise cls(message)
[[noreturn]] void raise(const Obj& cls);
[[noreturn]] void raise(PyObject* cls);
[[noreturn]] void raise(const Obj& cls, const std::string& message);
[[noreturn]] void raise(PyObject* cls, const std::string& message);
// raise cls(message) with a message that is already a Python object (the
// form for texts that hold user names or values; see tr::join_text)
[[noreturn]] void raise(const Obj& cls, const Obj& message);
[[noreturn]] void raise(PyObject* cls, const Obj& message);
// raise the given exception instance
[[noreturn]] void raise_instance(const Obj& exc);

// While alive, the caught exception is the one "being handled", as inside a
// Python except block: an exception raised meanwhile gets it as __context__.
class Handling {
 public:
  explicit Handling(const PyError& e) noexcept;
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* saved_;
};

// A buffer view of an object (a numpy array), released on scope exit.
// Hot loops read and write `data<T>()` directly; flags are PyBUF_* values.
class Buffer {
 public:
  Buffer(const Obj& o, int flags);
  ~Buffer() { PyBuffer_Release(&view_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  const Py_buffer& view() const noexcept { return view_; }
  template <class T> T* data() const noexcept { return static_cast<T*>(view_.buf); }
  // The number of T elements the buffer holds.
  template <class T> Py_ssize_t count() const noexcept {
    return view_.len / static_cast<Py_ssize_t>(sizeof(T));
  }
  // The data as exactly `n` elements of T, or ValueError(message) when the
  // buffer holds any other number of bytes.  A kernel that walks several
  // buffers with one row count takes each of them through this check: an
  // array of another length (a user's subclass, a frame built by hand)
  // would otherwise be read past its end.
  template <class T> T* rows(Py_ssize_t n, const char* message) const {
    if (n < 0 || view_.len != n * static_cast<Py_ssize_t>(sizeof(T))) raise(PyExc_ValueError, message);
    return static_cast<T*>(view_.buf);
  }

 private:
  Py_buffer view_{};
};

// An assert statement: checked unless Python runs with -O.
void check(bool condition, const char* message = nullptr);
// Runs pending signal handlers (Ctrl-C raises KeyboardInterrupt here).  A
// loop whose length the input decides and that may not run Python code
// calls it now and then, so that it can always be stopped.
void check_interrupt();

// Hands the free pages of the C library's heap back to the system (glibc's
// malloc_trim; nothing elsewhere).  The heap keeps what a phase of work freed
// for the next allocations, often in the arena of a thread that will not
// allocate again: called once such a phase ends, not in a loop.
void release_free_heap();

// ---------------------------------------------------------------------------
// Values
Obj none();
Obj boolean(bool b);
Obj str(std::string_view s);
Obj integer(long long v);
Obj floating(double v);
Obj new_list(Py_ssize_t n = 0);
Obj new_dict();
Obj builtin(const char* name);           // builtins.name
Obj import(const char* name);            // import a.b.c, returns a.b.c
bool isinstance(const Obj& o, const Obj& cls);
inline bool exact(const Obj& o, PyTypeObject* t) noexcept { return Py_TYPE(o.get()) == t; }
// super(cls, self): cls is the class whose method is running.
Obj super(const Obj& cls, const Obj& self);
// The items of any iterable, as owned references.  This is the form to walk
// a list in while Python code runs (a __str__, __eq__ or __hash__ of an item,
// an overridden method): that code may empty the list, even a private one
// (gc.get_referrers finds it), and a borrowed item would be freed under us.
std::vector<Obj> items(const Obj& iterable);
// The i-th item of a list (a subclass passes) as an owned reference:
// TypeError when `list` is no list, IndexError when i is out of range.
Obj list_item(const Obj& list, Py_ssize_t i);
// TypeError("<what> must be <type>, not <actual type>") unless `o` is an
// instance of `type` (subclasses pass).  Every Python result that C code
// goes on to read through a type's macros (PyList_GET_SIZE, PyTuple_GET_ITEM,
// PyUnicode_DATA) is checked first: a subclass may return anything.
void expect_type(const Obj& o, PyTypeObject* type, const char* what);
// list(x), set(x), sorted(x) (a stable sort by <), len(x) == 0
Obj list_of(const Obj& iterable);
Obj set_of(const Obj& iterable);
Obj sorted(const Obj& iterable);
// values.unique() of a Series, an Index or an array; for a column of
// texts one of which holds a lone surrogate, the distinct texts are
// gathered here instead (in order of first appearance, as an object array,
// as pandas gives them): pandas' string hash table (2.2 and 2.3) reads freed
// memory for such a text.
Obj distinct_values(const Obj& values);
// a + b, a - b, a * b, a / b (true division), as the operators do
Obj add(const Obj& a, const Obj& b);
Obj sub(const Obj& a, const Obj& b);
Obj mul(const Obj& a, const Obj& b);
Obj truediv(const Obj& a, const Obj& b);

// A text built as a Python string from its parts, as "".join(parts) with
// str() of each part: literals, std::string (UTF-8), and objects (str() of
// them, a str as it is).  Names and values can hold any text, lone
// surrogates included; this never encodes them.
//   tr::raise(cls, tr::join_text({"Meta for ", self.attr("name"), " has not been extracted."}));
struct TextPart {
  Obj value;  // always a str
  TextPart(const Obj& o);
  TextPart(const char* s);
  TextPart(const std::string& s);
  TextPart(std::string_view s);
};
Obj join_text(std::initializer_list<TextPart> parts);

// Conversions used by call(): Obj, PyObject* (borrowed), text, numbers, bool,
// nullptr (None).
inline Obj to_py(const Obj& o) { return o; }
inline Obj to_py(Obj&& o) { return std::move(o); }
inline Obj to_py(PyObject* p) { return Obj::borrow(p); }
inline Obj to_py(const char* s) { return str(s); }
inline Obj to_py(const std::string& s) { return str(s); }
inline Obj to_py(std::string_view s) { return str(s); }
inline Obj to_py(bool b) { return boolean(b); }
inline Obj to_py(int v) { return integer(v); }
inline Obj to_py(long v) { return integer(v); }
inline Obj to_py(long long v) { return integer(v); }
inline Obj to_py(unsigned long v) { return Obj::checked(PyLong_FromUnsignedLong(v)); }
inline Obj to_py(unsigned long long v) { return Obj::checked(PyLong_FromUnsignedLongLong(v)); }
inline Obj to_py(double v) { return floating(v); }
inline Obj to_py(std::nullptr_t) { return none(); }

// A keyword argument of call(): x.call(df, tr::kw("name", name)).
struct Kw {
  const char* name;
  Obj value;
};
template <class V> Kw kw(const char* name, V&& v) { return Kw{name, to_py(std::forward<V>(v))}; }

namespace detail {
Obj vcall(PyObject* callable, std::vector<Obj>& pos, std::vector<Kw>& kws);
inline void collect(std::vector<Obj>&, std::vector<Kw>&) {}
template <class A, class... R>
void collect(std::vector<Obj>& pos, std::vector<Kw>& kws, A&& a, R&&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Kw>) kws.push_back(std::forward<A>(a));
  else pos.push_back(to_py(std::forward<A>(a)));
  collect(pos, kws, std::forward<R>(rest)...);
}
}  // namespace detail

template <class... A> Obj Obj::call(A&&... a) const {
  std::vector<Obj> pos;
  std::vector<Kw> kws;
  pos.reserve(sizeof...(A));
  detail::collect(pos, kws, std::forward<A>(a)...);
  return detail::vcall(p_, pos, kws);
}
template <class K> Obj Obj::item(K&& key) const {
  Obj k = to_py(std::forward<K>(key));
  return checked(PyObject_GetItem(p_, k.get()));
}
template <class K, class V> void Obj::setitem(K&& key, V&& v) const {
  Obj k = to_py(std::forward<K>(key)), val = to_py(std::forward<V>(v));
  if (PyObject_SetItem(p_, k.get(), val.get()) < 0) throw_error();
}

// ---------------------------------------------------------------------------
// Functions
//
// An implementation receives the checked arguments in declaration order
// (self first for methods).  It returns the result; a null Obj means None.
class Args;
using Impl = Obj (*)(Args&);

struct FunctionData;  // the parsed declaration, owned by the function object

class Args {
 public:
  // The i-th declared parameter: the value given or its default.  For a
  // *args parameter a tuple, for **kwargs a dict.
  Obj operator[](std::size_t i) const { return Obj::borrow(v_[i]); }
  PyObject* raw(std::size_t i) const { return v_[i]; }
  // Whether the caller passed the i-th parameter (as opposed to its default).
  bool given(std::size_t i) const { return given_[i]; }
  // The module that defined the function, and its state.
  const Obj& module() const { return *module_; }
  template <class S> S& state() const;

 private:
  friend struct Call;
  PyObject** v_;
  const bool* given_;
  const Obj* module_;
};

// Options of a declaration: `unchecked` lists parameter names (comma
// separated; "return" for the result) whose exact-type check is switched
// off where the annotation would ask for one.
struct Opts {
  const char* doc = nullptr;
  const char* unchecked = nullptr;
};

// A function object named `qualname` (e.g. "Nominal.extract"; its __name__
// is the last component) in `module`, with parameters declared by `sig`,
// e.g. "(self, name: str, nan_freq: Optional[float] = None) -> None".
// Default expressions are evaluated once, now, in the module namespace.
Obj function(const Obj& module, const char* qualname, const char* sig, Impl impl, Opts opts = {});
// A module-level function, stored in the module under its name.
Obj def(const Obj& module, const char* name, const char* sig, Impl impl, Opts opts = {});

// ---------------------------------------------------------------------------
// Classes
//
//   tr::ClassDef c("Nominal", "Mostrel[NType, MostrelType]");
//   c.method("extract", "(self: NominalType, df: pd.DataFrame) -> NominalType", &nominal_extract);
//   st.Nominal = c.create(module);
//
// Members enter the class namespace in the order they are declared.
class ClassDef {
 public:
  // `bases`: the text between the parentheses of a class statement,
  // evaluated in the module namespace ("" for none).
  explicit ClassDef(const char* name, const char* bases = "", const char* doc = nullptr);
  ClassDef& doc(const char* text);
  ClassDef& attr(const char* name, const char* expr);   // name = <expr>
  ClassDef& attr(const char* name, Obj value);
  ClassDef& annotate(const char* name, const char* text);   // name: text
  ClassDef& method(const char* name, const char* sig, Impl impl, Opts opts = {});
  ClassDef& classmethod(const char* name, const char* sig, Impl impl, Opts opts = {});
  ClassDef& staticmethod(const char* name, const char* sig, Impl impl, Opts opts = {});
  // A property; the setter is optional.
  ClassDef& property(const char* name, const char* get_sig, Impl get, const char* set_sig = nullptr,
                     Impl set = nullptr, Opts opts = {});
  // Creates the class (metaclass, __orig_bases__, __set_name__ as the class
  // statement does), stores it in the module and returns it.
  Obj create(const Obj& module);

 private:
  enum class Kind { Expr, Value, Method, ClassMethod, StaticMethod, Property };
  struct Member {
    Kind kind;
    std::string name;
    std::string text;      // expression or signature
    std::string text2;     // setter signature
    Obj value;
    Impl impl = nullptr;
    Impl impl2 = nullptr;
    Opts opts;
  };
  std::string name_, bases_, doc_;
  bool has_doc_ = false;
  std::vector<Member> members_;
  std::vector<std::pair<std::string, std::string>> annotations_;
};

// ---------------------------------------------------------------------------
// Module namespace helpers (run in the exec function)
void set(const Obj& module, const char* name, const Obj& value);
Obj get(const Obj& module, const char* name);
// from <from> import a, b, ...
void from_import(const Obj& module, const char* from, std::initializer_list<const char*> names);
// import <name> as <as>; returns the module
Obj import_as(const Obj& module, const char* name, const char* as);
// Evaluates a declarative expression (a union, a TypeVar, a default) in the
// module namespace.  Never use it for behaviour: bodies are C++.
Obj eval(const Obj& module, const char* expr);
// name = <expr>, in the module namespace; returns the value
Obj define(const Obj& module, const char* name, const char* expr);

// ---------------------------------------------------------------------------
// Module definition
namespace detail {
template <class S> struct StateBox {
  bool live;
  alignas(S) unsigned char storage[sizeof(S)];
  S& get() { return *std::launder(reinterpret_cast<S*>(storage)); }
};
// Inside a catch block of an entry point: sets the Python error for the
// exception being handled (PyError restored, bad_alloc as MemoryError,
// anything else as SystemError).
void set_error_from_current_exception() noexcept;
int run_exec(PyObject* module, void (*body)(const Obj&, void*), void* state);
void* module_state(const Obj& module);
}  // namespace detail

// The global `name` of the module that defined the running function, read
// at call time as Python code reads a global: the module namespace, then
// builtins, else NameError.  A caller that swaps a module attribute is seen.
Obj global(const Args& a, const char* name);

template <class S> S& Args::state() const {
  return static_cast<detail::StateBox<S>*>(detail::module_state(*module_))->get();
}
template <class S> S& state(const Obj& module) {
  return static_cast<detail::StateBox<S>*>(detail::module_state(module))->get();
}

}  // namespace tr

#define TR_CONCAT_(a, b) a##b
#define TR_CONCAT(a, b) TR_CONCAT_(a, b)
#define TR_STR_(a) #a
#define TR_STR(a) TR_STR_(a)

// TR_MODULE(State, exec, doc): defines the module whose name CMake passes as
// TESSALY_MODULE_NAME, with state struct `State` (default-constructible,
// destroyed with the module) and `void exec(const tr::Obj& module, State&)`
// as its body.  Multi-phase init: the module is in sys.modules before its
// body runs, as for a Python module.
#define TR_MODULE(State, exec_fn, doc_text)                                                  \
  namespace {                                                                                \
  using tr_state_box_ = tr::detail::StateBox<State>;                                         \
  void tr_body_(const tr::Obj& m, void* box) {                                               \
    auto* b = static_cast<tr_state_box_*>(box);                                              \
    new (b->storage) State();                                                                \
    b->live = true;                                                                          \
    exec_fn(m, b->get());                                                                    \
  }                                                                                          \
  int tr_exec_(PyObject* m) {                                                                \
    return tr::detail::run_exec(m, &tr_body_, PyModule_GetState(m));                         \
  }                                                                                          \
  void tr_free_(void* m) {                                                                   \
    auto* b = static_cast<tr_state_box_*>(PyModule_GetState(static_cast<PyObject*>(m)));     \
    if (b && b->live) {                                                                      \
      b->live = false;                                                                       \
      b->get().~State();                                                                     \
    }                                                                                        \
  }                                                                                          \
  PyModuleDef_Slot tr_slots_[] = {{Py_mod_exec, reinterpret_cast<void*>(&tr_exec_)},         \
                                  {0, nullptr}};                                             \
  PyModuleDef tr_def_ = {PyModuleDef_HEAD_INIT, TR_STR(TESSALY_MODULE_NAME), doc_text,       \
                         sizeof(tr_state_box_), nullptr, tr_slots_, nullptr, nullptr,        \
                         tr_free_};                                                          \
  }                                                                                          \
  PyMODINIT_FUNC TR_CONCAT(PyInit_, TESSALY_MODULE_NAME)(void) { return PyModuleDef_Init(&tr_def_); }
