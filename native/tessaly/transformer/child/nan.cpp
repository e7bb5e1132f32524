// tessaly.transformer.child.nan: NanTransformer.
//
// Gives a column a companion missing-value indicator "<name>_nan" (1 = a
// value, 2 = missing), turning infinities into missing values first, and
// puts the missing values back from the indicator on the way back.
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
  Obj np, pd, object, nan, nan32, infinities, NanTransformer, np_dtype;
};

State& st(Args& a) { return a.state<State>(); }

Obj indicator_name(const Obj& self) { return concat({text_of(self.attr("name")), tr::str("_nan")}); }

Obj nan_init(Args& a) {
  Obj self = a[0], name = a[1];
  tr::super(st(a).NanTransformer, self).method("__init__", name);
  return {};
}

Obj nan_repr(Args& a) {
  Obj self = a[0];
  return concat({class_name(self), tr::str("(name=\""), text_of(self.attr("name")), tr::str("\")")});
}

Obj nan_transform(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj column = df.item(name);
  // a float32 column keeps its dtype: its marker is a float32 NaN
  Obj marker = column.attr("dtype").eq(tr::str("float32")).truthy() ? s.nan32 : s.nan;
  if (column.attr("dtype").eq(s.object).truthy()) {
    // pandas' replace would narrow the dtype of an object column and warn
    // that it will stop doing so; the same result is built here directly
    Obj hit = column.method("isin", s.infinities);
    if (hit.method("any").truthy()) {
      Obj values = column.method("to_numpy", kw("dtype", s.object), kw("copy", true));
      values.setitem(hit.method("to_numpy"), marker);
      column = s.pd.attr("Series")
                   .call(values, kw("index", column.attr("index")), kw("name", column.attr("name")))
                   .method("infer_objects");
    }
  } else {
    column = column.method("replace", s.infinities, marker);
  }
  df.setitem(name, column);
  Obj flags = column.method("isna").method("astype", tr::builtin("int"));
  df.setitem(indicator_name(self), tr::add(flags, tr::integer(1)));
  return df;
}

// The kind letter of a column's numpy dtype; 0 for an extension dtype.
char numpy_kind(State& s, const Obj& column) {
  Obj dtype = column.attr("dtype");
  const int numpy_dtype = PyObject_IsInstance(dtype.get(), s.np_dtype.get());
  if (numpy_dtype < 0) tr::throw_error();
  if (!numpy_dtype) return 0;
  const std::string kind = dtype.attr("kind").str();
  return kind.size() == 1 ? kind[0] : 0;
}

Obj nan_inverse_transform(Args& a) {
  Obj self = a[0], df = a[1];
  bool produce_nans = Obj::borrow(a.raw(2)).truthy();
  State& s = st(a);
  Obj indicator = indicator_name(self);
  Obj flags = df.item(indicator);
  if (produce_nans) {
    Obj name = self.attr("name");
    Obj column = df.item(name);
    const char value_kind = numpy_kind(s, column), flag_kind = numpy_kind(s, flags);
    if (value_kind == 'f' && (flag_kind == 'i' || flag_kind == 'u' || flag_kind == 'f')) {
      // numbers and numeric codes: the same cells become missing as below, in the column's own
      // float dtype, without pandas' alignment and dtype checks (a third of the time per batch)
      Obj missing = s.np.attr("not_equal").call(flags.method("to_numpy"), tr::integer(1));
      df.setitem(name, s.np.attr("where").call(missing, s.nan, column.method("to_numpy")));
    } else {
      // anything but exactly 1 (2, other codes, a missing cell) reads as missing
      Obj missing = tr::sub(flags, tr::integer(1)).method("astype", tr::builtin("bool"));
      Obj keep = Obj::checked(PyNumber_Invert(missing.get()));
      df.setitem(name, column.method("where", keep, s.nan));
    }
  }
  // `del df[indicator]`: a drop would copy every other column of the frame
  if (PyObject_DelItem(df.get(), indicator.get()) < 0) tr::throw_error();
  return df;
}

Obj nan_from_meta(Args& a) {
  Obj cls = a[0], meta = a[1];
  return cls.call(meta.attr("name"));
}

Obj nan_out_columns(Args& a) {
  Obj self = a[0];
  Obj out = tr::new_list(0);
  Obj name = self.attr("name"), indicator = indicator_name(self);
  if (PyList_Append(out.get(), name.get()) < 0 || PyList_Append(out.get(), indicator.get()) < 0) tr::throw_error();
  return out;
}

void exec_nan(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"List"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata", {"Nominal"});
  tr::from_import(m, "tessaly.transformer.base", {"Transformer"});
  s.object = tr::builtin("object");
  s.nan = s.np.attr("nan");
  s.np_dtype = s.np.attr("dtype");
  s.nan32 = s.np.attr("float32").call(s.nan);
  Obj inf = s.np.attr("inf");
  s.infinities = tr::new_list(0);
  Obj neg = Obj::checked(PyNumber_Negative(inf.get()));
  if (PyList_Append(s.infinities.get(), inf.get()) < 0 || PyList_Append(s.infinities.get(), neg.get()) < 0)
    tr::throw_error();

  tr::ClassDef c("NanTransformer", "Transformer",
                 "Adds a missing-value indicator to a column.\n\n"
                 "Attributes:\n"
                 "    name: the column; its indicator is named by the column name and '_nan'\n"
                 "        and holds 1 where the row has a value and 2 where it is missing.\n"
                 "        Infinities count as missing.");
  c.method("__init__", "(self, name: str)", &nan_init);
  c.method("__repr__", "(self) -> str", &nan_repr);
  c.method("transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &nan_transform);
  c.method("inverse_transform", "(self, df: pd.DataFrame, produce_nans: bool = True, **kwargs) -> pd.DataFrame",
           &nan_inverse_transform);
  c.classmethod("from_meta", "(cls, meta: Nominal) -> 'NanTransformer'", &nan_from_meta);
  c.property("out_columns", "(self) -> List[str]", &nan_out_columns);
  s.NanTransformer = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_nan, "The missing-value indicator transformer: NanTransformer.")
