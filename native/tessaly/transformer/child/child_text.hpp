// child_text.hpp: text helpers shared by the child-transformer modules.
//
// Reprs and messages embed column names and user values, which may hold
// characters UTF-8 cannot carry (lone surrogates), so texts are assembled
// from Python strings and never pass through std::string.
#pragma once

#include "tessaly_runtime.hpp"

#include <initializer_list>

namespace tessaly::child {

// str(o)
inline tr::Obj text_of(const tr::Obj& o) { return tr::Obj::checked(PyObject_Str(o.get())); }

// "".join(parts); each part must already be a str
inline tr::Obj concat(std::initializer_list<tr::Obj> parts) {
  tr::Obj list = tr::new_list(0);
  for (const tr::Obj& p : parts)
    if (PyList_Append(list.get(), p.get()) < 0) tr::throw_error();
  tr::Obj empty = tr::str("");
  return tr::Obj::checked(PyUnicode_Join(empty.get(), list.get()));
}

// The class name of the object's runtime class, so a subclass shows its own.
inline tr::Obj class_name(const tr::Obj& self) { return self.attr("__class__").attr("__name__"); }

// raise cls(message), message a Python str
[[noreturn]] inline void raise_with(const tr::Obj& cls, const tr::Obj& message) {
  tr::raise_instance(cls.call(message));
}

}  // namespace tessaly::child
