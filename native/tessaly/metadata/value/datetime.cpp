// tessaly.metadata.value.datetime: date-time column metas and format inference.
//
//   TimeDelta(Scale[np.timedelta64]) > TimeDeltaDay
//   DateTime(Affine[np.datetime64])  > BusDateTime
//
// Module-level names: MISSING_VALUE_FORMATS, DATE_FORMATS (the ordered formats
// tried by inference), get_date_format and to_naive_utc.  Inference parses
// whole columns with the matcher of datetime_parse.hpp and calls the
// standard parser only for the values that matcher cannot read itself.
// DateTime splits its column into weekday and date-part columns and
// rebuilds it (convert_df_for_children / revert_df_from_children).
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datetime_parse.hpp"
#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;
namespace dp = tessaly::datetime_parse;

namespace {

struct State {
  Obj np, pd, datetime, calendar, String, Integer, Mostrel, MetaNotExtractedError, UnknownDateFormatError;
  Obj TimeDelta, TimeDeltaDay, DateTime, BusDateTime;
};

State& st(Args& a) { return a.state<State>(); }

const char* const kDateFormats[] = {
    // the leading formats
    "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%SZ", "%Y-%b-%dT%H:%M:%SZ",
    // date only
    "%d/%m/%y", "%m/%d/%y", "%y/%m/%d", "%y/%d/%m", "%d-%m-%y", "%m-%d-%y", "%y-%m-%d", "%y-%d-%m", "%d/%b/%y",
    "%b/%d/%y", "%y/%d/%b", "%y/%b/%d", "%d-%b-%y", "%b-%d-%y", "%y-%d-%b", "%y-%b-%d", "%d/%m/%Y", "%m/%d/%Y",
    "%Y/%m/%d", "%Y/%d/%m", "%d-%m-%Y", "%m-%d-%Y", "%Y-%m-%d", "%Y-%d-%m", "%d/%b/%Y", "%b/%d/%Y", "%Y/%d/%b",
    "%Y/%b/%d", "%d-%b-%Y", "%b-%d-%Y", "%Y-%d-%b", "%Y-%b-%d",
    // with " %H:%M:%S"
    "%d/%m/%y %H:%M:%S", "%m/%d/%y %H:%M:%S", "%y/%m/%d %H:%M:%S", "%y/%d/%m %H:%M:%S", "%d-%m-%y %H:%M:%S",
    "%m-%d-%y %H:%M:%S", "%y-%m-%d %H:%M:%S", "%y-%d-%m %H:%M:%S", "%d/%b/%y %H:%M:%S", "%b/%d/%y %H:%M:%S",
    "%y/%d/%b %H:%M:%S", "%y/%b/%d %H:%M:%S", "%d-%b-%y %H:%M:%S", "%b-%d-%y %H:%M:%S", "%y-%d-%b %H:%M:%S",
    "%y-%b-%d %H:%M:%S", "%d/%m/%Y %H:%M:%S", "%m/%d/%Y %H:%M:%S", "%Y/%m/%d %H:%M:%S", "%Y/%d/%m %H:%M:%S",
    "%d-%m-%Y %H:%M:%S", "%m-%d-%Y %H:%M:%S", "%Y-%d-%m %H:%M:%S", "%d/%b/%Y %H:%M:%S", "%b/%d/%Y %H:%M:%S",
    "%Y/%d/%b %H:%M:%S", "%Y/%b/%d %H:%M:%S", "%d-%b-%Y %H:%M:%S", "%b-%d-%Y %H:%M:%S", "%Y-%d-%b %H:%M:%S",
    // with " %H:%M:%S.%f" (the last one has no fraction)
    "%d/%m/%y %H:%M:%S.%f", "%m/%d/%y %H:%M:%S.%f", "%y/%m/%d %H:%M:%S.%f", "%y/%d/%m %H:%M:%S.%f",
    "%d-%m-%y %H:%M:%S.%f", "%m-%d-%y %H:%M:%S.%f", "%y-%m-%d %H:%M:%S.%f", "%y-%d-%m %H:%M:%S.%f",
    "%d/%b/%y %H:%M:%S.%f", "%b/%d/%y %H:%M:%S.%f", "%y/%d/%b %H:%M:%S.%f", "%y/%b/%d %H:%M:%S.%f",
    "%d-%b-%y %H:%M:%S.%f", "%b-%d-%y %H:%M:%S.%f", "%y-%d-%b %H:%M:%S.%f", "%y-%b-%d %H:%M:%S.%f",
    "%d/%m/%Y %H:%M:%S.%f", "%m/%d/%Y %H:%M:%S.%f", "%Y/%m/%d %H:%M:%S.%f", "%Y/%d/%m %H:%M:%S.%f",
    "%d-%m-%Y %H:%M:%S.%f", "%m-%d-%Y %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S.%f", "%Y-%d-%m %H:%M:%S.%f",
    "%d/%b/%Y %H:%M:%S.%f", "%b/%d/%Y %H:%M:%S.%f", "%Y/%d/%b %H:%M:%S.%f", "%Y/%b/%d %H:%M:%S.%f",
    "%d-%b-%Y %H:%M:%S.%f", "%b-%d-%Y %H:%M:%S.%f", "%Y-%d-%b %H:%M:%S.%f", "%Y-%b-%d %H:%M:%S",
    // with " %H.%M.%S"
    "%d/%m/%y %H.%M.%S", "%m/%d/%y %H.%M.%S", "%y/%m/%d %H.%M.%S", "%y/%d/%m %H.%M.%S", "%d-%m-%y %H.%M.%S",
    "%m-%d-%y %H.%M.%S", "%y-%m-%d %H.%M.%S", "%y-%d-%m %H.%M.%S", "%d/%b/%y %H.%M.%S", "%b/%d/%y %H.%M.%S",
    "%y/%d/%b %H.%M.%S", "%y/%b/%d %H.%M.%S", "%d-%b-%y %H.%M.%S", "%b-%d-%y %H.%M.%S", "%y-%d-%b %H.%M.%S",
    "%y-%b-%d %H.%M.%S", "%d/%m/%Y %H.%M.%S", "%m/%d/%Y %H.%M.%S", "%Y/%m/%d %H.%M.%S", "%Y/%d/%m %H.%M.%S",
    "%d-%m-%Y %H.%M.%S", "%m-%d-%Y %H.%M.%S", "%Y-%m-%d %H.%M.%S", "%Y-%d-%m %H.%M.%S", "%d/%b/%Y %H.%M.%S",
    "%b/%d/%Y %H.%M.%S", "%Y/%d/%b %H.%M.%S", "%Y/%b/%d %H.%M.%S", "%d-%b-%Y %H.%M.%S", "%b-%d-%Y %H.%M.%S",
    "%Y-%d-%b %H.%M.%S", "%Y-%b-%d %H.%M.%S",
    // with " %H:%M"
    "%d/%m/%y %H:%M", "%m/%d/%y %H:%M", "%y/%m/%d %H:%M", "%y/%d/%m %H:%M", "%d-%m-%y %H:%M", "%m-%d-%y %H:%M",
    "%y-%m-%d %H:%M", "%y-%d-%m %H:%M", "%d/%b/%y %H:%M", "%b/%d/%y %H:%M", "%y/%d/%b %H:%M", "%y/%b/%d %H:%M",
    "%d-%b-%y %H:%M", "%b-%d-%y %H:%M", "%y-%d-%b %H:%M", "%y-%b-%d %H:%M", "%d/%m/%Y %H:%M", "%m/%d/%Y %H:%M",
    "%Y/%m/%d %H:%M", "%Y/%d/%m %H:%M", "%d-%m-%Y %H:%M", "%m-%d-%Y %H:%M", "%Y-%m-%d %H:%M", "%Y-%d-%m %H:%M",
    "%d/%b/%Y %H:%M", "%b/%d/%Y %H:%M", "%Y/%d/%b %H:%M", "%Y/%b/%d %H:%M", "%d-%b-%Y %H:%M", "%d-%Y-%b %H:%M",
    "%b-%d-%Y %H:%M", "%Y-%d-%b %H:%M", "%Y-%b-%d %H:%M",
    // with " %H.%M"
    "%d/%m/%y %H.%M", "%m/%d/%y %H.%M", "%y/%m/%d %H.%M", "%y/%d/%m %H.%M", "%d-%m-%y %H.%M", "%m-%d-%y %H.%M",
    "%y-%m-%d %H.%M", "%y-%d-%m %H.%M", "%d/%b/%y %H.%M", "%b/%d/%y %H.%M", "%y/%d/%b %H.%M", "%y/%b/%d %H.%M",
    "%d-%b-%y %H.%M", "%b-%d-%y %H.%M", "%y-%d-%b %H.%M", "%y-%b-%d %H.%M", "%d/%m/%Y %H.%M", "%m/%d/%Y %H.%M",
    "%Y/%m/%d %H.%M", "%Y/%d/%m %H.%M", "%d-%m-%Y %H.%M", "%m-%d-%Y %H.%M", "%Y-%m-%d %H.%M", "%Y-%d-%m %H.%M",
    "%d/%b/%Y %H.%M", "%b/%d/%Y %H.%M", "%Y/%d/%b %H.%M", "%Y/%b/%d %H.%M", "%d-%b-%Y %H.%M", "%b-%d-%Y %H.%M",
    "%Y-%d-%b %H.%M", "%Y-%b-%d %H.%M",
};

const char* const kMissingValueFormats[] = {"NaN", "NaT", "nan", "nat"};

const char* const kDefaultFormat = "%Y-%m-%d %H:%M:%S";

// ============================================================================
// Format inference

// The month abbreviations of the current time locale, as the standard
// parser reads them.
dp::MonthNames month_names(State& s) {
  dp::MonthNames names;
  Obj abbr = s.calendar.attr("month_abbr");
  std::array<std::string, 12> given;
  for (int i = 0; i < 12; ++i) {
    Obj name = abbr.item(i + 1);
    if (!tr::exact(name, &PyUnicode_Type)) {
      names.usable = false;
      return names;
    }
    given[i] = name.str();
  }
  names.set(given);
  return names;
}

// A text the matcher may read: an exact str of ASCII characters.
bool ascii_text(PyObject* v, const char*& data, std::size_t& size) {
  if (!PyUnicode_CheckExact(v) || !PyUnicode_IS_ASCII(v)) return false;
  data = reinterpret_cast<const char*>(PyUnicode_DATA(v));
  size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(v));
  return true;
}

// The matcher's form of every format; a format it cannot read stays empty.
std::vector<dp::Pattern> compile_formats(const std::vector<Obj>& formats) {
  std::vector<dp::Pattern> patterns;
  patterns.reserve(formats.size());
  for (const Obj& f : formats) {
    const char* data;
    std::size_t size;
    patterns.push_back(ascii_text(f.get(), data, size) ? dp::compile(std::string_view(data, size)) : dp::Pattern{});
  }
  return patterns;
}

[[noreturn]] void raise_unknown(State& s, const Obj& sr) {
  Obj name = Obj::checked(PyObject_Format(sr.attr("name").get(), nullptr));
  tr::raise(s.UnknownDateFormatError, tr::join_text({"Unable to infer date format for column ", name, "."}));
}

// The values of a column as owned references: the matcher keeps pointers
// into these texts while the standard parser (and so any __str__ of a
// value) runs, and such code may empty every list that holds them.
// tolist() of a Series subclass may return any iterable.
std::vector<Obj> values_of(const Obj& listed) { return tr::items(listed); }

// The values of a column that inference reads, as owned references (so
// that Python code run meanwhile cannot free them), with the cells the
// matcher works on: one per value, in order, `row` its position in `held`.
struct Values {
  std::vector<Obj> held;
  dp::Column col;
};

// The object array of an exact object Series, viewed without a copy (any
// stride: a column of a frame may be a strided view).  Null when the
// Series is a subclass or its values are not such an array.
struct ObjectView {
  Obj array;
  std::optional<tr::Buffer> view;
  const char* base = nullptr;
  Py_ssize_t stride = 0;
  std::size_t rows = 0;
  // Borrowed: valid while the array is not changed, so only between Python calls.
  PyObject* at(std::size_t row) const {
    PyObject* v;
    std::memcpy(&v, base + static_cast<Py_ssize_t>(row) * stride, sizeof v);
    return v;
  }
};

bool object_view(State& s, const Obj& sr, ObjectView& out) {
  if (Py_TYPE(sr.get()) != reinterpret_cast<PyTypeObject*>(s.pd.attr("Series").get())) return false;
  out.array = sr.method("to_numpy");
  if (Py_TYPE(out.array.get()) != reinterpret_cast<PyTypeObject*>(s.np.attr("ndarray").get())) return false;
  const Py_ssize_t n = sr.len();
  try {
    out.view.emplace(out.array, PyBUF_STRIDES | PyBUF_FORMAT);
  } catch (tr::PyError& e) {
    if (!e.matches(PyExc_BufferError) && !e.matches(PyExc_ValueError)) throw;
    return false;
  }
  const Py_buffer& b = out.view->view();
  if (b.ndim != 1 || b.format == nullptr || std::string_view(b.format) != "O" ||
      b.itemsize != static_cast<Py_ssize_t>(sizeof(PyObject*)) || b.shape == nullptr || b.strides == nullptr ||
      b.shape[0] != n)
    return false;
  out.base = static_cast<const char*>(b.buf);
  out.stride = b.strides[0];
  out.rows = static_cast<std::size_t>(n);
  return true;
}

// The reduction steps done in one pass for the common object column of
// texts: None and float NaN go (dropna), then the exact str values equal to
// a missing-value text (the drop by index label, which removes just those
// rows while the labels are unique).  Returns the remaining values, or null
// when the column holds anything else (other missing markers, values that
// might compare equal to a text) and pandas has to do the steps.
std::optional<Values> plain_texts(State& s, const Obj& sr, const Obj& missing) {
  if (!tr::isinstance(sr, s.pd.attr("Series"))) return std::nullopt;
  Obj dtype = sr.attr("dtype");
  if (!tr::isinstance(dtype, s.np.attr("dtype")) || dtype.attr("kind").str() != "O") return std::nullopt;
  if (!PyList_CheckExact(missing.get())) return std::nullopt;
  // held: tolist() below may run code that changes the module's list
  const std::vector<Obj> missing_held = tr::items(missing);
  std::vector<std::string_view> texts;
  for (const Obj& t : missing_held) {
    const char* data;
    std::size_t size;
    if (!ascii_text(t.get(), data, size)) return std::nullopt;
    texts.emplace_back(data, size);
  }
  // The values, either borrowed from the array of an exact Series (no Python
  // code runs until the pass below has taken a reference to each value it
  // keeps) or owned through tolist() (a subclass may return any iterable).
  std::vector<Obj> listed;
  std::vector<PyObject*> borrowed;
  ObjectView direct;
  if (object_view(s, sr, direct)) {
    borrowed.reserve(direct.rows);
    for (std::size_t i = 0; i < direct.rows; ++i) borrowed.push_back(direct.at(i));
  } else {
    listed = values_of(sr.method("tolist"));
    borrowed.reserve(listed.size());
    for (const Obj& v : listed) borrowed.push_back(v.get());
  }
  Values out;
  out.held.reserve(borrowed.size());
  out.col.cells.reserve(borrowed.size());
  bool missing_text_seen = false;
  for (PyObject* v : borrowed) {
    bool drop = false;
    const char* data = nullptr;
    std::size_t size = 0;
    if (PyUnicode_CheckExact(v)) {
      if (PyUnicode_IS_ASCII(v)) {  // a non-ASCII text cannot equal an ASCII one
        data = reinterpret_cast<const char*>(PyUnicode_DATA(v));
        size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(v));
        const std::string_view text(data, size);
        for (std::string_view t : texts)
          if (t == text) drop = missing_text_seen = true;
      }
    } else if (v == Py_None) {
      drop = true;
    } else if (PyFloat_CheckExact(v)) {
      drop = std::isnan(PyFloat_AS_DOUBLE(v));
    } else {
      return std::nullopt;
    }
    if (drop) continue;
    out.col.cells.push_back({data, size, out.held.size()});
    out.held.push_back(Obj::borrow(v));
  }
  // rows sharing a label with a missing-value text go with it: only a unique
  // index makes the drop positional
  if (missing_text_seen && !sr.attr("index").attr("is_unique").truthy()) return std::nullopt;
  return out;
}

// The inference of an exact object Series of ASCII texts and missing values
// in one pass over its array, when the matcher can decide it alone: the
// index of the winning format (Found), no format (NotFound), or Undecided,
// and the caller takes the stepwise path instead (nothing was changed).
//
// The pass borrows the values from the array, which is sound only while no
// Python code runs: so every Python call (the module lists, the array, the
// month names) happens before it, and the index check after it.  Even the
// Ctrl-C check is only a look at the interrupt flag, which is set again for
// the interpreter to handle once the pass has let go of the values; other
// signals wait the few milliseconds until it ends.
dp::Pass infer_in_one_pass(State& s, const Obj& sr, const std::vector<Obj>& formats, const Obj& missing,
                           std::size_t& found) {
  if (Py_TYPE(sr.get()) != reinterpret_cast<PyTypeObject*>(s.pd.attr("Series").get())) return dp::Pass::Undecided;
  Obj dtype = sr.attr("dtype");
  if (Py_TYPE(dtype.get()) != reinterpret_cast<PyTypeObject*>(s.np.attr("dtypes").attr("ObjectDType").get()))
    return dp::Pass::Undecided;
  if (!PyList_CheckExact(missing.get())) return dp::Pass::Undecided;
  const std::vector<Obj> missing_held = tr::items(missing);
  std::vector<std::string_view> texts;
  for (const Obj& t : missing_held) {
    const char* data;
    std::size_t size;
    if (!ascii_text(t.get(), data, size)) return dp::Pass::Undecided;
    texts.emplace_back(data, size);
  }
  std::vector<dp::Pattern> patterns = compile_formats(formats);
  const dp::MonthNames months = month_names(s);

  ObjectView values;
  if (!object_view(s, sr, values)) return dp::Pass::Undecided;

  // --- no Python code from here to the end of the pass
  bool missing_text_seen = false;
  auto read = [&](std::size_t row, const char*& data, std::size_t& size) -> dp::Read {
    PyObject* v = values.at(row);
    if (Py_TYPE(v) == &PyUnicode_Type) {
      // an exact str: its header read directly (the macros would check the
      // type once more per value); a compact ASCII text follows the header
      const PyASCIIObject* head = reinterpret_cast<const PyASCIIObject*>(v);
      if (!head->state.ascii || !head->state.compact) return dp::Read::Other;
      data = reinterpret_cast<const char*>(head + 1);
      size = static_cast<std::size_t>(head->length);
      const std::string_view text(data, size);
      for (std::string_view t : texts)
        if (t == text) {
          missing_text_seen = true;
          return dp::Read::Missing;
        }
      return dp::Read::Text;
    }
    if (v == Py_None) return dp::Read::Missing;
    if (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v))) return dp::Read::Missing;
    return dp::Read::Other;
  };
  bool interrupted = false;
  auto stop = [&] {
    if (PyOS_InterruptOccurred()) interrupted = true;
    return interrupted;
  };
  const dp::Pass r = dp::infer_in_one_pass(patterns, months, values.rows, read, stop, found);
  values.view.reset();
  // --- the values are let go: Python code may run again
  if (interrupted) {
    PyErr_SetInterrupt();
    tr::check_interrupt();
    return dp::Pass::Undecided;
  }
  // rows sharing a label with a missing-value text go with it: only a unique
  // index makes the drop positional
  if (r != dp::Pass::Undecided && missing_text_seen && !sr.attr("index").attr("is_unique").truthy())
    return dp::Pass::Undecided;
  return r;
}

// get_date_format(sr): the first listed format under which every value that
// is not missing parses.  The working series is reduced as the stepwise
// definition reduces it: missing values, then the missing-value texts (by
// index label); the values are then matched in C++, format after format.
Obj infer_date_format(State& s, const Obj& module, Obj sr) {
  // Formats and values are held as owned references for the whole search:
  // the standard parser runs Python code (a value's __str__) between reads.
  std::vector<Obj> formats;
  std::optional<Values> values;
  {
    std::vector<Obj> listed = tr::items(tr::get(module, "DATE_FORMATS"));
    if (!listed.empty()) {
      Obj missing = tr::get(module, "MISSING_VALUE_FORMATS");
      std::size_t found = 0;
      switch (infer_in_one_pass(s, sr, listed, missing, found)) {
        case dp::Pass::Found:
          return listed[found];
        case dp::Pass::NotFound:
          raise_unknown(s, sr);
        case dp::Pass::Undecided:
          break;
      }
      values = plain_texts(s, sr, missing);
      if (values) formats = std::move(listed);
    }
  }
  if (!values) {
    sr = sr.method("dropna");
    if (sr.attr("dtype").attr("kind").str() == "M") return tr::str(kDefaultFormat);
    formats = tr::items(tr::get(module, "DATE_FORMATS"));
    if (formats.empty()) raise_unknown(s, sr);

    // Dropping the missing-value texts is the first step of every attempt;
    // once done it changes nothing more (the later working values are the
    // same or parsed date-times), so it runs once.  Its failure would repeat
    // on every format: a ValueError exhausts the list, a TypeError ends the
    // search.
    try {
      Obj missing = tr::get(module, "MISSING_VALUE_FORMATS");
      sr = sr.method("drop", sr.item(sr.method("isin", missing)).attr("index"));
    } catch (tr::PyError& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      raise_unknown(s, sr);
    }

    // The values the per-value parse sees: the rows, or for a categorical
    // series its categories (which pandas maps instead of the rows).
    values.emplace();
    if (sr.len() == 0) {
    } else if (tr::isinstance(sr.attr("dtype"), s.pd.attr("CategoricalDtype"))) {
      values->held = values_of(sr.attr("cat").attr("categories").method("tolist"));
    } else {
      values->held = values_of(sr.method("tolist"));
    }
    dp::Column& col = values->col;
    col.cells.reserve(values->held.size());
    for (std::size_t i = 0; i < values->held.size(); ++i) {
      dp::Column::Cell cell{nullptr, 0, i};
      ascii_text(values->held[i].get(), cell.data, cell.size);
      col.cells.push_back(cell);
    }
  }
  const std::vector<Obj>& cells = values->held;
  dp::Column& col = values->col;

  std::vector<dp::Pattern> patterns = compile_formats(formats);
  dp::MonthNames months = month_names(s);

  // The standard parser, for the cells the matcher does not read:
  // datetime.strptime(str(x), format).
  std::optional<tr::PyError> raised;
  auto slow = [&](const dp::Column::Cell& cell, std::size_t fi, dp::Instant& out) -> dp::Slow {
    try {
      Obj text = cell.data != nullptr ? tr::str(std::string_view(cell.data, cell.size)) : cells[cell.row].text();
      const Obj& fmt = formats[fi];
      Obj t = s.datetime.method("strptime", text, fmt);
      out.year = static_cast<int>(t.attr("year").as_ll());
      out.month = static_cast<int>(t.attr("month").as_ll());
      out.day = static_cast<int>(t.attr("day").as_ll());
      out.hour = static_cast<int>(t.attr("hour").as_ll());
      out.minute = static_cast<int>(t.attr("minute").as_ll());
      out.second = static_cast<int>(t.attr("second").as_ll());
      out.microsecond = static_cast<int>(t.attr("microsecond").as_ll());
      return dp::Slow::Parsed;
    } catch (tr::PyError& e) {
      if (e.matches(PyExc_ValueError)) return dp::Slow::ValueError;
      if (e.matches(PyExc_TypeError)) return dp::Slow::TypeError;
      raised.emplace(e);
      return dp::Slow::Raised;
    }
  };

  std::size_t found = 0;
  switch (dp::infer(patterns, months, col, slow, [] { tr::check_interrupt(); }, found)) {
    case dp::Outcome::Found:
      return formats[found];
    case dp::Outcome::Raised:
      throw *raised;
    case dp::Outcome::NotFound:
      break;
  }
  raise_unknown(s, sr);
}

// The texts to_datetime takes for NaT before any format is tried (besides the empty one).
bool is_nat_text(std::string_view t) {
  for (std::string_view nat : {"NaT", "nat", "NAT", "nan", "NaN", "NAN"})
    if (t == nat) return true;
  return false;
}

// _parse_text_columns(values, rows): the formats that get_date_format finds
// for many columns at once, and the instants of the columns it finds one
// for.  `values` is an exact list of the columns' values one column after
// the other, `rows` values each, None standing for a missing one.  The
// result is (outcomes, instants): per column the winning format (the very
// object of DATE_FORMATS), False when no listed format reads every value
// (get_date_format raises UnknownDateFormatError), or None when only
// get_date_format itself can tell (values other than ASCII texts, a
// missing-value text, a text to_datetime reads as NaT, a format the matcher
// does not implement, an instant outside the nanosecond range); and the bytes of the int64 nanoseconds
// since the epoch of every row of every column with a format, in order, the
// smallest int64 (NaT) for a missing value.  Those are the instants
// to_datetime reads under the format: every value parses under it and fits.
//
// The values are borrowed from the list while no Python code runs.
Obj parse_text_columns(State& s, const Obj& module, const Obj& values, const Obj& rows_given) {
  if (!PyList_CheckExact(values.get())) tr::raise(PyExc_TypeError, "_parse_text_columns expects a list of values");
  const long long rows = rows_given.as_ll();
  const Py_ssize_t total = PyList_GET_SIZE(values.get());
  if (rows <= 0 || total % rows != 0)
    tr::raise(PyExc_ValueError, "_parse_text_columns expects whole columns of a positive number of rows");
  const std::size_t n_rows = static_cast<std::size_t>(rows);
  const std::size_t n_columns = static_cast<std::size_t>(total / rows);
  std::vector<Obj> formats = tr::items(tr::get(module, "DATE_FORMATS"));
  Obj missing = tr::get(module, "MISSING_VALUE_FORMATS");
  bool plain_missing = PyList_CheckExact(missing.get());
  const std::vector<Obj> missing_held = plain_missing ? tr::items(missing) : std::vector<Obj>{};
  std::vector<std::string_view> missing_texts;
  for (const Obj& t : missing_held) {
    const char* data;
    std::size_t size;
    if (!ascii_text(t.get(), data, size)) plain_missing = false;
    else missing_texts.emplace_back(data, size);
  }
  std::vector<dp::Pattern> patterns = compile_formats(formats);
  const dp::MonthNames months = month_names(s);

  // per column: the index of its format, or one of these
  constexpr std::size_t kNone = static_cast<std::size_t>(-1), kUndecided = static_cast<std::size_t>(-2);
  std::vector<std::size_t> found(n_columns, kUndecided);
  std::vector<std::int64_t> instants;
  dp::Layouts known;  // shared by the columns: each layout is worked out once
  bool interrupted = false;
  auto stop = [&] {
    if (PyOS_InterruptOccurred()) interrupted = true;
    return interrupted;
  };
  // at most every value an instant
  instants.reserve(static_cast<std::size_t>(total));
  // what the pass reads of each value of a column, worked out once per value
  struct Cell {
    const char* data = nullptr;
    std::size_t size = 0;
    dp::Read read = dp::Read::Missing;
    bool left = false;  // a text that only get_date_format can tell about
  };
  std::vector<Cell> column(n_rows);
  // --- no Python code from here to the end of the pass (the list and the
  // module's lists above are not touched again)
  PyObject* const* cells = PySequence_Fast_ITEMS(values.get());
  for (std::size_t c = 0; c < n_columns && plain_missing && !interrupted; ++c) {
    for (std::size_t row = 0; row < n_rows; ++row) {
      PyObject* v = cells[c * n_rows + row];
      Cell& cell = column[row];
      cell = Cell{};
      if (v == Py_None) continue;
      cell.read = dp::Read::Other;
      if (!ascii_text(v, cell.data, cell.size)) continue;
      const std::string_view text(cell.data, cell.size);
      // a missing-value text is dropped by index label: get_date_format decides;
      // to_datetime reads the empty text and the texts of NaT as NaT whatever the format
      cell.left = cell.size == 0 || (cell.size == 3 && is_nat_text(text));
      for (std::string_view t : missing_texts) cell.left = cell.left || t == text;
      if (!cell.left) cell.read = dp::Read::Text;
    }
    bool undecided = false;
    auto read = [&](std::size_t row, const char*& data, std::size_t& size) -> dp::Read {
      const Cell& cell = column[row];
      data = cell.data;
      size = cell.size;
      undecided = undecided || cell.left;
      return cell.read;
    };
    std::size_t f = 0;
    const dp::Pass r = dp::infer_in_one_pass(patterns, months, n_rows, read, stop, f, known);
    if (interrupted || undecided || r == dp::Pass::Undecided) continue;
    if (r == dp::Pass::NotFound) {
      found[c] = kNone;
      continue;
    }
    const std::size_t start = instants.size();
    bool read_all = true;
    for (std::size_t row = 0; row < n_rows && read_all; ++row) {
      const char* data = nullptr;
      std::size_t size = 0;
      if (read(row, data, size) == dp::Read::Missing) {
        instants.push_back(std::numeric_limits<std::int64_t>::min());
        continue;
      }
      dp::Instant t;
      // every value parses under the format and fits: the pass found so
      read_all = dp::parse(patterns[f], known.of[f], months, std::string_view(data, size), t, known.scratch) &&
                 dp::fits_nanoseconds(t);
      instants.push_back(dp::epoch_nanoseconds(t));
    }
    if (read_all) found[c] = f;
    else instants.resize(start);
  }
  // --- the values are let go: Python code may run again
  if (interrupted) {
    PyErr_SetInterrupt();
    tr::check_interrupt();
  }
  Obj outcomes = tr::new_list(static_cast<Py_ssize_t>(n_columns));
  for (std::size_t c = 0; c < n_columns; ++c) {
    PyObject* outcome = found[c] == kUndecided ? Py_None : found[c] == kNone ? Py_False : formats[found[c]].get();
    PyList_SET_ITEM(outcomes.get(), static_cast<Py_ssize_t>(c), Py_NewRef(outcome));
  }
  Obj bytes = Obj::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(instants.data()),
                                                     static_cast<Py_ssize_t>(instants.size() * sizeof(std::int64_t))));
  return Obj::checked(PyTuple_Pack(2, outcomes.get(), bytes.get()));
}

Obj naive_utc(State& s, const Obj& sr) {
  if (!tr::isinstance(sr.attr("dtype"), s.pd.attr("DatetimeTZDtype"))) return sr;
  return sr.attr("dt").method("tz_convert", "UTC").attr("dt").method("tz_localize", nullptr);
}

// ============================================================================
// TimeDelta

Obj timedelta_init(Args& a) {
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5],
      unit_meta = a[6];
  tr::super(st(a).TimeDelta, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows), kw("unit_meta", unit_meta));
  return {};
}

// ============================================================================
// DateTime

// list(np.asarray(values, dtype=self.dtype)) of the parsed column's distinct
// present instants, in order of first appearance
Obj instants(State& s, const Obj& self, const Obj& parsed) {
  Obj values = parsed.item(self.attr("name")).method("dropna").method("unique");
  return tr::list_of(s.np.method("asarray", values, kw("dtype", self.attr("dtype"))));
}

// Fills in date_format from the unparsed column while none is known.  The
// module functions are looked up in the module at each call, as the global
// names of a Python module are, so a replacement there takes effect.
void infer_if_unset(Args& a, const Obj& self, const Obj& df) {
  if (!self.attr("date_format").is_none()) return;
  State& s = st(a);
  Obj fmt;
  try {
    fmt = tr::get(a.module(), "get_date_format").call(df.item(self.attr("name")));
  } catch (tr::PyError& e) {
    if (!e.matches(s.UnknownDateFormatError)) throw;
    fmt = tr::none();
  }
  self.setattr("date_format", fmt);
}

// The children of a date-time meta built without any: the weekday and the
// day, month and year part columns (hour, minute and second have none).
Obj default_children(State& s, const Obj& name) {
  Obj children = tr::new_list();
  children.method("append", s.String.call(tr::join_text({name, "_dow"})));
  children.method("append", s.Integer.call(tr::join_text({name, "_day"})));
  children.method("append", s.Integer.call(tr::join_text({name, "_month"})));
  children.method("append", s.Integer.call(tr::join_text({name, "_year"})));
  return children;
}

Obj datetime_init(Args& a) {
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5],
      unit_meta = a[6], date_format = a[7];
  State& s = st(a);
  if (children.is_none()) children = default_children(s, name);
  tr::super(s.DateTime, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows), kw("unit_meta", unit_meta));
  self.setattr("date_format", date_format);
  return {};
}

Obj datetime_extract(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  infer_if_unset(a, self, df);
  Obj parsed = self.method("parse_date_values", df);
  // Categories already set (by an earlier extract, the constructor or
  // from_dict) stay, as the base chain keeps the share and the gaps of the
  // frame that set them; replacing only the categories would leave the meta
  // describing two different frames.
  if (self.attr("_categories").is_none()) self.setattr("categories", instants(s, self, parsed));
  tr::super(s.DateTime, self).method("extract", parsed);
  return self;
}

Obj datetime_update_meta(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  infer_if_unset(a, self, df);
  Obj parsed = self.method("parse_date_values", df);
  Obj fresh = instants(s, self, parsed);
  Obj merged = tr::list_of(tr::set_of(tr::add(fresh, self.attr("categories"))));
  self.setattr("categories", merged);
  tr::super(s.DateTime, self).method("update_meta", parsed);
  return self;
}

Obj datetime_parse_date_values(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj parsed = s.pd.method("to_datetime", df.item(name), kw("format", self.attr("date_format")),
                           kw("errors", "coerce"));
  Obj columns = tr::new_dict();
  columns.setitem(name, tr::get(a.module(), "to_naive_utc").call(parsed));
  return s.pd.method("DataFrame", columns);
}

Obj datetime_create_unit_meta(Args& a) {
  Obj self = a[0];
  State& s = st(a);
  Obj name = Obj::checked(PyObject_Format(self.attr("name").get(), nullptr));
  return s.TimeDelta.call(tr::join_text({name, "'"}), kw("unit_meta", s.TimeDelta.call(tr::join_text({name, "''"}))));
}

Obj datetime_unit_meta(Args& a) {
  Obj self = a[0];
  Obj u = self.attr("_unit_meta");
  if (u.is_none())
    tr::raise(st(a).MetaNotExtractedError, tr::join_text({"Meta ", self.attr("name"), " not extracted."}));
  return u;
}

Obj datetime_create_index(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj index = s.pd.method("Index", df.item(self.attr("name")));
  return s.pd.method("to_datetime", index, kw("format", self.attr("date_format")));
}

Obj datetime_to_dict(Args& a) {
  Obj self = a[0];
  Obj d = tr::super(st(a).DateTime, self).method("to_dict");
  Obj add = tr::new_dict();
  add.setitem("date_format", self.attr("date_format"));
  d.method("update", add);
  return d;
}

// The entries that DateTime.from_dict passes to the constructor.
std::vector<tr::Kw> datetime_entries(State& s, const Obj& d) {
  Obj name = d.item("name");
  Obj num_rows = d.method("get", "num_rows", nullptr);
  Obj nan_freq = d.method("get", "nan_freq", nullptr);
  Obj categories = d.method("get", "categories", nullptr);
  Obj children = s.Mostrel.method("children_from_dict", d);
  Obj d_unit = d.method("get", "unit_meta", nullptr);
  Obj date_format = d.method("get", "date_format", nullptr);
  Obj unit_meta = d_unit.is_none() ? d_unit
                                   : s.TimeDelta.method("from_name_and_dict", d_unit.item("class_name"), d_unit);
  return {kw("name", name), kw("children", children), kw("num_rows", num_rows), kw("nan_freq", nan_freq),
          kw("categories", categories), kw("unit_meta", unit_meta), kw("date_format", date_format)};
}

Obj call_with(const Obj& cls, const std::vector<tr::Kw>& kws) {
  Obj args = Obj::checked(PyTuple_New(0));
  Obj kwargs = tr::new_dict();
  for (const tr::Kw& k : kws) kwargs.setitem(k.name, k.value);
  return Obj::checked(PyObject_Call(cls.get(), args.get(), kwargs.get()));
}

Obj datetime_from_dict(Args& a) {
  Obj cls = a[0], d = a[1];
  return call_with(cls, datetime_entries(st(a), d));
}

// The part columns, in the order conversion writes them, with the member of
// the dt accessor that fills each.
struct Part {
  const char* suffix;
  const char* member;
};
const Part kParts[] = {{"_second", "second"}, {"_minute", "minute"}, {"_hour", "hour"},
                       {"_day", "day"},       {"_month", "month"},   {"_year", "year"}};

Obj datetime_convert_df_for_children(Args& a) {
  Obj self = a[0], df = a[1];
  Obj name = self.attr("name");
  Obj sr = self.method("parse_date_values", df).item(name);
  Obj dt = sr.attr("dt");
  df.setitem(tr::join_text({name, "_dow"}), dt.method("day_name"));
  for (const Part& p : kParts) {
    Obj part = dt.attr(p.member);
    // integer parts become int64; with NaT among them pandas gives floats
    if (part.attr("dtype").attr("kind").str() == "i") part = part.method("astype", "int64");
    df.setitem(tr::join_text({name, p.suffix}), part);
  }
  df.method("drop", kw("columns", name), kw("inplace", true));
  return {};
}

// Rows whose year, month and day are whole numbers in range but whose day
// does not exist in that month (30 February, 29 February of a common
// year); nullptr when the parts are not plain numbers, in which case pandas
// alone judges them.
Obj impossible_days(State& s, const Obj& year, const Obj& month, const Obj& day, Py_ssize_t rows) {
  std::vector<double> ys, ms, ds;
  auto read = [&](const Obj& sr, std::vector<double>& out) -> bool {
    Obj arr;
    try {
      // the dtype again: to_numpy of a subclass may return any array
      arr = s.np.method("ascontiguousarray",
                        sr.method("to_numpy", kw("dtype", "float64"), kw("na_value", s.np.attr("nan"))),
                        kw("dtype", "float64"));
    } catch (tr::PyError& e) {
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
      return false;
    }
    tr::Buffer view(arr, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    const double* p = view.data<const double>();
    out.assign(p, p + view.count<double>());
    return static_cast<Py_ssize_t>(out.size()) == rows;
  };
  if (!read(year, ys) || !read(month, ms) || !read(day, ds)) return Obj();
  Obj mask = s.np.method("zeros", rows, kw("dtype", "bool"));
  tr::Buffer view(mask, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  bool* out = view.data<bool>();
  bool any = false;
  for (Py_ssize_t i = 0; i < rows; ++i) {
    double y = ys[i], m = ms[i], d = ds[i];
    // NaN fails every comparison, so missing parts never count
    if (!(y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= 31)) continue;
    if (y != static_cast<int>(y) || m != static_cast<int>(m) || d != static_cast<int>(d)) continue;
    if (d > dp::detail::days_in_month(static_cast<int>(y), static_cast<int>(m))) {
      out[i] = true;
      any = true;
    }
  }
  return any ? mask : Obj();
}

Obj datetime_revert_df_from_children(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  auto column = [&](const char* suffix) { return tr::join_text({name, suffix}); };
  Obj loc = df.attr("loc");
  Obj all_rows = Obj::checked(PySlice_New(nullptr, nullptr, nullptr));
  auto at = [&](const Obj& rows, const char* suffix) {
    Obj key = Obj::checked(PyTuple_Pack(2, rows.get(), column(suffix).get()));
    return loc.item(key);
  };
  Obj rows = at(all_rows, "_year").method("notna");

  // A generated 30 February has no instant: that row becomes NaT instead of
  // failing the assembly of the whole frame.
  Obj impossible = impossible_days(s, df.item(column("_year")), df.item(column("_month")), df.item(column("_day")),
                                   df.len());
  if (!impossible.null()) rows = rows.method("to_numpy").method("__and__", s.np.method("logical_not", impossible));

  Obj parts = tr::new_dict();
  const std::pair<const char*, const char*> keys[] = {{"year", "_year"}, {"month", "_month"},   {"day", "_day"},
                                                      {"hour", "_hour"}, {"minute", "_minute"}, {"second", "_second"}};
  for (const auto& [key, suffix] : keys) parts.setitem(key, at(rows, suffix));
  Obj assembled = s.pd.method("to_datetime", s.pd.method("DataFrame", parts));

  auto write = [&](const Obj& where, const Obj& value) {
    Obj key = Obj::checked(PyTuple_Pack(2, where.get(), name.get()));
    loc.setitem(key, value);
  };
  write(rows, assembled);
  Obj others = Obj::checked(PyNumber_Invert(rows.get()));
  // NaT of a unit: numpy deprecates the unitless one
  write(others, s.np.method("datetime64", "NaT", "ns"));

  Obj drop = tr::new_list();
  for (const char* suffix : {"_dow", "_day", "_month", "_year", "_hour", "_minute", "_second"})
    drop.method("append", column(suffix));
  df.method("drop", kw("columns", drop), kw("inplace", true));
  return {};
}

// ============================================================================
// BusDateTime

Obj busdatetime_init(Args& a) {
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5],
      unit_meta = a[6], date_format = a[7], hours_min = a[8], hours_max = a[9];
  State& s = st(a);
  if (children.is_none()) children = default_children(s, name);
  tr::super(s.BusDateTime, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows), kw("unit_meta", unit_meta),
              kw("date_format", date_format));
  self.setattr("hours_min", hours_min);
  self.setattr("hours_max", hours_max);
  return {};
}

Obj busdatetime_parse_date_values(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj parsed = tr::super(s.BusDateTime, self).method("parse_date_values", df);
  Obj days = parsed.item(self.attr("name")).method("to_numpy").method("astype", "M8[D]");
  // A missing value is no day at all, so only the values the column holds
  // are tested; one that was given but does not parse (NaT after parsing) is
  // refused like a weekend.  A missing-value text is missing in every column
  // that can hold texts (object, string and categorical alike); date-time
  // and time-delta columns hold none, and pandas would read the texts as NaT.
  Obj column = df.item(self.attr("name"));
  Obj given = column.method("notna");
  std::string kind = column.attr("dtype").attr("kind").str();
  if (kind != "M" && kind != "m") {
    Obj text = column.method("isin", tr::get(a.module(), "MISSING_VALUE_FORMATS"));
    given = given.method("__and__", text.method("__invert__"));
  }
  given = given.method("to_numpy", kw("dtype", "bool"));
  Obj present = days.item(given);
  if (!s.np.method("is_busday", present).method("all").truthy())
    tr::raise(PyExc_ValueError, "BusDateTime meta expects only business day values.");
  return parsed;
}

Obj busdatetime_to_dict(Args& a) {
  Obj self = a[0];
  Obj d = tr::super(st(a).BusDateTime, self).method("to_dict");
  Obj add = tr::new_dict();
  add.setitem("hours_min", self.attr("hours_min"));
  add.setitem("hours_max", self.attr("hours_max"));
  d.method("update", add);
  return d;
}

Obj busdatetime_from_dict(Args& a) {
  Obj cls = a[0], d = a[1];
  std::vector<tr::Kw> kws = datetime_entries(st(a), d);
  kws.push_back(kw("hours_min", d.method("get", "hours_min", nullptr)));
  kws.push_back(kw("hours_max", d.method("get", "hours_max", nullptr)));
  return call_with(cls, kws);
}

// ============================================================================
// Module functions

Obj get_date_format_fn(Args& a) {
  Obj sr = a[0];
  return infer_date_format(st(a), a.module(), sr);
}

Obj parse_text_columns_fn(Args& a) {
  Obj values = a[0], rows = a[1];
  return parse_text_columns(st(a), a.module(), values, rows);
}

Obj to_naive_utc_fn(Args& a) {
  Obj sr = a[0];
  return naive_utc(st(a), sr);
}

// ============================================================================
void exec_datetime(const Obj& m, State& s) {
  tr::from_import(m, "datetime", {"datetime"});
  tr::from_import(m, "typing", {"Dict", "Optional", "Sequence", "TypeVar"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata.base", {"Affine", "Scale", "Mostrel"});
  tr::from_import(m, "tessaly.metadata.exceptions", {"MetaNotExtractedError", "UnknownDateFormatError"});
  tr::from_import(m, "tessaly.metadata.value.categorical", {"String"});
  tr::from_import(m, "tessaly.metadata.value.continuous", {"Integer"});
  s.datetime = tr::get(m, "datetime");
  s.calendar = tr::import("calendar");
  s.Mostrel = tr::get(m, "Mostrel");
  s.String = tr::get(m, "String");
  s.Integer = tr::get(m, "Integer");
  s.MetaNotExtractedError = tr::get(m, "MetaNotExtractedError");
  s.UnknownDateFormatError = tr::get(m, "UnknownDateFormatError");

  tr::define(m, "DateType", "TypeVar('DateType', bound='DateTime')");
  {
    Obj missing = tr::new_list();
    for (const char* t : kMissingValueFormats) missing.method("append", t);
    tr::set(m, "MISSING_VALUE_FORMATS", missing);
    Obj formats = tr::new_list();
    for (const char* f : kDateFormats) formats.method("append", f);
    tr::set(m, "DATE_FORMATS", Obj::checked(PyList_AsTuple(formats.get())));
  }

  {
    tr::ClassDef c("TimeDelta", "Scale[np.timedelta64]", "Time differences at nanosecond resolution.");
    c.attr("dtype", "'timedelta64[ns]'");
    c.attr("_precision", "np.timedelta64(1, 'ns')");
    c.method("__init__",
             "(self, name: str, children: Optional[Sequence[Mostrel]] = None, "
             "categories: Optional[Sequence[np.timedelta64]] = None, nan_freq: Optional[float] = None, "
             "num_rows: Optional[int] = None, unit_meta: Optional[TimeDelta] = None)",
             &timedelta_init);
    s.TimeDelta = c.create(m);
  }
  {
    tr::ClassDef c("TimeDeltaDay", "TimeDelta", "Time differences at day resolution.");
    c.attr("dtype", "'timedelta64[D]'");
    c.attr("_precision", "np.timedelta64(1, 'D')");
    s.TimeDeltaDay = c.create(m);
  }
  {
    tr::ClassDef c("DateTime", "Affine[np.datetime64]",
                   "A column of date-times, kept with the strptime format of its texts; the gaps between its "
                   "instants are described by a TimeDelta unit meta.");
    c.attr("dtype", "'datetime64[ns]'");
    c.method("__init__",
             "(self, name: str, children: Optional[Sequence[Mostrel]] = None, "
             "categories: Optional[Sequence[np.datetime64]] = None, nan_freq: Optional[float] = None, "
             "num_rows: Optional[int] = None, unit_meta: Optional[TimeDelta] = None, "
             "date_format: Optional[str] = None)",
             &datetime_init);
    c.method("extract", "(self: DateType, df: pd.DataFrame) -> DateType", &datetime_extract);
    c.method("update_meta", "(self: DateType, df: pd.DataFrame) -> DateType", &datetime_update_meta);
    c.method("parse_date_values", "(self, df: pd.DataFrame) -> pd.DataFrame", &datetime_parse_date_values);
    c.method("_create_unit_meta", "(self) -> TimeDelta", &datetime_create_unit_meta);
    c.property("unit_meta", "(self) -> TimeDelta", &datetime_unit_meta);
    c.method("create_index", "(self, df) -> pd.DatetimeIndex", &datetime_create_index);
    c.method("to_dict", "(self) -> Dict[str, object]", &datetime_to_dict);
    c.classmethod("from_dict", "(cls, d: Dict[str, object]) -> DateTime", &datetime_from_dict);
    c.method("convert_df_for_children", "(self, df: pd.DataFrame) -> None", &datetime_convert_df_for_children);
    c.method("revert_df_from_children", "(self, df) -> None", &datetime_revert_df_from_children);
    s.DateTime = c.create(m);
  }
  {
    tr::ClassDef c("BusDateTime", "DateTime",
                   "A date-time column whose instants all fall on business days (Monday to Friday).");
    c.attr("dtype", "'datetime64[ns]'");
    c.method("__init__",
             "(self, name: str, children: Optional[Sequence[Mostrel]] = None, "
             "categories: Optional[Sequence[np.datetime64]] = None, nan_freq: Optional[float] = None, "
             "num_rows: Optional[int] = None, unit_meta: Optional[TimeDelta] = None, "
             "date_format: Optional[str] = None, hours_min: Optional[int] = None, "
             "hours_max: Optional[int] = None)",
             &busdatetime_init);
    c.method("parse_date_values", "(self, df: pd.DataFrame) -> pd.DataFrame", &busdatetime_parse_date_values);
    c.method("to_dict", "(self) -> Dict[str, object]", &busdatetime_to_dict);
    c.classmethod("from_dict", "(cls, d: Dict[str, object]) -> BusDateTime", &busdatetime_from_dict);
    s.BusDateTime = c.create(m);
  }

  tr::def(m, "to_naive_utc", "(sr: pd.Series) -> pd.Series", &to_naive_utc_fn);
  tr::def(m, "get_date_format", "(sr: pd.Series) -> str", &get_date_format_fn);
  tr::def(m, "_parse_text_columns", "(values: list, rows: int) -> tuple", &parse_text_columns_fn);
}

}  // namespace

TR_MODULE(State, exec_datetime,
          "Date-time column metas (TimeDelta, TimeDeltaDay, DateTime, BusDateTime) and date-format inference.")
