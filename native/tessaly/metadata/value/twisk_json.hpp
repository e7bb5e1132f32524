// JSON reading and writing for tessaly.metadata.value.twisk, with the
// results of the standard json module's loads and dumps (default settings):
// the same Python objects from a text, and the same text from an object.
// Both walk nesting with an explicit stack, so a deeply nested document
// cannot exhaust the C stack; neither runs Python code while it works.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "tessaly_runtime.hpp"

namespace tessaly::twisk {

using tr::Obj;

// A failed parse: the json module's message and the position it refers to.
struct ParseError {
  const char* message;
  Py_ssize_t pos;
};

// Reads the code points of one text, stored as `Ch` (the text's own kind).
template <class Ch>
class Parser {
 public:
  // `memo` (a dict, may be null) shares member names between documents, so
  // equal names are one object and compare by identity later.
  Parser(PyObject* text, PyObject* memo)
      : text_(text), memo_(memo), data_(static_cast<const Ch*>(PyUnicode_DATA(text))),
        n_(PyUnicode_GET_LENGTH(text)) {}

  // The document, or a thrown ParseError; a Python error (memory) throws
  // tr::PyError.
  Obj parse() {
    i_ = 0;
    skip_ws();
    Obj v = value();
    skip_ws();
    if (i_ != n_) throw ParseError{"Extra data", i_};
    return v;
  }

  // Reads a document that is an object member by member, without making
  // the object: `sink.known(chars, length)` names the member of a name
  // written without escapes (its code points), or -1 when it cannot tell;
  // `sink.member(name)` names the member of a name made as a text;
  // `sink.value(member, value)` takes each value in document order.  Errors
  // are those parse() gives.  Returns false, having read nothing, when the
  // document is no object.
  template <class Sink>
  bool members(Sink& sink) {
    i_ = 0;
    skip_ws();
    if (!more() || at(i_) != '{') return false;
    ++i_;
    skip_ws();
    if (more() && at(i_) == '}') {
      ++i_;
    } else {
      for (;;) {
        long m = member_key(sink);
        skip_ws();
        sink.value(m, value());
        skip_ws();
        Py_UCS4 d = more() ? at(i_) : 0;
        if (d == ',') {
          ++i_;
          skip_ws();
          continue;
        }
        if (d == '}') {
          ++i_;
          break;
        }
        throw ParseError{"Expecting ',' delimiter", i_};
      }
    }
    skip_ws();
    if (i_ != n_) throw ParseError{"Extra data", i_};
    return true;
  }

 private:
  // key() for members(): a name without escapes is first offered to the
  // sink as it stands in the document.
  template <class Sink>
  long member_key(Sink& sink) {
    if (!more() || at(i_) != '"') throw ParseError{"Expecting property name enclosed in double quotes", i_};
    ++i_;
    Py_ssize_t j = i_;
    while (j < n_ && at(j) != '"' && at(j) != '\\' && at(j) >= 0x20) ++j;
    long m = -1;
    if (j < n_ && at(j) == '"') {
      m = sink.known(data_ + i_, j - i_);
      if (m >= 0) i_ = j + 1;
    }
    if (m < 0) m = sink.member(string());
    skip_ws();
    if (!more() || at(i_) != ':') throw ParseError{"Expecting ':' delimiter", i_};
    ++i_;
    skip_ws();
    return m;
  }

  struct Frame {
    Obj container;
    bool is_dict;
    Obj key;
  };

  Py_UCS4 at(Py_ssize_t i) const { return static_cast<Py_UCS4>(data_[i]); }
  bool more() const { return i_ < n_; }
  void skip_ws() {
    while (i_ < n_) {
      Py_UCS4 c = at(i_);
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }
  bool literal(const char* word) {
    Py_ssize_t j = i_;
    for (const char* p = word; *p; ++p, ++j)
      if (j >= n_ || at(j) != static_cast<Py_UCS4>(*p)) return false;
    i_ = j;
    return true;
  }

  // One value; containers are filled iteratively.
  Obj value() {
    std::vector<Frame> stack;
    for (;;) {
      Obj v;
      if (!more()) throw ParseError{"Expecting value", i_};
      Py_UCS4 c = at(i_);
      if (c == '{') {
        ++i_;
        skip_ws();
        Obj d = Obj::checked(PyDict_New());
        if (more() && at(i_) == '}') {
          ++i_;
          v = d;
        } else {
          stack.push_back(Frame{d, true, key()});
          continue;
        }
      } else if (c == '[') {
        ++i_;
        skip_ws();
        Obj l = Obj::checked(PyList_New(0));
        if (more() && at(i_) == ']') {
          ++i_;
          v = l;
        } else {
          stack.push_back(Frame{l, false, Obj()});
          continue;
        }
      } else {
        v = scalar();
      }
      // attach the finished value to the containers above it
      for (;;) {
        if (stack.empty()) return v;
        Frame& f = stack.back();
        if (f.is_dict) {
          if (PyDict_SetItem(f.container.get(), f.key.get(), v.get()) < 0) tr::throw_error();
        } else if (PyList_Append(f.container.get(), v.get()) < 0) {
          tr::throw_error();
        }
        skip_ws();
        Py_UCS4 d = more() ? at(i_) : 0;
        if (d == ',') {
          ++i_;
          skip_ws();
          if (f.is_dict) f.key = key();
          break;
        }
        if (d == (f.is_dict ? '}' : ']')) {
          ++i_;
          v = f.container;
          stack.pop_back();
          continue;
        }
        throw ParseError{"Expecting ',' delimiter", i_};
      }
      skip_ws();
    }
  }

  // A member name and its ':'; leaves the position at the value.
  Obj key() {
    if (!more() || at(i_) != '"') throw ParseError{"Expecting property name enclosed in double quotes", i_};
    ++i_;
    Obj k = string();
    if (memo_) {
      PyObject* shared = PyDict_SetDefault(memo_, k.get(), k.get());  // borrowed
      if (!shared) tr::throw_error();
      k = Obj::borrow(shared);
    }
    skip_ws();
    if (!more() || at(i_) != ':') throw ParseError{"Expecting ':' delimiter", i_};
    ++i_;
    skip_ws();
    return k;
  }

  Obj scalar() {
    Py_UCS4 c = at(i_);
    if (c == '"') {
      ++i_;
      return string();
    }
    if (c == 'n' && literal("null")) return tr::none();
    if (c == 't' && literal("true")) return tr::boolean(true);
    if (c == 'f' && literal("false")) return tr::boolean(false);
    if (c == 'N' && literal("NaN")) return tr::floating(NAN);
    if (c == 'I' && literal("Infinity")) return tr::floating(INFINITY);
    if (c == '-' && i_ + 1 < n_ && at(i_ + 1) == 'I') {
      Py_ssize_t start = i_;
      ++i_;
      if (literal("Infinity")) return tr::floating(-INFINITY);
      i_ = start;
    }
    return number();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?: an int without fraction
  // and exponent, else a float, each read as int() and float() read it.
  Obj number() {
    Py_ssize_t start = i_, j = i_;
    auto digit = [&](Py_ssize_t p) { return p < n_ && at(p) >= '0' && at(p) <= '9'; };
    if (j < n_ && at(j) == '-') ++j;
    if (!digit(j)) throw ParseError{"Expecting value", start};
    if (at(j) == '0') ++j;
    else while (digit(j)) ++j;
    bool is_float = false;
    if (j < n_ && at(j) == '.' && digit(j + 1)) {
      is_float = true;
      ++j;
      while (digit(j)) ++j;
    }
    if (j < n_ && (at(j) == 'e' || at(j) == 'E')) {
      Py_ssize_t e = j + 1;
      if (e < n_ && (at(e) == '+' || at(e) == '-')) ++e;
      if (digit(e)) {
        is_float = true;
        j = e;
        while (digit(j)) ++j;
      }
    }
    i_ = j;
    if (!is_float && j - start <= 18) {  // fits a long long whatever the digits
      long long v = 0;
      bool negative = at(start) == '-';
      for (Py_ssize_t p = negative ? start + 1 : start; p < j; ++p) v = v * 10 + static_cast<long long>(at(p) - '0');
      return tr::integer(negative ? -v : v);
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(j - start));
    for (Py_ssize_t p = start; p < j; ++p) text.push_back(static_cast<char>(at(p)));
    if (is_float) {
      double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
      if (d == -1.0 && PyErr_Occurred()) tr::throw_error();
      return tr::floating(d);
    }
    return Obj::checked(PyLong_FromString(text.c_str(), nullptr, 10));
  }

  static int hex4(Py_UCS4 a, Py_UCS4 b, Py_UCS4 c, Py_UCS4 d) {
    int v = 0;
    for (Py_UCS4 h : {a, b, c, d}) {
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<int>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<int>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<int>(h - 'A' + 10);
      else return -1;
    }
    return v;
  }
  int escape_u(Py_ssize_t p) const {  // p: the position of the 'u'
    if (p + 4 >= n_) return -1;
    return hex4(at(p + 1), at(p + 2), at(p + 3), at(p + 4));
  }

  // The text after an opening quote, up to and past its closing quote.
  Obj string() {
    Py_ssize_t begin = i_ - 1, j = i_;
    for (;;) {  // the common case: no escape at all
      if (j >= n_) throw ParseError{"Unterminated string starting at", begin};
      Py_UCS4 c = at(j);
      if (c == '"') {
        Obj s = Obj::checked(PyUnicode_Substring(text_, i_, j));
        i_ = j + 1;
        return s;
      }
      if (c == '\\') break;
      if (c < 0x20) throw ParseError{"Invalid control character at", j};
      ++j;
    }
    std::vector<Py_UCS4> out;
    for (Py_ssize_t p = i_; p < j; ++p) out.push_back(at(p));
    for (;;) {
      if (j >= n_) throw ParseError{"Unterminated string starting at", begin};
      Py_UCS4 c = at(j);
      if (c == '"') break;
      if (c < 0x20) throw ParseError{"Invalid control character at", j};
      if (c != '\\') {
        out.push_back(c);
        ++j;
        continue;
      }
      if (j + 1 >= n_) throw ParseError{"Unterminated string starting at", begin};
      Py_UCS4 e = at(j + 1);
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int u = escape_u(j + 1);
          if (u < 0) throw ParseError{"Invalid \\uXXXX escape", j + 1};
          j += 4;
          // a surrogate pair written as two escapes is one character
          if (u >= 0xd800 && u <= 0xdbff && j + 2 < n_ && at(j + 2) == '\\' && at(j + 3) == 'u') {
            int low = escape_u(j + 3);
            if (low < 0) throw ParseError{"Invalid \\uXXXX escape", j + 3};
            if (low >= 0xdc00 && low <= 0xdfff) {
              u = 0x10000 + (((u - 0xd800) << 10) | (low - 0xdc00));
              j += 6;
            }
          }
          out.push_back(static_cast<Py_UCS4>(u));
          break;
        }
        default:
          throw ParseError{"Invalid \\escape", j};
      }
      j += 2;
    }
    i_ = j + 1;
    return Obj::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
  }

  PyObject* text_;
  PyObject* memo_;
  const Ch* data_;
  Py_ssize_t n_;
  Py_ssize_t i_ = 0;
};

// The document of a text: json.loads(text).
inline Obj parse(PyObject* text, PyObject* memo = nullptr) {
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return Parser<Py_UCS1>(text, memo).parse();
    case PyUnicode_2BYTE_KIND: return Parser<Py_UCS2>(text, memo).parse();
    default: return Parser<Py_UCS4>(text, memo).parse();
  }
}

// The members of a document, read into `sink` (see Parser::members); false
// when the document is no object.
template <class Sink>
bool read_members(PyObject* text, PyObject* memo, Sink& sink) {
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return Parser<Py_UCS1>(text, memo).members(sink);
    case PyUnicode_2BYTE_KIND: return Parser<Py_UCS2>(text, memo).members(sink);
    default: return Parser<Py_UCS4>(text, memo).members(sink);
  }
}

// ---------------------------------------------------------------------------
// Writing

// A value the writer cannot write: the json module's TypeError or
// ValueError text, raised by the caller.
class Writer {
 public:
  std::string out;

  // The text of a string, as ensure_ascii writes it.
  void string(PyObject* u) {
    int kind = PyUnicode_KIND(u);
    const void* data = PyUnicode_DATA(u);
    Py_ssize_t n = PyUnicode_GET_LENGTH(u);
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (c >= ' ' && c <= '~' && c != '"' && c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
      }
      auto u4 = [&](Py_UCS4 v) {
        out += "\\u";
        for (int s = 12; s >= 0; s -= 4) out.push_back(hex[(v >> s) & 0xf]);
      };
      if (c >= 0x10000) {
        Py_UCS4 v = c - 0x10000;
        u4(0xd800 | ((v >> 10) & 0x3ff));
        u4(0xdc00 | (v & 0x3ff));
      } else {
        u4(c);
      }
    }
    out.push_back('"');
  }

  void floating(double d) {
    if (std::isnan(d)) { out += "NaN"; return; }
    if (std::isinf(d)) { out += d > 0 ? "Infinity" : "-Infinity"; return; }
    char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) tr::throw_error();
    out += text;
    PyMem_Free(text);
  }

  void integer(PyObject* v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) tr::throw_error();
    if (!overflow) {
      out += std::to_string(x);
      return;
    }
    Obj text = Obj::checked(PyLong_Type.tp_repr(v));
    ascii(text.get());
  }

  // One value of any kind; containers are walked with an explicit stack.
  // Returns false (nothing written for `v` itself) when a value cannot be
  // written: `bad` is then that value, or null for a circular container.
  bool value(PyObject* v, PyObject*& bad) {
    struct Frame {
      Obj items;  // a tuple of the list's items, or a list of a dict's (key, value) pairs
      Py_ssize_t i;
      bool is_dict;
      PyObject* id;
    };
    std::vector<Frame> stack;
    std::unordered_set<PyObject*> active;  // the containers being written
    PyObject* next = v;
    for (;;) {
      if (next) {
        if (!scalar(next)) {
          bool is_dict = PyDict_Check(next);
          if (!is_dict && !PyList_Check(next) && !PyTuple_Check(next)) {
            bad = next;
            return false;
          }
          if (active.count(next)) {
            bad = nullptr;
            return false;
          }
          Obj items = is_dict ? Obj::checked(PyDict_Items(next)) : Obj::checked(PySequence_Tuple(next));
          Py_ssize_t n = is_dict ? PyList_GET_SIZE(items.get()) : PyTuple_GET_SIZE(items.get());
          if (n == 0) {
            out += is_dict ? "{}" : "[]";
          } else {
            out.push_back(is_dict ? '{' : '[');
            stack.push_back(Frame{items, 0, is_dict, next});
            active.insert(next);
          }
        }
        next = nullptr;
      }
      if (stack.empty()) return true;
      Frame& f = stack.back();
      Py_ssize_t n = f.is_dict ? PyList_GET_SIZE(f.items.get()) : PyTuple_GET_SIZE(f.items.get());
      if (f.i == n) {
        out.push_back(f.is_dict ? '}' : ']');
        active.erase(f.id);
        stack.pop_back();
        continue;
      }
      if (f.i > 0) out += ", ";
      if (f.is_dict) {
        PyObject* pair = PyList_GET_ITEM(f.items.get(), f.i);
        if (!key(PyTuple_GET_ITEM(pair, 0), bad)) return false;
        out += ": ";
        next = PyTuple_GET_ITEM(pair, 1);
      } else {
        next = PyTuple_GET_ITEM(f.items.get(), f.i);
      }
      ++f.i;
    }
  }

  // A member name as the json module writes a dictionary key; false with
  // `bad` set to a key it refuses.
  bool key(PyObject* k, PyObject*& bad) {
    if (PyUnicode_Check(k)) string(k);
    else if (PyFloat_Check(k)) { out.push_back('"'); floating(PyFloat_AS_DOUBLE(k)); out.push_back('"'); }
    else if (k == Py_True) out += "\"true\"";
    else if (k == Py_False) out += "\"false\"";
    else if (k == Py_None) out += "\"null\"";
    else if (PyLong_Check(k)) { out.push_back('"'); integer(k); out.push_back('"'); }
    else {
      bad = k;
      key_refused = true;
      return false;
    }
    return true;
  }

  bool key_refused = false;

 private:
  bool scalar(PyObject* v) {
    if (PyUnicode_Check(v)) string(v);
    else if (v == Py_None) out += "null";
    else if (v == Py_True) out += "true";
    else if (v == Py_False) out += "false";
    else if (PyLong_Check(v)) integer(v);
    else if (PyFloat_Check(v)) floating(PyFloat_AS_DOUBLE(v));
    else return false;
    return true;
  }
  void ascii(PyObject* text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char>(PyUnicode_READ(kind, data, i)));
  }
};

}  // namespace tessaly::twisk
