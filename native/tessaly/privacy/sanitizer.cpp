// tessaly.privacy.sanitizer: Sanitizer.
//
// Wraps a learned single-table synthesizer and returns generated rows none
// of which reproduces a row of the original table once both are binned
// (tessaly.privacy.utils).  Rows dropped from the first generation are made
// up by further generations until the count is reached or the attempts run
// out.  The matching itself (one hash table of the original rows per column
// combination, one probe per generated row) is sanitizer_kernel.hpp.
#include "tessaly_runtime.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sanitizer_kernel.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj np, pd, logger, combinations, bin_df, compute_bin_width, Sanitizer;
};

State& st(Args& a) { return a.state<State>(); }

// A later generation is never larger than this many times the rows asked
// for: the size follows the first generation's fill ratio, and a ratio near
// zero would otherwise ask for about num_rows squared rows at once.
constexpr long long kMaxGenerationFactor = 10;

Obj sanitizer_init(Args& a) {
  Obj self = a[0], synthesizer = a[1], df_orig = a[2], step_arg = a[3], attempts = a[4];
  State& s = st(a);
  // float(x) as an argument conversion: a text or None is a TypeError
  const double step = PyFloat_AsDouble(step_arg.get());
  if (step == -1.0 && PyErr_Occurred()) tr::throw_error();
  self.setattr("synthesizer", synthesizer);
  self.setattr("df_orig", df_orig.method("copy"));
  // checked whatever the optimisation flag: a step of 0 or 1 or more would
  // give no bins or a single one, and the comparison would mean nothing
  if (!(step > 0.0 && step < 1.0))
    tr::raise(PyExc_AssertionError, "Given 'distance_step' must lie strictly between 0 and 1.");
  self.setattr("distance_step", tr::floating(step));
  self.setattr("float_decimal", tr::integer(5));
  self.setattr("oversynthesis_ratio", tr::floating(1.1));
  self.setattr("max_synthesis_attempts", attempts);
  self.setattr("distances", tr::new_dict());
  Obj widths = s.compute_bin_width.call(df_orig, synthesizer.attr("df_meta"), synthesizer.attr("_df_model"),
                                        tr::floating(step));
  self.setattr("distances", widths);
  return {};
}

void log(const State& s, const char* level, const Obj& text) { s.logger.method(level, "%s", text); }

// Hash and equality of exact texts: neither runs Python code, and a text
// keeps its hash once computed.
struct TextHash {
  std::size_t operator()(PyObject* o) const noexcept { return static_cast<std::size_t>(PyObject_Hash(o)); }
};
struct TextEq {
  bool operator()(PyObject* a, PyObject* b) const noexcept { return a == b || PyUnicode_Compare(a, b) == 0; }
};

// Labels for a list of exact texts, equal exactly when the texts are, or a
// null Obj when some item is not an exact text.
Obj text_labels(const State& s, const Obj& items) {
  tr::expect_type(items, &PyList_Type, "ndarray.tolist()");
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  // the list is ours and nothing below runs Python code, so its items stay
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* o = PyList_GET_ITEM(items.get(), i);
    if (!PyUnicode_CheckExact(o)) return {};
    if (PyObject_Hash(o) == -1) tr::throw_error();  // caches every hash up front
  }
  Obj out = s.np.attr("empty").call(tr::integer(n), kw("dtype", s.np.attr("int64")));
  tr::Buffer buf(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  std::int64_t* label = buf.rows<std::int64_t>(n, "labels differ in length");
  std::unordered_map<PyObject*, std::int64_t, TextHash, TextEq> seen;
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto [it, fresh] = seen.try_emplace(PyList_GET_ITEM(items.get(), i), static_cast<std::int64_t>(seen.size()));
    label[i] = it->second;
  }
  return out;
}

// One int64 label per cell of the original column `o` followed by the
// generated column `g` (both binned), equal exactly when the cells are.
Obj labels(const State& s, const Obj& o, const Obj& g) {
  const std::string ko = o.attr("dtype").attr("kind").str(), kg = g.attr("dtype").attr("kind").str();
  Obj both = tr::new_list(0);
  if (PyList_Append(both.get(), o.get()) < 0 || PyList_Append(both.get(), g.get()) < 0) tr::throw_error();
  Obj int64 = s.np.attr("int64");
  if (ko == "i" && kg == "i")
    return s.np.attr("ascontiguousarray").call(s.np.attr("concatenate").call(both), kw("dtype", int64));
  if (ko == "f" && kg == "f") {
    // equal floats have equal bits once -0.0 is 0.0 and every NaN the same NaN
    Obj x = tr::add(s.np.attr("concatenate").call(both, kw("dtype", s.np.attr("float64"))), tr::floating(0.0));
    x = s.np.attr("where").call(s.np.attr("isnan").call(x), s.np.attr("nan"), x);
    return s.np.attr("ascontiguousarray").call(x).method("view", int64);
  }
  Obj joined = s.np.attr("concatenate").call(both);
  if (ko == "O" && kg == "O") {
    Obj fast = text_labels(s, joined.method("tolist"));
    if (!fast.null()) return fast;
  }
  Obj codes = s.pd.attr("factorize").call(joined, kw("use_na_sentinel", false)).item(0);
  return s.np.attr("ascontiguousarray").call(codes, kw("dtype", int64));
}

// The keep flags of find_unique as a numpy bool array.
Obj unique_flags(const State& s, const Obj& df_synth, const Obj& df_orig, const Obj& distances, const Obj& n_arg,
                 bool skip_categorical, const Obj& df_meta) {
  if (!PyDict_Check(distances.get())) tr::raise(PyExc_TypeError, "distances must be a dict");
  // the keys and widths as they are now: binning runs Python code
  std::vector<Obj> keys, widths;
  for (const Obj& pair : tr::items(distances.method("items"))) {
    tr::expect_type(pair, &PyTuple_Type, "distances.items() entry");
    if (PyTuple_GET_SIZE(pair.get()) != 2) tr::raise(PyExc_ValueError, "distances.items() must yield pairs");
    keys.push_back(Obj::borrow(PyTuple_GET_ITEM(pair.get(), 0)));
    widths.push_back(Obj::borrow(PyTuple_GET_ITEM(pair.get(), 1)));
  }
  const long long k = static_cast<long long>(keys.size());
  const long long n = n_arg.is_none() ? k : n_arg.as_ll();
  if (n > k)
    tr::raise(PyExc_ValueError, "Given n_cols can't be larger than the number of learned columns (" +
                                    std::to_string(k) + "), given " + std::to_string(n));
  std::vector<bool> categorical;
  long long n_categorical = 0;
  for (const Obj& w : widths) {
    categorical.push_back(w.is_none());
    n_categorical += w.is_none();
  }
  if (n <= n_categorical)
    log(s, "warning",
        tr::str(std::to_string(n_categorical) + "/" + std::to_string(k) +
                " columns are categorical or have few unique values. For given 'n_cols=" + std::to_string(n) +
                "' there may be strong overlap between original and synthetic data-sets"));
  Obj positions = tr::builtin("range").call(tr::integer(k));
  // a negative n is refused here, by combinations itself; the combinations
  // are walked lazily, as there are C(k, n) of them
  Obj combos = Obj::checked(PyObject_GetIter(s.combinations.call(positions, tr::integer(n)).get()));

  Obj key_list = tr::new_list(0);
  for (const Obj& key : keys)
    if (PyList_Append(key_list.get(), key.get()) < 0) tr::throw_error();
  Obj original = df_orig.item(key_list).method("drop_duplicates");
  Obj binned_synth = s.bin_df.call(df_synth, distances, df_meta);
  Obj binned_orig = s.bin_df.call(original, distances, df_meta);
  const Py_ssize_t n_synth = df_synth.len(), n_orig = binned_orig.len();
  if (binned_synth.len() != n_synth) tr::raise(PyExc_ValueError, "bin_df must keep every row of the frame");

  // one label column per key over the original rows, then the generated
  // ones; labels are equal exactly when the binned cells are
  std::vector<Obj> label_arrays;
  std::vector<const std::int64_t*> columns;
  std::vector<std::unique_ptr<tr::Buffer>> buffers;
  for (const Obj& key : keys) {
    Obj codes = labels(s, binned_orig.item(key).method("to_numpy"), binned_synth.item(key).method("to_numpy"));
    buffers.push_back(std::make_unique<tr::Buffer>(codes, PyBUF_C_CONTIGUOUS));
    columns.push_back(buffers.back()->rows<std::int64_t>(n_orig + n_synth, "binned columns differ in length"));
    label_arrays.push_back(codes);
  }

  Obj keep = s.np.attr("zeros").call(tr::integer(n_synth), kw("dtype", s.np.attr("uint8")));
  tr::Buffer keep_buf(keep, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  std::uint8_t* flags = keep_buf.rows<std::uint8_t>(n_synth, "flags differ in length");
  for (;;) {
    Obj combo = Obj::steal(PyIter_Next(combos.get()));
    if (combo.null()) {
      if (PyErr_Occurred()) tr::throw_error();
      break;
    }
    tr::expect_type(combo, &PyTuple_Type, "combination");
    std::vector<std::size_t> pick;
    bool only_categorical = true;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(combo.get()); ++j) {
      const std::size_t p = static_cast<std::size_t>(Obj::borrow(PyTuple_GET_ITEM(combo.get(), j)).as_ll());
      pick.push_back(p);
      only_categorical = only_categorical && categorical[p];
    }
    if (skip_categorical && only_categorical) {
      Obj names = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(pick.size())));
      for (std::size_t j = 0; j < pick.size(); ++j)
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(j), Obj(keys[pick[j]]).release());
      log(s, "debug", tr::join_text({"Skipping combination ", names, " as it only contains categorical values"}));
      continue;
    }
    tessaly::sanitizer::mark_unseen(columns, pick, n_orig, n_synth, flags);
    tr::check_interrupt();
  }
  return keep.method("astype", tr::builtin("bool"));
}

Obj sanitizer_find_unique(Args& a) {
  Obj df_synth = a[0], df_orig = a[1], distances = a[2], n = a[3], skip = a[4], df_meta = a[5];
  return unique_flags(st(a), df_synth, df_orig, distances, n, skip.truthy(), df_meta).method("tolist");
}

void report(const Obj& callback, int percent) {
  if (!callback.is_none()) callback.call(tr::integer(percent));
}

// The rows of `df` whose flag (a list of truth values) is set.
Obj kept_rows(const State& s, const Obj& df, const Obj& flags) {
  return df.item(s.np.attr("asarray").call(flags, kw("dtype", tr::builtin("bool"))));
}

Obj sanitizer_synthesize(Args& a) {
  Obj self = a[0], num_rows = a[1], produce_nans = a[2], callback = a[3], n_col = a[4], skip = a[5];
  State& s = st(a);
  report(callback, 0);
  Obj synthesizer = self.attr("synthesizer");
  Obj df_synth = synthesizer.method("synthesize", kw("num_rows", num_rows), kw("produce_nans", produce_nans),
                                    kw("progress_callback", callback));
  report(callback, 99);
  // called through the instance, so an override applies
  auto test = [&](const Obj& frame) {
    return self.method("find_unique", frame, self.attr("df_orig"), kw("distances", self.attr("distances")),
                       kw("n_col_intersect", n_col), kw("skip_categorical", skip));
  };
  df_synth = kept_rows(s, df_synth, test(df_synth));
  const long long wanted = num_rows.as_ll();
  const double fill_ratio = static_cast<double>(df_synth.len()) / static_cast<double>(wanted);
  if (fill_ratio == 0.0) tr::raise(PyExc_ValueError, "All tessaly samples are in the original dataset.");

  const double cap = static_cast<double>(kMaxGenerationFactor) * static_cast<double>(wanted);
  long long attempt = 0;
  while (df_synth.len() < wanted) {
    ++attempt;
    const double ratio = self.attr("oversynthesis_ratio").as_double();
    const double missing = static_cast<double>(wanted - df_synth.len());
    // halves to even, as Python's round
    double size = std::nearbyint(missing / fill_ratio * ratio);
    if (!(size <= cap)) size = cap;
    Obj more = synthesizer.method("synthesize", kw("num_rows", tr::integer(static_cast<long long>(size))),
                                  kw("produce_nans", produce_nans));
    more = kept_rows(s, more, test(more));
    Obj both = tr::new_list(0);
    if (PyList_Append(both.get(), df_synth.get()) < 0 || PyList_Append(both.get(), more.get()) < 0)
      tr::throw_error();
    df_synth = s.pd.attr("concat").call(both, kw("ignore_index", true));
    if (attempt >= self.attr("max_synthesis_attempts").as_ll()) break;
  }
  report(callback, 100);
  const Py_ssize_t held = df_synth.len();
  if (held > wanted) return df_synth.method("sample", num_rows).method("reset_index", kw("drop", true));
  if (held == wanted) return df_synth.method("reset_index", kw("drop", true));
  tr::raise(PyExc_ValueError, "After " + std::to_string(attempt) +
                                  " attempts, the number of tessaly rows < 'num_rows' as there is an overlap "
                                  "between synthetic and original data.");
}

void exec_sanitizer(const Obj& m, State& s) {
  Obj logging = tr::import_as(m, "logging", "logging");
  tr::from_import(m, "itertools", {"combinations"});
  tr::from_import(m, "typing", {"Callable", "Dict", "List", "Optional", "Union"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.common.synthesizer", {"Synthesizer"});
  tr::from_import(m, "tessaly.complex.plurion", {"PlurionSynthesizer"});
  tr::from_import(m, "tessaly.metadata", {"DataFrameMeta"});
  tr::from_import(m, "tessaly.privacy.utils", {"bin_df", "compute_bin_width"});
  s.combinations = tr::get(m, "combinations");
  s.bin_df = tr::get(m, "bin_df");
  s.compute_bin_width = tr::get(m, "compute_bin_width");
  s.logger = logging.method("getLogger", m.attr("__name__"));
  tr::set(m, "logger", s.logger);

  tr::ClassDef c("Sanitizer", "Synthesizer",
                 "Generates synthetic data without any original row present in the output.\n\n"
                 "Wraps a learned PlurionSynthesizer.  Generated rows are compared with the\n"
                 "original rows after binning: a float column is cut into bins whose width is\n"
                 "the fraction ``distance_step`` of its range (outliers left out), other\n"
                 "columns are compared by value.  A generated row is dropped when, for every\n"
                 "combination of ``n_col_intersect`` compared columns, its binned values equal\n"
                 "those of some original row.  Dropped rows are made up by further\n"
                 "generations, sized from the share of rows the first one kept (never more\n"
                 "than ten times the rows asked for at once), until the number asked for is\n"
                 "reached or ``max_synthesis_attempts`` further generations have run.");
  c.annotate("distances", "Dict[str, Union[float, None]]");
  c.method("__init__",
           "(self, synthesizer: PlurionSynthesizer, df_orig: pd.DataFrame, distance_step: float = 1e-3, "
           "max_synthesis_attempts: int = 3)",
           &sanitizer_init, {.unchecked = "distance_step"});
  c.staticmethod("find_unique",
                 "(df_synth: pd.DataFrame, df_orig: pd.DataFrame, distances: Dict[str, Union[float, None]], "
                 "n_col_intersect: Optional[int] = None, skip_categorical: bool = False, "
                 "df_meta: Optional[DataFrameMeta] = None) -> List[bool]",
                 &sanitizer_find_unique);
  c.method("synthesize",
           "(self, num_rows: int, produce_nans: bool = True, "
           "progress_callback: Optional[Callable[[int], None]] = None, n_col_intersect: Optional[int] = None, "
           "skip_categorical: bool = False) -> pd.DataFrame",
           &sanitizer_synthesize);
  s.Sanitizer = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_sanitizer, "The sanitizer: Sanitizer.")
