// tessaly.transformer.child.skavel: SkavelTransformer, DropConstantColumnTransformer.
//
// Both take one column out of the frame before the engine sees it: the
// first for good (it has no inverse), the second re-creating the column
// with its single value on the way back.
#include "tessaly_runtime.hpp"

#include "child_text.hpp"

using tessaly::child::class_name;
using tessaly::child::concat;
using tessaly::child::raise_with;
using tessaly::child::text_of;
using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// Per-module state, filled once by exec_skavel and read by the methods through st(). The class
// fields exist because each super call has to name the class that defines the method. Starting
// from the object's runtime class instead would make a subclass instance call the same method
// again without end.
struct State {
  Obj np, FittingError, NonInvertibleTransformError, TransformerNotFitError;
  Obj SkavelTransformer, DropConstantColumnTransformer;
};

State& st(Args& a) { return a.state<State>(); }

// df.drop(name, axis=1, errors="ignore"): a new frame, the given one untouched
Obj drop_column(const Obj& self, const Obj& df) {
  // With errors="ignore" a frame that lacks the column passes through without a KeyError, so
  // transform also accepts a frame from which the column is already gone.
  return df.method("drop", self.attr("name"), kw("axis", 1), kw("errors", "ignore"));
}

// ============================================================================
// SkavelTransformer
Obj skavel_init(Args& a) {
  Obj self = a[0], name = a[1];
  tr::super(st(a).SkavelTransformer, self).method("__init__", kw("name", name));
  return {};
}

Obj skavel_fit(Args& a) {
  Obj self = a[0], df = a[1];
  // Hands back whatever the base fit returns, which is what lets calls be chained as
  // fit(df).transform(df).
  return tr::super(st(a).SkavelTransformer, self).method("fit", df);
}

Obj skavel_transform(Args& a) {
  Obj self = a[0], df = a[1];
  return drop_column(self, df);
}

Obj skavel_inverse_transform(Args& a) {
  Obj self = a[0];
  // raise_with is [[noreturn]], so no return value is needed here. The message starts with
  // str(self).
  raise_with(st(a).NonInvertibleTransformError, concat({text_of(self), tr::str(" is not invertible.")}));
}

// Getter of out_columns for both classes, as neither leaves a column behind. Each call builds a
// fresh list, so a caller may change the one it gets.
Obj empty_columns(Args&) { return tr::new_list(0); }

// ============================================================================
// DropConstantColumnTransformer
Obj constant_init(Args& a) {
  Obj self = a[0], name = a[1], constant_value = a[2];
  tr::super(st(a).DropConstantColumnTransformer, self).method("__init__", kw("name", name));
  // None is the mark for "not known yet": it makes fit learn the value from the data, so None
  // itself cannot be given as the constant.
  self.setattr("_constant_value", constant_value);
  return {};
}

Obj constant_fit(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  // A value that is already set is kept and the column is not looked at. This holds for refitting
  // too: after a fit on [5, 5], a fit on [7, 7] still leaves 5.
  if (self.attr("_constant_value").is_none()) {
    // missing values are not counted: a column of one value and gaps is constant
    Obj counts = df.item(self.attr("name")).method("value_counts");
    // [5, NaN, 5] counts one distinct value and passes; [5, 6] counts two and raises. An empty or
    // entirely missing column counts none and raises as well.
    if (counts.len() != 1) tr::raise(s.FittingError);
    // The distinct values are in the index of the counts, the series itself holding how often each
    // occurs.
    self.setattr("_constant_value", counts.attr("index").item(0));
  }
  // Runs last, so a column that is not constant raises before the base class has done its part of
  // the fit.
  return tr::super(s.DropConstantColumnTransformer, self).method("fit", df);
}

Obj constant_transform(Args& a) {
  Obj self = a[0], df = a[1];
  return drop_column(self, df);
}

Obj constant_inverse_transform(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj value = self.attr("_constant_value");
  // A value given at construction is enough to invert without a fit; is_fitted is asked only when
  // the value is None. NaN is not None and passes.
  if (value.is_none() && !self.method("is_fitted").truthy())
    raise_with(s.TransformerNotFitError, concat({text_of(self), tr::str(" has not been fit.")}));
  // pandas spreads the scalar over every row, so gaps that fit ignored come back filled: [5, NaN,
  // 5] returns as [5, 5, 5]. Unlike transform, this writes into the caller's frame.
  df.setitem(self.attr("name"), value);
  return df;
}

Obj constant_from_meta(Args& a) {
  Obj meta = a[1];
  State& s = st(a);
  Obj categories = meta.attr("categories");
  Obj value;
  // Unknown categories, or more than one, give None and leave the decision to fit, which raises
  // unless the data holds exactly one distinct value. A single category is the constant itself. An
  // empty list gives NaN, which is not None, so fit skips the count that would reject a column
  // without values.
  if (categories.is_none()) {
    value = tr::none();
  } else {
    Py_ssize_t n = categories.len();
    if (n > 1) value = tr::none();
    else if (n == 1) value = categories.item(0);
    else value = s.np.attr("nan");
  }
  return s.DropConstantColumnTransformer.call(kw("name", meta.attr("name")), kw("constant_value", value));
}

Obj constant_repr(Args& a) {
  Obj self = a[0];
  // Both parts are shown through str without quotes, so the number 5 and the text "5" look alike:
  // (name=a, constant_value=5).
  return concat({class_name(self), tr::str("(name="), text_of(self.attr("name")), tr::str(", constant_value="),
                 text_of(self.attr("_constant_value")), tr::str(")")});
}

void exec_skavel(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Any", "List", "Optional", "cast"});
  s.np = tr::import_as(m, "numpy", "np");
  tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata", {"Nominal"});
  tr::from_import(m, "tessaly.transformer.base", {"Transformer"});
  tr::from_import(m, "tessaly.transformer.exceptions",
                  {"FittingError", "NonInvertibleTransformError", "TransformerNotFitError"});
  // The exception classes are read back from the module, so the import above must come first. They
  // are held from then on, and rebinding the module's name later does not change what is raised.
  s.FittingError = tr::get(m, "FittingError");
  s.NonInvertibleTransformError = tr::get(m, "NonInvertibleTransformError");
  s.TransformerNotFitError = tr::get(m, "TransformerNotFitError");

  {
    tr::ClassDef c("SkavelTransformer", "Transformer",
                   "Drops a column that is neither learned nor rebuilt.\n\n"
                   "Attributes:\n"
                   "    name: the column to drop.\n\n"
                   "Example:\n"
                   "    >>> df = pd.DataFrame({'a': [1, 2], 'b': [3, 4]})\n"
                   "    >>> SkavelTransformer(name='a').fit(df).transform(df).columns.tolist()\n"
                   "    ['b']\n\n"
                   "The transformation has no inverse.");
    c.method("__init__", "(self, name: str)", &skavel_init);
    c.method("fit", "(self, df: pd.DataFrame) -> 'SkavelTransformer'", &skavel_fit);
    c.method("transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &skavel_transform);
    c.method("inverse_transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &skavel_inverse_transform);
    c.property("out_columns", "(self) -> List[str]", &empty_columns);
    s.SkavelTransformer = c.create(m);
  }
  {
    tr::ClassDef c("DropConstantColumnTransformer", "Transformer",
                   "Drops a column of one value and re-creates it on the way back.\n\n"
                   "Attributes:\n"
                   "    name: the column to drop.\n"
                   "    _constant_value: the column's value; None until it is given or learned by fit.\n\n"
                   "Example:\n"
                   "    >>> df = pd.DataFrame({'a': [5, 5], 'b': [3, 4]})\n"
                   "    >>> t = DropConstantColumnTransformer(name='a').fit(df)\n"
                   "    >>> t.inverse_transform(t.transform(df))['a'].tolist()\n"
                   "    [5, 5]");
    c.method("__init__", "(self, name: str, constant_value: Optional[Any] = None)", &constant_init);
    c.method("fit", "(self, df: pd.DataFrame) -> 'DropConstantColumnTransformer'", &constant_fit);
    c.method("transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &constant_transform);
    c.method("inverse_transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame",
             &constant_inverse_transform);
    c.classmethod("from_meta", "(cls, meta: Nominal) -> 'DropConstantColumnTransformer'", &constant_from_meta);
    c.property("out_columns", "(self) -> List[str]", &empty_columns);
    c.method("__repr__", "(self) -> str", &constant_repr);
    s.DropConstantColumnTransformer = c.create(m);
  }
}

}  // namespace

TR_MODULE(State, exec_skavel, "Column-dropping transformers: SkavelTransformer, DropConstantColumnTransformer.")
