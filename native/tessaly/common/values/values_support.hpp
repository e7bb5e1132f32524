// values_support.hpp: helpers shared by the engine-value modules
// (tessaly.common.values.value, .continuous, .date, .lumbrel).  Header only:
// every module compiles its own copy, so no deliverable links another.
#pragma once

#include "tessaly_runtime.hpp"

namespace values_support {

using tr::Obj;

// f(*args, **kwargs) with a ready tuple and dict (either may be null).
inline Obj call_args(const Obj& f, const Obj& args, const Obj& kwargs) {
  Obj a = args.null() ? Obj::checked(PyTuple_New(0)) : args;
  return Obj::checked(PyObject_Call(f.get(), a.get(), kwargs.null() ? nullptr : kwargs.get()));
}

// A new dict holding the entries of `m`, refused as unpacking with ** would
// refuse it: a non-mapping (None included) and keys that are not texts.
inline Obj mapping_as_kwargs(const Obj& m) {
  if (!PyDict_Check(m.get()) && !m.hasattr("keys")) {
    tr::raise(PyExc_TypeError, std::string("argument after ** must be a mapping, not ") + m.type_name());
  }
  Obj d = tr::new_dict();
  if (PyDict_Merge(d.get(), m.get(), 1) < 0) tr::throw_error();
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d.get(), &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) tr::raise(PyExc_TypeError, "keywords must be strings");
  }
  return d;
}

// cls(**m)
inline Obj call_kwargs(const Obj& f, const Obj& m) { return call_args(f, Obj(), mapping_as_kwargs(m)); }

// A method whose TensorFlow operations run inside a name scope: the function
// is created from its declaration and handed to the platform decorator, whose
// result takes the method's place in the class.
inline void scoped_method(tr::ClassDef& c, const Obj& module, const Obj& decorator, const char* qualname,
                          const char* name, const char* sig, tr::Impl impl) {
  Obj fn = tr::function(module, qualname, sig, impl);
  c.attr(name, decorator.call(fn));
}

// Guards one level of a walk that recurses through Python calls into nested
// values (a container inside a container, as a stored tree may nest them
// without bound): too deep a tree raises RecursionError instead of running
// out of C stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) tr::throw_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// A tuple holding one object.
inline Obj tuple1(const Obj& o) {
  Obj t = Obj::checked(PyTuple_New(1));
  PyTuple_SET_ITEM(t.get(), 0, Obj(o).release());
  return t;
}

}  // namespace values_support
