// tessaly.testing.assessor: Assessor, the report facade that compares an
// original with a synthetic table.
//
// The assessor computes nothing itself: each report builds a metric object of
// tessaly_insight.metrics, hands it with the two frames to a plotting function
// of tessaly.testing.plotting and logs the numbers it gets back.  Outside names
// are looked up in the module namespace at every call, as a Python module's
// globals are, so a replaced plotting function or metric class is the one used.
#include <vector>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// Behind each registered method is a plain function that receives its bound arguments by position
// in Args, with self at index 0. A named report such as the Kendall tau one builds its metric and
// passes it to a general report through the instance; the general report calls the plotting
// function, and the distance variants go on through report_distances to unpack, log and return a
// pair. Two attributes set at construction are shared state: df_meta feeds the standard metrics
// and df_model the distributions. exec_assessor must fill the module namespace before a report
// runs, because the functions find their collaborators there by name.
struct State {};

using tr::global;  // module globals are read at call time

// format(value, spec), as an f-string field does
Obj formatted(const Obj& value, const char* spec) {
  // The value's own __format__ does the work, so ".2f" turns 0.456 into "0.46", while a value that
  // rejects the spec, such as a text given ".2f", ends in a Python error.
  return Obj::checked(PyObject_Format(value.get(), tr::str(spec).get()));
}

// a, b, ... = value: exactly n items of any iterable, with Python's messages
std::vector<Obj> unpack(const Obj& value, Py_ssize_t n) {
  // A value that cannot be iterated fails here with a TypeError, before either count message
  // applies.
  Obj it = Obj::checked(PyObject_GetIter(value.get()));
  std::vector<Obj> items;
  while (true) {
    Obj item = Obj::steal(PyIter_Next(it.get()));
    if (item.null()) {
      // PyIter_Next returns null both at the end of the iteration and on failure; only the pending
      // exception tells them apart. Without this test an error raised halfway would look like a
      // short result.
      if (PyErr_Occurred()) tr::throw_error();
      break;
    }
    // Tested before the item is stored, so one surplus item is enough to stop. With n = 2 and
    // three items, the third arrives when size() is already 2 and raises; an endless iterator is
    // cut off the same way.
    if (static_cast<Py_ssize_t>(items.size()) == n)
      tr::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    items.push_back(item);
  }
  // Only the short case is left here: one item for n = 2 gives "expected 2, got 1".
  if (static_cast<Py_ssize_t>(items.size()) < n)
    tr::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(items.size()) + ")");
  return items;
}

// The message arrives fully built and is passed with no further arguments, so logging applies no %
// formatting to it and a percent sign in a metric name is harmless.
void log_info(const Args& a, const Obj& message) { global(a, "logger").method("info", message); }

// float(x) for an argument annotated `float`: numbers pass (an integer becomes
// a float), a text or any other object raises TypeError
Obj as_float(const Obj& value) {
  // Objects that offer __float__ or __index__ are converted too, so NumPy scalars pass as well as
  // int and float.
  double d = PyFloat_AsDouble(value.get());
  // -1.0 is both the error marker and a legal value, so the pending exception decides: a genuine
  // -1.0 passes through.
  if (d == -1.0 && PyErr_Occurred()) tr::throw_error();
  return tr::floating(d);
}

// Sets the TypeError first and then leaves through throw_error, which needs the exception to be
// pending. The %.200s fields cap each inserted name at 200 bytes.
void argument_type_error(const char* name, const char* expected, const Obj& given) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
               expected, given.type_name());
  tr::throw_error();
}

// With `optional` set, None passes as well as the given type. The expected name in the message is
// the type's tp_name, so a refused cols argument reads "expected int". Callers run this before
// they plot, so a refused argument leaves no half-drawn report.
void require_exact(const char* name, const Obj& value, PyTypeObject* type, bool optional) {
  if (tr::exact(value, type) || (optional && value.is_none())) return;
  argument_type_error(name, type->tp_name, value);
}

// Builds a new SDKCheck per call, so metrics made by separate reports do not share one.
Obj check_object(const Args& a) { return global(a, "SDKCheck").call(); }

// ---------------------------------------------------------------------------
// Assessor

Obj assessor_init(Args& a) {
  Obj self = a[0], df_meta = a[1];
  // Stored under the name that show_standard_metrics reads back at call time; reassigning the
  // attribute on the instance therefore changes later reports.
  self.setattr("df_meta", df_meta);
  // Two calls: the first makes a factory with no arguments, the second applies it to the metadata.
  // The result is what show_distributions later hands to its plot.
  self.setattr("df_model", global(a, "ModelFactory").call().call(df_meta));
  // Runs at each construction, after the attributes are set, so a failure in the model factory
  // leaves the plotting style untouched.
  global(a, "set_plotting_style").call();
  return {};
}

// Passes the plot's return value straight back. `ax` goes on as given, including the None default,
// so the plotting function has to handle that case.
Obj show_standard_metrics(Args& a) {
  Obj self = a[0], df_test = a[1], df_synth = a[2], ax = a[3];
  return global(a, "plot_standard_metrics").call(df_test, df_synth, self.attr("df_meta"), kw("ax", ax));
}

// The two log lines of a distance report; `name` is read afresh for each.
Obj report_distances(const Args& a, const Obj& result, const Obj& metric) {
  // Unpacked before the first log line, so a plot result that does not hold exactly two items
  // raises without logging half a report. Order matters: the maximum comes first, the average
  // second.
  std::vector<Obj> pair = unpack(result, 2);
  log_info(a, tr::join_text({"Maximum ", formatted(metric.attr("name"), ""), " dist:\t", formatted(pair[0], ".2f")}));
  log_info(a, tr::join_text({"Average ", formatted(metric.attr("name"), ""), " dist:\t", formatted(pair[1], ".2f")}));
  // Packs a new tuple from the unrounded objects, whatever iterable the plot returned; the two
  // decimals exist only in the log. PyTuple_Pack takes its own references, so `pair` may go out of
  // scope afterwards.
  return Obj::checked(PyTuple_Pack(2, pair[0].get(), pair[1].get()));
}

// The name looked up here is the module-level plotting function, not the method of the same name,
// so the call does not recurse.
Obj show_first_order_metric_distances(Args& a) {
  Obj df_orig = a[1], df_synth = a[2], metric = a[3];
  Obj result = global(a, "show_first_order_metric_distances")
                   .call(kw("df_orig", df_orig), kw("df_synth", df_synth), kw("metric", metric));
  return report_distances(a, result, metric);
}

// The members call the general report through the instance, so a subclass
// that overrides it receives their calls.
Obj first_order_member(const Args& a, const char* metric_class) {
  // The metric is passed by position, so an override must keep the order df_orig, df_synth, metric
  // but may rename its parameters.
  Obj self = a[0], df_orig = a[1], df_synth = a[2];
  Obj metric = global(a, metric_class).call(kw("check", check_object(a)));
  return self.method("show_first_order_metric_distances", df_orig, df_synth, metric);
}

Obj show_ks_distances(Args& a) { return first_order_member(a, "KolmogorovSmirnovDistanceTest"); }
Obj show_emd_distances(Args& a) { return first_order_member(a, "EarthMoversDistance"); }

// Unlike the distance report there is nothing to unpack or log: the plot's return value is
// dropped.
Obj show_second_order_metric_matrices(Args& a) {
  Obj df_orig = a[1], df_synth = a[2], metric = a[3];
  global(a, "show_second_order_metric_matrices").call(df_orig, df_synth, kw("metric", metric));
  return {};
}

// Shares report_distances with the first-order report, so its plotting function must also yield
// maximum and average in that order.
Obj show_second_order_metric_distances(Args& a) {
  Obj df_orig = a[1], df_synth = a[2], metric = a[3];
  Obj result = global(a, "show_second_order_metric_distances").call(df_orig, df_synth, kw("metric", metric));
  return report_distances(a, result, metric);
}

// `report` is a method name resolved on the instance, so an override in a subclass takes effect
// here too. Arguments go by keyword, which means an override must keep the names df_orig, df_synth
// and metric.
Obj second_order(const Args& a, const char* report, const Obj& metric) {
  Obj self = a[0], df_orig = a[1], df_synth = a[2];
  return self.method(report, kw("df_orig", df_orig), kw("df_synth", df_synth), kw("metric", metric));
}

Obj correlation_metric(const Args& a, const char* metric_class) {
  // Index 3 is max_p_value in the signatures of all four callers. Converting it first means a bad
  // value raises before the check object or the metric is built.
  Obj max_p_value = as_float(a[3]);
  return global(a, metric_class).call(kw("check", check_object(a)), kw("max_p_value", max_p_value));
}

Obj show_kendall_tau_matrices(Args& a) {
  // The matrix members discard what the general report returns, even if an override returns
  // something; the distance members below pass theirs on.
  second_order(a, "show_second_order_metric_matrices", correlation_metric(a, "KendallTauCorrelationTest"));
  return {};
}
Obj show_spearman_rho_matrices(Args& a) {
  second_order(a, "show_second_order_metric_matrices", correlation_metric(a, "SpearmanRhoCorrelationTest"));
  return {};
}
Obj show_cramers_v_matrices(Args& a) {
  second_order(a, "show_second_order_metric_matrices", global(a, "CramersV").call());
  return {};
}
Obj show_categorical_logistic_r2_matrices(Args& a) {
  second_order(a, "show_second_order_metric_matrices", global(a, "R2Mcfadden").call(kw("check", check_object(a))));
  return {};
}

// The (maximum, average) pair comes from the general distance report, which also does the logging.
Obj show_kendall_tau_distances(Args& a) {
  return second_order(a, "show_second_order_metric_distances", correlation_metric(a, "KendallTauCorrelationTest"));
}
Obj show_spearman_rho_distances(Args& a) {
  return second_order(a, "show_second_order_metric_distances", correlation_metric(a, "SpearmanRhoCorrelationTest"));
}
Obj show_cramers_v_distances(Args& a) {
  return second_order(a, "show_second_order_metric_distances", global(a, "CramersV").call(kw("check", check_object(a))));
}
Obj show_categorical_logistic_r2_distances(Args& a) {
  return second_order(a, "show_second_order_metric_distances",
                      global(a, "R2Mcfadden").call(kw("check", check_object(a))));
}

Obj show_distributions(Args& a) {
  Obj self = a[0], df_orig = a[1], df_synth = a[2], figsize = a[4], cols = a[5], sample_size = a[6],
      mask_cols = a[7], pdf_stream = a[8];
  // checked here, in argument order, so the first refused argument is the one reported
  Obj remove_outliers = as_float(a[3]);
  // None is accepted because it is the signature's default for figsize; cols and sample_size have
  // integer defaults and refuse None.
  require_exact("figsize", figsize, &PyTuple_Type, true);
  require_exact("cols", cols, &PyLong_Type, false);
  require_exact("sample_size", sample_size, &PyLong_Type, false);
  // df_model is read from the instance only after the checks pass. mask_cols and pdf_stream are
  // forwarded without a check in this function.
  global(a, "show_distributions")
      .call(df_orig, df_synth, self.attr("df_model"), kw("remove_outliers", remove_outliers), kw("figsize", figsize),
            kw("cols", cols), kw("sample_size", sample_size), kw("mask_cols", mask_cols),
            kw("pdf_stream", pdf_stream));
  return {};
}

Obj plot_classification_metrics(Args& a) {
  Obj df_orig = a[1], df_synth = a[2], target = a[3], df_test = a[4], clf = a[5], names = a[6];
  require_exact("target", target, &PyUnicode_Type, false);
  require_exact("names", names, &PyTuple_Type, true);
  // The original frame becomes df_train1 and the synthetic one df_train2, so a `names` pair should
  // follow that order.
  global(a, "plot_classification_metrics")
      .call(kw("target", target), kw("df_train1", df_orig), kw("df_train2", df_synth), kw("df_test", df_test),
            kw("clf", clf), kw("names", names));
  return {};
}

Obj plot_classification_metrics_test(Args& a) {
  Obj df_train = a[1], df_test1 = a[2], df_test2 = a[3], target = a[4], clf = a[5], names = a[6];
  require_exact("target", target, &PyUnicode_Type, false);
  require_exact("names", names, &PyTuple_Type, true);
  // Here one training frame meets two test frames, the reverse of plot_classification_metrics.
  global(a, "plot_classification_metrics_test")
      .call(kw("target", target), kw("df_train", df_train), kw("df_test1", df_test1), kw("df_test2", df_test2),
            kw("clf", clf), kw("names", names));
  return {};
}

Obj utility(Args& a) {
  Obj df_orig = a[1], df_synth = a[2], target = a[3], model = a[4];
  require_exact("target", target, &PyUnicode_Type, false);
  require_exact("model", model, &PyUnicode_Type, false);
  Obj x_labels = tr::new_list();
  // every label for which `label != target` holds, as the frame lists them
  for (const Obj& label : tr::items(df_orig.attr("columns"))) {
    // The comparison is Python's own !=, so labels need not be strings. Columns a, b, y with
    // target "y" give ["a", "b"]; a target missing from the frame removes nothing and raises no
    // error here.
    if (label.compare(target, Py_NE).truthy() && PyList_Append(x_labels.get(), label.get()) < 0) tr::throw_error();
  }
  // The synthetic frame enters as df_test at construction, and the original frame is supplied as
  // df when the score object is called.
  Obj score = global(a, "PredictiveModellingScore")
                  .call(kw("model", model), kw("y_label", target), kw("x_labels", x_labels), kw("df_test", df_synth));
  // The score must yield exactly four items; the fourth is required by the count but not used.
  std::vector<Obj> result = unpack(score.call(kw("df", df_orig)), 4);
  Obj orig_score = result[0], synth_score = result[1], metric = result[2];
  log_info(a, tr::join_text({formatted(metric, ""), " (orig): ", formatted(orig_score, ".2f")}));
  log_info(a, tr::join_text({formatted(metric, ""), " (synth): ", formatted(synth_score, ".2f")}));
  // Returns the score object as received, not the two-decimal text that was logged.
  return synth_score;
}

void exec_assessor(const Obj& m, State&) {
  // The names bound from here on are the ones global() looks up, so their spelling must match the
  // strings used in the functions above. Some, such as pd, plt, Optional and PdfPages, are used in
  // this document only by the signature texts below.
  tr::import_as(m, "logging", "logging");
  tr::from_import(m, "typing", {"Optional", "Tuple"});
  tr::import_as(m, "matplotlib.pyplot", "plt");
  tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "matplotlib.backends.backend_pdf", {"PdfPages"});
  tr::from_import(m, "sklearn.base", {"ClassifierMixin"});
  tr::from_import(m, "tessaly_insight.metrics",
                  {"CramersV", "EarthMoversDistance", "KendallTauCorrelationTest", "KolmogorovSmirnovDistanceTest",
                   "R2Mcfadden", "SpearmanRhoCorrelationTest", "TwoColumnMetric"});
  tr::from_import(m, "tessaly_insight.metrics.modelling_metrics", {"PredictiveModellingScore"});
  tr::from_import(m, "tessaly.common.check", {"SDKCheck"});
  tr::from_import(m, "tessaly.metadata", {"DataFrameMeta"});
  tr::from_import(m, "tessaly.model.factory", {"ModelFactory"});
  tr::from_import(m, "tessaly.testing.plotting",
                  {"plot_classification_metrics", "plot_classification_metrics_test", "plot_standard_metrics",
                   "set_plotting_style", "show_distributions", "show_first_order_metric_distances",
                   "show_second_order_metric_distances", "show_second_order_metric_matrices"});
  // Has to follow the import of logging, which its expression uses. log_info looks the result up
  // as "logger".
  tr::define(m, "logger", "logging.getLogger(__name__)");

  tr::ClassDef c("Assessor", "",
                 "A universal set of utilities that let you to assess the quality of synthetic against original data.");
  // The order of parameters in each signature fixes the indices the function reads: self is a[0],
  // df_meta a[1]. Inserting a parameter in the middle shifts every later index in the matching
  // function.
  c.method("__init__", "(self, df_meta: DataFrameMeta)", &assessor_init);
  c.method("show_standard_metrics", "(self, df_test: pd.DataFrame, df_synth: pd.DataFrame, ax: plt.Axes = None)",
           &show_standard_metrics,
           tr::Opts{.doc = "Draws the average and maximum distances of the standard metrics; returns what the "
                           "plot returns."});
  c.method("show_first_order_metric_distances",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame, metric: TwoColumnMetric) -> Tuple[float, float]",
           &show_first_order_metric_distances,
           tr::Opts{.doc = "Plots the metric's distance per column; logs and returns (maximum, average)."});
  c.method("show_ks_distances", "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame) -> Tuple[float, float]",
           &show_ks_distances, tr::Opts{.doc = "Kolmogorov-Smirnov distance per column: (maximum, average)."});
  c.method("show_emd_distances", "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame) -> Tuple[float, float]",
           &show_emd_distances, tr::Opts{.doc = "Earth mover's distance per column: (maximum, average)."});
  c.method("show_second_order_metric_matrices",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame, metric: TwoColumnMetric)",
           &show_second_order_metric_matrices,
           tr::Opts{.doc = "Plots the metric over column pairs of the original and of the synthetic frame."});
  // max_p_value is listed as unchecked here, and correlation_metric converts it with as_float
  // instead, so an integer such as 1 reaches the metric as 1.0.
  c.method("show_kendall_tau_matrices",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame, max_p_value: float = 1.0)",
           &show_kendall_tau_matrices, tr::Opts{.unchecked = "max_p_value"});
  c.method("show_spearman_rho_matrices",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame, max_p_value: float = 1.0)",
           &show_spearman_rho_matrices, tr::Opts{.unchecked = "max_p_value"});
  c.method("show_cramers_v_matrices", "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame)",
           &show_cramers_v_matrices);
  c.method("show_categorical_logistic_r2_matrices", "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame)",
           &show_categorical_logistic_r2_matrices);
  c.method("show_second_order_metric_distances",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame, metric: TwoColumnMetric) -> Tuple[float, float]",
           &show_second_order_metric_distances,
           tr::Opts{.doc = "Plots the distance of the metric per column pair; logs and returns (maximum, average)."});
  c.method("show_kendall_tau_distances",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame, max_p_value: float = 1.0) -> Tuple[float, float]",
           &show_kendall_tau_distances, tr::Opts{.unchecked = "max_p_value"});
  c.method("show_spearman_rho_distances",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame, max_p_value: float = 1.0) -> Tuple[float, float]",
           &show_spearman_rho_distances, tr::Opts{.unchecked = "max_p_value"});
  c.method("show_cramers_v_distances",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame) -> Tuple[float, float]", &show_cramers_v_distances);
  c.method("show_categorical_logistic_r2_distances",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame) -> Tuple[float, float]",
           &show_categorical_logistic_r2_distances);
  // Indices run from remove_outliers at a[3] to pdf_stream at a[8]. The three parameters listed as
  // unchecked are examined in show_distributions itself, where as_float and require_exact raise
  // the errors.
  c.method("show_distributions",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame, remove_outliers: float = 0.01, "
           "figsize: Optional[Tuple[float, float]] = None, cols: int = 2, sample_size: int = 10000, "
           "mask_cols: bool = False, pdf_stream: Optional[PdfPages] = None)",
           &show_distributions,
           tr::Opts{.doc = "Plots the marginal distributions of every column, original against synthetic.",
                    .unchecked = "remove_outliers, cols, sample_size"});
  c.method("plot_classification_metrics",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame, target: str, df_test: pd.DataFrame, "
           "clf: ClassifierMixin, names: Optional[Tuple[str, str]] = None)",
           &plot_classification_metrics,
           tr::Opts{.doc = "ROC, precision-recall and confusion matrices of `clf` trained on each frame.",
                    .unchecked = "target"});
  c.method("plot_classification_metrics_test",
           "(self, df_train: pd.DataFrame, df_test1: pd.DataFrame, df_test2: pd.DataFrame, target: str, "
           "clf: ClassifierMixin, names: Optional[Tuple[str, str]] = None)",
           &plot_classification_metrics_test,
           tr::Opts{.doc = "ROC, precision-recall and confusion matrices of `clf` evaluated on each test frame.",
                    .unchecked = "target"});
  // target and model are left to the require_exact calls in utility, which refuse None for both.
  c.method("utility",
           "(self, df_orig: pd.DataFrame, df_synth: pd.DataFrame, target: str, model: str = 'GradientBoosting') "
           "-> float",
           &utility,
           tr::Opts{.doc = "Logs the predictive score on the original and on the synthetic data; returns the "
                           "synthetic score.",
                    .unchecked = "target, model"});
  // Comes last, once all the methods have been added to the definition.
  c.create(m);
}

}  // namespace

TR_MODULE(State, exec_assessor, nullptr)
