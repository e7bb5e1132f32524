// layer_support.hpp: small helpers shared by the network-layer modules
// (header only: every module compiles its own copy, none links another).
#pragma once

#include <string>
#include <vector>

#include "tessaly_runtime.hpp"

namespace layer_support {

using tr::Obj;

// f(*pos, **kwargs): kwargs may be null (no keywords).  The caller's
// keyword dictionary is copied so that the callee cannot change it.
inline Obj call_with(const Obj& f, const std::vector<Obj>& pos, const Obj& kwargs) {
  Obj args = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(pos.size())));
  for (std::size_t i = 0; i < pos.size(); ++i) {
    Obj item = pos[i];
    PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  Obj kw;
  if (!kwargs.null() && !kwargs.is_none()) kw = Obj::checked(PyDict_Copy(kwargs.get()));
  return Obj::checked(PyObject_Call(f.get(), args.get(), kw.null() ? nullptr : kw.get()));
}

// object.__setattr__: the value is kept as given.  Keras' own __setattr__
// would replace a list by a tracked copy, so configuration values that must
// stay the caller's objects go through here; layers never do.
inline void set_plain(const Obj& self, const char* name, const Obj& value) {
  Obj key = tr::str(name);
  if (PyObject_GenericSetAttr(self.get(), key.get(), value.get()) < 0) tr::throw_error();
}

// "<prefix><n>" with n in decimal
inline Obj numbered(const char* prefix, long long n) { return tr::str(std::string(prefix) + std::to_string(n)); }

// del d[key]; a missing key raises the dictionary's KeyError
inline void del_key(const Obj& d, const char* key) {
  Obj k = tr::str(key);
  if (PyObject_DelItem(d.get(), k.get()) < 0) tr::throw_error();
}

// The layers held in a (tracked) list attribute, as owned references, so the
// list may change while the layers are called.
inline std::vector<Obj> layers_of(const Obj& self, const char* name = "layers") {
  return tr::items(self.attr(name));
}

// Appends the entries of `layer.regularization_losses` to the list `out`.
inline void extend_losses(const Obj& out, const Obj& layer) {
  for (const Obj& loss : tr::items(layer.attr("regularization_losses")))
    if (PyList_Append(out.get(), loss.get()) < 0) tr::throw_error();
}

// A method wrapped by a decorator when the class is defined, as
// `@decorator def name(...)` in a class body would be.
inline Obj decorated(const Obj& module, const Obj& decorator, const char* qualname, const char* sig, tr::Impl impl,
                     tr::Opts opts = {}) {
  return decorator.call(tr::function(module, qualname, sig, impl, opts));
}

// Sub-layers run in the training mode of the enclosing call.  Through the
// Keras call that mode travels in Keras' call context and `training` never
// reaches **kwargs; a direct call of `call(x, training=...)` has no context,
// so the flag found there is handed on explicitly.
inline Obj call_in_mode(const Obj& layer, const Obj& x, const Obj& kwargs) {
  if (!kwargs.null() && PyDict_Check(kwargs.get())) {
    PyObject* training = PyDict_GetItemString(kwargs.get(), "training");  // borrowed
    if (training) {
      Obj flag = Obj::borrow(training);
      return layer.call(x, tr::kw("training", flag));
    }
  }
  return layer.call(x);
}

// The statically known rank of a tensor, or -1 when it is not known.
inline long long static_rank(const Obj& TensorShape, const Obj& x) {
  Obj rank = TensorShape.call(x.attr("shape")).attr("rank");
  return rank.is_none() ? -1 : rank.as_ll();
}

// True for a Python integer (numpy integers included), false for sequences.
inline bool is_integer(const Obj& x) {
  if (PyLong_Check(x.get())) return true;
  return PyIndex_Check(x.get()) && !PySequence_Check(x.get());
}

}  // namespace layer_support
