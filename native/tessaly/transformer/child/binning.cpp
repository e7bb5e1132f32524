// tessaly.transformer.child.binning: BinningTransformer.
//
// Replaces a numeric or date-time column by the bin of each value.  The
// edges are learned with pandas cut (equal width) or qcut (equal
// frequency) after trimming outliers, and the outer edges are then moved to
// the minimum and maximum of the whole column.  Those two values must still
// fall in a bin: numeric bins are cut with the lowest edge included, and a
// maximum that a bin closed on the left leaves out (date-times, or numbers
// cut with right=False) is put in the last bin.
#include "tessaly_runtime.hpp"

#include "child_text.hpp"

using tessaly::child::class_name;
using tessaly::child::concat;
using tessaly::child::text_of;
using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj np, pd, BinningTransformer;
};

State& st(Args& a) { return a.state<State>(); }

// callable(*args, **kwargs) with the keywords of a dict
Obj call_with(const Obj& callable, std::initializer_list<Obj> args, const Obj& kwargs) {
  Obj t = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (const Obj& arg : args) PyTuple_SET_ITEM(t.get(), i++, Obj(arg).release());
  return Obj::checked(PyObject_Call(callable.get(), t.get(), kwargs.get()));
}

Obj binning_init(Args& a) {
  Obj self = a[0], name = a[1], bins = a[2], remove_outliers = a[3], quantile_based = a[4], kwargs = a[5];
  tr::super(st(a).BinningTransformer, self).method("__init__", name);
  self.setattr("bins", bins);
  self.setattr("remove_outliers", remove_outliers);
  self.setattr("quantile_based", quantile_based);
  self.setattr("kwargs", kwargs);
  self.setattr("_bins", tr::none());
  return {};
}

Obj binning_repr(Args& a) {
  Obj self = a[0];
  Obj parts = tr::new_list(0);
  Obj kwargs = self.attr("kwargs");
  for (const Obj& key : tr::items(kwargs)) {
    Obj part = concat({text_of(key), tr::str("="), text_of(kwargs.item(key))});
    if (PyList_Append(parts.get(), part.get()) < 0) tr::throw_error();
  }
  Obj sep = tr::str(", ");
  Obj extra = Obj::checked(PyUnicode_Join(sep.get(), parts.get()));
  return concat({class_name(self), tr::str("(name="), text_of(self.attr("name")), tr::str(", bins="),
                 text_of(self.attr("bins")), tr::str(", remove_outliers="), text_of(self.attr("remove_outliers")),
                 tr::str(", quantile_based="), text_of(self.attr("quantile_based")), tr::str(", "), extra,
                 tr::str(")")});
}

Obj binning_fit(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj column = df.item(self.attr("name")).method("copy");
  Obj clean = column.method("dropna");
  Obj remove_outliers = self.attr("remove_outliers");
  if (remove_outliers.truthy()) {
    Obj half = tr::truediv(tr::mul(remove_outliers, tr::floating(100.0)), tr::integer(2));
    Obj percentiles = tr::new_list(0);
    Obj upper = tr::sub(tr::integer(100), half);
    if (PyList_Append(percentiles.get(), half.get()) < 0 || PyList_Append(percentiles.get(), upper.get()) < 0)
      tr::throw_error();
    std::vector<Obj> bounds = tr::items(s.np.attr("percentile").call(clean, percentiles));
    if (bounds.size() != 2) tr::raise(PyExc_ValueError, "expected two percentiles");
    Obj start = bounds[0], end = bounds[1];
    if (start.eq(end).truthy()) {
      start = clean.method("min");
      end = clean.method("max");
    }
    Obj keep = Obj::checked(PyNumber_And(clean.method("__ge__", start).get(), clean.method("__le__", end).get()));
    clean = clean.item(keep);
  }
  Obj cutter = s.pd.attr(self.attr("quantile_based").truthy() ? "qcut" : "cut");
  // a copy, built by dict() so that a mapping of any type set by the caller serves
  Obj kwargs = tr::builtin("dict").call(self.attr("kwargs"));
  if (PyDict_Contains(kwargs.get(), tr::str("retbins").get()) == 1)
    tr::raise(PyExc_TypeError, std::string(cutter.attr("__name__").str()) + "() got multiple values for keyword argument 'retbins'");
  kwargs.setitem("retbins", tr::boolean(true));
  Obj result = call_with(cutter, {clean, self.attr("bins")}, kwargs);
  Obj edges = tr::list_of(result.item(1));

  self.setattr("_bins", edges);
  Obj lowest = column.method("min"), highest = column.method("max");
  edges.setitem(0, lowest);
  edges.setitem(-1, highest);
  if (tr::isinstance(edges.item(0), s.pd.attr("Timestamp"))) {
    Obj intervals = tr::new_list(0);
    Obj interval_cls = s.pd.attr("Interval");
    for (Py_ssize_t i = 0; i + 1 < edges.len(); ++i) {
      Obj interval = interval_cls.call(edges.item(i), edges.item(i + 1));
      if (PyList_Append(intervals.get(), interval.get()) < 0) tr::throw_error();
    }
    self.setattr("_bins", s.pd.attr("IntervalIndex").call(intervals, kw("closed", "left")));
  }
  return tr::super(s.BinningTransformer, self).method("fit", df);
}

Obj binning_transform(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj column = df.item(name);
  Obj bins = self.attr("_bins");
  Obj kwargs = tr::new_dict();
  const bool intervals = tr::isinstance(bins, s.pd.attr("IntervalIndex"));
  // the lowest numeric edge is the column's minimum: keep it in the first bin
  if (!intervals) kwargs.setitem("include_lowest", tr::boolean(true));
  if (PyDict_Update(kwargs.get(), self.attr("kwargs").get()) < 0) tr::throw_error();
  kwargs.setitem("bins", bins);
  Obj binned = call_with(s.pd.attr("cut"), {column}, kwargs);
  // The last edge is the column's maximum, which a bin closed on the left
  // leaves out: such values go to the last bin.
  Obj top, last_bin;
  if (intervals) {
    if (bins.len() > 0 && bins.attr("closed").eq(tr::str("left")).truthy()) {
      last_bin = bins.item(-1);
      top = last_bin.attr("right");
    }
  } else if (!bins.is_none() && bins.len() > 1 && !kwargs.method("get", "right", true).truthy() &&
             tr::isinstance(binned.attr("dtype"), s.pd.attr("CategoricalDtype"))) {
    Obj categories = binned.attr("cat").attr("categories");
    if (categories.len() > 0) {
      last_bin = categories.item(-1);
      top = bins.item(-1);
    }
  }
  if (!top.null()) {
    Obj at_top = Obj::checked(PyNumber_And(column.method("__eq__", top).get(), binned.method("isna").get()));
    if (at_top.method("any").truthy()) {
      binned = binned.method("copy");
      binned.attr("loc").setitem(at_top, last_bin);
    }
  }
  df.setitem(name, binned);
  return df;
}

void exec_binning(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"List", "Optional"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.transformer.base", {"Transformer"});

  tr::ClassDef c("BinningTransformer", "Transformer",
                 "Bin continous values into discrete bins.\n\n"
                 "Attributes:\n"
                 "    name: the column to transform.\n"
                 "    bins: the number of bins.\n"
                 "    remove_outliers: data points outside this two-sided quantile are dropped\n"
                 "        before the bins are computed; None removes none.\n"
                 "    quantile_based: whether the bins are quantile based.\n"
                 "    **kwargs: keyword arguments for pd.cut, or for pd.qcut when quantile based.");
  c.method("__init__",
           "(self, name: str, bins: int, remove_outliers: Optional[float] = 0.1, quantile_based: bool = False, "
           "**kwargs)",
           &binning_init);
  c.method("__repr__", "(self)", &binning_repr);
  c.method("fit", "(self, df: pd.DataFrame) -> 'BinningTransformer'", &binning_fit);
  c.method("transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &binning_transform);
  s.BinningTransformer = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_binning, "The binning transformer: BinningTransformer.")
