// tessaly.metadata.rules.association: association rules between categorical
// columns (and the missing-value indicators of columns).
//
//   Association                 the rule: construction, allowance parsing,
//                               learning (binding dictionary, binding mask,
//                               memory guard), dictionary form
//   _create_categories_to_idx   category -> position + 1, per column
//   _find_meta                  pre-order search of a meta tree by name
//
// The row loops (mask filling, distinct value pairs) are in
// association_kernel.hpp and run on numpy buffers; Python objects are only
// touched per column, per category or per distinct value.
#include "tessaly_runtime.hpp"

#include "association_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using tr::Args;
using tr::Obj;
namespace ak = tessaly::association;
using tr::Buffer;

constexpr const char* kMemoryMessage =
    "Memory must be (None or) a string comprising a positive number followed by b, kb, mb, gb, tb, "
    "kib, mib, gib, or tib";
constexpr const char* kNanOverlapMessage =
    "Cannot associate a column with its nan counterpart, we currently don't support the "
    "functionality where we associate a column A with B such that A_nan and B are also associated";
constexpr const char* kRowsMessage = "df_associated columns must all have one entry per row";
constexpr const char* kDroppedNansNote =
    "The following columns have no NaNs so no nan_association rules are being applied to them: ";

struct State {
  Obj Association;
  Obj AssociatedRuleOverlap;
  Obj find_meta;
  Obj create_categories_to_idx;
  Obj np;
  Obj pd;
  Obj psutil;
  Obj print;
  Obj DataFrame;
  Obj CodeColumn;
  // the class's own methods, whose work extract may do directly
  Obj get_binding_dict;
  Obj get_binding_mask;
};

State& state_of(const Args& a) { return a.state<State>(); }

// --- small helpers -------------------------------------------------------------

// A contiguous int64 numpy array of the given object (no copy when it is one).
Obj as_int64(const State& st, const Obj& values) {
  return st.np.attr("ascontiguousarray").call(values, tr::kw("dtype", st.np.attr("int64")));
}

// "%.2E" of Python's % operator: two decimals, upper-case E, signed
// exponent of at least two digits.
std::string format_e2(double v) {
  char* s = PyOS_double_to_string(v, 'E', 2, 0, nullptr);
  if (!s) tr::throw_error();
  std::string out(s);
  PyMem_Free(s);
  return out;
}

// The number of decimal digits of a positive integer.  Counted by powers
// of ten rather than through str(), which refuses integers of more than a
// few thousand digits: the guard must still report such a requirement.
long long decimal_digits(const Obj& n) {
  const long long bits = n.method("bit_length").as_ll();
  // 10^k <= 2^(bits-1) <= n, so k digits at least; one more at most.
  long long k = static_cast<long long>(std::floor(static_cast<double>(bits - 1) * std::log10(2.0)));
  const Obj ten = tr::integer(10);
  while (!Obj::checked(PyNumber_Power(ten.get(), tr::integer(k + 1).get(), Py_None)).gt(n).truthy()) ++k;
  while (k > 0 && Obj::checked(PyNumber_Power(ten.get(), tr::integer(k).get(), Py_None)).gt(n).truthy()) --k;
  return k + 1;
}

// The figure the guard calls "gb": bytes / 2^30.  A byte count whose figure
// is beyond a double is shown by its decimal magnitude instead.
std::string gb_figure(const Obj& bytes) {
  Obj gib = tr::integer(1LL << 30);
  PyObject* q = PyNumber_TrueDivide(bytes.get(), gib.get());
  if (q) {
    Obj figure = Obj::steal(q);
    return format_e2(figure.as_double());
  }
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) tr::throw_error();
  PyErr_Clear();
  return "1.0E+" + std::to_string(decimal_digits(bytes));
}

double checked_allowance(double bytes) {
  if (!std::isfinite(bytes) || !(bytes > 0.0)) tr::raise(PyExc_ValueError, kMemoryMessage);
  return bytes;
}

double parse_allowance_text(const State& st, const Obj& text) {
  if (text.is_none()) {
    // The memory the system reports as available now, at construction.
    Obj available = st.psutil.attr("virtual_memory").call().attr("available");
    return checked_allowance(Obj::checked(PyNumber_Float(available.get())).as_double());
  }
  Py_UCS4* chars = PyUnicode_AsUCS4Copy(text.get());
  if (!chars) tr::throw_error();
  const std::u32string_view view(reinterpret_cast<const char32_t*>(chars),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.get())));
  // The host's white space and decimal digits, as its regular expressions
  // and float() read them.
  const std::optional<double> bytes = ak::parse_allowance(
      view, [](char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)) != 0; },
      [](char32_t c) { return Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(c)); });
  PyMem_Free(chars);
  if (!bytes) tr::raise(PyExc_ValueError, kMemoryMessage);
  return *bytes;
}

// A list of the names that occur more than once, first such entry first.
Obj first_repeated(const Obj& names) {
  Obj counts = tr::new_dict();
  const std::vector<Obj> items = tr::items(names);
  for (const Obj& name : items) {
    PyObject* c = PyDict_GetItemWithError(counts.get(), name.get());
    if (!c && PyErr_Occurred()) tr::throw_error();
    counts.setitem(name, tr::integer(c ? PyLong_AsLongLong(c) + 1 : 1));
  }
  for (const Obj& name : items)
    if (counts.item(name).as_ll() > 1) return name;
  return Obj();
}

std::vector<Obj> categories_of(const Obj& meta) { return tr::items(meta.attr("categories")); }

// --- Association -----------------------------------------------------------------

// __init__(self, associations, nan_associations, binding_mask, allocated_memory)
Obj association_init(Args& a) {
  const Obj self = a[0], associations_in = a[1], nan_in = a[2], binding_mask = a[3],
            allocated_memory = a[4];
  const State& st = state_of(a);
  Obj associations = associations_in.is_none() ? tr::new_list() : associations_in;
  Obj nan_associations = nan_in.is_none() ? tr::new_list() : nan_in;
  for (const Obj& name : tr::items(associations))
    if (nan_associations.contains(name)) tr::raise(st.AssociatedRuleOverlap, kNanOverlapMessage);
  const double bytes = parse_allowance_text(st, allocated_memory);
  self.setattr("associations", associations);
  self.setattr("nan_associations", nan_associations);
  self.setattr("binding_mask", binding_mask);
  self.setattr("allocated_memory", tr::floating(bytes));
  return Obj();
}

Obj association_repr(Args& a) {
  const Obj self = a[0];
  return tr::join_text({"Association(associations=", self.attr("associations").repr_text(),
                        ", nan_associations=", self.attr("nan_associations").repr_text(), ")"});
}

Obj association_parse_allocated_memory(Args& a) {
  const Obj allocated_memory = a[0];
  return tr::floating(parse_allowance_text(state_of(a), allocated_memory));
}

// Whether extract can read its columns from `df` one by one: `df` is a plain
// frame whose column names (one level) are distinct and hold every
// association and NaN association, and the association names and indicator
// names (name + "_nan") are all distinct, so that no column of the frame
// extract would build is lost or doubled.
bool direct_layout(const State& st, const Obj& df, const Obj& associations, const Obj& nan_associations) {
  if (Py_TYPE(df.get()) != reinterpret_cast<PyTypeObject*>(st.DataFrame.get())) return false;
  const Obj columns = df.attr("columns");
  if (columns.attr("nlevels").as_ll() != 1 || !columns.attr("is_unique").truthy()) return false;
  // A name the frame cannot look up (unhashable, say) leaves the decision,
  // and the error, to the general way.
  auto holds = [](const Obj& container, const Obj& name) {
    const int found = PySequence_Contains(container.get(), name.get());
    if (found < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) tr::throw_error();
      PyErr_Clear();
      return -1;
    }
    return found;
  };
  Obj names = tr::new_dict();
  auto add = [&](const Obj& name) {
    if (holds(names, name) != 0) return false;
    names.setitem(name, tr::none());
    return true;
  };
  for (const Obj& name : tr::items(associations))
    if (holds(columns, name) != 1 || !add(name)) return false;
  for (const Obj& name : tr::items(nan_associations))
    if (holds(columns, name) != 1 || !PyUnicode_Check(name.get()) || !add(tr::add(name, tr::str("_nan"))))
      return false;
  return true;
}

// The guard: 8 bytes a cell of the mask with an extra slot on every
// association axis.  The product is a Python integer, so it is exact for any
// number of columns, and comparing it with the float allowance is exact too.
Obj association_validate_memory(Args& a) {
  const Obj self = a[0], metas = a[1];
  Obj shape = tr::new_list();
  Obj required = tr::integer(8);
  // Each axis is listed as [what it stands for, its size].
  auto add_axis = [&](const Obj& label, const Obj& size) {
    Obj pair = tr::new_list();
    if (PyList_Append(pair.get(), label.get()) < 0 || PyList_Append(pair.get(), size.get()) < 0 ||
        PyList_Append(shape.get(), pair.get()) < 0)
      tr::throw_error();
    required = tr::mul(required, size);
  };
  for (const Obj& meta : tr::items(metas))
    add_axis(meta, tr::integer(static_cast<long long>(categories_of(meta).size()) + 1));
  for (const Obj& name : tr::items(self.attr("nan_associations"))) add_axis(name, tr::integer(2));
  const Obj allocated = self.attr("allocated_memory");
  if (!required.gt(tr::truediv(allocated, tr::integer(16))).truthy()) return Obj();

  // Python strings throughout: the reprs of the metas show their names,
  // which may hold any text.
  const Obj head = tr::join_text({"The memory required for the association ", self.repr_text(), " is more than ",
                                  gb_figure(required), " gb"});
  const Obj tail = tr::join_text({"Removing a column from the input list of associations will reduce the memory "
                                  "requirement by the corresponding factor from the array: ",
                                  shape.repr_text()});
  if (required.gt(allocated).truthy()) {
    const double allocated_gb = tr::truediv(allocated, tr::integer(1LL << 30)).as_double();
    tr::raise(PyExc_MemoryError,
              tr::join_text({head, ", where only ", format_e2(allocated_gb), " gb are allocated. ", tail}));
  }
  const Obj message = tr::join_text({head, ". ", tail});
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", message.get()) < 0) tr::throw_error();
  return Obj();
}

// An index over `keys` (distinct, none of them missing) whose indexer finds
// each key at its own position.  Should the frame library's type inference
// take distinct keys for one, an object index is tried next; a null Obj when
// neither is unique.
Obj key_index(const State& st, const Obj& keys) {
  Obj index = st.pd.attr("Index").call(keys, tr::kw("tupleize_cols", false));
  if (index.attr("is_unique").truthy()) return index;
  index = st.pd.attr("Index").call(keys, tr::kw("dtype", "object"), tr::kw("tupleize_cols", false));
  if (index.attr("is_unique").truthy()) return index;
  return Obj();
}

// Whether each element of `values` is missing, as the frame library sees it:
// one flag for each of the `n` elements the caller read from `values`.  The
// two are read through different calls, which a subclass may answer with
// different lengths.
std::vector<bool> missing_flags(const State& st, const Obj& values, std::size_t n) {
  Obj flags = st.np.attr("ascontiguousarray").call(st.pd.attr("isna").call(values), tr::kw("dtype", st.np.attr("bool_")));
  Buffer b(flags, PyBUF_C_CONTIGUOUS);
  const auto* f = b.rows<const unsigned char>(static_cast<Py_ssize_t>(n),
                                              "isna() must give one flag for each value of the column");
  return std::vector<bool>(f, f + n);
}

// Indexer of `column` against `index`, rewritten in place through
// `positions` (found key i becomes positions[i], anything else `absent`).
Obj remapped_indexer(const State& st, const Obj& index, const Obj& column,
                     const std::vector<std::int64_t>& positions, std::int64_t absent) {
  // The rows are indexed under the column's own dtype: left to inference,
  // an object column of missing values only would be read as another type.
  const Obj rows = st.pd.attr("Index").call(column, tr::kw("dtype", column.attr("dtype")),
                                            tr::kw("tupleize_cols", false));
  Obj codes = as_int64(st, index.method("get_indexer", rows));
  Buffer cb(codes, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  const Py_ssize_t n = rows.len();
  auto* c = cb.rows<std::int64_t>(n, "get_indexer() must give one position for each row of the column");
  const std::size_t n_keys = positions.size();
  for (Py_ssize_t r = 0; r < n; ++r) {
    const auto found = static_cast<std::size_t>(c[r]);  // -1 (not found) wraps past n_keys
    c[r] = found < n_keys ? positions[found] : absent;
  }
  return codes;
}

// The rows of `column` that are missing, as (row positions, values).
std::pair<Obj, std::vector<Obj>> missing_rows(const State& st, const Obj& column) {
  Obj mask = column.method("isna").method("to_numpy");
  Obj rows = as_int64(st, st.np.attr("flatnonzero").call(mask));
  Obj values = column.method("to_numpy").item(mask);
  return {rows, tr::items(values)};
}

// The cells of an object column, read as the element pointers of one
// contiguous numpy object array (the column's own storage when it is
// contiguous, so nothing is copied).  `array` holds the cells alive; the
// pointers stay valid while no Python code runs, which a pass that reads them
// must either guarantee or follow by forgetting what it saw (kInterruptRows).
struct ObjectCells {
  Obj array;
  std::unique_ptr<Buffer> view;
  PyObject* const* cells = nullptr;
  Py_ssize_t n = 0;
};

bool is_object_dtype(const State& st, const Obj& dtype) {
  const int is_np = PyObject_IsInstance(dtype.get(), st.np.attr("dtype").get());
  if (is_np < 0) tr::throw_error();
  if (is_np == 0) return false;
  const Obj kind = dtype.attr("kind");
  return PyUnicode_Check(kind.get()) && PyUnicode_CompareWithASCIIString(kind.get(), "O") == 0;
}

// Nothing when the column is no object column of one cell per row (a
// subclass may answer to_numpy() with anything).
std::optional<ObjectCells> object_cells(const State& st, const Obj& column) {
  if (!is_object_dtype(st, column.attr("dtype"))) return std::nullopt;
  ObjectCells out;
  out.array = st.np.attr("ascontiguousarray").call(column.method("to_numpy"));
  if (!is_object_dtype(st, out.array.attr("dtype"))) return std::nullopt;
  out.view = std::make_unique<Buffer>(out.array, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
  const Py_buffer& v = out.view->view();
  out.n = column.len();
  if (v.itemsize != static_cast<Py_ssize_t>(sizeof(PyObject*)) || !v.format || std::string(v.format) != "O" ||
      v.len != out.n * v.itemsize)
    return std::nullopt;
  out.cells = static_cast<PyObject* const*>(v.buf);
  return out;
}

// Rows between two checks for Ctrl-C in a pass over object cells.  A signal
// handler is Python code: it may change the cells, so a pass drops what it
// remembers about cell identities after each check.
constexpr Py_ssize_t kInterruptRows = Py_ssize_t{1} << 20;

// Codes the cells row by row into `c`: `code_of(v, code)` gives a value's
// code, or false when the column is not for this pass (as is a null cell).
// A cache on object identity spares the lookup for a value repeated as the
// same object; it is emptied after every check for Ctrl-C, since a handler
// may free objects and their addresses be reused.  Code 0 unless `code_of`
// sets one.
template <class CodeOf>
bool code_cells(const ObjectCells& cells, std::int64_t* c, CodeOf&& code_of) {
  constexpr std::size_t kCache = 1024;
  struct Slot {
    PyObject* value = nullptr;
    std::int64_t code = 0;
  };
  std::vector<Slot> cache(kCache);
  for (Py_ssize_t r = 0; r < cells.n; ++r) {
    if (r > 0 && r % kInterruptRows == 0) {
      tr::check_interrupt();
      std::fill(cache.begin(), cache.end(), Slot{});
    }
    PyObject* v = cells.cells[r];
    if (!v) return false;
    Slot& slot = cache[(reinterpret_cast<std::uintptr_t>(v) >> 4) & (kCache - 1)];
    if (slot.value == v) {
      c[r] = slot.code;
      continue;
    }
    std::int64_t code = 0;
    if (!code_of(v, code)) return false;
    slot.value = v;
    slot.code = code;
    c[r] = code;
  }
  return true;
}

// One column as the binding dictionary reads it: its distinct values (in
// order of first appearance, missing ones included, as Series.unique()
// gives them), each row's position among them, and which of them are missing.
struct DistinctColumn {
  std::vector<Obj> values;
  std::vector<bool> missing;
  Obj codes;  // int64 array, one position per row
  bool from_texts = false;  // found by the pass over plain texts and missing values
};

// The distinct values and row positions of an object column of plain texts
// and missing values (None, float NaN) in one pass: a dictionary on the
// texts (compared by content, as the frame library compares them), a cache on
// object identity for a value repeated as the same object, and None and NaN
// as one distinct value each (every NaN is the first one).  The cells are
// read from the column's storage; between two checks for Ctrl-C nothing in
// the pass runs Python code, so the cells stay as they are and an identity
// seen stays that object's.  Nothing when the column holds anything else.
std::optional<DistinctColumn> text_distinct_column(const State& st, const Obj& column) {
  std::optional<ObjectCells> cells = object_cells(st, column);
  if (!cells) return std::nullopt;
  const Py_ssize_t n_rows = cells->n;
  DistinctColumn out;
  out.from_texts = true;
  out.codes = st.np.attr("empty").call(static_cast<long long>(n_rows), tr::kw("dtype", st.np.attr("int64")));
  Buffer cb(out.codes, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  auto* c = cb.rows<std::int64_t>(n_rows, kRowsMessage);
  Obj position_of = tr::new_dict();
  std::int64_t none_at = -1, nan_at = -1;
  const bool coded = code_cells(*cells, c, [&](PyObject* v, std::int64_t& code) {
    auto add = [&](bool missing) {
      out.values.push_back(Obj::borrow(v));
      out.missing.push_back(missing);
      return static_cast<std::int64_t>(out.values.size() - 1);
    };
    if (PyUnicode_CheckExact(v)) {
      PyObject* p = PyDict_GetItemWithError(position_of.get(), v);
      if (!p && PyErr_Occurred()) tr::throw_error();
      if (p) {
        code = PyLong_AsLongLong(p);
      } else {
        code = add(false);
        if (PyDict_SetItem(position_of.get(), v, tr::integer(code).get()) < 0) tr::throw_error();
      }
    } else if (v == Py_None) {
      if (none_at < 0) none_at = add(true);
      code = none_at;
    } else if (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v))) {
      if (nan_at < 0) nan_at = add(true);
      code = nan_at;
    } else {
      return false;
    }
    return true;
  });
  if (!coded) return std::nullopt;
  return out;
}

DistinctColumn distinct_column(const State& st, const Obj& column) {
  if (std::optional<DistinctColumn> fast = text_distinct_column(st, column)) return std::move(*fast);
  DistinctColumn out;
  Obj uniques = tr::distinct_values(column);
  out.values = tr::items(uniques);
  out.missing = missing_flags(st, uniques, out.values.size());

  // Present values are found through an index of the present distinct
  // values only: missing values of several kinds (None, NaN, NaT) would make
  // that index non-unique, and they select no rows anyway.
  Obj present = tr::new_list();
  std::vector<std::int64_t> present_pos;
  std::vector<std::size_t> missing_pos;
  for (std::size_t i = 0; i < out.values.size(); ++i) {
    if (out.missing[i]) {
      missing_pos.push_back(i);
      continue;
    }
    if (PyList_Append(present.get(), out.values[i].get()) < 0) tr::throw_error();
    present_pos.push_back(static_cast<std::int64_t>(i));
  }
  const Obj index = key_index(st, present);
  if (index.null())
    tr::raise(PyExc_ValueError, tr::join_text({"The distinct values of column ", column.attr("name").repr_text(),
                                               " cannot be told apart"}));
  const std::int64_t single_missing = missing_pos.size() == 1 ? static_cast<std::int64_t>(missing_pos[0]) : -1;
  out.codes = remapped_indexer(st, index, column, present_pos, single_missing);
  if (missing_pos.size() < 2) return out;

  // Several kinds of missing value: each missing row is told to its own
  // kind, by identity or else by type (all float NaNs are one value).
  auto [rows, values] = missing_rows(st, column);
  Buffer rb(rows, PyBUF_C_CONTIGUOUS);
  Buffer cb(out.codes, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  const auto* r = rb.rows<const std::int64_t>(static_cast<Py_ssize_t>(values.size()),
                                              "The missing rows of the column must match its missing values");
  auto* c = static_cast<std::int64_t*>(cb.view().buf);
  const auto n_codes = static_cast<std::int64_t>(cb.count<std::int64_t>());
  for (std::size_t m = 0; m < values.size(); ++m) {
    if (r[m] < 0 || r[m] >= n_codes)
      tr::raise(PyExc_ValueError, "The missing rows of the column must lie within the column");
    PyObject* v = values[m].get();
    std::int64_t code = -1;
    for (std::size_t u : missing_pos)
      if (out.values[u].get() == v) {
        code = static_cast<std::int64_t>(u);
        break;
      }
    for (std::size_t i = 0; code < 0 && i < missing_pos.size(); ++i) {
      PyObject* u = out.values[missing_pos[i]].get();
      if (Py_TYPE(u) == Py_TYPE(v) || (PyFloat_Check(u) && PyFloat_Check(v)))
        code = static_cast<std::int64_t>(missing_pos[i]);
    }
    c[r[m]] = code;
  }
  return out;
}

// The binding dictionary of `metas` over the columns `column_named` gives by
// meta name.  `kept`, when given, receives each column's distinct values and
// row positions (none for a column the dictionary did not need).
template <class ColumnNamed>
Obj binding_dict_of(const State& st, const std::vector<Obj>& metas, ColumnNamed column_named,
                    std::vector<DistinctColumn>* kept) {
  const std::size_t k = metas.size();
  std::vector<Obj> names;
  for (const Obj& m : metas) names.push_back(m.attr("name"));

  // Which ordered pairs (A, B) are wanted: B is not A (meta equality).
  std::vector<std::vector<bool>> wanted(k, std::vector<bool>(k, false));
  bool any = false;
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      if (i == j) continue;
      const int ne = PyObject_RichCompareBool(metas[j].get(), metas[i].get(), Py_NE);
      if (ne < 0) tr::throw_error();
      wanted[i][j] = ne == 1;
      any = any || wanted[i][j];
    }

  std::vector<DistinctColumn> columns(k);
  if (any)
    for (std::size_t i = 0; i < k; ++i) columns[i] = distinct_column(st, column_named(names[i]));

  // lists[i][j][b]: the distinct values of column i in the rows where
  // column j holds its b-th distinct value, as positions.  Both directions
  // of a column pair come from one pass over its rows.
  std::vector<std::vector<std::vector<std::vector<std::int64_t>>>> lists(
      k, std::vector<std::vector<std::vector<std::int64_t>>>(k));
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) {
      if (!wanted[i][j] && !wanted[j][i]) continue;
      const DistinctColumn &ci = columns[i], &cj = columns[j];
      Buffer bi(ci.codes, PyBUF_C_CONTIGUOUS), bj(cj.codes, PyBUF_C_CONTIGUOUS);
      // the pair kernel reads both columns row by row
      const Py_ssize_t n_rows = bi.count<std::int64_t>();
      const auto* rows_i = bi.rows<const std::int64_t>(n_rows, kRowsMessage);
      const auto* rows_j = bj.rows<const std::int64_t>(n_rows, kRowsMessage);
      const auto pairs = ak::distinct_pairs(rows_i, rows_j, n_rows,
                                            static_cast<std::int64_t>(ci.values.size()),
                                            static_cast<std::int64_t>(cj.values.size()));
      auto& i_given_j = lists[i][j];
      auto& j_given_i = lists[j][i];
      i_given_j.assign(cj.values.size(), {});
      j_given_i.assign(ci.values.size(), {});
      // A missing value equals nothing, so it selects no rows.
      for (const auto& [va, vb] : pairs) {
        if (!cj.missing[vb]) i_given_j[vb].push_back(va);
        if (!ci.missing[va]) j_given_i[va].push_back(vb);
      }
    }

  Obj result = tr::new_dict();
  for (std::size_t i = 0; i < k; ++i) {
    Obj per_a = tr::new_dict();
    result.setitem(names[i], per_a);
    for (std::size_t j = 0; j < k; ++j) {
      if (!wanted[i][j]) continue;
      Obj per_b = tr::new_dict();
      per_a.setitem(names[j], per_b);
      const DistinctColumn &ci = columns[i], &cj = columns[j];
      const auto& given = lists[i][j];
      for (std::size_t b = 0; b < cj.values.size(); ++b) {
        Obj values = tr::new_list();
        if (b < given.size())
          for (std::int64_t v : given[b])
            if (PyList_Append(values.get(), ci.values[static_cast<std::size_t>(v)].get()) < 0)
              tr::throw_error();
        per_b.setitem(cj.values[b], values);
      }
    }
  }
  if (kept) *kept = std::move(columns);
  return result;
}

// _get_binding_dict(self, association_metas, df_associated) -> dict
Obj association_get_binding_dict(Args& a) {
  const Obj df_associated = a[2];
  return binding_dict_of(state_of(a), tr::items(a[1]), [&](const Obj& name) { return df_associated.item(name); },
                         nullptr);
}

// The mask shape the current metas and missing-value axes call for.
std::vector<Py_ssize_t> mask_shape(const std::vector<Obj>& metas, Py_ssize_t n_nan) {
  std::vector<Py_ssize_t> shape;
  for (const Obj& m : metas) shape.push_back(static_cast<Py_ssize_t>(categories_of(m).size()));
  for (Py_ssize_t i = 0; i < n_nan; ++i) shape.push_back(2);
  return shape;
}

Obj shape_tuple(const std::vector<Py_ssize_t>& shape) {
  Obj t = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  for (std::size_t i = 0; i < shape.size(); ++i)
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), tr::integer(shape[i]).release());
  return t;
}

// Whether `mask` has exactly `shape`.  Anything without a readable shape
// does not fit.
bool mask_fits(const State& st, const Obj& mask, const Obj& shape) {
  PyObject* s = PyObject_CallOneArg(st.np.attr("shape").get(), mask.get());
  if (!s) {
    PyErr_Clear();
    return false;
  }
  Obj got = Obj::steal(s);
  const int eq = PyObject_RichCompareBool(got.get(), shape.get(), Py_EQ);
  if (eq < 0) tr::throw_error();
  return eq == 1;
}

// Whether `column` holds a plain numpy integer dtype (kind "i" or "u") in
// the machine's byte order, whose buffer can be read directly.
bool numpy_integer_dtype(const State& st, const Obj& dtype) {
  const int is_np = PyObject_IsInstance(dtype.get(), st.np.attr("dtype").get());
  if (is_np < 0) tr::throw_error();
  if (is_np == 0) return false;
  if (!dtype.attr("isnative").truthy()) return false;
  const Obj kind = dtype.attr("kind");
  if (!PyUnicode_Check(kind.get())) return false;
  return PyUnicode_CompareWithASCIIString(kind.get(), "i") == 0 ||
         PyUnicode_CompareWithASCIIString(kind.get(), "u") == 0;
}

// How the mask pass reaches one association column's category codes:
// either an int64 array of codes, or the column's own integer buffer read
// through a table from value to code.
struct ColumnCodes {
  Obj source;  // the array the pass reads; held for the pass
  ak::CodeColumn::Kind kind = ak::CodeColumn::Kind::codes;
  int width = 8;
  bool is_signed = true;
  std::int64_t lo = 0, hi = -1;
  std::vector<std::int64_t> table;
};

// Stores the codes of one planned column into `out` (int64, one a row) by a
// pass over that column alone.
void store_column_codes(const ColumnCodes& plan, const Obj& out, Py_ssize_t n_rows, Py_ssize_t length) {
  Buffer sb(plan.source, PyBUF_C_CONTIGUOUS), ob(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  if (sb.view().len != n_rows * plan.width) tr::raise(PyExc_ValueError, kRowsMessage);
  ak::CodeColumn c;
  c.kind = plan.kind;
  c.data = sb.view().buf;
  c.width = plan.width;
  c.is_signed = plan.is_signed;
  c.lo = plan.lo;
  c.hi = plan.hi;
  c.table = plan.table.data();
  c.length = length;
  c.out = ob.rows<std::int64_t>(n_rows, kRowsMessage);
  ak::store_codes(c, n_rows, [] { tr::check_interrupt(); });
}

ColumnCodes code_array(Obj codes) {
  ColumnCodes out;
  out.source = std::move(codes);
  return out;
}

// Category codes of a numpy integer column, read straight from its buffer
// (any width, signed or not) through a table from value to position.  Only
// taken when every category is a plain int and their span is small; nothing
// otherwise, and the general path decides.
std::optional<ColumnCodes> integer_codes(const State& st, const Obj& column, const Obj& present,
                                         const std::vector<std::int64_t>& positions) {
  const Obj dtype = column.attr("dtype");
  if (!numpy_integer_dtype(st, dtype)) return std::nullopt;
  const std::vector<Obj> keys = tr::items(present);
  std::vector<std::int64_t> values;
  values.reserve(keys.size());
  for (const Obj& key : keys) {
    if (!PyLong_CheckExact(key.get())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(key.get(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) tr::throw_error();
    values.push_back(v);
  }
  ColumnCodes out;
  out.kind = ak::CodeColumn::Kind::lookup;
  out.source = st.np.attr("ascontiguousarray").call(column.method("to_numpy"));
  // The array's own dtype decides how its bytes are read (a subclass may
  // answer to_numpy() with another one than it reports).
  if (!numpy_integer_dtype(st, out.source.attr("dtype"))) return std::nullopt;
  Buffer b(out.source, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
  const Py_ssize_t n_rows = column.len();
  const Py_ssize_t itemsize = b.view().itemsize;
  out.is_signed = PyUnicode_CompareWithASCIIString(out.source.attr("dtype").attr("kind").get(), "i") == 0;
  if (!ak::readable_width(itemsize) || b.view().len != n_rows * itemsize) return std::nullopt;
  out.width = static_cast<int>(itemsize);

  if (!values.empty()) {
    out.lo = *std::min_element(values.begin(), values.end());
    out.hi = *std::max_element(values.begin(), values.end());
    // hi - lo as unsigned cannot overflow; a wide span goes the general way
    const std::uint64_t span = static_cast<std::uint64_t>(out.hi) - static_cast<std::uint64_t>(out.lo);
    const std::uint64_t limit = std::max<std::uint64_t>(std::uint64_t{1} << 16, static_cast<std::uint64_t>(n_rows));
    if (span >= limit) return std::nullopt;
  }
  out.table.assign(static_cast<std::size_t>(out.hi - out.lo + 1), 0);
  for (std::size_t i = 0; i < values.size(); ++i) out.table[static_cast<std::size_t>(values[i] - out.lo)] = positions[i];
  return out;
}

// Category codes of an object column of plain texts (missing values being
// None or float NaN) against categories that are plain texts, integers,
// floats or booleans: only a text category can equal a text, and it equals
// it by content, so one dictionary of the text categories decides every
// row.  The cells are read from the column's storage; a cache on object
// identity skips the dictionary for a value repeated as the same object.
// Between two checks for Ctrl-C no Python code runs (text hashing and
// comparison are the host's own).  A null Obj when the column or the
// categories hold anything else.
Obj text_codes(const State& st, const Obj& column, const Obj& present, const std::vector<std::int64_t>& positions) {
  if (!is_object_dtype(st, column.attr("dtype"))) return Obj();
  const std::vector<Obj> keys = tr::items(present);
  Obj by_text = tr::new_dict();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    PyObject* key = keys[i].get();
    if (PyUnicode_CheckExact(key)) {
      if (PyDict_SetItem(by_text.get(), key, tr::integer(positions[i]).get()) < 0) tr::throw_error();
    } else if (!(PyLong_CheckExact(key) || PyFloat_CheckExact(key) || PyBool_Check(key))) {
      return Obj();
    }
  }
  std::optional<ObjectCells> cells = object_cells(st, column);
  if (!cells) return Obj();
  const Py_ssize_t n_rows = cells->n;
  Obj codes = st.np.attr("empty").call(static_cast<long long>(n_rows), tr::kw("dtype", st.np.attr("int64")));
  Buffer cb(codes, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  auto* c = cb.rows<std::int64_t>(n_rows, kRowsMessage);
  const bool coded = code_cells(*cells, c, [&](PyObject* v, std::int64_t& code) {
    if (PyUnicode_CheckExact(v)) {
      PyObject* p = PyDict_GetItemWithError(by_text.get(), v);
      if (!p && PyErr_Occurred()) tr::throw_error();
      if (p) code = PyLong_AsLongLong(p);
      return true;
    }
    return v == Py_None || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)));
  });
  return coded ? codes : Obj();
}

// Category codes through one factorisation of a numeric or boolean numpy
// column: the key index is consulted once per distinct value, not per row.
// Object columns are left out: there the factorisation groups mixed objects
// such as True, 1 and 1.0 that the index matches apart, and its string
// table misreads texts holding lone surrogates.  A null Obj otherwise.
Obj factorized_codes(const State& st, const Obj& index, const Obj& column,
                     const std::vector<std::int64_t>& positions) {
  const Obj dtype = column.attr("dtype");
  const int is_np = PyObject_IsInstance(dtype.get(), st.np.attr("dtype").get());
  if (is_np < 0) tr::throw_error();
  // the factorisation refuses another byte order than the machine's
  if (is_np == 0 || !dtype.attr("isnative").truthy()) return Obj();
  const Obj kind = dtype.attr("kind");
  if (!PyUnicode_Check(kind.get())) return Obj();
  if (PyUnicode_CompareWithASCIIString(kind.get(), "f") != 0 &&
      PyUnicode_CompareWithASCIIString(kind.get(), "b") != 0 &&
      PyUnicode_CompareWithASCIIString(kind.get(), "i") != 0 &&
      PyUnicode_CompareWithASCIIString(kind.get(), "u") != 0)
    return Obj();
  const Obj result = st.pd.attr("factorize").call(column.method("to_numpy"));
  if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) return Obj();
  const Obj row_codes = as_int64(st, Obj::borrow(PyTuple_GET_ITEM(result.get(), 0)));
  const Obj uniques = Obj::borrow(PyTuple_GET_ITEM(result.get(), 1));
  const std::vector<Obj> distinct = tr::items(uniques);
  const Obj unique_index = st.pd.attr("Index").call(uniques, tr::kw("dtype", uniques.attr("dtype")),
                                                    tr::kw("tupleize_cols", false));
  const Obj found = as_int64(st, index.method("get_indexer", unique_index));
  Buffer fb(found, PyBUF_C_CONTIGUOUS);
  const auto* f = fb.rows<const std::int64_t>(static_cast<Py_ssize_t>(distinct.size()),
                                              "get_indexer() must give one position for each distinct value");
  std::vector<std::int64_t> table(distinct.size(), 0);
  for (std::size_t u = 0; u < distinct.size(); ++u) {
    const auto at = static_cast<std::size_t>(f[u]);  // -1 (not found) wraps past the positions
    table[u] = at < positions.size() ? positions[at] : 0;
  }
  const Py_ssize_t n_rows = column.len();
  Buffer rb(row_codes, PyBUF_C_CONTIGUOUS);
  const auto* r = rb.rows<const std::int64_t>(n_rows, kRowsMessage);
  Obj codes = st.np.attr("empty").call(static_cast<long long>(n_rows), tr::kw("dtype", st.np.attr("int64")));
  Buffer cb(codes, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  auto* c = cb.rows<std::int64_t>(n_rows, kRowsMessage);
  const auto n_distinct = static_cast<std::uint64_t>(table.size());
  for (Py_ssize_t i = 0; i < n_rows; ++i) {
    // the missing-value sentinel -1 wraps past the table
    const auto u = static_cast<std::uint64_t>(r[i]);
    c[i] = u < n_distinct ? table[u] : 0;
  }
  return codes;
}

// Category positions (counting from 1) of one column's values; 0 for a
// value outside the categories and for a missing value.
ColumnCodes category_codes(const State& st, const Obj& column, const Obj& mapping) {
  // Missing keys are left out: a missing value never counts as a category,
  // so the indexer gives 0 for missing rows without a scan of its own.
  const std::vector<Obj> keys = tr::items(mapping.method("keys"));
  // Texts, integers and floats are told apart here; any other key is asked
  // of the frame library (None, NaT, NA and the like are missing there).
  std::vector<bool> key_missing(keys.size(), false);
  bool plain = true;
  for (std::size_t i = 0; i < keys.size() && plain; ++i) {
    PyObject* key = keys[i].get();
    if (PyFloat_CheckExact(key))
      key_missing[i] = std::isnan(PyFloat_AS_DOUBLE(key));
    else
      plain = PyUnicode_CheckExact(key) || PyLong_CheckExact(key) || PyBool_Check(key);
  }
  if (!plain)
    key_missing = missing_flags(st,
                                st.pd.attr("Index").call(tr::list_of(mapping.method("keys")), tr::kw("dtype", "object"),
                                                         tr::kw("tupleize_cols", false)),
                                keys.size());
  Obj present = tr::new_list();
  std::vector<std::int64_t> positions;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (key_missing[i]) continue;
    if (PyList_Append(present.get(), keys[i].get()) < 0) tr::throw_error();
    positions.push_back(mapping.item(keys[i]).as_ll());
  }
  if (std::optional<ColumnCodes> plan = integer_codes(st, column, present, positions)) return std::move(*plan);
  if (Obj codes = text_codes(st, column, present, positions); !codes.null()) return code_array(codes);
  const Obj index = key_index(st, present);
  if (!index.null()) {
    if (Obj codes = factorized_codes(st, index, column, positions); !codes.null()) return code_array(codes);
    return code_array(remapped_indexer(st, index, column, positions, 0));
  }

  // Keys the frame library cannot tell apart although the mapping holds
  // them apart: each value is looked up in the mapping itself.
  const std::vector<Obj> values = tr::items(column.method("to_numpy", tr::kw("dtype", "object")));
  const std::vector<bool> missing = missing_flags(st, column, values.size());
  Obj codes = st.np.attr("zeros").call(static_cast<long long>(values.size()), tr::kw("dtype", st.np.attr("int64")));
  Buffer cb(codes, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  auto* c = static_cast<std::int64_t*>(cb.view().buf);
  for (std::size_t r = 0; r < values.size(); ++r) {
    if (missing[r]) continue;
    PyObject* p = PyDict_GetItemWithError(mapping.get(), values[r].get());
    if (!p && PyErr_Occurred()) tr::throw_error();
    if (p) c[r] = Obj::borrow(p).as_ll();
  }
  return code_array(codes);
}

// A column of codes handed to DataFrame.isetitem.  The frame library copies
// an array it is given, but takes what the array protocol hands it when asked
// for a copy: the codes are a fresh array that nothing else writes, so they
// become the frame's column as they are, and learning the mask allocates no
// second set of code columns.
Obj code_column_init(Args& a) {
  a[0].setattr("values", a[1]);
  return Obj();
}

Obj code_column_array(Args& a) {
  const Obj self = a[0], dtype = a[1];
  const Obj values = self.attr("values");
  if (dtype.is_none()) return values;
  if (PyUnicode_Check(dtype.get()) && PyUnicode_AsUTF8AndSize(dtype.get(), nullptr) == nullptr) {
    // numpy reads a dtype name as UTF-8; a name it cannot encode is no dtype it knows, and is
    // refused as numpy refuses unknown names
    PyErr_Clear();
    tr::raise(PyExc_TypeError, Obj::checked(PyUnicode_FromFormat("data type %R not understood", dtype.get())));
  }
  return state_of(a).np.attr("asarray").call(values, tr::kw("dtype", dtype));
}

Obj code_column_len(Args& a) { return tr::integer(a[0].attr("values").len()); }

Obj code_column_iter(Args& a) { return Obj::checked(PyObject_GetIter(a[0].attr("values").get())); }

// Where the mask's columns come from: a frame laid out as extract builds it
// (the association columns in metas order, then one indicator per NaN
// association), or, for extract itself, those columns as it reads them.
struct MaskInput {
  Obj frame;                  // df_associated; null when `columns` are given
  std::vector<Obj> columns;   // without a frame: association columns, then indicators
  Py_ssize_t n_rows = 0;      // without a frame
  // With `write_back` the association columns of the frame are replaced by
  // their codes, as _get_binding_mask promises its callers.
  bool write_back = false;
  // The binding dictionary's distinct values and row positions of each
  // association column, when it found them: a text column's codes are then
  // read through its distinct values instead of its cells again.
  const std::vector<DistinctColumn>* distinct = nullptr;
};

// The category codes of a column whose distinct values and row positions
// are known: each distinct value's code, through the row positions.  The
// codes are those of category_codes, which gives every value its code by
// that value alone; only the texts pass keeps equal values together as the
// mask compares them (by content, None and NaN apart), so only its columns
// are read this way.
std::optional<ColumnCodes> codes_through_distinct(const State& st, const DistinctColumn& column, const Obj& mapping,
                                                  Py_ssize_t n_rows) {
  if (!column.from_texts || column.codes.null()) return std::nullopt;
  Obj values = tr::new_list();
  for (const Obj& v : column.values)
    if (PyList_Append(values.get(), v.get()) < 0) tr::throw_error();
  const Obj series = st.pd.attr("Series").call(values, tr::kw("dtype", "object"));
  ColumnCodes per_value = category_codes(st, series, mapping);
  if (per_value.kind != ak::CodeColumn::Kind::codes) return std::nullopt;
  Buffer vb(per_value.source, PyBUF_C_CONTIGUOUS);
  const auto* codes = vb.rows<const std::int64_t>(static_cast<Py_ssize_t>(column.values.size()),
                                                  "The codes of the distinct values must be one for each");
  ColumnCodes out;
  out.kind = ak::CodeColumn::Kind::lookup;
  out.source = column.codes;
  out.width = 8;
  out.is_signed = true;
  out.lo = 0;
  out.hi = static_cast<std::int64_t>(column.values.size()) - 1;
  out.table.assign(codes, codes + column.values.size());
  Buffer rb(out.source, PyBUF_C_CONTIGUOUS);
  if (rb.view().len != n_rows * 8) return std::nullopt;
  return out;
}

// Whether the int64 column `column`, read through `plan`, may already hold
// its codes, so that the mask pass need only confirm it and the frame can
// keep the column as it is: every category value of the table is its own
// code, and the column is a writable int64 array in the machine's byte
// order (what the codes written back would be).  Rows holding other values
// can still differ; the pass tells.
bool may_hold_its_codes(const State& st, const Obj& column, const ColumnCodes& plan) {
  if (plan.kind != ak::CodeColumn::Kind::lookup || plan.width != 8 || !plan.is_signed) return false;
  for (std::size_t i = 0; i < plan.table.size(); ++i) {
    const std::int64_t code = plan.table[i];
    if (code != 0 && static_cast<std::uint64_t>(code) != static_cast<std::uint64_t>(plan.lo) + i) return false;
  }
  const Obj dtype = column.attr("dtype");
  const int is_np = PyObject_IsInstance(dtype.get(), st.np.attr("dtype").get());
  if (is_np < 0) tr::throw_error();
  if (is_np == 0 || dtype.attr("type").get() != st.np.attr("int64").get() || !dtype.attr("isnative").truthy())
    return false;
  const Obj values = column.method("to_numpy");
  if (!PyObject_TypeCheck(values.get(), reinterpret_cast<PyTypeObject*>(st.np.attr("ndarray").get()))) return false;
  return values.attr("flags").attr("writeable").truthy();
}

// The binding mask over `input`.  Columns are taken by position, so a name
// given twice still finds its own column.
Obj learn_binding_mask(const State& st, const Obj& self, const Obj& metas_in, const MaskInput& input) {
  const std::vector<Obj> metas = tr::items(metas_in);
  const Py_ssize_t k = static_cast<Py_ssize_t>(metas.size());
  const Py_ssize_t n_nan = self.attr("nan_associations").len();
  const std::vector<Py_ssize_t> shape = mask_shape(metas, n_nan);
  const Obj shape_t = shape_tuple(shape);

  // A held mask is kept only while it fits: one of another shape (other
  // categories, a dropped NaN axis) would index the wrong cells.
  const Obj held = self.attr("binding_mask");
  if (!held.is_none() && mask_fits(st, held, shape_t)) return held;

  const Obj mapping_by_name = st.create_categories_to_idx.call(metas_in);
  const Obj& df_associated = input.frame;
  const bool write_back = input.write_back && !df_associated.null();
  constexpr const char* kLayoutMessage =
      "df_associated must hold the association columns and one indicator column for each NaN association";
  // A NaN association named twice, or whose indicator name is taken by an
  // association column, leaves fewer columns than the layout asks for.
  const Py_ssize_t n_columns = df_associated.null() ? static_cast<Py_ssize_t>(input.columns.size())
                                                    : df_associated.attr("columns").len();
  if (n_columns < k + n_nan) tr::raise(PyExc_ValueError, kLayoutMessage);
  const Obj iloc = df_associated.null() ? Obj() : df_associated.attr("iloc");
  const Obj all_rows = Obj::checked(PySlice_New(nullptr, nullptr, nullptr));
  const Py_ssize_t n_rows = df_associated.null() ? input.n_rows : df_associated.len();
  // A frame of the library's own class takes the codes without a copy, so
  // they are written once the pass has filled them.  Anything else (a
  // subclass may override isetitem) is given each column as before: filled
  // codes, in column order, before the next column is read.
  const bool exact_frame =
      !df_associated.null() && Py_TYPE(df_associated.get()) == reinterpret_cast<PyTypeObject*>(st.DataFrame.get());
  // The columns of a frame of the library's own class, in order, as items()
  // gives them (the same columns as by position, without iloc's indexing
  // machinery, which costs more than a small frame's whole pass).
  std::vector<Obj> own_columns;
  if (exact_frame) {
    const Obj it = Obj::checked(PyObject_GetIter(df_associated.method("items").get()));
    while (static_cast<Py_ssize_t>(own_columns.size()) < k + n_nan) {
      PyObject* pair = PyIter_Next(it.get());
      if (!pair) {
        if (PyErr_Occurred()) tr::throw_error();
        break;
      }
      const Obj item = Obj::steal(pair);
      if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2)
        tr::raise(PyExc_TypeError, "DataFrame.items() must give (name, column) pairs");
      own_columns.push_back(Obj::borrow(PyTuple_GET_ITEM(item.get(), 1)));
    }
    if (static_cast<Py_ssize_t>(own_columns.size()) < k + n_nan) tr::raise(PyExc_ValueError, kLayoutMessage);
  }
  auto column_at = [&](Py_ssize_t i) {
    if (df_associated.null()) return input.columns[static_cast<std::size_t>(i)];
    if (exact_frame) return own_columns[static_cast<std::size_t>(i)];
    return iloc.item(Obj::checked(PyTuple_Pack(2, all_rows.get(), tr::integer(i).get())));
  };
  auto new_codes = [&]() {
    return st.np.attr("empty").call(static_cast<long long>(n_rows), tr::kw("dtype", st.np.attr("int64")));
  };
  std::vector<ColumnCodes> plans;
  std::vector<Obj> outputs;  // per association column: the codes written back, or null
  // Per association column of a plain frame: whether it may already hold its
  // codes (nothing allocated for it, nothing written back unless the pass
  // finds a row that differs), and the pass's value ^ code of its rows.
  std::vector<bool> in_place(static_cast<std::size_t>(k), false);
  std::vector<std::uint64_t> differs(static_cast<std::size_t>(k), 0);
  for (Py_ssize_t i = 0; i < k; ++i) {
    const Obj mapping = mapping_by_name.item(metas[static_cast<std::size_t>(i)].attr("name"));
    std::optional<ColumnCodes> known;
    if (input.distinct && static_cast<std::size_t>(i) < input.distinct->size())
      known = codes_through_distinct(st, (*input.distinct)[static_cast<std::size_t>(i)], mapping, n_rows);
    const Obj column = known ? Obj() : column_at(i);
    ColumnCodes plan = known ? std::move(*known) : category_codes(st, column, mapping);
    Obj out;
    if (write_back && exact_frame && !known && may_hold_its_codes(st, column, plan)) {
      in_place[static_cast<std::size_t>(i)] = true;
    } else if (write_back) {
      if (plan.kind == ak::CodeColumn::Kind::codes) {
        out = plan.source;
      } else {
        out = new_codes();
        if (!exact_frame) {
          // filled now, by a pass over this column alone
          store_column_codes(plan, out, n_rows, shape[static_cast<std::size_t>(i)]);
          plan = code_array(out);
        }
      }
      if (!exact_frame) df_associated.method("isetitem", tr::integer(i), out);
    }
    plans.push_back(std::move(plan));
    outputs.push_back(out);
  }
  std::vector<Obj> indicators;
  for (Py_ssize_t j = 0; j < n_nan; ++j) {
    Obj indicator = column_at(k + j).method("to_numpy");
    // A boolean array is read as its bytes (0 or 1); anything else is cast.
    Obj dtype = indicator.attr("dtype");
    if (dtype.eq(st.np.attr("bool_")).truthy())
      indicators.push_back(st.np.attr("ascontiguousarray").call(indicator).method("view", st.np.attr("uint8")));
    else
      indicators.push_back(st.np.attr("ascontiguousarray").call(indicator, tr::kw("dtype", st.np.attr("uint8"))));
  }

  // Allocated in its final type and shape: rows holding a value outside the
  // categories mark nothing instead of a slot that is cut off later.
  Obj mask = st.np.attr("zeros").call(shape_t, tr::kw("dtype", st.np.attr("int32")));
  std::vector<std::unique_ptr<Buffer>> views;
  std::vector<ak::CodeColumn> columns;
  // Every column comes from the same frame; one of another length would make
  // the pass read past its buffer, so it is refused outright.
  auto view_of = [&](const Obj& array, int flags, Py_ssize_t width) {
    views.push_back(std::make_unique<Buffer>(array, flags));
    if (views.back()->view().len != n_rows * width) tr::raise(PyExc_ValueError, kRowsMessage);
    return views.back()->view().buf;
  };
  for (Py_ssize_t i = 0; i < k; ++i) {
    const ColumnCodes& plan = plans[static_cast<std::size_t>(i)];
    ak::CodeColumn c;
    c.kind = plan.kind;
    c.width = plan.width;
    c.is_signed = plan.is_signed;
    if (plan.kind == ak::CodeColumn::Kind::codes) {
      c.width = 8;
      c.is_signed = true;
    }
    c.data = view_of(plan.source, PyBUF_C_CONTIGUOUS, c.width);
    c.lo = plan.lo;
    c.hi = plan.hi;
    c.table = plan.table.data();
    c.length = shape[static_cast<std::size_t>(i)];
    const Obj& out = outputs[static_cast<std::size_t>(i)];
    if (!out.null() && plan.kind != ak::CodeColumn::Kind::codes)
      c.out = static_cast<std::int64_t*>(view_of(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE, 8));
    if (in_place[static_cast<std::size_t>(i)]) c.differs = &differs[static_cast<std::size_t>(i)];
    if (!ak::readable(c)) tr::raise(PyExc_ValueError, kRowsMessage);
    columns.push_back(c);
  }
  for (const Obj& indicator : indicators) {
    ak::CodeColumn c;
    c.kind = ak::CodeColumn::Kind::indicator;
    c.width = 1;
    c.is_signed = false;
    c.data = view_of(indicator, PyBUF_C_CONTIGUOUS, 1);
    columns.push_back(c);
  }
  Py_ssize_t cells = 1;
  for (Py_ssize_t len : shape) cells *= len;
  {
    Buffer m(mask, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    ak::fill_binding_mask(columns, n_rows, m.rows<std::int32_t>(cells, "The binding mask must have its shape"),
                          [] { tr::check_interrupt(); });
  }
  views.clear();
  if (write_back && exact_frame)
    for (Py_ssize_t i = 0; i < k; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (in_place[at]) {
        if (differs[at] == 0) continue;  // the column holds its codes already
        // Some row differs from its code: the codes are stored by a pass
        // over this column alone and written back like any others.
        outputs[at] = new_codes();
        const ColumnCodes& plan = plans[at];
        store_column_codes(plan, outputs[at], n_rows, shape[at]);
      }
      df_associated.method("isetitem", tr::integer(i), st.CodeColumn.call(outputs[at]));
    }
  return mask;
}

// extract(self, df, df_meta) -> self
Obj association_extract(Args& a) {
  const Obj self = a[0], df = a[1], df_meta = a[2];
  const State& st = state_of(a);
  const Obj associations = self.attr("associations");

  Obj metas = tr::new_list();
  for (const Obj& name : tr::items(associations)) {
    Obj meta = st.find_meta.call(df_meta, name);
    // Every association column needs a meta with categories; refusing here
    // leaves the rule untouched.
    if (meta.is_none())
      tr::raise(PyExc_KeyError, tr::join_text({"No meta found for the association column ", name.repr_text()}));
    if (PyList_Append(metas.get(), meta.get()) < 0) tr::throw_error();
  }

  // Called through the instance, so that overrides apply.
  Obj nan_associations = self.method("_get_allowable_nan_associations", df_meta);
  self.setattr("nan_associations", nan_associations);

  // Whether `self.<name>` is the class's own method `own`.
  auto is_own = [&](const char* name, const Obj& own) {
    const Obj bound = self.attr(name);
    return PyMethod_Check(bound.get()) && PyMethod_GET_SELF(bound.get()) == self.get() &&
           PyMethod_GET_FUNCTION(bound.get()) == own.get();
  };
  const bool own_dict = is_own("_get_binding_dict", st.get_binding_dict);
  const bool own_mask = is_own("_get_binding_mask", st.get_binding_mask);

  // The frame of the association columns and indicators exists for the
  // dictionary and mask methods; when both are the class's own, their work
  // is done on the columns of `df` themselves, which it only reads (no copy
  // of the columns, no codes written back, each text column's cells read
  // once).  Only for a frame whose columns are all found one by one, where
  // the layout cannot collapse: a plain frame of distinct column names that
  // holds every name, and association and indicator names all distinct.
  if (own_dict && own_mask && direct_layout(st, df, associations, nan_associations)) {
    MaskInput input;
    input.n_rows = df.len();
    for (const Obj& name : tr::items(associations)) input.columns.push_back(df.item(name));
    for (const Obj& name : tr::items(nan_associations)) input.columns.push_back(df.item(name).method("isna"));
    self.method("_validate_sufficient_memory_for_association", metas);
    std::vector<DistinctColumn> distinct;
    self.setattr("binding_dict", binding_dict_of(st, tr::items(metas), [&](const Obj& name) { return df.item(name); },
                                                 &distinct));
    input.distinct = &distinct;
    self.setattr("binding_mask", learn_binding_mask(st, self, metas, input));
    return self;
  }

  Obj df_associated = df.item(tr::list_of(associations)).method("copy");
  for (const Obj& name : tr::items(nan_associations)) {
    Obj indicator = df.item(name).method("isna");
    df_associated.setitem(tr::add(name, tr::str("_nan")), indicator);
  }

  self.method("_validate_sufficient_memory_for_association", metas);
  self.setattr("binding_dict", self.method("_get_binding_dict", metas, df_associated));
  // The frame is extract's own and is dropped here, so the mask method's own
  // learning need not write the codes into it; an override is called as is.
  if (own_mask) {
    MaskInput input;
    input.frame = df_associated;
    self.setattr("binding_mask", learn_binding_mask(st, self, metas, input));
  } else {
    self.setattr("binding_mask", self.method("_get_binding_mask", metas, df_associated));
  }
  return self;
}

// _get_binding_mask(self, association_metas, df_associated) -> ndarray
Obj association_get_binding_mask(Args& a) {
  MaskInput input;
  input.frame = a[2];
  input.write_back = true;
  return learn_binding_mask(state_of(a), a[0], a[1], input);
}

// _get_allowable_nan_associations(self, df_meta) -> list
Obj association_allowable_nans(Args& a) {
  const Obj self = a[0], df_meta = a[1];
  const State& st = state_of(a);
  Obj kept = tr::new_list();
  Obj dropped = tr::new_list();
  const std::vector<Obj> names = tr::items(self.attr("nan_associations"));
  const Obj zero = tr::integer(0);
  for (const Obj& name : names) {
    if (df_meta.item(name).attr("nan_freq").gt(zero).truthy()) {
      if (PyList_Append(kept.get(), name.get()) < 0) tr::throw_error();
    } else if (!dropped.contains(name)) {
      if (PyList_Append(dropped.get(), name.get()) < 0) tr::throw_error();
    }
  }
  if (kept.len() < static_cast<Py_ssize_t>(names.size()))
    st.print.call(tr::join_text({kDroppedNansNote, dropped.repr_text()}));
  return kept;
}

// _validate_association_rules(association_rules) -> None
Obj association_validate_rules(Args& a) {
  const Obj rules = a[0];
  const State& st = state_of(a);
  const std::vector<Obj> all = tr::items(rules);
  for (const char* field : {"associations", "nan_associations"}) {
    Obj names = tr::new_list();
    for (const Obj& rule : all) names.method("extend", rule.attr(field));
    Obj repeated = first_repeated(names);
    if (!repeated.null())
      tr::raise(st.AssociatedRuleOverlap,
                tr::join_text({"Column ", repeated,
                               " occurs in more than one association which is currently not supported"}));
  }
  return Obj();
}

Obj association_to_dict(Args& a) {
  const Obj self = a[0];
  const State& st = state_of(a);
  Obj d = tr::new_dict();
  d.setitem("associations", tr::list_of(self.attr("associations")));
  d.setitem("nan_associations", tr::list_of(self.attr("nan_associations")));
  d.setitem("allocated_memory", self.attr("allocated_memory"));
  const Obj mask = self.attr("binding_mask");
  d.setitem("binding_mask", mask.is_none() ? tr::none() : st.np.attr("asarray").call(mask).method("tolist"));
  return d;
}

// from_dict(cls, d): built as the constructor builds it.  A number under
// "allocated_memory" is the allowance in bytes and must be finite and
// positive like a parsed one.
Obj association_from_dict(Args& a) {
  const Obj cls = a[0], d = a[1];
  const State& st = state_of(a);
  auto get = [&](const char* key) {
    PyObject* v = PyDict_GetItemString(d.get(), key);
    return v ? Obj::borrow(v) : tr::none();
  };
  const Obj associations = get("associations");
  const Obj nan_associations = get("nan_associations");
  const Obj mask_lists = d.item("binding_mask");
  const Obj mask = mask_lists.is_none()
                       ? tr::none()
                       : st.np.attr("array").call(mask_lists, tr::kw("dtype", st.np.attr("int32")));
  const Obj allowance = get("allocated_memory");
  const bool is_number = !allowance.is_none() && !PyUnicode_Check(allowance.get()) &&
                         !PyBool_Check(allowance.get()) && PyNumber_Check(allowance.get());
  if (!is_number)
    return cls.call(tr::kw("associations", associations), tr::kw("nan_associations", nan_associations),
                    tr::kw("binding_mask", mask), tr::kw("allocated_memory", allowance));
  Obj rule = cls.call(tr::kw("associations", associations), tr::kw("nan_associations", nan_associations),
                      tr::kw("binding_mask", mask), tr::kw("allocated_memory", tr::none()));
  PyObject* f = PyNumber_Float(allowance.get());
  if (!f) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) tr::throw_error();
    PyErr_Clear();
    tr::raise(PyExc_ValueError, kMemoryMessage);
  }
  const double bytes = checked_allowance(Obj::steal(f).as_double());
  rule.setattr("allocated_memory", tr::floating(bytes));
  return rule;
}

// --- free functions ----------------------------------------------------------------

Obj create_categories_to_idx(Args& a) {
  const Obj metas = a[0];
  Obj out = tr::new_dict();
  for (const Obj& meta : tr::items(metas)) {
    Obj mapping = tr::new_dict();
    long long position = 1;
    // A category listed twice keeps its later position.
    for (const Obj& category : categories_of(meta)) mapping.setitem(category, tr::integer(position++));
    out.setitem(meta.attr("name"), mapping);
  }
  return out;
}

// Pre-order, the given meta before its children; an explicit stack keeps deep
// trees off the C stack.  A tree built by hand may hold a meta among its own
// descendants: each meta is visited once (a meta shared by two parents has
// been searched in full by the time it comes up again, so skipping it
// changes no result), and the walk ends on any graph.
Obj find_meta(Args& a) {
  const Obj meta = a[0], association = a[1];
  std::vector<Obj> stack{meta};
  // identities of the metas seen; `held` keeps them alive so that no
  // identity is reused by another object during the walk
  std::unordered_set<PyObject*> seen;
  std::vector<Obj> held;
  while (!stack.empty()) {
    Obj node = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(node.get()).second) continue;
    held.push_back(node);
    if ((held.size() & 0x3FF) == 0) tr::check_interrupt();
    const int eq = PyObject_RichCompareBool(node.attr("name").get(), association.get(), Py_EQ);
    if (eq < 0) tr::throw_error();
    if (eq == 1) return node;
    std::vector<Obj> children = tr::items(node.attr("children"));
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return tr::none();
}

// --- module -----------------------------------------------------------------------

constexpr const char* kAssociationDoc =
    "Define a relationship between two categorical variables that the synthesizer must obey.\n"
    "\n"
    "Generated rows may only show the joint value combinations of the associated columns (and of the\n"
    "missing-value indicators of the NaN-associated columns) that occur in the data the rule is\n"
    "learned from.\n"
    "\n"
    "Usage:\n"
    "    >>> association = Association(associations=[\"a\", \"b\"], nan_associations=[\"c\"])\n"
    "    >>> association.extract(df, df_meta)\n";

void exec(const Obj& m, State& st) {
  // The names the annotation texts refer to.  DataFrameMeta and Nominal
  // stay annotation text only: this module never loads them.
  tr::from_import(m, "typing", {"Any", "Dict", "List", "Optional"});
  st.np = tr::import_as(m, "numpy", "np");
  st.pd = tr::import_as(m, "pandas", "pd");
  st.psutil = tr::import_as(m, "psutil", "psutil");
  tr::from_import(m, "tessaly.metadata.base.meta", {"Meta"});
  tr::from_import(m, "tessaly.metadata.rules.exceptions", {"AssociatedRuleOverlap"});
  st.AssociatedRuleOverlap = tr::get(m, "AssociatedRuleOverlap");
  st.print = tr::builtin("print");

  tr::ClassDef c("Association", "", kAssociationDoc);
  c.method("__init__",
           "(self, associations: Optional[List[str]] = None, nan_associations: Optional[List[str]] = None,"
           " binding_mask: Optional[np.ndarray] = None, allocated_memory: Optional[str] = None) -> None",
           &association_init, {.unchecked = "binding_mask"});
  c.method("__repr__", "(self) -> str", &association_repr);
  c.staticmethod("parse_allocated_memory", "(allocated_memory: Optional[str]) -> float",
                 &association_parse_allocated_memory);
  c.method("extract", "(self, df: pd.DataFrame, df_meta: DataFrameMeta) -> Association",
           &association_extract);
  c.method("_validate_sufficient_memory_for_association",
           "(self, association_metas: List[Nominal]) -> None", &association_validate_memory);
  c.method("_get_binding_dict",
           "(self, association_metas: List[Nominal], df_associated: pd.DataFrame)"
           " -> Dict[str, Dict[str, Dict[Any, List[Any]]]]",
           &association_get_binding_dict);
  c.method("_get_binding_mask",
           "(self, association_metas: List[Nominal], df_associated: pd.DataFrame) -> np.ndarray",
           &association_get_binding_mask);
  c.method("_get_allowable_nan_associations", "(self, df_meta: DataFrameMeta) -> List[str]",
           &association_allowable_nans);
  c.staticmethod("_validate_association_rules", "(association_rules: List[Association]) -> None",
                 &association_validate_rules);
  c.method("to_dict", "(self) -> Dict[str, Any]", &association_to_dict);
  c.classmethod("from_dict", "(cls, d: dict) -> Association", &association_from_dict);
  st.Association = c.create(m);
  st.get_binding_dict = st.Association.attr("_get_binding_dict");
  st.get_binding_mask = st.Association.attr("_get_binding_mask");
  st.DataFrame = st.pd.attr("DataFrame");

  tr::ClassDef codes("_CodeColumn", "", "A column of codes that a frame takes as it is.");
  codes.method("__init__", "(self, values: np.ndarray) -> None", &code_column_init);
  codes.method("__array__", "(self, dtype: Any = None, copy: Optional[bool] = None) -> np.ndarray",
               &code_column_array);
  codes.method("__len__", "(self) -> int", &code_column_len);
  codes.method("__iter__", "(self) -> Any", &code_column_iter);
  st.CodeColumn = codes.create(m);

  st.create_categories_to_idx =
      tr::def(m, "_create_categories_to_idx",
              "(association_metas: List[Nominal]) -> Dict[str, Dict[Any, int]]", &create_categories_to_idx);
  st.find_meta = tr::def(m, "_find_meta", "(meta: Meta, association: str) -> Optional[Meta]", &find_meta);
}

}  // namespace

TR_MODULE(State, exec, "Association rules between categorical columns.")
