// tessaly.complex.fenwist: the imputer.
//
//   Fenwist   replaces chosen cells (any mask, the missing cells, or numeric
//             outliers) with a trained synthesizer's deterministic
//             encode-and-decode reconstruction of the rows holding them
//
// Only rows with a cell to impute are reconstructed, in one call; every
// column is written in one vectorised assignment, and the frame is copied at
// most once per call.
#include <algorithm>
#include <cmath>
#include <string>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj Fenwist;
};

// module globals are read at call time (tr::global)
constexpr auto& g = tr::global;

void report(const Obj& progress_callback, long long percent) {
  if (!progress_callback.is_none()) progress_callback.call(percent);
}

Obj working_frame(const Obj& df, const Obj& inplace) { return inplace.truthy() ? df : df.method("copy"); }

// frame.loc[rows, col] = values.  The indexer holds the frame, so pandas'
// chained-assignment check sees a referenced frame.
void loc_set(const Obj& frame, const Obj& rows, const Obj& col, const Obj& values) {
  Obj held = frame;
  Obj key = Obj::checked(PyTuple_Pack(2, rows.get(), col.get()));
  held.attr("loc").setitem(key, values);
}

// frame.iloc[positions, column] = values, held as loc_set holds it.
void iloc_set(const Obj& frame, const Obj& positions, long long column, const Obj& values) {
  Obj held = frame;
  Obj key = Obj::checked(PyTuple_Pack(2, positions.get(), tr::integer(column).get()));
  held.attr("iloc").setitem(key, values);
}

Obj loc_get(const Obj& frame, const Obj& rows, const Obj& col) {
  Obj key = Obj::checked(PyTuple_Pack(2, rows.get(), col.get()));
  return frame.attr("loc").item(key);
}

// The fills of a boolean or integer column in its own dtype where they are
// all of it: an engine that learned the column with missing cells gives them
// back as objects or floats, which pandas would write only by changing the
// column's dtype.  Those of a column of floats of another width, or of
// durations, which come back as nanoseconds, take its dtype as they are.
Obj in_dtype_of(const Obj& column, const Obj& fills) {
  Obj dtype = column.attr("dtype");
  if (fills.attr("dtype").eq(dtype).truthy()) return fills;
  const std::string k = dtype.attr("kind").str();
  const std::string f = fills.attr("dtype").attr("kind").str();
  if ((k == "f" || k == "m") && (f == "f" || f == "i" || f == "u" || f == k)) return fills.method("astype", dtype);
  if (k != "b" && k != "i" && k != "u") return fills;
  if (fills.method("isna").method("any").truthy()) return fills;
  PyObject* cast = PyObject_CallMethod(fills.get(), "astype", "O", dtype.get());
  if (cast == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
      tr::throw_error();
    PyErr_Clear();
    return fills;
  }
  Obj same = Obj::checked(cast);
  return same.eq(fills).method("all").truthy() ? same : fills;
}

// ---------------------------------------------------------------------------
// Fenwist

Obj init(Args& a) {
  Obj self = a[0], synthesizer = a[1];
  self.setattr("synthesizer", synthesizer);
  self.setattr("_global_step", synthesizer.attr("_global_step"));
  return {};
}

Obj repr(Args& a) {
  Obj self = a[0];
  return tr::join_text({"Fenwist(synthesizer=", self.attr("synthesizer"), ")"});
}

// The synthesizer's engine values, or None when it has none (not yet built).
Obj get_values(Args& a) {
  Obj values = a[0].attr("synthesizer").method("_get_values");
  if (!values.is_none() && !PyList_Check(values.get())) {
    PyErr_Format(PyExc_TypeError, "Expected list or None, got %.200s", values.type_name());
    tr::throw_error();
  }
  return values;
}

Obj get_losses(Args& a) {
  Obj self = a[0], data = a[1];
  return self.attr("synthesizer").method("_get_losses", data);
}

// Known cells whose fills choose how the engine fills each column: kHeldShare of each column's
// known cells, at most kHeldCells (kNumberCells for numbers), none in a column with fewer than
// kHeldLeast to take.  The cells of text, boolean and categorical columns are kept back from
// training and choose a category's fill.  Those of numbers, dates and durations are shown
// missing only once the engine has learned, and choose between the reconstruction and the
// column's median: kept back from training too, they left the customer table's age filled 0.01
// to 0.03 of a standard deviation worse in every run of ten, and seen in training they bias
// the choice only towards the reconstruction, which a clear margin must favour anyway.  Drawn
// from fixed seeds, so a learn repeats.
constexpr double kHeldShare = 0.1;
constexpr long long kHeldCells = 800;
constexpr long long kNumberCells = 300;
constexpr long long kHeldLeast = 50;
constexpr long long kHeldSeed = 31;
constexpr long long kHeldNumberSeed = 37;

// The mask (a frame of booleans of df's shape) of those cells in the categorical columns, or
// with `numbers` in the others; None when there is none.
Obj held_back_cells(Args& a, const Obj& df, bool numbers) {
  Obj np = g(a, "np"), pd = g(a, "pd");
  Obj rng = np.attr("random").method("default_rng", tr::integer(numbers ? kHeldNumberSeed : kHeldSeed));
  Obj held = pd.attr("DataFrame").call(np.method("zeros", df.attr("shape"), kw("dtype", tr::builtin("bool"))),
                                       kw("index", df.attr("index")), kw("columns", df.attr("columns")));
  bool any = false;
  long long rows = df.len();
  for (const Obj& name : tr::items(df.attr("columns"))) {
    Obj column = df.item(name);
    std::string kind = column.attr("dtype").attr("kind").str();
    bool categorical = kind == "O" || kind == "b";
    bool number = kind == "i" || kind == "u" || kind == "f" || kind == "M" || kind == "m";
    if (numbers ? !number : !categorical) continue;
    Obj known = np.method("flatnonzero", column.method("notna").method("to_numpy"));
    long long count = known.len();
    long long take = std::min(static_cast<long long>(static_cast<double>(count) * kHeldShare),
                              numbers ? kNumberCells : kHeldCells);
    if (take < kHeldLeast) continue;
    Obj flags = np.method("zeros", tr::integer(rows), kw("dtype", tr::builtin("bool")));
    flags.setitem(rng.method("choice", known, tr::integer(take), kw("replace", false)), tr::boolean(true));
    Obj frame = held;
    frame.setitem(name, flags);
    any = true;
  }
  return any ? held : tr::none();
}

Obj learn(Args& a) {
  Obj self = a[0], df_train = a[1], num_iterations = a[2], callbacks = a[3], verbose = a[4];
  Obj synthesizer = self.attr("synthesizer");
  // An engine that hides some cells of its training rows from its encoder learns to decode
  // a row with missing cells to what the rest of the row says of them: the fill imputation
  // reads off the encoder.  Known categorical cells kept back from its training then show it
  // how well each way of filling such a column does on cells it has never seen, and known
  // numbers shown missing whether its reconstruction beats the column's median.
  Obj categories = tr::none(), numbers = tr::none();
  if (synthesizer.hasattr("_engine") && synthesizer.hasattr("_choose_category_fills")) {
    Obj engine = synthesizer.attr("_engine");
    if (engine.hasattr("set_hidden_share")) {
      engine.method("set_hidden_share");
      categories = held_back_cells(a, df_train, false);
      if (synthesizer.hasattr("_choose_number_fills")) numbers = held_back_cells(a, df_train, true);
    }
  }
  Obj train = categories.is_none() ? df_train : df_train.method("mask", categories);
  synthesizer.method("learn", kw("df_train", train), kw("num_iterations", num_iterations),
                     kw("callbacks", callbacks), kw("verbose", verbose));
  // each choice sees its own cells missing, and the others as they were
  if (!categories.is_none()) {
    if (synthesizer.hasattr("_reset_code_frequencies")) synthesizer.method("_reset_code_frequencies", df_train);
    Obj rows = categories.method("any", kw("axis", 1));
    synthesizer.method("_choose_category_fills", df_train.attr("loc").item(rows),
                       df_train.method("mask", categories).attr("loc").item(rows));
  }
  if (!numbers.is_none()) {
    Obj rows = numbers.method("any", kw("axis", 1));
    synthesizer.method("_choose_number_fills", df_train.attr("loc").item(rows),
                       df_train.method("mask", numbers).attr("loc").item(rows), train);
  }
  return {};
}

Obj impute_mask(Args& a) {
  Obj self = a[0], df = a[1], mask = a[2], produce_nans = a[3], inplace = a[4], progress_callback = a[5];
  Obj df_size = df.attr("size"), mask_size = mask.attr("size");
  if (!df_size.eq(mask_size).truthy())
    tr::raise(PyExc_ValueError, tr::join_text({"Given dataframe and mask must have same size, given df.size=", df_size,
                                               " and mask.size=", mask_size}));
  Obj work = working_frame(df, inplace);
  Obj rows_to_impute = mask.method("sum", kw("axis", 1)).gt(tr::integer(0));
  if (!rows_to_impute.method("sum").truthy()) {
    report(progress_callback, 100);
    return work;
  }
  // A label that several rows share picks them all: such a frame is matched with its mask by
  // position, row for row.
  bool by_label = work.attr("index").attr("is_unique").truthy();
  Obj np = g(a, "np");
  Obj row_flags = rows_to_impute.method("to_numpy", kw("dtype", tr::builtin("bool")));
  Obj rows = by_label ? work.attr("loc").item(rows_to_impute) : work.attr("iloc").item(row_flags);
  Obj df_encoded = self.attr("synthesizer")
                       .method("_encode_deterministic", rows, kw("produce_nans", tr::boolean(produce_nans.truthy())));
  report(progress_callback, 60);
  std::vector<Obj> columns = tr::items(work.attr("columns"));
  long long n = static_cast<long long>(columns.size());
  Obj mask_index = mask.attr("index");
  Obj row_positions = np.method("flatnonzero", row_flags);
  for (long long i = 0; i < n; ++i) {
    const Obj& col = columns[static_cast<size_t>(i)];
    Obj selected = mask.item(col).method("to_numpy", kw("dtype", tr::builtin("bool")));
    if (by_label) {
      Obj index_to_impute = mask_index.item(selected);
      if (index_to_impute.len() > 0)
        loc_set(work, index_to_impute, col, in_dtype_of(work.item(col), loc_get(df_encoded, index_to_impute, col)));
    } else {
      Obj positions = np.method("flatnonzero", selected);
      if (positions.len() > 0) {
        Obj encoded = df_encoded.item(col).attr("iloc").item(np.method("searchsorted", row_positions, positions));
        iloc_set(work, positions, i, in_dtype_of(work.item(col), encoded).attr("array"));
      }
    }
    report(progress_callback, 60 + (40 * (i + 1)) / n);
  }
  return work;
}

Obj impute_nans(Args& a) {
  Obj self = a[0], df = a[1], inplace = a[2], progress_callback = a[3];
  report(progress_callback, 0);
  Obj work = working_frame(df, inplace);
  Obj nans = work.method("isna");
  Obj total = g(a, "np").method("sum", nans.attr("values"), kw("axis", tr::none()));
  if (!total.truthy()) {
    g(a, "logger").method("warning", "Given df doesn't contain NaNs. Returning it as it is.");
    report(progress_callback, 100);
    return work;
  }
  return self.method("impute_mask", work, nans, kw("inplace", true), kw("produce_nans", false),
                     kw("progress_callback", progress_callback));
}

Obj impute_outliers(Args& a) {
  Obj self = a[0], df = a[1], percentile = a[2], inplace = a[3], progress_callback = a[4];
  report(progress_callback, 0);
  Obj work = working_frame(df, inplace);
  Obj np = g(a, "np"), pd = g(a, "pd");
  Obj shape = work.attr("shape");
  Obj outliers = pd.attr("DataFrame").call(np.method("zeros", shape, kw("dtype", tr::builtin("bool"))),
                                           kw("index", work.attr("index")), kw("columns", work.attr("columns")),
                                           kw("dtype", tr::builtin("bool")));
  // a float argument takes anything with a real value (an int among them),
  // as a C double parameter does; a text is refused, not parsed
  double share = PyFloat_AsDouble(percentile.get());
  if (share == -1.0 && PyErr_Occurred()) tr::throw_error();
  double p = share * 100.0 / 2.0;
  Obj qs = Obj::checked(Py_BuildValue("[dd]", p, 100.0 - p));
  for (const Obj& name : tr::items(work.attr("columns"))) {
    Obj column = work.item(name);
    std::string kind = column.attr("dtype").attr("kind").str();
    if (kind != "f" && kind != "i") continue;
    // missing cells are no outliers and must not turn the bounds missing
    if (!column.method("notna").method("any").truthy()) continue;  // no value to bound
    Obj bounds = np.method("nanpercentile", column.method("to_numpy", kw("dtype", np.attr("float64"))), qs);
    Obj start = bounds.item(0), end = bounds.item(1);
    double s = start.as_double(), e = end.as_double();
    Obj above = column.gt(end), below = column.lt(start);
    Obj marked = Obj::checked(PyNumber_Or(above.get(), below.get()));
    if (!marked.method("any").truthy()) continue;
    Obj held = outliers;
    held.setitem(name, marked);
    // Clip to the band, so the rows are reconstructed from in-band values.
    // An integer column is clipped to the whole numbers inside the band: the
    // same cells change and the column keeps its integer type.
    Obj lower = start, upper = end;
    if (kind == "i") {
      Obj dtype = column.attr("dtype");
      lower = dtype.attr("type").call(tr::floating(std::ceil(s)));
      upper = dtype.attr("type").call(tr::floating(std::floor(e)));
    }
    Obj clipped = column.method("clip", kw("lower", lower), kw("upper", upper));
    Obj held_work = work;
    held_work.setitem(name, clipped);
  }
  return self.method("impute_mask", work, outliers, kw("produce_nans", false), kw("inplace", true),
                     kw("progress_callback", progress_callback));
}

// Help texts of the entry points.
constexpr const char* kLearnDoc =
    "Learn the table with the wrapped synthesizer (its learn), its engine hiding a share of the\n"
    "cells of every training row from its encoder, so that it learns to fill missing cells from\n"
    "the rest of their row.\n\n"
    "Args:\n"
    "    df_train: The table, missing values included.\n"
    "    num_iterations: Number of training steps; None learns until the loss stops falling.\n"
    "    callbacks: Further Keras callbacks. Defaults to None.\n"
    "    verbose: 0 silent, 1 the progress line, 2 with the loss. Defaults to 1.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Example:\n"
    "    >>> imputer = Fenwist(PlurionSynthesizer.from_df(df))\n"
    "    >>> imputer.learn(df, None)";

constexpr const char* kImputeMaskDoc =
    "Replace the masked cells by the synthesizer's reconstruction of their rows.\n\n"
    "Args:\n"
    "    df: The table, in the learned table's columns.\n"
    "    mask: A frame of booleans of df's shape and index: True marks a cell to impute.\n"
    "    produce_nans: Let the reconstruction produce missing values. Defaults to True.\n"
    "    inplace: Change df itself instead of a copy. Defaults to False.\n"
    "    progress_callback: Called with the percentage done (0 to 100). Defaults to None.\n\n"
    "Returns:\n"
    "    The table with the masked cells imputed.\n\n"
    "Example:\n"
    "    >>> imputer.learn(df, None)\n"
    "    >>> fixed = imputer.impute_mask(df, df[['age']].gt(120).reindex(columns=df.columns, fill_value=False))";

constexpr const char* kImputeNansDoc =
    "Replace every missing value by the synthesizer's reconstruction of its row.\n\n"
    "Args:\n"
    "    df: The table, in the learned table's columns.\n"
    "    inplace: Change df itself instead of a copy. Defaults to False.\n"
    "    progress_callback: Called with the percentage done (0 to 100). Defaults to None.\n\n"
    "Returns:\n"
    "    The table without missing values (unchanged, with a logged warning, when it held none).\n\n"
    "Example:\n"
    "    >>> imputer.learn(df, None)\n"
    "    >>> filled = imputer.impute_nans(df)";

constexpr const char* kImputeOutliersDoc =
    "Replace the outliers of the numeric columns by the synthesizer's reconstruction of their rows.\n\n"
    "A value below the column's (share / 2) quantile or above its (1 - share / 2) quantile is an\n"
    "outlier; it is clipped to that range first, then imputed.\n\n"
    "Args:\n"
    "    df: The table, in the learned table's columns.\n"
    "    outliers_percentile: Share of each numeric column's values taken for outliers, half in\n"
    "        each tail. Defaults to 0.05.\n"
    "    inplace: Change df itself instead of a copy. Defaults to False.\n"
    "    progress_callback: Called with the percentage done (0 to 100). Defaults to None.\n\n"
    "Returns:\n"
    "    The table with its outliers imputed.\n\n"
    "Example:\n"
    "    >>> imputer.learn(df, None)\n"
    "    >>> cleaned = imputer.impute_outliers(df, outliers_percentile=0.02)";

void exec_fenwist(const Obj& m, State& s) {
  tr::import_as(m, "logging", "logging");
  tr::from_import(m, "typing", {"Callable", "Dict", "List", "Optional"});
  tr::import_as(m, "numpy", "np");
  tr::import_as(m, "pandas", "pd");
  tr::import_as(m, "tensorflow", "tf");
  tr::import_as(m, "tessaly", "tessaly");
  tr::from_import(m, "tessaly.common.values", {"Value"});
  tr::define(m, "logger", "logging.getLogger(__name__)");

  tr::ClassDef c("Fenwist", "",
                 "Imputes masked cells, missing values or outliers with a trained synthesizer's deterministic "
                 "reconstruction of the rows holding them.");
  c.method("__init__", "(self, synthesizer: tessaly.PlurionSynthesizer)", &init);
  c.method("__repr__", "(self) -> str", &repr, tr::Opts{.unchecked = "return"});
  c.method("_get_values", "(self) -> List[Value]", &get_values, tr::Opts{.unchecked = "return"});
  Obj learn_fn = tr::function(m, "Fenwist.learn",
                              "(self, df_train: pd.DataFrame, num_iterations: Optional[int], "
                              "callbacks: Optional[List[tf.keras.callbacks.Callback]] = None, verbose: int = 1) -> None",
                              &learn, tr::Opts{.doc = kLearnDoc});
  c.attr("learn", learn_fn);
  c.attr("fit", learn_fn);
  c.method("impute_mask",
           "(self, df: pd.DataFrame, mask: pd.DataFrame, produce_nans: bool = True, inplace: bool = False, "
           "progress_callback: Optional[Callable[[int], None]] = None) -> pd.DataFrame",
           &impute_mask, tr::Opts{.doc = kImputeMaskDoc});
  c.method("impute_nans",
           "(self, df: pd.DataFrame, inplace: bool = False, "
           "progress_callback: Optional[Callable[[int], None]] = None) -> pd.DataFrame",
           &impute_nans, tr::Opts{.doc = kImputeNansDoc});
  c.method("impute_outliers",
           "(self, df: pd.DataFrame, outliers_percentile: float = 0.05, inplace: bool = False, "
           "progress_callback: Optional[Callable[[int], None]] = None) -> pd.DataFrame",
           &impute_outliers, tr::Opts{.doc = kImputeOutliersDoc, .unchecked = "outliers_percentile"});
  c.method("_get_losses", "(self, data: Optional[Dict[str, tf.Tensor]] = None) -> tf.Tensor", &get_losses);
  s.Fenwist = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_fenwist, "The imputer.")
