// tessaly.common.ostrane.ostrane: the training managers.
//
//   SimpleManager  stops a run after a fixed number of batches, with a step bar
//   Ostrane        early stopping on a falling loss, with a patience bar
//
// On a terminal both redraw one console line after every batch through
// sys.stdout.write (looked up at every write, so a redirected stdout is
// honoured).  When stdout is not a terminal (a file, a pipe, a notebook's
// capture) they write one plain line per tenth of the run (the steps, or the
// patience used) instead: no carriage returns and no colour codes.  The bar
// glyphs are fixed; only the monitored names and values come from outside,
// and those are joined as Python strings.
#include <algorithm>
#include <cmath>
#include <string>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj C1, C4, RE;
  Obj SimpleManager, Ostrane;
};

State& st(Args& a) { return a.state<State>(); }

constexpr const char* kLeft = "\u2560";
constexpr const char* kFull = "\u2588";
constexpr const char* kRight = "\u2563";
// Partial cells by eighths filled; index 0 is a space.
constexpr const char* kEighths[8] = {" ", "\u258f", "\u258e", "\u258d", "\u258c", "\u258b", "\u258a", "\u2589"};
constexpr const char* kSpinner[8] = {"\u28f7", "\u28ef", "\u28df", "\u287f", "\u28bf", "\u28fb", "\u28fd", "\u28fe"};

// x converted as a float argument is: any real number, through __float__ or
// __index__; anything else raises the conversion's TypeError.
double as_real(const Obj& x) {
  double v = PyFloat_AsDouble(x.get());
  if (v == -1.0 && PyErr_Occurred()) tr::throw_error();
  return v;
}

long long as_count(const Obj& length) {
  long long v = PyLong_AsLongLong(length.get());
  if (v == -1 && PyErr_Occurred()) tr::throw_error();
  return v;
}

// int(v) for a bar position: the errors int() raises for NaN, the infinities
// and values no machine integer holds.
long long truncate(double v) {
  if (std::isnan(v)) tr::raise(PyExc_ValueError, "cannot convert float NaN to integer");
  if (std::isinf(v)) tr::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
  if (v >= 9.2e18 || v <= -9.2e18) tr::raise(PyExc_OverflowError, "bar position out of range");
  return static_cast<long long>(v);
}

// A bar of more cells than memory could hold fails at once, as a text
// repetition of that size would, instead of growing until memory runs out.
// Counts are taken as 128-bit so that `length - (1 + n)` cannot overflow for
// any machine-sized length and position.
void repeat(std::string& out, const char* glyph, __int128 times) {
  if (times <= 0) return;
  if (times > (static_cast<__int128>(1) << 36)) tr::raise(PyExc_MemoryError);
  out.reserve(out.size() + static_cast<std::size_t>(times) * std::char_traits<char>::length(glyph));
  for (long long i = 0; i < times; ++i) out += glyph;
}

Obj text(const std::string& utf8) {
  return Obj::checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr));
}

// "".join(parts); every part must be a str.
Obj join(std::initializer_list<Obj> parts) {
  Obj list = tr::new_list();
  for (const Obj& p : parts)
    if (PyList_Append(list.get(), p.get()) < 0) tr::throw_error();
  Obj empty = tr::str("");
  return Obj::checked(PyUnicode_Join(empty.get(), list.get()));
}

Obj current_stdout() {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (!out || out == Py_None) tr::raise(PyExc_RuntimeError, "lost sys.stdout");
  return Obj::borrow(out);
}

void write_stdout(const Obj& line) { current_stdout().method("write", line); }

// Whether stdout is a terminal; a stream without isatty, or one whose isatty
// fails (a closed file), is not.
bool on_terminal() {
  Obj out = current_stdout();
  if (!out.hasattr("isatty")) return false;
  PyObject* r = PyObject_CallMethod(out.get(), "isatty", nullptr);
  if (!r) {
    PyErr_Clear();
    return false;
  }
  Obj answer = Obj::checked(r);
  return answer.truthy();
}

// The tenth of the run `fraction` has reached; the plain line is written when
// it passes the one last written (kept on the callback, -1 before the first).
bool next_tenth(const Obj& self, double fraction) {
  long long tenth = std::isfinite(fraction) ? static_cast<long long>(std::floor(std::min(fraction, 1e6) * 10.0)) : 0;
  Obj last = self.hasattr("_written_tenth") ? self.attr("_written_tenth") : tr::integer(-1);
  if (tenth <= PyLong_AsLongLong(last.get())) return false;
  self.setattr("_written_tenth", tr::integer(tenth));
  return true;
}

bool positive(const Obj& v, int than) {
  return v.gt(tr::integer(than)).truthy();
}

// name-value with the value formatted to two decimals
Obj monitored_item(const Obj& name, const Obj& logs) {
  Obj value = logs.item(name);
  Obj spec = tr::str(".2f");
  Obj formatted = Obj::checked(PyObject_Format(value.get(), spec.get()));
  Obj name_text = Obj::checked(PyObject_Str(name.get()));
  return join({name_text, tr::str("-"), formatted});
}

// ============================================================================
// SimpleManager
Obj simple_init(Args& a) {
  Obj self = a[0], monitor = a[1], steps = a[2], length = a[3], verbose = a[4];
  tr::super(st(a).SimpleManager, self).method("__init__");
  if (PyUnicode_Check(monitor.get())) {
    Obj one = tr::new_list();
    if (PyList_Append(one.get(), monitor.get()) < 0) tr::throw_error();
    monitor = one;
  }
  self.setattr("monitor", monitor);
  self.setattr("_length", length);
  self.setattr("steps", steps);
  self.setattr("completed_steps", tr::integer(0));
  self.setattr("_verbose", verbose);
  return {};
}

Obj simple_on_train_end(Args& a) {
  Obj self = a[0];
  if (self.attr("model").attr("stop_training").truthy() && positive(self.attr("_verbose"), 0))
    write_stdout(tr::str(on_terminal() ? "\nDone.\n" : "Done.\n"));
  return {};
}

Obj simple_on_train_batch_end(Args& a) {
  Obj self = a[0], logs = a[2];
  State& s = st(a);
  Obj completed = tr::add(self.attr("completed_steps"), tr::integer(1));
  self.setattr("completed_steps", completed);
  Obj steps = self.attr("steps");
  // Built whatever the verbosity, so a bad length or a zero step count
  // fails at the first batch in every mode.
  Obj bar = join({s.C4, self.method("bar", tr::truediv(completed, steps), self.attr("_length")), s.RE});
  if (completed.compare(steps, Py_GE).truthy()) self.attr("model").setattr("stop_training", tr::boolean(true));
  Obj verbose = self.attr("_verbose");
  if (!positive(verbose, 0)) return {};
  Obj values = tr::str("");
  if (positive(verbose, 1)) {
    Obj items = tr::new_list();
    for (const Obj& name : tr::items(self.attr("monitor"))) {
      Obj item = monitored_item(name, logs);
      if (PyList_Append(items.get(), item.get()) < 0) tr::throw_error();
    }
    Obj blank = tr::str(" ");
    values = join({blank, Obj::checked(PyUnicode_Join(blank.get(), items.get()))});
  }
  Obj count = join({Obj::checked(PyObject_Str(completed.get())), tr::str(" of "),
                    Obj::checked(PyObject_Str(steps.get()))});
  if (on_terminal()) {
    write_stdout(join({tr::str("\rTraining Step "), count, tr::str(" "), bar, values, tr::str(" ")}));
  } else if (next_tenth(self, as_real(tr::truediv(completed, steps)))) {
    write_stdout(join({tr::str("Training Step "), count, values, tr::str("\n")}));
  }
  return {};
}

Obj simple_bar(Args& a) {
  Obj x = a[1], length_arg = a[2];
  double xv = as_real(x);
  long long length = as_count(length_arg);
  double v = xv * static_cast<double>(length);
  long long n = truncate(v);
  long long m = truncate((v - static_cast<double>(n)) * 8.0);
  // A negative fraction indexes the glyphs from the end, as a text index would.
  if (m < 0) m += 8;
  std::string out = kLeft;
  repeat(out, kFull, n);
  if (n != length && m >= 0 && m < 8) out += kEighths[m];
  repeat(out, " ", static_cast<__int128>(length) - (1 + static_cast<__int128>(n)));
  out += kRight;
  return text(out);
}

// ============================================================================
// Ostrane
Obj ostrane_init(Args& a) {
  Obj self = a[0], monitor = a[1], min_delta = a[2], patience = a[3], length = a[4], verbose = a[5];
  tr::super(st(a).Ostrane, self)
      .method("__init__", kw("monitor", monitor), kw("min_delta", min_delta), kw("patience", patience),
              kw("verbose", 0), kw("mode", "min"), kw("restore_best_weights", true));
  self.setattr("_length", length);
  self.setattr("_longest_wait", tr::integer(0));
  self.setattr("_verbose", verbose);
  self.setattr("_monitor", monitor);
  return {};
}

Obj ostrane_longest_wait(Args& a) {
  Obj self = a[0];
  Obj wait = self.attr("wait");
  if (!tr::exact(wait, &PyLong_Type) && !wait.is_none())
    tr::raise(PyExc_TypeError, std::string("Expected int, got ") + wait.type_name());
  if (wait.gt(self.attr("_longest_wait")).truthy()) self.setattr("_longest_wait", wait);
  return self.attr("_longest_wait");
}

Obj value_text(const Obj& self, const Obj& logs) {
  if (!positive(self.attr("_verbose"), 1)) return tr::str("");
  return join({tr::str(" "), monitored_item(self.attr("_monitor"), logs)});
}

Obj ostrane_on_train_end(Args& a) {
  Obj self = a[0], logs = a[1];
  State& s = st(a);
  // The base restores the best weights here.
  tr::super(s.Ostrane, self).method("on_train_end", kw("logs", logs));
  Obj bar = join({s.C1, self.method("full_bar", 1.0, self.attr("_length")), s.RE});
  if (!positive(self.attr("_verbose"), 0)) return {};
  if (on_terminal())
    write_stdout(join({tr::str("\rTraining "), bar, value_text(self, logs), tr::str(" Done.\n")}));
  else
    write_stdout(join({tr::str("Training"), value_text(self, logs), tr::str(" Done.\n")}));
  return {};
}

Obj ostrane_on_train_batch_end(Args& a) {
  Obj self = a[0], batch = a[1], logs = a[2];
  State& s = st(a);
  Obj longest = self.attr("longest_wait");
  Obj fraction = tr::truediv(longest, self.attr("patience"));
  Obj bar = join({s.C1, self.method("bar", fraction, self.attr("_length"), batch), s.RE});
  if (!positive(self.attr("_verbose"), 0)) return {};
  if (on_terminal()) {
    write_stdout(join({tr::str("\rTraining "), bar, value_text(self, logs), tr::str(" ")}));
  } else if (next_tenth(self, as_real(fraction))) {
    Obj used = join({Obj::checked(PyObject_Str(longest.get())), tr::str(" of "),
                     Obj::checked(PyObject_Str(self.attr("patience").get()))});
    write_stdout(join({tr::str("Training: "), used, tr::str(" epochs of patience used"), value_text(self, logs),
                       tr::str("\n")}));
  }
  return {};
}

Obj ostrane_bar(Args& a) {
  Obj x = a[1], length_arg = a[2], num = a[3];
  double xv = as_real(x);
  long long length = as_count(length_arg);
  long long n = truncate(xv * static_cast<double>(length));
  // floored remainder: 0..7 for negative batch numbers too
  long long spin = as_count(Obj::checked(PyNumber_Remainder(num.get(), tr::integer(8).get())));
  std::string out = kLeft;
  repeat(out, kFull, n);
  out += kSpinner[spin];
  repeat(out, " ", static_cast<__int128>(length) - (1 + static_cast<__int128>(n)));
  out += kRight;
  return text(out);
}

Obj ostrane_full_bar(Args& a) {
  Obj x = a[1], length_arg = a[2];
  double xv = as_real(x);
  long long length = as_count(length_arg);
  long long n = truncate(xv * static_cast<double>(length));
  std::string out = kLeft;
  repeat(out, kFull, n);
  repeat(out, " ", static_cast<__int128>(length) - (1 + static_cast<__int128>(n)));
  out += kRight;
  return text(out);
}

// ============================================================================
void exec_ostrane(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Sequence", "Union"});
  tr::import_as(m, "tensorflow", "tf");

  s.C1 = tr::define(m, "C1", "'\\x1b[38;5;47m'");
  tr::define(m, "C2", "'\\x1b[38;5;154m'");
  tr::define(m, "C3", "'\\x1b[38;5;155m'");
  s.C4 = tr::define(m, "C4", "'\\x1b[38;5;156m'");
  tr::define(m, "C5", "'\\x1b[38;5;157m'");
  s.RE = tr::define(m, "RE", "'\\x1b[39m'");

  {
    tr::ClassDef c("SimpleManager", "tf.keras.callbacks.Callback",
                   "Stops training after a fixed number of batches, drawing a step bar after each one.\n\n"
                   "Args:\n"
                   "    monitor: name or names of the metrics shown at verbosity 2 and above.\n"
                   "    steps: the number of batches after which training stops.\n"
                   "    length: bar length in cells.\n"
                   "    verbose: 0 silent, 1 the bar line, 2 the bar line with the monitored values.\n\n"
                   "When stdout is not a terminal, a plain line is written per tenth of the steps instead of\n"
                   "the redrawn bar.");
    c.method("__init__",
             "(self, monitor: Union[str, Sequence[str]], steps: int, length: int = 20, verbose: int = 1)",
             &simple_init, {.unchecked = "length"});
    c.method("on_train_end", "(self, logs=None)", &simple_on_train_end);
    c.method("on_train_batch_end", "(self, batch, logs=None)", &simple_on_train_batch_end);
    c.method("bar", "(self, x: float, length: int) -> str", &simple_bar, {.unchecked = "x"});
    s.SimpleManager = c.create(m);
  }
  {
    tr::ClassDef c("Ostrane", "tf.keras.callbacks.EarlyStopping",
                   "Stops training once the monitored loss stops falling and restores the best weights, "
                   "drawing a patience bar with a spinner after each batch.\n\n"
                   "Args:\n"
                   "    monitor: name of the monitored loss.\n"
                   "    min_delta: smallest fall that counts as an improvement.\n"
                   "    patience: epochs without improvement before training stops.\n"
                   "    length: bar length in cells.\n"
                   "    verbose: 0 silent, 1 the bar line, 2 the bar line with the monitored value.\n\n"
                   "When stdout is not a terminal, a plain line is written per tenth of the patience used\n"
                   "instead of the redrawn bar.");
    c.method("__init__", "(self, monitor: str, min_delta, patience, length: int = 20, verbose: int = 1)",
             &ostrane_init);
    c.property("longest_wait", "(self) -> int", &ostrane_longest_wait);
    c.method("on_train_end", "(self, logs=None)", &ostrane_on_train_end);
    c.method("on_train_batch_end", "(self, batch, logs=None)", &ostrane_on_train_batch_end);
    c.method("bar", "(self, x: float, length: int, num: int) -> str", &ostrane_bar, {.unchecked = "x"});
    c.method("full_bar", "(self, x: float, length: int) -> str", &ostrane_full_bar, {.unchecked = "x"});
    s.Ostrane = c.create(m);
  }
}

}  // namespace

TR_MODULE(State, exec_ostrane, "Training managers: a fixed-step manager and early stopping, with console bars.")
