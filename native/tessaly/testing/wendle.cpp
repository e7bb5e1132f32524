// tessaly.testing.wendle: WendleAssessor, the assessor of per-entity sequence
// tables (an id column groups the rows into one sequence per entity, a time
// column orders each sequence).
//
// Beside the reports it inherits from Assessor it draws the sequences by
// entity and compares lagged cross-correlations between entities, original
// against synthetic.  The correlations are estimated as the mean Pearson
// correlation over random short windows (scaled_correlation); the windows are
// placed by numpy's global generator and correlated here, on the buffers.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj WendleAssessor;
};

using tr::global;  // module globals are read at call time

// An argument annotated `Optional[List]`: exactly a list, or None.
void require_list(const char* name, const Obj& value) {
  if (value.is_none() || tr::exact(value, &PyList_Type)) return;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected list, got %.200s)", name,
               value.type_name());
  tr::throw_error();
}

// ---------------------------------------------------------------------------
// The correlation kernel.
//
// Pearson correlation of x[o + l, o + l + w) with y[o, o + w), computed as
// numpy's corrcoef does it (deviations from the window means, clipped to
// [-1, 1]); a constant window, or one holding NaN, gives NaN.
double window_correlation(const double* x, const double* y, Py_ssize_t w) {
  double mx = 0.0, my = 0.0;
  for (Py_ssize_t k = 0; k < w; ++k) {
    mx += x[k];
    my += y[k];
  }
  mx /= static_cast<double>(w);
  my /= static_cast<double>(w);
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (Py_ssize_t k = 0; k < w; ++k) {
    const double dx = x[k] - mx, dy = y[k] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  if (!(sxx > 0.0) || !(syy > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
  if (r > 1.0) r = 1.0;
  if (r < -1.0) r = -1.0;
  return r;
}

// out[l] = mean over the samples m of the non-NaN correlations at lag l, with
// the window offsets held row-wise in offsets (lags rows of samples columns).
void lagged_correlation(const double* x, const double* y, Py_ssize_t n, const long long* offsets, Py_ssize_t lags,
                        Py_ssize_t samples, Py_ssize_t w, double* out) {
  std::vector<double> sum(static_cast<std::size_t>(lags), 0.0);
  std::vector<Py_ssize_t> count(static_cast<std::size_t>(lags), 0);
  for (Py_ssize_t m = 0; m < samples; ++m) {
    if ((m & 63) == 63) tr::check_interrupt();
    for (Py_ssize_t l = 0; l < lags; ++l) {
      const long long o = offsets[l * samples + m];
      // an offset from outside the drawn range would read past the series
      if (o < 0 || o + l + w > n) tr::raise(PyExc_ValueError, "window offset out of range of the series");
      const double r = window_correlation(x + o + l, y + o, w);
      if (!std::isnan(r)) {
        sum[static_cast<std::size_t>(l)] += r;
        ++count[static_cast<std::size_t>(l)];
      }
    }
  }
  for (Py_ssize_t l = 0; l < lags; ++l) {
    const auto i = static_cast<std::size_t>(l);
    out[l] = count[i] ? sum[i] / static_cast<double>(count[i]) : std::numeric_limits<double>::quiet_NaN();
  }
}

// x as a contiguous one-dimensional float64 array (a copy when needed)
Obj float_series(const Obj& np, const Obj& x, const char* name) {
  Obj arr = np.method("ascontiguousarray", x, kw("dtype", np.attr("float64")));
  if (arr.attr("ndim").as_ll() != 1)
    tr::raise(PyExc_ValueError, std::string("scaled_correlation needs one-dimensional series, got ") + name +
                                    " with " + arr.attr("ndim").str() + " dimensions");
  return arr;
}

Obj scaled_correlation(Args& a) {
  Obj x = a[0], y = a[1];
  const long long window = a[2].as_ll(), max_lags = a[3].as_ll(), num_samples = a[4].as_ll();
  Obj np = global(a, "np");
  if (window < 1) tr::raise(PyExc_ValueError, "window must be at least 1, got " + std::to_string(window));
  const long long n = x.len(), ny = y.len();
  if (n != ny)
    tr::raise(PyExc_ValueError, "x and y must have the same length, got " + std::to_string(n) + " and " +
                                    std::to_string(ny));
  long long lags = n - window - 1;
  if (max_lags < lags) lags = max_lags;
  if (lags <= 0) return np.method("array", tr::new_list(), kw("dtype", np.attr("float64")));
  const long long first = n - lags - window;  // the fewest window positions, at the largest lag

  // drawn from the largest lag down, then reversed so that row l is lag l
  Obj randint = np.attr("random").attr("randint");
  Obj draws = tr::new_list();
  for (long long k = first; k < first + lags; ++k) {
    Obj d = randint.call(0, k, kw("size", num_samples));
    if (PyList_Append(draws.get(), d.get()) < 0) tr::throw_error();
  }
  if (PyList_Reverse(draws.get()) < 0) tr::throw_error();
  Obj offsets = np.method("ascontiguousarray", np.method("stack", draws), kw("dtype", np.attr("int64")));

  Obj xs = float_series(np, x, "x"), ys = float_series(np, y, "y");
  Obj out = np.method("empty", lags, kw("dtype", np.attr("float64")));
  tr::Buffer bx(xs, PyBUF_C_CONTIGUOUS), by(ys, PyBUF_C_CONTIGUOUS), bo(offsets, PyBUF_C_CONTIGUOUS),
      bout(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  const double* px = bx.rows<double>(n, "x changed its length while it was read");
  const double* py = by.rows<double>(n, "y changed its length while it was read");
  const long long* po = bo.rows<long long>(lags * num_samples, "window offsets of an unexpected shape");
  double* pout = bout.rows<double>(lags, "result buffer of an unexpected size");
  lagged_correlation(px, py, n, po, lags, num_samples, window, pout);
  return out;
}

// ---------------------------------------------------------------------------
// WendleAssessor

Obj wendle_init(Args& a) {
  Obj self = a[0], synth = a[1], df_orig = a[2], df_synth = a[3], identifiers = a[4];
  State& st = a.state<State>();
  require_list("identifiers", identifiers);
  Obj id_idx = synth.attr("id_idx"), time_idx = synth.attr("time_idx");
  self.setattr("id_idx", id_idx);
  self.setattr("time_idx", time_idx);
  Obj df_meta = synth.attr("df_meta");
  // both indexes are set before the frames are indexed, so that every assessor,
  // the first one built on a synthesizer included, indexes them by entity and time
  df_meta.setattr("id_index", synth.attr("id_idx"));
  df_meta.setattr("time_index", time_idx);
  self.setattr("df_meta", df_meta);

  Obj dtypes = global(a, "df_numpy_dtypes").call(df_synth);
  self.setattr("df_orig", df_meta.method("set_indices", df_orig.method("astype", dtypes).method("copy")));
  self.setattr("df_synth", df_meta.method("set_indices", df_synth.method("astype", dtypes).method("copy")));

  Obj discrete_cls = global(a, "DiscreteModel"), continuous_cls = global(a, "ContinuousModel");
  Obj categorical = tr::new_list(), continuous = tr::new_list();
  for (const Obj& model : tr::items(synth.attr("df_model_wendle").attr("children"))) {
    if (tr::isinstance(model, discrete_cls) && PyList_Append(categorical.get(), model.attr("name").get()) < 0)
      tr::throw_error();
  }
  for (const Obj& model : tr::items(synth.attr("df_model_wendle").attr("children"))) {
    if (tr::isinstance(model, continuous_cls) && PyList_Append(continuous.get(), model.attr("name").get()) < 0)
      tr::throw_error();
  }
  self.setattr("categorical", categorical);
  self.setattr("continuous", continuous);

  if (identifiers.is_none()) {
    // the ids present in both frames, in the order they first occur in the original
    Obj id_name = synth.attr("id_idx");
    Obj in_synth = tr::set_of(tr::distinct_values(df_synth.item(id_name)));
    identifiers = tr::new_list();
    for (const Obj& v : tr::items(tr::distinct_values(df_orig.item(id_name)))) {
      if (in_synth.contains(v) && PyList_Append(identifiers.get(), v.get()) < 0) tr::throw_error();
    }
  }
  self.setattr("identifiers", global(a, "pd").attr("Index").call(identifiers, kw("name", synth.attr("id_idx"))));

  tr::super(st.WendleAssessor, self).method("__init__", kw("df_meta", self.attr("df_meta")));
  return {};
}

Obj plot_series(Args& a) {
  Obj y = a[0], x = a[1], ax = a[2], kwargs = a[3];
  Obj np = global(a, "np");
  if (ax.is_none()) ax = global(a, "plt").method("gca");
  Obj positions = x.is_none() ? np.method("arange", 0, tr::integer(y.len()), 1) : x.attr("values");
  y = global(a, "pd").method("to_numeric", y, kw("errors", "coerce"));
  if (y.len() > 1) {
    Obj args = Obj::checked(PyTuple_Pack(2, positions.get(), y.attr("values").get()));
    Obj::checked(PyObject_Call(ax.attr("plot").get(), args.get(), kwargs.get()));
    ax.method("set_xticks", ax.method("get_xticks"), ax.method("get_xticklabels"), kw("rotation", 45),
              kw("fontsize", 5), kw("ha", "right"));
  }
  return {};
}

Obj show_series(Args& a) {
  Obj self = a[0], columns = a[1], figsize = a[2];
  Obj ax = tr::none();
  if (!figsize.is_none()) ax = global(a, "plt").method("subplots", kw("figsize", figsize)).item(1);
  Obj frames = Obj::checked(PyTuple_Pack(2, self.attr("df_orig").method("reset_index").get(),
                                         self.attr("df_synth").method("reset_index").get()));
  global(a, "plot_multi_index_dataframes")
      .call(frames, self.attr("df_meta"), kw("columns_to_plot", columns),
            kw("categories_to_group_plots", self.attr("identifiers").method("to_list")), kw("ax", ax));
  return {};
}

// One entity's values of a column: its rows at every time step, gaps filled
// forward and then backward.
Obj entity_series(const Obj& frame, const Obj& id, const Obj& column) {
  Obj rows = Obj::checked(PyTuple_Pack(2, id.get(), Obj::checked(PySlice_New(nullptr, nullptr, nullptr)).get()));
  Obj key = Obj::checked(PyTuple_Pack(2, rows.get(), column.get()));
  return frame.attr("loc").item(key).method("ffill").method("bfill").attr("values");
}

Obj show_auto_associations(Args& a) {
  Obj self = a[0], columns = a[1], max_diff = a[2], window = a[3], num_samples = a[4];
  require_list("columns", columns);
  Obj plt = global(a, "plt"), np = global(a, "np");
  Obj continuous = self.attr("continuous");
  if (columns.is_none() || columns.len() == 0) columns = continuous;
  std::vector<Obj> names = tr::items(columns);
  for (const Obj& name : names) {
    if (!continuous.contains(name))
      tr::raise(PyExc_ValueError, tr::join_text({"The provided column '", name, "' is not a continuous column."}));
  }

  const auto rows = static_cast<long long>(names.size());
  const double width = 20.0, height = 8.0 * static_cast<double>(rows) + 3.0;
  Obj fig = plt.method("figure", kw("figsize", Obj::checked(Py_BuildValue("(dd)", width, height))));
  Obj gridspec = fig.method("add_gridspec", kw("nrows", rows), kw("ncols", 1), kw("left", 0.05),
                            kw("bottom", 1.0 / height), kw("right", 0.95), kw("top", (height - 2.0) / height),
                            kw("wspace", 0), kw("hspace", 0.2));
  Obj identifiers = self.attr("identifiers");
  Obj df_orig = self.attr("df_orig"), df_synth = self.attr("df_synth");
  Obj lag_positions = np.method("array", tr::builtin("range").call(max_diff));
  Obj shift = tr::floating(0.2);

  for (long long r = 0; r < rows; ++r) {
    const Obj& column = names[static_cast<std::size_t>(r)];
    Obj ax = fig.method("add_subplot", gridspec.item(tr::integer(r)));
    ax.method("set_title", column, kw("fontsize", 16), kw("pad", 32));
    ax.method("set_axis_off");
    Obj ids = identifiers.method("to_list");
    Obj axes = global(a, "axes_grid").call(ax, ids, ids, kw("wspace", 0.0), kw("hspace", 0.0));
    // the grid is flat for one entity and a list of rows otherwise; counted by
    // ids, not by distinct ids, since the grid has one row per id given
    if (ids.len() == 1) axes = Obj::checked(Py_BuildValue("[O]", axes.get()));

    std::vector<Obj> id_list = tr::items(ids);
    for (std::size_t i = 0; i < id_list.size(); ++i) {
      for (std::size_t j = 0; j < id_list.size(); ++j) {
        Obj cell = axes.item(tr::integer(static_cast<long long>(i))).item(tr::integer(static_cast<long long>(j)));
        Obj corr_orig = self.method("scaled_correlation", entity_series(df_orig, id_list[i], column),
                                    entity_series(df_orig, id_list[j], column), kw("window", window),
                                    kw("lags", max_diff), kw("num_samples", num_samples));
        Obj corr_synth = self.method("scaled_correlation", entity_series(df_synth, id_list[i], column),
                                     entity_series(df_synth, id_list[j], column), kw("window", window),
                                     kw("lags", max_diff), kw("num_samples", num_samples));
        Py_ssize_t k = std::min(corr_orig.len(), lag_positions.len());
        Obj head = Obj::checked(PySlice_New(nullptr, tr::integer(k).get(), nullptr));
        cell.method("stem", lag_positions.item(head), corr_orig.item(head), kw("linefmt", "C0-"));
        k = std::min(corr_synth.len(), lag_positions.len());
        head = Obj::checked(PySlice_New(nullptr, tr::integer(k).get(), nullptr));
        cell.method("stem", tr::add(lag_positions.item(head), shift), corr_synth.item(head), kw("linefmt", "C1:"));
        cell.method("label_outer");
      }
    }
  }
  plt.method("suptitle", "Autocorrelation", kw("fontweight", "bold"), kw("fontsize", 24));
  return {};
}

// WendleSynthesizer only names the type of `synth`; a package that does not
// export it yet leaves the annotation unresolved instead of the module unusable.
void import_synthesizer(const Obj& m) {
  try {
    tr::from_import(m, "tessaly", {"WendleSynthesizer"});
  } catch (tr::PyError& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    if (e.matches(PyExc_ModuleNotFoundError)) {
      Obj name = e.value().attr("name");
      if (name.is_none() || name.str() != "tessaly.complex.wendle") throw;
    }
  }
}

void exec_wendle(const Obj& m, State& s) {
  tr::import_as(m, "math", "math");
  tr::from_import(m, "typing", {"List", "Optional", "Union"});
  tr::import_as(m, "matplotlib.pyplot", "plt");
  tr::import_as(m, "numpy", "np");
  tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "matplotlib.axes", {"Axes", "SubplotBase"});
  import_synthesizer(m);
  tr::from_import(m, "tessaly.model", {"ContinuousModel", "DiscreteModel"});
  tr::from_import(m, "tessaly.testing.plotting", {"set_plotting_style"});
  tr::from_import(m, "tessaly.testing.plotting.distributions", {"df_numpy_dtypes"});
  tr::from_import(m, "tessaly.testing.plotting.series", {"plot_multi_index_dataframes"});
  tr::from_import(m, "tessaly.util.plotting", {"axes_grid"});
  tr::from_import(m, "tessaly.testing", {"Assessor"});
  tr::get(m, "set_plotting_style").call();
  tr::define(m, "COLOR_SYNTH", "'#ff515e'");
  tr::define(m, "COLOR_ORIG", "'#3a327b'");

  tr::ClassDef c("WendleAssessor", "Assessor",
                 "Assesses synthetic per-entity sequences against the original ones: the sequences by entity and "
                 "the lagged correlations between entities.");
  c.method("__init__",
           "(self, synth: WendleSynthesizer, df_orig: pd.DataFrame, df_synth: pd.DataFrame, "
           "identifiers: Optional[List] = None)",
           &wendle_init);
  c.staticmethod("plot_series", "(y: pd.Series, x: Optional[pd.Series] = None, ax=None, **kwargs)", &plot_series,
                 tr::Opts{.doc = "Draws `y` against `x` (positions 0, 1, ... when None) on `ax` (the current axes "
                                 "when None); a series of fewer than two values draws nothing."});
  c.staticmethod("scaled_correlation", "(x, y, window=20, lags=100, num_samples=50)", &scaled_correlation,
                 tr::Opts{.doc = "Lagged cross-correlation of `x` shifted by 0, 1, ... against `y`, as the mean "
                                 "Pearson correlation over `num_samples` random windows of `window` values per lag; "
                                 "one value per lag, at most `lags` and at most len(x) - window - 1."});
  c.method("show_series", "(self, columns: Optional[List[str]] = None, figsize=None)", &show_series,
           tr::Opts{.doc = "Draws the original and synthetic sequences of `columns` (all when None) by entity."});
  c.method("show_auto_associations", "(self, columns: Optional[List] = None, max_diff=30, window=5, num_samples=50)",
           &show_auto_associations,
           tr::Opts{.doc = "For each continuous column, a matrix of entity-by-entity lagged correlations: original "
                           "as solid stems, synthetic as dotted ones."});
  s.WendleAssessor = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_wendle, nullptr)
