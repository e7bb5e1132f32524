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
// out of C stack.  Python's own limit counts interpreter levels, and one
// level of values takes several C frames of ours, so a thread with a small
// stack (or a sanitizer build, whose frames are larger) could run out first:
// the nesting of values has a limit of its own, far beyond any real table.
class RecursionGuard {
 public:
  static constexpr int kMaxNesting = 200;

  explicit RecursionGuard(const char* where) {
    if (depth() >= kMaxNesting) {
      PyErr_Format(PyExc_RecursionError, "maximum nesting depth of values (%d) exceeded%s", kMaxNesting, where);
      tr::throw_error();
    }
    if (Py_EnterRecursiveCall(where)) tr::throw_error();
    ++depth();
  }
  ~RecursionGuard() {
    --depth();
    Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  // per thread: each thread has its own stack (and holds the GIL while it walks)
  static int& depth() {
    static thread_local int levels = 0;
    return levels;
  }
};

// A tuple holding one object.
inline Obj tuple1(const Obj& o) {
  Obj t = Obj::checked(PyTuple_New(1));
  PyTuple_SET_ITEM(t.get(), 0, Obj(o).release());
  return t;
}

}  // namespace values_support
