// mask_common.hpp: what the privacy-mask modules share.
//
// Reprs embed column names, which may hold characters UTF-8 cannot carry
// (lone surrogates), so texts are assembled from Python strings only.
#pragma once

#include "tessaly_runtime.hpp"

#include <initializer_list>

namespace tessaly::masking {

// "".join(parts); each part must already be a str
inline tr::Obj concat(std::initializer_list<tr::Obj> parts) {
  tr::Obj list = tr::new_list(0);
  for (const tr::Obj& p : parts)
    if (PyList_Append(list.get(), p.get()) < 0) tr::throw_error();
  tr::Obj empty = tr::str("");
  return tr::Obj::checked(PyUnicode_Join(empty.get(), list.get()));
}

// Cls(name="column"), with the class the instance has at run time
inline tr::Obj class_repr(const tr::Obj& self) {
  return concat({self.attr("__class__").attr("__name__").text(), tr::str("(name=\""), self.attr("name").text(),
                 tr::str("\")")});
}

// The key of df.loc[:, name]: all rows, that column.
inline tr::Obj column_key(const tr::Obj& name) {
  tr::Obj all = tr::Obj::checked(PySlice_New(nullptr, nullptr, nullptr));
  return tr::Obj::checked(PyTuple_Pack(2, all.get(), name.get()));
}

// KeyError(name) unless the frame has the column.
inline void require_column(const tr::Obj& df, const tr::Obj& name) {
  if (!df.attr("columns").contains(name)) tr::raise_instance(tr::Obj::borrow(PyExc_KeyError).call(name));
}

}  // namespace tessaly::masking
