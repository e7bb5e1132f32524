// One literal country table per module: rows of (key, alpha-2 code), bound
// as a module-level dictionary whose insertion order is the rows' order.
#pragma once

#include <cstddef>

#include "tessaly_runtime.hpp"

namespace country_table {

struct Row {
  const char* key;     // UTF-8
  const char* alpha2;
};

template <std::size_t N>
void bind(const tr::Obj& module, const char* attr, const Row (&rows)[N]) {
  tr::Obj table = tr::new_dict();
  for (const Row& row : rows) {
    tr::Obj key = tr::Obj::checked(PyUnicode_FromString(row.key));
    tr::Obj value = tr::Obj::checked(PyUnicode_FromString(row.alpha2));
    if (PyDict_SetItem(table.get(), key.get(), value.get()) < 0) tr::throw_error();
  }
  module.setattr(attr, table);
}

}  // namespace country_table
