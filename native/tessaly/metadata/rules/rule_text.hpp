// rule_text.hpp: helpers shared by the rule-expression modules (function,
// logic, comparator, marginals).  Header only: each module compiles its own
// copy, so no deliverable links against another.
//
// Texts that carry user names or values are built as Python strings, never
// through std::string: a name may hold lone surrogates that UTF-8 cannot
// encode.
#pragma once

#include "tessaly_runtime.hpp"

#include <initializer_list>
#include <vector>

namespace rules {

using tr::kw;
using tr::Obj;

// Rule trees are walked by recursion from node to node (each node asks its
// operands); the depth is the caller's, so every step counts against the
// interpreter's recursion limit and a too deep tree raises RecursionError
// instead of exhausting the C stack.
class Depth {
 public:
  explicit Depth(const char* where) {
    if (Py_EnterRecursiveCall(where)) tr::throw_error();
  }
  ~Depth() { Py_LeaveRecursiveCall(); }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;
};

// str(x)
inline Obj text(const Obj& o) { return Obj::checked(PyObject_Str(o.get())); }

// "".join(parts); every part must be a str (a subclass passes)
inline Obj cat(std::initializer_list<Obj> parts) {
  Obj l = tr::new_list();
  for (const Obj& p : parts)
    if (PyList_Append(l.get(), p.get()) < 0) tr::throw_error();
  Obj empty = tr::str("");
  return Obj::checked(PyUnicode_Join(empty.get(), l.get()));
}

// sep.join(parts)
inline Obj join(const char* sep, const std::vector<Obj>& parts) {
  Obj l = tr::new_list();
  for (const Obj& p : parts)
    if (PyList_Append(l.get(), p.get()) < 0) tr::throw_error();
  Obj s = tr::str(sep);
  return Obj::checked(PyUnicode_Join(s.get(), l.get()));
}

// The operand's pandas text, asked by keyword as every node does, as text.
inline Obj pd_text(const Obj& node, const Obj& df_name) {
  Depth guard(" while rendering a rule");
  return text(node.method("to_pd_str", kw("df_name", df_name)));
}
inline Obj sql_text(const Obj& node) {
  Depth guard(" while rendering a rule");
  return text(node.method("to_sql_str"));
}

// The delegated result must be exactly `type` or None.
inline Obj expect(const Obj& r, PyTypeObject* type, const char* shown) {
  if (!r.is_none() && Py_TYPE(r.get()) != type) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", shown, Py_TYPE(r.get())->tp_name);
    tr::throw_error();
  }
  return r;
}

// raise cls(message) with a message that is already a Python string
[[noreturn]] inline void raise_text(PyObject* cls, const Obj& message) {
  PyErr_SetObject(cls, message.get());
  tr::throw_error();
}
[[noreturn]] inline void raise_text(const Obj& cls, const Obj& message) {
  tr::raise_instance(cls.call(message));
}

// The items of a list (or any iterable) as owned references, so that Python
// code run while we walk them cannot pull an item from under us.
inline std::vector<Obj> snapshot(const Obj& seq) { return tr::items(seq); }

// A constant that the ordering generators may shift: a Python int (bool
// included) or float, or a numpy integer or floating scalar.
inline bool is_number(const Obj& v, const Obj& np_integer, const Obj& np_floating) {
  if (PyLong_Check(v.get()) || PyFloat_Check(v.get())) return true;
  return tr::isinstance(v, np_integer) || tr::isinstance(v, np_floating);
}

// The kinds of column values that the generators tell apart.
enum class Kind { Integer, Float, Boolean, Date, Text };

// The types the kind of a value is read from.
struct KindTypes {
  Obj np_datetime64, date, np_floating, np_integer, np_bool;
};

// The kind of one value; `found` is false for a value that tells nothing
// (missing, or of another type).
inline Kind kind_of_value(const KindTypes& t, const Obj& v, bool& found) {
  found = true;
  if (tr::isinstance(v, t.np_datetime64) || tr::isinstance(v, t.date)) return Kind::Date;
  if (PyBool_Check(v.get()) || tr::isinstance(v, t.np_bool)) return Kind::Boolean;
  if (PyFloat_Check(v.get()) || tr::isinstance(v, t.np_floating)) return Kind::Float;
  if (PyLong_Check(v.get()) || tr::isinstance(v, t.np_integer)) return Kind::Integer;
  if (PyUnicode_Check(v.get())) return Kind::Text;
  found = false;
  return Kind::Integer;
}

// The kind of a column's values: from the table's metadata when the rule
// was given it, else from the value the row holds now, else from the first
// of `values` that tells one (the constants it is compared with), else
// integers.
inline Kind column_kind(const KindTypes& t, const Obj& node, const Obj& column_name, const Obj& row,
                        const std::vector<Obj>& values = {}) {
  Obj meta = node.attr("_df_meta");
  if (!meta.is_none()) {
    try {
      Obj column_meta = meta.item(column_name);
      if (column_meta.hasattr("dtype")) {
        Obj dtype = text(column_meta.attr("dtype"));
        auto starts = [&](const char* prefix) { return dtype.method("startswith", prefix).truthy(); };
        if (starts("datetime")) return Kind::Date;
        if (starts("float")) return Kind::Float;
        if (starts("bool")) return Kind::Boolean;
        if (starts("int")) return Kind::Integer;
        return Kind::Text;
      }
    } catch (tr::PyError& e) {
      if (!e.matches(PyExc_KeyError)) throw;
    }
  }
  bool found = false;
  try {
    Kind k = kind_of_value(t, row.item(column_name), found);
    if (found) return k;
  } catch (tr::PyError& e) {
    if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_TypeError)) throw;
  }
  for (const Obj& v : values) {
    Kind k = kind_of_value(t, v, found);
    if (found) return k;
  }
  return Kind::Integer;
}

}  // namespace rules
