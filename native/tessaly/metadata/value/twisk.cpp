// tessaly.metadata.value.twisk: columns of JSON documents.
//
//   JSON(Nominal[str, Nominal]), JSONText(String)
//
// The meta describes a column of JSON object texts; it has one child meta
// per leaf member, named by the member's dotted path below the column name
// ("doc.b.x").  unpack_json reads a whole column into one column per leaf
// member, revert_df_from_children writes the member columns back into one
// JSON text per row.  Reading and writing run over all rows in C++
// (twisk_json.hpp), one pass each, with the results of json.loads and
// json.dumps; the frame is touched only once every value is computed.
// from_series describes the member columns of the common kinds (numbers,
// truth values, texts, arrays, dates) in the same pass, exactly as the
// extractor describes each column on its own, and hands only the others to
// the extractor; the datetime module reads the texts that might be dates of
// every member at once.
// A member whose values are arrays is described as a JSONText child: its
// column holds the JSON text of each value, which learns like any text
// category, and the documents written back hold the values again.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessaly_runtime.hpp"
#include "twisk_json.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;
namespace tj = tessaly::twisk;

namespace {

// The texts that describing many members writes again and again, made once.
enum Key { kName, kChildren, kNumRows, kNanFreq, kCategories, kUnitMeta, kDateFormat, kKeys };
enum Suffix { kUnit, kUnitOfUnit, kDow, kDay, kMonth, kYear, kSuffixes };

struct State {
  Obj np, pd, json, JSONDecodeError, Nominal, MetaNotExtractedError, MetaExtractor, DataFrame, JSON, JSONText;
  std::array<Obj, kKeys> keys;          // the attributes of a meta
  std::array<Obj, kSuffixes> suffixes;  // of the names of unit metas and date parts
  std::array<Obj, 7> weekdays;          // Monday first
  // the classes whose instances take those attributes as any attribute
  // (see bare_meta), each with the version its answer holds for
  struct Plain {
    PyTypeObject* type;
    unsigned int version;
    bool plain;
  };
  std::vector<Plain> plain;
};

State& st(Args& a) { return a.state<State>(); }

const char* const kWeekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

Obj cat(std::initializer_list<Obj> parts) {
  Obj list = tr::new_list();
  for (const Obj& p : parts)
    if (PyList_Append(list.get(), p.get()) < 0) tr::throw_error();
  return Obj::checked(PyUnicode_Join(tr::str("").get(), list.get()));
}

Obj text_of(const Obj& v) { return Obj::checked(PyObject_Format(v.get(), nullptr)); }

[[noreturn]] void raise_with(PyObject* cls, const Obj& message) {
  PyErr_SetObject(cls, message.get());
  tr::throw_error();
}

bool is_nan_float(PyObject* v) {
  // exact texts and integers first: they are no floats, and tell so without a look at the class's bases
  if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v)) return false;
  return PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v));
}

// A column's cells as an exact list and its missing-value mask (isna).
struct Cells {
  Obj values;
  std::vector<char> missing;
  Py_ssize_t size() const { return PyList_GET_SIZE(values.get()); }
};
Cells cells_of(State& s, const Obj& column) {
  Cells c;
  c.values = column.method("to_numpy", kw("dtype", "object")).method("tolist");
  if (!PyList_CheckExact(c.values.get())) tr::raise(PyExc_TypeError, "a column did not convert to a list of values");
  Obj mask = s.np.method("ascontiguousarray", column.method("isna").method("to_numpy", kw("dtype", "bool")));
  tr::Buffer view(mask, PyBUF_C_CONTIGUOUS);
  if (view.count<bool>() != c.size()) tr::raise(PyExc_ValueError, "a column's mask and values differ in length");
  const bool* m = view.data<bool>();
  c.missing.assign(m, m + view.count<bool>());
  return c;
}

// ============================================================================
// Flattening documents into member columns

// A column of member values, one per row; null for a member the row lacks.
// The pointers are borrowed from documents that the caller keeps alive and
// that no Python code touches while flattening runs.  A member names its
// place by a link into the member tree; only leaves get their dotted path
// written out, so a chain of nested objects costs its depth, not its depth
// squared.
struct Member {
  int link;
  std::vector<PyObject*> rows;
  Obj path;  // leaves only
};

// One step of a member path: the member name below the parent link (-1 is
// the column itself).
struct Link {
  int parent;
  PyObject* key;  // borrowed, like the rows
};

struct Paths {
  Obj name;
  std::vector<Link> links;
  mutable Obj prefix;  // "{name}.", made at the first use
  // "{name}.{key}.{key}..." of a link, built once
  Obj of(int link) const {
    if (link >= 0 && links[static_cast<std::size_t>(link)].parent < 0) {
      if (prefix.null()) prefix = Obj::checked(PyUnicode_Concat(name.get(), tr::str(".").get()));
      return Obj::checked(PyUnicode_Concat(prefix.get(), links[static_cast<std::size_t>(link)].key));
    }
    std::vector<PyObject*> keys;
    for (int at = link; at >= 0; at = links[static_cast<std::size_t>(at)].parent)
      keys.push_back(links[static_cast<std::size_t>(at)].key);
    Obj parts = tr::new_list(static_cast<Py_ssize_t>(keys.size() + 1));
    PyList_SET_ITEM(parts.get(), 0, Obj(name).release());
    for (std::size_t i = 0; i < keys.size(); ++i)
      PyList_SET_ITEM(parts.get(), static_cast<Py_ssize_t>(i + 1), Obj::borrow(keys[keys.size() - 1 - i]).release());
    return Obj::checked(PyUnicode_Join(tr::str(".").get(), parts.get()));
  }
};

bool missing_member(PyObject* v) { return v == nullptr || v == Py_None || is_nan_float(v); }

// The members below one link (-1: the column itself) as the rows show them,
// in order of first appearance over the rows.  Rows mostly list their
// members in one order: the member that followed the last one found when a
// row last held it is tried first, then the one that followed that one (the
// row lacks a member), the index of names only when it is another.
class MemberTable {
 public:
  MemberTable(Paths& paths, int parent, std::size_t rows) : paths_(paths), parent_(parent), rows_(rows) {}

  void start_row(std::size_t row) {
    row_ = row;
    last_ = -1;
  }
  // The member of a name object, made when new; the object must outlive the
  // table's members (the parser shares the texts of names between rows, so
  // the same name is mostly the same object).
  long member(PyObject* key) {
    for (long m = after(last_), tries = 0; m >= 0 && tries < 2; m = after(m), ++tries)
      if (key_of(m) == key) return m;
    if (!PyUnicode_CheckExact(key))
      raise_with(PyExc_TypeError, cat({tr::str("member names of column "), text_of(paths_.of(parent_)),
                                       tr::str(" must be texts, got "), tr::str(Py_TYPE(key)->tp_name)}));
    std::size_t i = members_.size();
    Obj fresh = tr::integer(static_cast<long long>(i));
    PyObject* at = PyDict_SetDefault(index_.get(), key, fresh.get());  // borrowed
    if (!at) tr::throw_error();
    if (at != fresh.get()) return PyLong_AsLong(at);
    paths_.links.push_back(Link{parent_, key});
    members_.push_back(Member{static_cast<int>(paths_.links.size() - 1), std::vector<PyObject*>(rows_, nullptr), Obj()});
    follows_.push_back(-1);
    return static_cast<long>(i);
  }
  // One of the members expected next when its name has these code points;
  // -1 otherwise.
  template <class Ch>
  long known(const Ch* chars, Py_ssize_t n) const {
    for (long m = after(last_), tries = 0; m >= 0 && tries < 2; m = after(m), ++tries)
      if (same_text(key_of(m), chars, n)) return m;
    return -1;
  }
  // The value of a member in the current row (borrowed: the caller keeps it).
  void value(long m, PyObject* v) {
    members_[static_cast<std::size_t>(m)].rows[row_] = v;
    follows_[static_cast<std::size_t>(last_ + 1)] = m;
    last_ = m;
  }
  std::vector<Member> take() { return std::move(members_); }

 private:
  // the member expected after member m (-1: at the start of a row); -1 for none
  long after(long m) const {
    long next = follows_[static_cast<std::size_t>(m + 1)];
    if (next < 0 && m + 1 < static_cast<long>(members_.size())) next = m + 1;
    return next;
  }
  PyObject* key_of(long m) const {
    return paths_.links[static_cast<std::size_t>(members_[static_cast<std::size_t>(m)].link)].key;
  }
  template <class Ch>
  static bool same_text(PyObject* key, const Ch* chars, Py_ssize_t n) {
    if (PyUnicode_GET_LENGTH(key) != n) return false;
    int kind = PyUnicode_KIND(key);
    const void* data = PyUnicode_DATA(key);
    if (kind == static_cast<int>(sizeof(Ch))) return std::memcmp(data, chars, sizeof(Ch) * static_cast<std::size_t>(n)) == 0;
    for (Py_ssize_t i = 0; i < n; ++i)
      if (PyUnicode_READ(kind, data, i) != static_cast<Py_UCS4>(chars[i])) return false;
    return true;
  }

  Paths& paths_;
  int parent_;
  std::size_t rows_, row_ = 0;
  long last_ = -1;  // the member found last in the row
  std::vector<Member> members_;
  std::vector<long> follows_{-1};  // [m + 1]: the member that followed member m when a row last held it
  Obj index_ = tr::new_dict();  // member name -> position in members_
};

// The members of the objects below `parent`; a row without an object (null)
// has none.
std::vector<Member> members_of(Paths& paths, int parent, const std::vector<PyObject*>& objects) {
  MemberTable table(paths, parent, objects.size());
  for (std::size_t r = 0; r < objects.size(); ++r) {
    PyObject* d = objects[r];
    if (!d) continue;
    table.start_row(r);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value)) table.value(table.member(key), value);
  }
  return table.take();
}

[[noreturn]] void raise_mixed(const Obj& path) {
  raise_with(PyExc_ValueError, cat({tr::str("member "), path,
                                    tr::str(" holds objects and other values; only columns whose present "
                                            "values are all objects can be unpacked")}));
}

// Whether a member column is expanded: its present values are objects.  A
// member that holds objects beside other values is refused, whichever
// comes first; a member missing from every row stays a plain column.
bool expands(const Paths& paths, const Member& m) {
  bool objects = false, others = false;
  for (PyObject* v : m.rows) {
    if (missing_member(v)) continue;
    (PyDict_CheckExact(v) ? objects : others) = true;
  }
  if (objects && others) raise_mixed(paths.of(m.link));
  return objects;
}

// The objects of an expanded member: a missing member is an empty object;
// any other value cannot be spread over member columns.
std::vector<PyObject*> objects_of(const Paths& paths, const Member& m) {
  std::vector<PyObject*> objects(m.rows.size(), nullptr);
  for (std::size_t r = 0; r < m.rows.size(); ++r) {
    PyObject* v = m.rows[r];
    if (missing_member(v)) continue;
    if (!PyDict_CheckExact(v)) raise_mixed(paths.of(m.link));
    objects[r] = v;
  }
  return objects;
}

// The leaf member columns below the members `pending` of the column
// `paths.name`, depth first: the members of an object take the place of the
// object's column.  `deep` expands nested objects; otherwise one level only.
std::vector<Member> flatten(Paths& paths, std::vector<Member> pending, bool deep) {
  std::vector<Member> leaves;
  std::reverse(pending.begin(), pending.end());
  Obj seen = Obj::checked(PySet_New(nullptr));
  while (!pending.empty()) {
    Member m = std::move(pending.back());
    pending.pop_back();
    if (deep && expands(paths, m)) {
      std::vector<Member> inner = members_of(paths, m.link, objects_of(paths, m));
      for (auto it = inner.rbegin(); it != inner.rend(); ++it) pending.push_back(std::move(*it));
      continue;
    }
    m.path = paths.of(m.link);
    int known = PySet_Contains(seen.get(), m.path.get());
    if (known < 0) tr::throw_error();
    // a member name holding "." can repeat the path of a nested member
    if (known) raise_with(PyExc_ValueError, cat({tr::str("cannot insert "), m.path, tr::str(", already exists")}));
    if (PySet_Add(seen.get(), m.path.get()) < 0) tr::throw_error();
    leaves.push_back(std::move(m));
  }
  return leaves;
}

std::vector<Member> flatten(const Obj& name, const std::vector<PyObject*>& objects, bool deep) {
  Paths paths{name, {}};
  return flatten(paths, members_of(paths, -1, objects), deep);
}

// A frame of the leaf columns on `index`: absent and null members are NaN,
// and pandas infers each column's dtype as it does for a frame of records.
Obj leaves_frame(State& s, const std::vector<Member>& leaves, const Obj& index) {
  Obj data = tr::new_dict();
  Obj nan = tr::floating(NAN);
  for (const Member& m : leaves) {
    Py_ssize_t n = static_cast<Py_ssize_t>(m.rows.size());
    Obj column = tr::new_list(n);
    for (Py_ssize_t r = 0; r < n; ++r) {
      PyObject* v = m.rows[static_cast<std::size_t>(r)];
      PyObject* cell = (v == nullptr || v == Py_None) ? nan.get() : v;
      Py_INCREF(cell);
      PyList_SET_ITEM(column.get(), r, cell);
    }
    data.setitem(m.path, column);
  }
  Obj columns = tr::new_list();
  for (const Member& m : leaves) columns.method("append", m.path);
  return s.DataFrame.call(data, kw("index", index), kw("columns", columns));
}

// Whether a column holds a JSON array (a list) in any present cell.
bool holds_array(const Cells& cells) {
  for (Py_ssize_t r = 0; r < cells.size(); ++r)
    if (!cells.missing[static_cast<std::size_t>(r)] && PyList_Check(PyList_GET_ITEM(cells.values.get(), r)))
      return true;
  return false;
}

[[noreturn]] void raise_unwritable(PyObject* bad, bool key);

// A value as json.dumps writes it.
Obj json_text(PyObject* v) {
  tj::Writer w;
  PyObject* bad = nullptr;
  if (!w.value(v, bad)) raise_unwritable(bad, w.key_refused);
  return Obj::checked(PyUnicode_DecodeASCII(w.out.data(), static_cast<Py_ssize_t>(w.out.size()), nullptr));
}

// The cells as a column of their JSON texts, as json.dumps writes them;
// missing cells stay NaN.  A member whose values are arrays is described by
// these texts: they compare, hash and count like any category.
Obj json_texts(State& s, const Cells& cells, const Obj& index) {
  Py_ssize_t n = cells.size();
  Obj out = tr::new_list(n);
  Obj nan = tr::floating(NAN);
  for (Py_ssize_t r = 0; r < n; ++r) {
    Obj cell = cells.missing[static_cast<std::size_t>(r)] ? nan : json_text(PyList_GET_ITEM(cells.values.get(), r));
    PyList_SET_ITEM(out.get(), r, cell.release());
  }
  return s.pd.attr("Series").call(out, kw("index", index), kw("dtype", "object"));
}

// Parses every cell of a text column.  Returns false when a cell is neither
// missing nor text (the column is then not made of JSON texts) or when a
// document is not an object; `docs` holds the object of each row, or null
// for a missing cell and a null document.
// Pauses the cyclic garbage collector while it lives: parsing creates many
// containers, none of them in a cycle, which would otherwise trigger
// collections over everything the process holds.
struct GcPause {
  int was_enabled = PyGC_Disable();
  ~GcPause() {
    if (was_enabled) PyGC_Enable();
  }
  // lets the collector run meanwhile (while other code runs), then pauses it again
  template <class F> auto resumed(F&& f) {
    struct Again {
      int was_enabled;
      ~Again() {
        if (was_enabled) PyGC_Disable();
      }
    } again{was_enabled};
    if (was_enabled) PyGC_Enable();
    return f();
  }
};

Obj parse_text(State& s, PyObject* cell, PyObject* memo) {
  try {
    return tj::parse(cell, memo);
  } catch (const tj::ParseError& e) {
    Obj exc = s.JSONDecodeError.call(e.message, Obj::borrow(cell), static_cast<long long>(e.pos));
    tr::raise_instance(exc);
  }
}

// What the parser reads of a document's members goes into a table of
// members, kept alive by `held`.
struct HeldMembers {
  MemberTable& table;
  std::vector<Obj>& held;
  template <class Ch>
  long known(const Ch* chars, Py_ssize_t length) const {
    return table.known(chars, length);
  }
  long member(Obj name) {
    held.push_back(name);
    return table.member(name.get());
  }
  void value(long m, Obj v) {
    table.value(m, v.get());
    held.push_back(std::move(v));
  }
};

// Reads the documents of a column member by member into `table`: a text
// straight from its characters, without making the document's object (only
// its members' values and new member names), a document of bytes through
// json.loads.  Returns false when a cell is neither missing nor text (the
// column is then not made of JSON texts) or when a document is not an
// object; a missing cell and a null document have no members.  `held` keeps
// what the table's members point to.
bool read_column(State& s, const Cells& cells, MemberTable& table, std::vector<Obj>& held) {
  GcPause pause;
  Py_ssize_t n = cells.size();
  bool objects_only = true;
  Obj memo = tr::new_dict();
  HeldMembers sink{table, held};
  for (Py_ssize_t r = 0; r < n; ++r) {
    if (cells.missing[static_cast<std::size_t>(r)]) continue;  // a missing cell is an empty document
    // owned: the bytes branch runs Python code (json.loads) while the cell is in use
    const Obj cell_ref = Obj::borrow(PyList_GET_ITEM(cells.values.get(), r));
    PyObject* cell = cell_ref.get();
    table.start_row(static_cast<std::size_t>(r));
    Obj doc;
    if (PyUnicode_Check(cell)) {
      try {
        if (tj::read_members(cell, memo.get(), sink)) continue;
      } catch (const tj::ParseError& e) {
        Obj exc = s.JSONDecodeError.call(e.message, Obj::borrow(cell), static_cast<long long>(e.pos));
        tr::raise_instance(exc);
      }
      doc = parse_text(s, cell, memo.get());
    } else if (PyBytes_Check(cell) || PyByteArray_Check(cell)) {
      doc = s.json.method("loads", Obj::borrow(cell));  // the parser decides the encoding
    } else {
      return false;
    }
    if (doc.is_none()) continue;
    if (!PyDict_CheckExact(doc.get())) {
      objects_only = false;
      continue;
    }
    held.push_back(doc);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(doc.get(), &pos, &key, &value)) table.value(table.member(key), value);
  }
  return objects_only;
}

// The leaf member columns of a column of JSON texts, nested objects
// expanded; false when the column does not hold JSON objects.  The leaves
// point into `held`.
bool leaves_of(State& s, const Obj& sr, const Obj& name, std::vector<Obj>& held, std::vector<Member>& leaves) {
  Cells cells = cells_of(s, sr);
  Paths paths{name, {}};
  MemberTable table(paths, -1, static_cast<std::size_t>(cells.size()));
  if (!read_column(s, cells, table, held)) return false;
  leaves = flatten(paths, table.take(), true);
  return true;
}

// ============================================================================
// Writing member columns back as documents

// The member paths below the column name as a tree whose nodes keep their
// members in order of first appearance; a leaf refers to a child column.
struct Node {
  Obj key_text;           // the member name, written as JSON
  std::vector<int> kids;  // node indices
  int column = -1;        // the child column whose value this node holds
  int first_leaf = 0, end_leaf = 0;  // the range of columns below, in `order`
};

struct Tree {
  std::vector<Node> nodes;
  std::vector<Obj> lookup;  // per node: member name -> child node index
  std::vector<int> order;   // columns in depth-first order
};

Tree build_tree(const std::vector<Obj>& keys) {
  Tree t;
  t.nodes.push_back(Node{});
  t.lookup.push_back(tr::new_dict());
  Obj dot = tr::str(".");
  for (std::size_t c = 0; c < keys.size(); ++c) {
    Obj parts = Obj::checked(PyUnicode_Split(keys[c].get(), dot.get(), -1));
    int node = 0;
    for (Obj& part : tr::items(parts)) {
      PyObject* at = PyDict_GetItemWithError(t.lookup[static_cast<std::size_t>(node)].get(), part.get());
      if (at) {
        node = static_cast<int>(PyLong_AsLong(at));
        continue;
      }
      if (PyErr_Occurred()) tr::throw_error();
      int next = static_cast<int>(t.nodes.size());
      tj::Writer w;
      w.string(part.get());
      Node fresh;
      fresh.key_text = tr::str(w.out);
      t.nodes.push_back(std::move(fresh));
      t.lookup.push_back(tr::new_dict());
      t.lookup[static_cast<std::size_t>(node)].setitem(part, tr::integer(next));
      t.nodes[static_cast<std::size_t>(node)].kids.push_back(next);
      node = next;
    }
    if (t.nodes[static_cast<std::size_t>(node)].column >= 0)
      raise_with(PyExc_ValueError, cat({tr::str("two children write the member "), keys[c]}));
    t.nodes[static_cast<std::size_t>(node)].column = static_cast<int>(c);
  }
  // number the columns depth first, so that every node's columns form one range
  struct Step { int node; std::size_t kid; };
  std::vector<Step> stack{{0, 0}};
  while (!stack.empty()) {
    Step& top = stack.back();
    Node& n = t.nodes[static_cast<std::size_t>(top.node)];
    if (top.kid == 0) {
      n.first_leaf = static_cast<int>(t.order.size());
      if (n.column >= 0) t.order.push_back(n.column);
    }
    if (top.kid < n.kids.size()) {
      int kid = n.kids[top.kid++];
      stack.push_back(Step{kid, 0});
      continue;
    }
    n.end_leaf = static_cast<int>(t.order.size());
    stack.pop_back();
  }
  return t;
}

// The cell as the frame's records give it: numpy scalars as Python numbers.
Obj native_value(State& s, PyObject* v) {
  if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || v == Py_None || PyList_Check(v) ||
      PyDict_Check(v) || PyTuple_Check(v))
    return Obj::borrow(v);
  Obj value = Obj::borrow(v);
  if (tr::isinstance(value, s.np.attr("number")) || tr::isinstance(value, s.np.attr("bool_")))
    return value.method("item");
  return value;
}

[[noreturn]] void raise_unwritable(PyObject* bad, bool key) {
  if (bad == nullptr) tr::raise(PyExc_ValueError, "Circular reference detected");
  if (key)
    raise_with(PyExc_TypeError, cat({tr::str("keys must be str, int, float, bool or None, not "),
                                     tr::str(Py_TYPE(bad)->tp_name)}));
  raise_with(PyExc_TypeError,
             cat({tr::str("Object of type "), tr::str(Py_TYPE(bad)->tp_name), tr::str(" is not JSON serializable")}));
}

// One JSON text per row from the child columns (`keys` are their paths below
// the column name, `columns` their cells).
Obj write_documents(State& s, const std::vector<Obj>& keys, const std::vector<Cells>& columns, Py_ssize_t n) {
  Tree t = build_tree(keys);
  std::size_t k = columns.size();
  Obj texts = tr::new_list(n);
  std::vector<int> present_before(t.order.size() + 1);
  std::vector<Obj> row(k);
  for (Py_ssize_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < k; ++c) {
      const Cells& cells = columns[c];
      row[c] = cells.missing[static_cast<std::size_t>(r)] ? Obj()
                                                           : native_value(s, PyList_GET_ITEM(cells.values.get(), r));
    }
    for (std::size_t i = 0; i < t.order.size(); ++i)
      present_before[i + 1] = present_before[i] + (row[static_cast<std::size_t>(t.order[i])].null() ? 0 : 1);
    auto present = [&](const Node& nd) { return present_before[nd.end_leaf] > present_before[nd.first_leaf]; };

    tj::Writer w;
    struct Step { int node; std::size_t kid; bool wrote; };
    std::vector<Step> stack{{0, 0, false}};
    w.out.push_back('{');
    while (!stack.empty()) {
      Step& top = stack.back();
      const Node& nd = t.nodes[static_cast<std::size_t>(top.node)];
      if (top.kid < nd.kids.size()) {
        const Node& kid = t.nodes[static_cast<std::size_t>(nd.kids[top.kid++])];
        if (!present(kid)) continue;
        if (top.wrote) w.out += ", ";
        top.wrote = true;
        w.out += PyUnicode_AsUTF8(kid.key_text.get());
        w.out += ": ";
        bool has_value = kid.column >= 0 && !row[static_cast<std::size_t>(kid.column)].null();
        bool has_members = present_before[kid.end_leaf] - present_before[kid.first_leaf] > (has_value ? 1 : 0);
        if (has_value && has_members)
          raise_with(PyExc_ValueError, cat({tr::str("row "), tr::integer(r).method("__str__"),
                                            tr::str(" holds a value and members under the same member name")}));
        if (has_value) {
          PyObject* bad = nullptr;
          if (!w.value(row[static_cast<std::size_t>(kid.column)].get(), bad)) raise_unwritable(bad, w.key_refused);
          continue;
        }
        w.out.push_back('{');
        stack.push_back(Step{static_cast<int>(&kid - t.nodes.data()), 0, false});
        continue;
      }
      w.out.push_back('}');
      stack.pop_back();
    }
    PyList_SET_ITEM(texts.get(), r, Obj::checked(PyUnicode_DecodeASCII(w.out.data(), static_cast<Py_ssize_t>(w.out.size()), nullptr)).release());
  }
  return texts;
}

// The position of a column in the frame; a label held by several columns
// has none.
long long position_of(const Obj& df, const Obj& label) {
  Obj loc = df.attr("columns").method("get_loc", label);
  if (!PyLong_CheckExact(loc.get()))
    raise_with(PyExc_ValueError, cat({tr::str("column "), text_of(label), tr::str(" occurs more than once in the frame")}));
  return loc.as_ll();
}

// ============================================================================
// The meta

Obj json_init(Args& a) {
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5];
  tr::super(st(a).JSON, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows));
  return {};
}

Obj json_params(Args& a) {
  Obj self = a[0];
  Obj params = tr::new_dict();
  for (Obj& child : tr::items(self.attr("children"))) {
    Obj name = child.attr("name");
    params.setitem(PyUnicode_CheckExact(name.get()) ? name : Obj::checked(PyObject_Str(name.get())), "None");
  }
  return params;
}

Obj json_labels(Args& a) {
  Obj self = a[0];
  Obj labels = tr::list_of(self.method("keys"));
  if (labels.len() == 0) tr::raise(st(a).MetaNotExtractedError);
  return labels;
}

Obj json_extract(Args& a) {
  Obj self = a[0], df = a[1];
  tr::super(st(a).JSON, self).method("extract", df);
  return self;
}

Obj json_is_dict(Args& a) {
  Obj sr = a[0];
  Cells cells = cells_of(st(a), sr);
  for (Py_ssize_t r = 0; r < cells.size(); ++r)
    if (!cells.missing[static_cast<std::size_t>(r)])
      return tr::boolean(PyDict_CheckExact(PyList_GET_ITEM(cells.values.get(), r)));
  // nothing to look at, as indexing the empty result of dropna finds
  tr::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
}

// Replaces the column `name` at position `col_index` by its members.
void unpack_in_place(State& s, const Obj& name, long long col_index, const Obj& df) {
  Cells cells = cells_of(s, df.item(name));
  std::vector<PyObject*> objects(static_cast<std::size_t>(cells.size()), nullptr);
  for (Py_ssize_t r = 0; r < cells.size(); ++r) {
    if (cells.missing[static_cast<std::size_t>(r)]) continue;
    PyObject* v = PyList_GET_ITEM(cells.values.get(), r);
    if (!PyDict_CheckExact(v)) raise_mixed(text_of(name));
    objects[static_cast<std::size_t>(r)] = v;
  }
  std::vector<Member> members = flatten(name, objects, false);
  // the frame holds its own references to the member values before any
  // further Python code runs
  Obj frame = leaves_frame(s, members, df.attr("index"));
  Obj columns = df.attr("columns");
  for (const Member& m : members)
    if (columns.contains(m.path)) raise_with(PyExc_ValueError, cat({tr::str("cannot insert "), m.path, tr::str(", already exists")}));
  for (std::size_t j = 0; j < members.size(); ++j)
    df.method("insert", col_index + static_cast<long long>(j), members[j].path,
              frame.item(members[j].path).attr("array"));
  df.method("drop", kw("columns", name), kw("inplace", true));
}

Obj json_unpack_one(Args& a) {
  Obj name = a[0], col_index = a[1], df = a[2];
  unpack_in_place(st(a), name, col_index.as_ll(), df);
  return {};
}

Obj json_unpack_json(Args& a) {
  Obj sr = a[0], name = a[1];
  State& s = st(a);
  std::vector<Obj> docs;
  std::vector<Member> leaves;
  if (!leaves_of(s, sr, name, docs, leaves)) return sr;
  return leaves_frame(s, leaves, sr.attr("index"));
}

Obj json_convert(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  long long at = position_of(df, name);
  Obj unpacked = s.JSON.method("unpack_json", df.item(name), name);
  Obj keys = tr::list_of(self.method("keys"));
  Obj children = self.attr("children");
  std::vector<Obj> values;
  for (Py_ssize_t i = 0; i < keys.len(); ++i) {
    Obj child = children.item(i);
    Obj column = unpacked.item(keys.item(i));
    if (tr::isinstance(child, s.JSONText)) column = json_texts(s, cells_of(s, column), column.attr("index"));
    values.push_back(column.method("astype", child.attr("pd_dtype")).attr("array"));
  }
  Obj columns = df.attr("columns");
  for (Py_ssize_t i = 0; i < keys.len(); ++i)
    if (!keys.item(i).eq(name).truthy() && columns.contains(keys.item(i)))
      raise_with(PyExc_ValueError, cat({tr::str("cannot insert "), text_of(keys.item(i)), tr::str(", already exists")}));
  // the text column goes first, so a child labelled like it can take its place
  df.method("drop", kw("columns", name), kw("inplace", true));
  for (Py_ssize_t i = 0; i < keys.len(); ++i) df.method("insert", at + i, keys.item(i), values[static_cast<std::size_t>(i)]);
  return {};
}

Obj json_get_dict(Args& a) {
  Obj columns = a[0], key_index = a[1];
  long long ki = key_index.as_ll();
  Obj dot = tr::str(".");
  Obj groups = tr::new_dict();
  for (Obj& col : tr::items(columns)) {
    Obj parts = tr::list_of(col.method("split", "."));
    Py_ssize_t n = parts.len();
    if (n <= ki) return tr::new_dict();
    Obj head = Obj::checked(PyUnicode_Join(dot.get(), Obj::checked(PyList_GetSlice(parts.get(), 0, ki + 1)).get()));
    Obj value = Obj::checked(PyUnicode_Join(dot.get(), Obj::checked(PyList_GetSlice(parts.get(), 0, ki + 2)).get()));
    groups.method("setdefault", head, tr::new_list()).method("append", value);
  }
  for (Obj& key : tr::items(tr::list_of(groups))) groups.setitem(key, tr::list_of(tr::set_of(groups.item(key))));
  return groups;
}

// Packs the members of `key` into one column of objects, nested by the
// members' paths below the key, at the position of its first member column.
void pack_key(State& s, const Obj& df, const Obj& key, const Obj& columns) {
  Py_ssize_t prefix = PyUnicode_GET_LENGTH(key.get()) + 1;
  std::vector<Obj> paths;
  std::vector<Cells> cells;
  Py_ssize_t n = df.len();
  for (Obj& col : tr::items(columns)) {
    paths.push_back(Obj::checked(PyUnicode_Substring(col.get(), prefix, PY_SSIZE_T_MAX)));
    cells.push_back(cells_of(s, df.item(col)));
  }
  Obj dot = tr::str(".");
  Obj packed = tr::new_list(n);
  for (Py_ssize_t r = 0; r < n; ++r) {
    Obj doc = tr::new_dict();
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (cells[c].missing[static_cast<std::size_t>(r)]) continue;
      Obj parts = Obj::checked(PyUnicode_Split(paths[c].get(), dot.get(), -1));
      Obj node = doc;
      Py_ssize_t np_ = PyList_GET_SIZE(parts.get());
      for (Py_ssize_t p = 0; p + 1 < np_; ++p) {
        PyObject* part = PyList_GET_ITEM(parts.get(), p);
        PyObject* inner = PyDict_GetItemWithError(node.get(), part);
        if (!inner) {
          if (PyErr_Occurred()) tr::throw_error();
          Obj fresh = tr::new_dict();
          if (PyDict_SetItem(node.get(), part, fresh.get()) < 0) tr::throw_error();
          node = fresh;
        } else if (PyDict_CheckExact(inner)) {
          node = Obj::borrow(inner);
        } else {
          raise_with(PyExc_ValueError, cat({tr::str("a row holds a value and members under "), key, dot, paths[c]}));
        }
      }
      PyObject* v = PyList_GET_ITEM(cells[c].values.get(), static_cast<Py_ssize_t>(r));
      if (PyDict_SetItem(node.get(), PyList_GET_ITEM(parts.get(), np_ - 1), v) < 0) tr::throw_error();
    }
    PyObject* cell = PyDict_GET_SIZE(doc.get()) == 0 ? s.pd.attr("NA").release() : doc.release();
    PyList_SET_ITEM(packed.get(), r, cell);
  }
  Obj at = df.attr("columns").method("get_loc", columns.item(0));
  Obj column = s.pd.attr("Series").call(packed, kw("index", df.attr("index")), kw("dtype", "object"));
  df.method("drop", kw("columns", columns), kw("inplace", true));
  df.method("insert", at, key, column.attr("array"));
}

Obj json_repack_json(Args& a) {
  Obj df = a[0], keys = a[1], key_index = a[2];
  State& s = st(a);
  Obj get_dict = s.JSON.attr("_get_dict");
  // the levels still to pack, innermost last, instead of recursing
  struct Level { Obj keys; Py_ssize_t i; long long key_index; };
  std::vector<Level> stack{{tr::list_of(keys), 0, key_index.as_ll()}};
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.i >= level.keys.len()) {
      stack.pop_back();
      continue;
    }
    Obj key = level.keys.item(level.i++);
    long long ki = level.key_index;
    Obj prefix = cat({key, tr::str(".")});
    Obj columns = tr::new_list();
    for (Obj& col : tr::items(tr::list_of(df.attr("columns"))))
      if (PyUnicode_Check(col.get()) && col.method("startswith", prefix).truthy()) columns.method("append", col);
    Obj col_dict = get_dict.call(columns, ki + 1);
    if (col_dict.len() == 0) continue;
    Obj deeper = get_dict.call(columns, ki + 2);
    if (deeper.len() != 0) {
      stack.push_back(Level{tr::list_of(col_dict), 0, ki + 1});
      continue;
    }
    pack_key(s, df, key, columns);
  }
  return {};
}

Obj json_revert(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj first = tr::list_of(self.method("keys"));
  Py_ssize_t n = df.len();
  auto refuse_existing = [&] {
    if (df.attr("columns").contains(name))
      raise_with(PyExc_ValueError, cat({tr::str("cannot insert "), text_of(name), tr::str(", already exists")}));
  };
  if (first.len() == 0) {
    // documents without members: every row is the empty document, after the
    // frame's columns
    refuse_existing();
    Obj texts = tr::new_list(n);
    Obj empty = tr::str("{}");
    for (Py_ssize_t r = 0; r < n; ++r) PyList_SET_ITEM(texts.get(), r, Obj(empty).release());
    df.method("insert", df.attr("columns").len(), name, texts);
    return {};
  }
  long long col_index = position_of(df, first.item(0));
  Obj labels = self.attr("labels");
  Obj children = self.attr("children");
  Py_ssize_t cut = PyUnicode_GET_LENGTH(text_of(name).get()) + 1;
  std::vector<Obj> keys;
  std::vector<Cells> columns;
  Obj memo = tr::new_dict();
  Py_ssize_t i = 0;
  for (Obj& label : tr::items(labels)) {
    Obj text = PyUnicode_Check(label.get()) ? label : text_of(label);
    keys.push_back(Obj::checked(PyUnicode_Substring(text.get(), cut, PY_SSIZE_T_MAX)));
    columns.push_back(cells_of(s, df.item(label)));
    Cells& cells = columns.back();
    if (cells.size() != n) tr::raise(PyExc_ValueError, "a child column differs in length from the frame");
    // a member described by JSON texts gets its values back from them
    if (tr::isinstance(children.item(i++), s.JSONText))
      for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* cell = PyList_GET_ITEM(cells.values.get(), r);
        if (cells.missing[static_cast<std::size_t>(r)] || !PyUnicode_Check(cell)) continue;
        Obj value = parse_text(s, cell, memo.get());
        if (PyList_SetItem(cells.values.get(), r, value.release()) < 0) tr::throw_error();
      }
  }
  refuse_existing();
  Obj texts = write_documents(s, keys, columns, n);
  df.method("insert", col_index, name, texts);
  df.method("drop", kw("columns", labels), kw("inplace", true));
  return {};
}

// The dictionary form of many members is a tree of millions of dicts and
// lists, none in a cycle: the collector is paused while it grows, or every
// collection would walk it again.
Obj json_to_dict(Args& a) {
  Obj self = a[0];
  GcPause pause;
  Obj d = tr::super(st(a).JSON, self).method("to_dict");
  Obj add = tr::new_dict();
  add.setitem("labels", self.attr("params"));
  d.method("update", add);
  return d;
}

Obj json_from_dict(Args& a) {
  Obj cls = a[0], d = a[1];
  State& s = st(a);
  Obj name = d.item("name");
  Obj num_rows = d.method("get", "num_rows", nullptr);
  Obj nan_freq = d.method("get", "nan_freq", nullptr);
  Obj categories = d.method("get", "categories", nullptr);
  Obj children = s.Nominal.method("children_from_dict", d);
  return cls.call(kw("name", name), kw("children", children), kw("num_rows", num_rows), kw("nan_freq", nan_freq),
                  kw("categories", categories));
}

// The metas the extractor describes for the member columns of `frame`;
// members holding arrays are described by the JSON texts of their values.
Obj extracted_children(State& s, Obj frame) {
  Obj as_texts = Obj::checked(PySet_New(nullptr));
  // pandas takes a write to a frame that only one reference holds for a
  // chained assignment; a second one keeps it quiet
  Obj held = frame;
  for (Obj& col : tr::items(tr::list_of(frame.attr("columns")))) {
    Cells cells = cells_of(s, frame.item(col));
    if (!holds_array(cells)) continue;
    frame.setitem(col, json_texts(s, cells, frame.attr("index")));
    if (PySet_Add(as_texts.get(), col.get()) < 0) tr::throw_error();
  }
  Obj children = tr::list_of(s.MetaExtractor.call().method("extract", frame).attr("children"));
  for (Py_ssize_t i = 0; i < children.len(); ++i) {
    Obj child = children.item(i);
    if (as_texts.contains(child.attr("name")))
      children.setitem(tr::integer(i), s.JSONText.method("from_dict", child.method("to_dict")));
  }
  return children;
}

// ============================================================================
// Describing member columns in bulk
//
// Member columns of the common kinds are described here, over the values
// themselves, exactly as the extractor describes the column pandas infers
// for them:
//   int64 (integers only, none missing): Integer, or IntegerBool for 0 and 1
//   float64 (numbers with a float or a missing value): Float
//   bool (truth values only, none missing): Bool
//   object (texts and truth values) that cannot hold dates: String
//   object (texts only) that the datetime module reads: DateTime when a
//     listed format reads every text, its instants those to_datetime reads,
//     with the weekday, day, month and year part metas; String otherwise
//   a member holding arrays, by the JSON texts of its values: JSONText
// A meta holds its share of missing values and its sorted distinct values;
// a number or date meta also a unit meta of the sorted distinct gaps
// between neighbouring sorted values.  Values whose arithmetic could part
// from pandas' (integers beyond 2**52, infinities, a negative zero), texts
// whose reading only get_date_format can decide and every other member go
// through the extractor.

enum class Kind { Other, Int, Float, Bool, Text, Array, MaybeDate, Date };

constexpr long long kExactInt = 1LL << 52;  // integers and their gaps exact as floats

// What tells a column of texts from one of dates: every listed date format
// reads at least one digit, so a text without digits (other than a
// missing-value text, which the format search drops) parses under none;
// when every format begins with a number or a month name, neither does a
// text that begins with a sign such as "[" or a quote, a text longer than
// any format reads, or one holding a character none reads ("_", "x").
struct DateCheck {
  bool needed = false;   // dates are inferred at all
  bool digits = false;   // every listed format reads a digit
  bool leading = false;  // every listed format begins with a number or a month name
  bool bounded = false;  // every listed format reads texts of at most `widest` characters other than blanks
  std::size_t widest = 0;
  // when bounded: the ASCII characters some listed format reads (either case of a letter)
  std::array<bool, 128> readable{};
  std::vector<Obj> missing_texts;
  // the datetime module's reading of many text columns at once, when the
  // extractor would ask that module (the value package's get_date_format and
  // DateTime are its own); null otherwise
  Obj reader;
};

DateCheck date_check(const Obj& value) {
  DateCheck c;
  if (!value.hasattr("get_date_format")) return c;
  c.needed = true;
  Obj module = tr::import("tessaly.metadata.value.datetime");
  c.missing_texts = tr::items(module.attr("MISSING_VALUE_FORMATS"));
  if (value.attr("get_date_format").is(module.attr("get_date_format")) && value.hasattr("DateTime") &&
      value.attr("DateTime").is(module.attr("DateTime")) && module.hasattr("_parse_text_columns"))
    c.reader = module.attr("_parse_text_columns");
  c.digits = c.leading = c.bounded = true;
  auto read = [&c](Py_UCS4 ch) {
    if (ch >= 128) return false;
    c.readable[ch] = true;
    if (std::isalpha(static_cast<int>(ch))) {
      c.readable[static_cast<std::size_t>(std::tolower(static_cast<int>(ch)))] = true;
      c.readable[static_cast<std::size_t>(std::toupper(static_cast<int>(ch)))] = true;
    }
    return true;
  };
  for (int ch = 0; ch < 128; ++ch)
    if (std::isdigit(ch) || Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(ch))) read(static_cast<Py_UCS4>(ch));
  // month names are read by their abbreviations in the current locale
  std::size_t month_width = 0;
  std::vector<Obj> months = tr::items(tr::import("calendar").attr("month_abbr"));
  for (Obj& name : months) month_width = std::max(month_width, static_cast<std::size_t>(name.len()));
  auto directive = [](Py_UCS4 d, std::string_view of) {
    return d < 128 && of.find(static_cast<char>(d)) != std::string_view::npos;
  };
  for (Obj& format : tr::items(module.attr("DATE_FORMATS"))) {
    if (!PyUnicode_Check(format.get())) return c.digits = c.leading = false, c;
    Py_ssize_t n = PyUnicode_GET_LENGTH(format.get());
    if (n < 2 || PyUnicode_READ_CHAR(format.get(), 0) != '%' || !directive(PyUnicode_READ_CHAR(format.get(), 1), "dmyYHMSb"))
      c.leading = false;
    // the most characters other than blanks a text read under the format holds:
    // a blank of the format reads any run of blanks
    bool reads_digit = false;
    std::size_t width = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 ch = PyUnicode_READ_CHAR(format.get(), i);
      if (ch != '%') {
        width += Py_UNICODE_ISSPACE(ch) ? 0 : 1;
        if (!read(ch)) c.bounded = false;
        continue;
      }
      Py_UCS4 d = i + 1 < n ? PyUnicode_READ_CHAR(format.get(), ++i) : 0;
      reads_digit = reads_digit || directive(d, "dmyYHMS");
      if (d == '%') {
        width += 1;
        read('%');
      } else if (directive(d, "dmyHMS")) {
        width += 2;
      } else if (d == 'Y') {
        width += 4;
      } else if (d == 'f') {
        width += 6;
      } else if (d == 'b') {
        width += month_width;
        for (Obj& name : months)
          for (Py_ssize_t k = 0; k < name.len(); ++k)
            if (!read(PyUnicode_READ_CHAR(name.get(), k))) c.bounded = false;
      } else {
        c.bounded = false;
      }
    }
    if (!reads_digit) return c.digits = c.leading = c.bounded = false, c;
    c.widest = std::max(c.widest, width);
  }
  return c;
}

// The code points of a text, read through its own kind.
struct Chars {
  int kind;
  const void* data;
  Py_ssize_t n;
  explicit Chars(PyObject* text)
      : kind(PyUnicode_KIND(text)), data(PyUnicode_DATA(text)), n(PyUnicode_GET_LENGTH(text)) {}
  Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

bool has_digit(const Chars& text) {
  for (Py_ssize_t i = 0; i < text.n; ++i) {
    Py_UCS4 ch = text[i];
    if (ch < 128 ? (ch >= '0' && ch <= '9')
                 : (Py_UNICODE_ISDIGIT(ch) || Py_UNICODE_ISDECIMAL(ch) || Py_UNICODE_ISNUMERIC(ch)))
      return true;
  }
  return false;
}

// Whether a text parses under no listed format; false also for a
// missing-value text.
bool not_a_date(const DateCheck& dates, PyObject* value) {
  if (!dates.digits) return false;
  const Chars text(value);
  if (!has_digit(text)) return true;
  Py_ssize_t n = text.n;
  if (dates.leading && n > 0) {
    Py_UCS4 first = text[0];
    if (!Py_UNICODE_ISALNUM(first) && !Py_UNICODE_ISSPACE(first)) return true;
  }
  if (dates.bounded && static_cast<std::size_t>(n) > dates.widest) {
    std::size_t filled = 0;
    for (Py_ssize_t i = 0; i < n; ++i) filled += Py_UNICODE_ISSPACE(text[i]) ? 0 : 1;
    if (filled > dates.widest) return true;
  }
  // a character no listed format reads
  if (dates.bounded)
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 ch = text[i];
      if (ch < 128 && !dates.readable[ch]) return true;
    }
  return false;
}

bool equals(PyObject* a, PyObject* b) {
  int eq = PyObject_RichCompareBool(a, b, Py_EQ);
  if (eq < 0) tr::throw_error();
  return eq == 1;
}

// v == t for a text v: compared here when t is a text too.
bool same_text(PyObject* v, PyObject* t) {
  if (!PyUnicode_CheckExact(t)) return equals(v, t);
  Py_ssize_t n = PyUnicode_GET_LENGTH(v);
  return n == PyUnicode_GET_LENGTH(t) && PyUnicode_KIND(v) == PyUnicode_KIND(t) &&
         std::memcmp(PyUnicode_DATA(v), PyUnicode_DATA(t), static_cast<std::size_t>(n) * PyUnicode_KIND(v)) == 0;
}

struct Values {
  Kind kind = Kind::Other;
  std::vector<long long> ints;
  std::vector<double> floats;
  Py_ssize_t missing = 0;
  bool has_false = false, has_true = false;
};

// The kind of a member column, and its values for a column of numbers.
Values values_of(const Member& m, const DateCheck& dates, bool with_bool) {
  Values out;
  bool any_float = false, any_text = false, any_number = false, not_dates = !dates.needed;
  for (PyObject* v : m.rows) {
    if (missing_member(v)) {
      ++out.missing;
      continue;
    }
    if (PyBool_Check(v)) {
      (v == Py_True ? out.has_true : out.has_false) = true;
      not_dates = not_dates || dates.digits;  // str(True) holds no digit
    } else if (PyUnicode_CheckExact(v)) {
      any_text = true;
      // a missing-value text drops the rows beside it (by index label) from the format search
      for (const Obj& t : dates.missing_texts)
        if (same_text(v, t.get())) return Values{};
      if (!not_dates && not_a_date(dates, v)) not_dates = true;
    } else if (PyLong_CheckExact(v)) {
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow || x > kExactInt || x < -kExactInt) return Values{};
      out.ints.push_back(x);
      any_number = true;
    } else if (PyFloat_CheckExact(v)) {
      double d = PyFloat_AS_DOUBLE(v);
      if (!std::isfinite(d) || (d == 0.0 && std::signbit(d))) return Values{};
      out.floats.push_back(d);
      any_float = any_number = true;
    } else if (PyList_Check(v)) {
      out.kind = Kind::Array;
    } else {
      return Values{};
    }
  }
  if (out.kind == Kind::Array) return out;
  bool any_bool = out.has_true || out.has_false;
  if (any_number) {
    if (any_bool || any_text) return Values{};
    if (out.missing == 0 && !any_float) {
      out.kind = Kind::Int;
      return out;
    }
    // pandas turns the integers of a column holding floats or missing values into floats
    for (long long x : out.ints) out.floats.push_back(static_cast<double>(x));
    out.ints.clear();
    out.kind = Kind::Float;
  } else if (any_text || (any_bool && out.missing > 0)) {
    if (not_dates) out.kind = Kind::Text;
    else if (!any_bool) out.kind = Kind::MaybeDate;
  } else if (any_bool) {
    if (with_bool) out.kind = Kind::Bool;
  } else {
    out.kind = Kind::Float;  // missing in every row: pandas reads NaN
  }
  return out;
}

// The sorted distinct values of `values` (sorted in place) and the sorted
// distinct gaps between neighbours, appended to `out`; returns the count of
// each.
template <class T>
std::pair<std::size_t, std::size_t> values_and_gaps(std::vector<T>& values, std::vector<T>& out) {
  std::sort(values.begin(), values.end());
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < values.size(); ++i)
    if (i == 0 || values[i] != values[i - 1]) out.push_back(values[i]);
  const std::size_t gap_start = out.size();
  for (std::size_t i = 1; i < values.size(); ++i) out.push_back(values[i] - values[i - 1]);
  const auto gaps = out.begin() + static_cast<std::ptrdiff_t>(gap_start);
  std::sort(gaps, out.end());
  out.erase(std::unique(gaps, out.end()), out.end());
  return {gap_start - start, out.size() - gap_start};
}

// The numbers as numpy scalars of `dtype`, as iterating an array gives them.
template <class T>
Obj numpy_scalars(State& s, const std::vector<T>& values, const char* dtype) {
  Obj bytes = Obj::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                     static_cast<Py_ssize_t>(values.size() * sizeof(T))));
  return tr::list_of(s.np.method("frombuffer", bytes, kw("dtype", dtype)));
}

// The numpy scalars of `dtype` for parts of a run of numbers: one scalar per
// distinct number, shared by every list that holds it (a numpy scalar never
// changes), so that many members of few distinct values make few objects.
// The numbers compare equal only when they are the same (no NaN, no
// negative zero: such members are the extractor's).
template <class T>
struct Scalars {
  const std::vector<T>* run = nullptr;
  std::vector<T> distinct;  // sorted
  Obj objects;              // the scalar of each distinct number
  // integers within a short span (days, months, years and their gaps): the
  // position in `distinct` of each number from `low` on, read without a search
  T low{};
  std::vector<std::uint32_t> slots;
  Scalars() = default;
  Scalars(State& s, const std::vector<T>& numbers, const char* dtype) : run(&numbers) {
    if constexpr (std::is_integral_v<T>) {
      if (!numbers.empty()) {
        const auto [lo, hi] = std::minmax_element(numbers.begin(), numbers.end());
        const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
        if (span < std::max<std::uint64_t>(1 << 16, numbers.size())) {
          low = *lo;
          std::vector<char> seen(static_cast<std::size_t>(span) + 1, 0);
          for (T x : numbers) seen[static_cast<std::size_t>(static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(low))] = 1;
          slots.assign(seen.size(), 0);
          for (std::size_t k = 0; k < seen.size(); ++k)
            if (seen[k]) {
              slots[k] = static_cast<std::uint32_t>(distinct.size());
              distinct.push_back(static_cast<T>(static_cast<std::uint64_t>(low) + k));
            }
        }
      }
    }
    if (slots.empty()) {
      distinct = numbers;
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    }
    objects = numpy_scalars(s, distinct, dtype);
    if (PyList_GET_SIZE(objects.get()) != static_cast<Py_ssize_t>(distinct.size()))
      tr::raise(PyExc_TypeError, "numpy gave another number of scalars than values");
  }
  std::size_t slot(T x) const {
    if constexpr (std::is_integral_v<T>)
      if (!slots.empty()) return slots[static_cast<std::size_t>(static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(low))];
    return static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), x) - distinct.begin());
  }
  // the scalars of run[from, from + n)
  Obj list(std::size_t from, std::size_t n) const {
    Obj out = tr::new_list(static_cast<Py_ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* scalar = PyList_GET_ITEM(objects.get(), static_cast<Py_ssize_t>(slot((*run)[from + i])));
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), Py_NewRef(scalar));
    }
    return out;
  }
};

// The distinct present values of a member in order of first appearance,
// sorted where they can be ordered.
Obj text_categories(const Member& m) {
  Obj seen = Obj::checked(PySet_New(nullptr));
  Obj values = tr::new_list();
  for (PyObject* v : m.rows) {
    if (missing_member(v)) continue;
    int known = PySet_Contains(seen.get(), v);
    if (known < 0) tr::throw_error();
    if (known) continue;
    if (PySet_Add(seen.get(), v) < 0 || PyList_Append(values.get(), v) < 0) tr::throw_error();
  }
  try {
    return tr::sorted(values);
  } catch (tr::PyError& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return values;
  }
}

// The JSON texts of a member holding arrays, one per present value; null
// when one of them might read as a date (or is a missing-value text).
std::vector<Obj> array_texts(const Member& m, const DateCheck& dates) {
  std::vector<Obj> out;
  bool not_dates = !dates.needed;
  for (PyObject* v : m.rows) {
    if (missing_member(v)) continue;
    Obj text = json_text(v);
    for (const Obj& t : dates.missing_texts)
      if (equals(text.get(), t.get())) return {};
    not_dates = not_dates || not_a_date(dates, text.get());
    out.push_back(std::move(text));
  }
  if (!not_dates) return {};
  return out;
}

// The sorted distinct texts.
Obj distinct_texts(const std::vector<Obj>& texts) {
  Obj seen = Obj::checked(PySet_New(nullptr));
  for (const Obj& t : texts)
    if (PySet_Add(seen.get(), t.get()) < 0) tr::throw_error();
  return tr::sorted(seen);
}

// A meta of `cls` holding what extraction leaves in it, set directly; a
// null unit meta (or date format) is not set at all, null children are none.
// The references are borrowed: the caller holds them while the meta is made.
struct MetaFields {
  PyObject *name, *num_rows, *nan_freq, *categories, *unit_meta, *children = nullptr, *date_format = nullptr;
};
// The attributes go where an instance keeps them (in 3.12 its inline values,
// not a dict of its own) unless the class could see the writes: its own
// __setattr__ or a class attribute of one of the names.  Then they go into
// the instance's dict directly.
bool plain_attributes(State& s, PyTypeObject* type) {
  // a class (or a base) that changes gets a new version tag; 0 is none
  unsigned int version = type->tp_version_tag;
  for (const State::Plain& p : s.plain)
    if (p.type == type && p.version == version && version != 0) return p.plain;
  bool plain = type->tp_setattro == PyObject_GenericSetAttr;
  for (int k = 0; k < kKeys && plain; ++k) plain = _PyType_Lookup(type, s.keys[k].get()) == nullptr;
  // the lookups give the class a version tag when it had none
  version = type->tp_version_tag;
  if (version != 0) {
    std::erase_if(s.plain, [type](const State::Plain& p) { return p.type == type; });
    s.plain.push_back({type, version, plain});
  }
  return plain;
}

// The cyclic collector is told to leave an object alone.
void untrack(PyObject* o) {
  if (PyObject_IS_GC(o)) PyObject_GC_UnTrack(o);
}

// The meta, its list of children and its list of categories (all made for
// it alone) are left out of the cyclic collector's passes: they form a tree
// of metas, names, numbers and numpy scalars, none of it in a cycle, so no
// pass could free any of it, while a hundred thousand members make millions
// of such containers, which every later young, middle and full collection
// would walk again.  (The same holds for the tuples and dicts CPython
// itself leaves out.)  The objects behave as before; only a cycle made
// later through one of them would stay in memory.
Obj bare_meta(State& s, const Obj& cls, const MetaFields& f) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.get());
  Obj empty = Obj::checked(PyTuple_New(0));
  Obj meta = Obj::checked(type->tp_new(type, empty.get(), nullptr));
  Obj children = f.children ? Obj::borrow(f.children) : tr::new_list();
  PyObject* const values[kKeys] = {f.name, children.get(), f.num_rows, f.nan_freq, f.categories, f.unit_meta,
                                   f.date_format};
  if (plain_attributes(s, type)) {
    for (int k = 0; k < kKeys; ++k)
      if (values[k] && PyObject_GenericSetAttr(meta.get(), s.keys[k].get(), values[k]) < 0) tr::throw_error();
  } else {
    Obj dict = Obj::checked(PyObject_GenericGetDict(meta.get(), nullptr));
    for (int k = 0; k < kKeys; ++k)
      if (values[k] && PyDict_SetItem(dict.get(), s.keys[k].get(), values[k]) < 0) tr::throw_error();
  }
  untrack(meta.get());
  untrack(children.get());
  if (f.categories && PyList_CheckExact(f.categories)) untrack(f.categories);
  return meta;
}

// The share of missing values as the extractor computes it.
Obj nan_share(Py_ssize_t missing, Py_ssize_t rows) {
  return tr::floating(rows > 0 ? static_cast<double>(missing) / static_cast<double>(rows) : 0.0);
}

// A name with a suffix (an ASCII one).
Obj suffixed(const State& s, const Obj& name, Suffix suffix) {
  PyObject* head = name.get();
  PyObject* tail = s.suffixes[suffix].get();
  if (!PyUnicode_CheckExact(head) || !PyUnicode_IS_COMPACT_ASCII(head))
    return Obj::checked(PyUnicode_Concat(head, tail));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(head), m = PyUnicode_GET_LENGTH(tail);
  Obj out = Obj::checked(PyUnicode_New(n + m, 127));
  Py_UCS1* chars = PyUnicode_1BYTE_DATA(out.get());
  std::memcpy(chars, PyUnicode_1BYTE_DATA(head), static_cast<std::size_t>(n));
  std::memcpy(chars + n, PyUnicode_1BYTE_DATA(tail), static_cast<std::size_t>(m));
  return out;
}

// The sorted distinct values of a column, from `at` of a shared run of
// values, and the sorted distinct gaps between its neighbouring sorted
// values, from `gap_at` of a shared run of gaps.
struct Spread {
  std::size_t at = 0, values = 0, gap_at = 0, gaps = 0;
};

// Values and gaps in one run: the gaps follow the values.
template <class T>
Spread spread_of(std::vector<T>& values, std::vector<T>& out) {
  Spread sp;
  sp.at = out.size();
  std::tie(sp.values, sp.gaps) = values_and_gaps(values, out);
  sp.gap_at = sp.at + sp.values;
  return sp;
}

// Values and gaps in runs of their own.
template <class T>
Spread spread_of(std::vector<T>& values, std::vector<T>& out, std::vector<T>& gaps_out) {
  Spread sp = spread_of(values, out);
  const auto gaps = out.begin() + static_cast<std::ptrdiff_t>(sp.gap_at);
  sp.gap_at = gaps_out.size();
  gaps_out.insert(gaps_out.end(), gaps, out.end());
  out.erase(gaps, out.end());
  return sp;
}

// The number of rows and the share of missing values of a member column.
struct Counts {
  Obj num_rows, nan_freq;
};

// The meta of a member column of numbers (or instants, their gaps of another
// class): the unit meta holds the gaps, its own unit meta nothing yet.
template <class T>
struct NumberMeta {
  Obj cls, unit_cls;                        // the classes of the meta and its unit metas
  const Scalars<T>* values = nullptr;       // the scalars of the values
  const Scalars<T>* gaps = nullptr;         // and of the gaps
  Obj build(State& s, const Obj& path, const Counts& counts, const Spread& sp, Obj children = Obj(),
            Obj date_format = Obj()) const {
    PyObject* none = Py_None;
    Obj inner = bare_meta(s, unit_cls, {suffixed(s, path, kUnitOfUnit).get(), none, none, none, none});
    Obj unit = bare_meta(s, unit_cls,
                         {suffixed(s, path, kUnit).get(), none, none, gaps->list(sp.gap_at, sp.gaps).get(), inner.get()});
    return bare_meta(s, cls, {path.get(), counts.num_rows.get(), counts.nan_freq.get(),
                              values->list(sp.at, sp.values).get(), unit.get(), children.get(), date_format.get()});
  }
};

// Members of texts that might be dates, read all at once by the datetime
// module: the format get_date_format finds for each, or none, and the
// instants to_datetime reads under it.
struct DateReading {
  std::vector<Obj> outcomes;         // per member: a format, False or None (only the extractor can tell)
  std::vector<std::int64_t> stamps;  // the nanoseconds of every row of each member with a format, in order
};

DateReading read_dates(const DateCheck& dates, const std::vector<Member>& leaves, const std::vector<std::size_t>& maybe) {
  DateReading out;
  if (dates.reader.null()) {
    out.outcomes.assign(maybe.size(), tr::none());
    return out;
  }
  const std::size_t rows = leaves[maybe[0]].rows.size();
  Obj values = tr::new_list(static_cast<Py_ssize_t>(maybe.size() * rows));
  Py_ssize_t at = 0;
  for (std::size_t k : maybe)
    for (PyObject* v : leaves[k].rows)
      PyList_SET_ITEM(values.get(), at++, Py_NewRef(missing_member(v) ? Py_None : v));
  Obj result = dates.reader.call(values, static_cast<long long>(rows));
  out.outcomes = tr::items(result.item(0));
  Obj bytes = result.item(1);
  if (!PyBytes_CheckExact(bytes.get()) || out.outcomes.size() != maybe.size())
    tr::raise(PyExc_TypeError, "the datetime module read the date members in an unknown form");
  out.stamps.resize(static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())) / sizeof(std::int64_t));
  if (!out.stamps.empty())
    std::memcpy(out.stamps.data(), PyBytes_AS_STRING(bytes.get()), out.stamps.size() * sizeof(std::int64_t));
  return out;
}

// The civil date of a count of days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, long long& y, long long& m, long long& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kDayNs = 86'400'000'000'000LL;

// What DateTime.extract finds in a member of dates: its instants, and the
// weekdays, days, months and years its part columns hold.
struct DateParts {
  Obj format;
  Py_ssize_t missing = 0;
  Spread instants, day, month, year;
  unsigned weekdays = 0;  // bit k: kWeekdays[k] occurs
};

// The columns of one member that date_parts works on, reused from member to member.
struct PartColumns {
  std::vector<long long> present, days, months, years;
};

DateParts date_parts(const Obj& format, const std::int64_t* stamps, std::size_t rows, std::vector<long long>& times,
                     std::vector<long long>& gaps, std::vector<long long>& ints, PartColumns& columns) {
  DateParts p;
  p.format = format;
  auto& [present, days, months, years] = columns;
  for (auto* v : {&present, &days, &months, &years}) v->clear();
  for (std::size_t r = 0; r < rows; ++r) {
    std::int64_t t = stamps[r];
    if (t == kNaT) {
      ++p.missing;
      continue;
    }
    present.push_back(t);
    long long z = t >= 0 ? t / kDayNs : -((-t + kDayNs - 1) / kDayNs);  // floor
    long long y, m, d;
    civil_from_days(z, y, m, d);
    years.push_back(y);
    months.push_back(m);
    days.push_back(d);
    p.weekdays |= 1u << static_cast<unsigned>(((z % 7) + 10) % 7);  // 1970-01-01 was a Thursday
  }
  p.instants = spread_of(present, times, gaps);
  p.day = spread_of(days, ints);
  p.month = spread_of(months, ints);
  p.year = spread_of(years, ints);
  return p;
}

// The meta DateTime.extract leaves for a member of dates, with the part
// metas its conversion gives: the weekday, day, month and year columns.
Obj date_meta(State& s, const NumberMeta<long long>& instants, const NumberMeta<long long>& parts, const Obj& String,
              const Obj& path, const Obj& num_rows, Py_ssize_t rows, const DateParts& p) {
  const Counts counts{num_rows, nan_share(p.missing, rows)};
  Obj names = tr::new_list();  // sorted: the weekday names in alphabetical order
  for (int k : {4, 0, 5, 6, 3, 1, 2})
    if ((p.weekdays & (1u << k)) && PyList_Append(names.get(), s.weekdays[k].get()) < 0) tr::throw_error();
  Obj children = tr::new_list(4);
  Obj metas[4] = {
      bare_meta(s, String, {suffixed(s, path, kDow).get(), counts.num_rows.get(), counts.nan_freq.get(), names.get(), nullptr}),
      parts.build(s, suffixed(s, path, kDay), counts, p.day), parts.build(s, suffixed(s, path, kMonth), counts, p.month),
      parts.build(s, suffixed(s, path, kYear), counts, p.year)};
  for (Py_ssize_t k = 0; k < 4; ++k) PyList_SET_ITEM(children.get(), k, metas[k].release());
  return instants.build(s, path, counts, p.instants, children, p.format);
}

// The metas of the leaf member columns, in their order.  `held` keeps what
// the leaves point to: it is let go once the values are read, before the
// metas are made, so that the documents' values and the metas are never
// held at once.
Obj describe_members(State& s, std::vector<Member>& leaves, std::vector<Obj>& held, const Obj& index) {
  Obj value = tr::import("tessaly.metadata.value");
  Obj Integer = value.attr("Integer"), Float = value.attr("Float"), String = value.attr("String");
  Obj IntegerBool = value.hasattr("IntegerBool") ? value.attr("IntegerBool") : Integer;
  bool with_bool = value.hasattr("Bool");
  Obj Bool = with_bool ? value.attr("Bool") : Obj();
  DateCheck dates = date_check(value);
  Py_ssize_t rows = index.len();

  struct Described {
    Values values;
    Spread spread;
    std::vector<Obj> texts;  // of a member holding arrays
    Obj categories;          // of a member of texts
    std::size_t date = 0;    // of a member of dates: its entry in `dated`
  };
  std::vector<Described> described;
  described.reserve(leaves.size());
  std::vector<std::size_t> maybe;  // the members of texts that might be dates
  GcPause pause;  // many small containers, none in a cycle
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    Described d{values_of(leaves[i], dates, with_bool), {}, {}};
    if (d.values.kind == Kind::Array) {
      d.texts = array_texts(leaves[i], dates);
      if (d.texts.empty()) d.values.kind = Kind::Other;
    }
    if (d.values.kind == Kind::MaybeDate) maybe.push_back(i);
    described.push_back(std::move(d));
    tr::check_interrupt();
  }

  std::vector<long long> ints, times, time_gaps;
  std::vector<double> floats;
  std::vector<DateParts> dated;
  if (!maybe.empty()) {
    DateReading reading = read_dates(dates, leaves, maybe);
    // at most: an instant and a gap for every row, and for every row a value and a gap in each of the
    // three part columns
    const std::size_t most = reading.stamps.size();
    times.reserve(most);
    time_gaps.reserve(most);
    ints.reserve(6 * most);
    PartColumns columns;
    dated.reserve(maybe.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < maybe.size(); ++k) {
      Described& d = described[maybe[k]];
      const Obj& outcome = reading.outcomes[k];
      if (outcome.is_none()) {
        d.values.kind = Kind::Other;
      } else if (outcome.get() == Py_False) {
        d.values.kind = Kind::Text;
      } else {
        if (at + static_cast<std::size_t>(rows) > reading.stamps.size())
          tr::raise(PyExc_TypeError, "the datetime module read the date members in an unknown form");
        d.values.kind = Kind::Date;
        d.date = dated.size();
        dated.push_back(
            date_parts(outcome, &reading.stamps[at], static_cast<std::size_t>(rows), times, time_gaps, ints, columns));
        at += static_cast<std::size_t>(rows);
      }
    }
  }

  std::vector<Member> others;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    Described& d = described[i];
    if (d.values.kind == Kind::Int) {
      d.spread = spread_of(d.values.ints, ints);
    } else if (d.values.kind == Kind::Float) {
      d.spread = spread_of(d.values.floats, floats);
    } else if (d.values.kind == Kind::Text) {
      d.categories = text_categories(leaves[i]);
    } else if (d.values.kind == Kind::Other) {
      others.push_back(leaves[i]);
    }
    d.values.ints.clear();
    d.values.floats.clear();
  }

  // the other members through the extractor, each as the extractor alone would describe it
  Obj other_metas = tr::new_list();
  if (!others.empty()) {
    // the extractor's own objects may well form cycles
    other_metas = pause.resumed([&] { return extracted_children(s, leaves_frame(s, others, index)); });
  }
  // every value is read: the documents go
  others.clear();
  for (Member& m : leaves) std::vector<PyObject*>().swap(m.rows);
  held.clear();
  const Scalars<long long> int_scalars(s, ints, "int64");
  const Scalars<double> float_scalars(s, floats, "float64");
  const NumberMeta<long long> as_int{Integer, Integer, &int_scalars, &int_scalars};
  const NumberMeta<long long> as_binary{IntegerBool, IntegerBool, &int_scalars, &int_scalars};
  const NumberMeta<double> as_float{Float, Float, &float_scalars, &float_scalars};
  Scalars<long long> instant_scalars, gap_scalars;
  NumberMeta<long long> as_instant;
  if (!dated.empty()) {
    Obj datetime = tr::import("tessaly.metadata.value.datetime");
    instant_scalars = Scalars<long long>(s, times, "datetime64[ns]");
    gap_scalars = Scalars<long long>(s, time_gaps, "timedelta64[ns]");
    as_instant = {datetime.attr("DateTime"), datetime.attr("TimeDelta"), &instant_scalars, &gap_scalars};
  }
  Obj metas = tr::new_list(static_cast<Py_ssize_t>(leaves.size()));
  const Obj num_rows = tr::integer(rows);
  Py_ssize_t next_other = 0;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const Described& d = described[i];
    const Values& v = d.values;
    const Obj& path = leaves[i].path;
    const Counts counts{num_rows, nan_share(v.missing, rows)};
    Obj meta;
    switch (v.kind) {
      case Kind::Int: {
        const long long* first = ints.data() + d.spread.at;
        bool binary = std::all_of(first, first + d.spread.values, [](long long x) { return x == 0 || x == 1; });
        meta = (binary ? as_binary : as_int).build(s, path, counts, d.spread);
        break;
      }
      case Kind::Float:
        meta = as_float.build(s, path, counts, d.spread);
        break;
      case Kind::Bool: {
        Obj categories = tr::new_list();
        if (v.has_false) categories.method("append", s.np.attr("False_"));
        if (v.has_true) categories.method("append", s.np.attr("True_"));
        meta = bare_meta(s, Bool, {path.get(), counts.num_rows.get(), counts.nan_freq.get(), categories.get(), nullptr});
        break;
      }
      case Kind::Text:
        meta = bare_meta(s, String, {path.get(), counts.num_rows.get(), counts.nan_freq.get(), d.categories.get(), nullptr});
        break;
      case Kind::Array:
        meta = bare_meta(s, s.JSONText, {path.get(), counts.num_rows.get(), counts.nan_freq.get(),
                                          distinct_texts(d.texts).get(), nullptr});
        break;
      case Kind::Date:
        meta = date_meta(s, as_instant, as_int, String, path, num_rows, rows, dated[d.date]);
        break;
      case Kind::MaybeDate:
      case Kind::Other:
        meta = other_metas.item(next_other++);
        break;
    }
    PyList_SET_ITEM(metas.get(), static_cast<Py_ssize_t>(i), meta.release());
  }
  return metas;
}

Obj json_from_series(Args& a) {
  Obj cls = a[0], sr = a[1];
  State& s = st(a);
  Obj label = sr.attr("name");
  Obj name = PyUnicode_CheckExact(label.get()) ? label : Obj::checked(PyObject_Str(label.get()));
  Obj unpacked;
  if (cls.attr("unpack_json").is(s.JSON.attr("unpack_json"))) {
    std::vector<Obj> docs;
    std::vector<Member> leaves;
    if (leaves_of(s, sr, name, docs, leaves))
      return cls.call(kw("name", name), kw("children", describe_members(s, leaves, docs, sr.attr("index"))));
    unpacked = sr;  // not a column of JSON objects: described as it is
  } else {
    unpacked = cls.method("unpack_json", sr, name);
  }
  Obj children = tr::isinstance(unpacked, s.DataFrame)
                     ? extracted_children(s, unpacked)
                     : tr::list_of(s.MetaExtractor.call().method("extract", unpacked).attr("children"));
  return cls.call(kw("name", name), kw("children", children));
}

Obj json_from_dataframe(Args& a) {
  Obj cls = a[0], name = a[1], df = a[2];
  State& s = st(a);
  // member columns only: a label that merely begins with the name (the text
  // column itself, "docs.x" for "doc") belongs to another column
  Obj prefix = cat({name, tr::str(".")});
  Obj json_names = tr::new_list();
  for (Obj& col : tr::items(tr::list_of(df.attr("columns"))))
    if (PyUnicode_Check(col.get()) && col.method("startswith", prefix).truthy()) json_names.method("append", col);
  Obj meta = s.MetaExtractor.call().method("extract", df.item(json_names));
  return cls.call(kw("name", name), kw("children", meta.attr("children")));
}

void exec_twisk(const Obj& m, State& s) {
  s.json = tr::import_as(m, "json", "json");
  tr::from_import(m, "typing", {"Dict", "Optional", "Sequence"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata.base", {"Nominal"});
  tr::from_import(m, "tessaly.metadata.value.categorical", {"String"});
  tr::from_import(m, "tessaly.metadata.exceptions", {"MetaNotExtractedError"});
  tr::from_import(m, "tessaly.metadata.factory", {"MetaExtractor"});
  s.JSONDecodeError = s.json.attr("JSONDecodeError");
  s.Nominal = tr::get(m, "Nominal");
  s.MetaNotExtractedError = tr::get(m, "MetaNotExtractedError");
  s.MetaExtractor = tr::get(m, "MetaExtractor");
  s.DataFrame = s.pd.attr("DataFrame");
  auto interned = [](const char* text) { return Obj::checked(PyUnicode_InternFromString(text)); };
  const char* const keys[kKeys] = {"name", "children", "num_rows", "_nan_freq", "_categories", "_unit_meta",
                                   "date_format"};
  for (int k = 0; k < kKeys; ++k) s.keys[k] = interned(keys[k]);
  const char* const suffixes[kSuffixes] = {"'", "''", "_dow", "_day", "_month", "_year"};
  for (int k = 0; k < kSuffixes; ++k) s.suffixes[k] = interned(suffixes[k]);
  for (int k = 0; k < 7; ++k) s.weekdays[k] = interned(kWeekdays[k]);

  tr::ClassDef c("JSON", "Nominal[str, Nominal]", "Describe values in a dataset that contains JSON objects.");
  c.attr("dtype", "'object'");
  c.method("__init__",
           "(self, name: str, children: Optional[Sequence[Nominal]] = None, "
           "categories: Optional[Sequence[str]] = None, nan_freq: Optional[float] = None, "
           "num_rows: Optional[int] = None)",
           &json_init);
  c.property("params", "(self) -> Dict[str, str]", &json_params);
  c.property("labels", "(self) -> Sequence[str]", &json_labels);
  c.method("extract", "(self, df: pd.DataFrame) -> 'JSON'", &json_extract);
  c.staticmethod("_is_dict", "(sr: pd.Series) -> bool", &json_is_dict);
  c.staticmethod("_unpack_json", "(name: str, col_index: int, df: pd.DataFrame) -> None", &json_unpack_one);
  c.staticmethod("unpack_json", "(sr: pd.Series, name: str) -> pd.DataFrame", &json_unpack_json);
  c.method("convert_df_for_children", "(self, df: pd.DataFrame) -> None", &json_convert);
  c.staticmethod("_get_dict", "(columns: list, key_index: int) -> Dict", &json_get_dict);
  c.staticmethod("repack_json", "(df: pd.DataFrame, keys: list, key_index: int = 0) -> None", &json_repack_json);
  c.method("revert_df_from_children", "(self, df: pd.DataFrame) -> None", &json_revert);
  c.method("to_dict", "(self) -> Dict[str, object]", &json_to_dict);
  c.classmethod("from_dict", "(cls, d: Dict[str, object]) -> 'JSON'", &json_from_dict);
  c.classmethod("from_series", "(cls, sr: pd.Series) -> 'JSON'", &json_from_series);
  c.classmethod("from_dataframe", "(cls, name: str, df: pd.DataFrame) -> 'JSON'", &json_from_dataframe);
  s.JSON = c.create(m);

  s.JSONText = tr::ClassDef("JSONText", "String",
                            "Describe a member of JSON documents by the JSON text of each value, such as an "
                            "array.").create(m);
}

}  // namespace

TR_MODULE(State, exec_twisk, "The JSON-document column meta: JSON, and JSONText for members holding arrays.")
