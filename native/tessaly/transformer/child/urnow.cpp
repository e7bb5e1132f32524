// tessaly.transformer.child.urnow: Urnow, the standard-scaling transformer.
//
// The scaler is fitted on a folded resample of the column: a value that
// fills more than half of the rows enters the fit only as often as the
// other rows together, so a point mass (a column of mostly zeros) does not
// squeeze the remaining values.  Optional Gaussian noise blurs the values
// before fitting and on every transform; a column that never went below
// zero is clipped back to zero on the way out.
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
  Obj np, pd, scaler_cls, config_cls, check_is_fitted, Urnow;
};

State& st(Args& a) { return a.state<State>(); }

// [name]: selects the column as a one-column frame
Obj name_list(const Obj& name) {
  Obj l = tr::new_list(0);
  if (PyList_Append(l.get(), name.get()) < 0) tr::throw_error();
  return l;
}

// The column as the (rows, 1) array the scaler takes.  The scaler was fitted
// on a plain array, so it is handed one here too: a frame would make it
// warn about feature names on every call.
Obj as_scaler_input(const Obj& df, const Obj& name) {
  return df.item(name_list(name)).method("to_numpy");
}

// numpy.random.normal(loc=0, scale=noise, size=n)
Obj normal_noise(State& s, const Obj& noise, Py_ssize_t n) {
  return s.np.attr("random").attr("normal").call(kw("loc", 0), kw("scale", noise),
                                                 kw("size", static_cast<long long>(n)));
}

Obj urnow_init(Args& a) {
  Obj self = a[0], name = a[1], config = a[2];
  State& s = st(a);
  tr::super(s.Urnow, self).method("__init__", kw("name", name));
  if (config.is_none()) config = s.config_cls.call();
  self.setattr("_transformer", s.scaler_cls.call(kw("with_mean", config.attr("with_mean")),
                                                 kw("with_std", config.attr("with_std"))));
  self.setattr("noise", config.attr("noise"));
  return {};
}

Obj urnow_repr(Args& a) {
  Obj self = a[0];
  Obj scaler = self.attr("_transformer");
  return concat({class_name(self), tr::str("(name=\""), text_of(self.attr("name")), tr::str("\", with_mean="),
                 text_of(scaler.attr("with_mean")), tr::str(", with_std=\""), text_of(scaler.attr("with_std")),
                 tr::str("\", noise="), text_of(self.attr("noise")), tr::str(")")});
}

Obj urnow_fit(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj loc = df.attr("loc");
  Obj present = df.item(name).method("notna");
  Obj rows = loc.item(Obj::checked(PyTuple_Pack(2, present.get(), name.get())));
  self.setattr("_nonnegative", rows.method("__ge__", 0.0).method("all"));

  Obj all_rows = Obj::checked(PySlice_New(nullptr, nullptr, nullptr));
  Obj column = loc.item(Obj::checked(PyTuple_Pack(2, all_rows.get(), name.get()))).method("astype", "float32");
  Obj n_rows = tr::integer(df.len());
  Obj counts = column.method("value_counts");
  Obj folded = s.np.attr("minimum").call(tr::sub(n_rows, counts), counts);
  Obj resample = s.np.attr("repeat").call(counts.attr("index").method("to_numpy"), folded.method("to_numpy"));
  Obj noise = self.attr("noise");
  if (noise.truthy()) {
    Obj draw = normal_noise(s, noise, resample.len());
    resample = Obj::checked(PyNumber_InPlaceAdd(resample.get(), draw.get()));
  }
  self.attr("_transformer").method("fit", resample.method("reshape", -1, 1));
  return tr::super(s.Urnow, self).method("fit", df);
}

Obj urnow_transform(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj scaler = self.attr("_transformer");
  // refuse before the noise is added, so a failing call leaves the frame as it was
  s.check_is_fitted.call(scaler);
  Obj noise = self.attr("noise");
  if (noise.truthy()) df.setitem(name, tr::add(df.item(name), normal_noise(s, noise, df.len())));
  Obj scaled = scaler.method("transform", as_scaler_input(df, name)).method("astype", "float32");
  df.setitem(name, scaled.method("reshape", -1));
  return df;
}

// The scaler's inverse done on the float32 column itself, with the scaler's
// own float32 arithmetic (x * scale, then + mean, as it computes them), and
// the clip below the threshold applied before the column is set: the values
// of the general path below, without its validation and frame passes.  Null
// when the column is not a non-empty float32 column without infinities (the
// scaler then validates and refuses as it does).
Obj fast_inverse(State& s, const Obj& self, const Obj& df, const Obj& name) {
  Obj column = df.item(name);
  if (!PyObject_TypeCheck(column.get(), reinterpret_cast<PyTypeObject*>(s.pd.attr("Series").get()))) return {};
  if (!column.attr("dtype").eq(s.np.attr("dtype").call("float32")).truthy() || column.len() == 0) return {};
  Obj scaler = self.attr("_transformer");
  s.check_is_fitted.call(scaler);
  Obj x = column.method("to_numpy", kw("dtype", "float32"), kw("copy", true));
  if (s.np.attr("isinf").call(x).method("any").truthy()) return {};
  Obj float32 = x.attr("dtype");
  if (scaler.attr("with_std").truthy())
    s.np.attr("multiply").call(x, scaler.attr("scale_").method("astype", float32), kw("out", x));
  if (scaler.attr("with_mean").truthy())
    s.np.attr("add").call(x, scaler.attr("mean_").method("astype", float32), kw("out", x));
  if (self.attr("_nonnegative").truthy()) {
    Obj noise = self.attr("noise");
    Obj threshold = noise.truthy() ? tr::mul(tr::integer(4), noise) : tr::floating(0.0);
    x.setitem(x.method("__lt__", threshold), tr::integer(0));
  }
  df.setitem(name, x);
  return df;
}

Obj urnow_inverse_transform(Args& a) {
  Obj self = a[0], df = a[1];
  Obj name = self.attr("name");
  Obj fast = fast_inverse(st(a), self, df, name);
  if (!fast.null()) return fast;
  Obj values = self.attr("_transformer").method("inverse_transform", as_scaler_input(df, name)).method("astype", "float32");
  Obj loc = df.attr("loc");
  Obj all_rows = Obj::checked(PySlice_New(nullptr, nullptr, nullptr));
  loc.setitem(Obj::checked(PyTuple_Pack(2, all_rows.get(), name.get())), values.method("reshape", -1));
  if (self.attr("_nonnegative").truthy()) {
    Obj noise = self.attr("noise");
    Obj threshold = noise.truthy() ? tr::mul(tr::integer(4), noise) : tr::floating(0.0);
    Obj below = df.item(name).method("__lt__", threshold);
    loc.setitem(Obj::checked(PyTuple_Pack(2, below.get(), name.get())), tr::integer(0));
  }
  return df;
}

Obj urnow_from_meta(Args& a) {
  Obj cls = a[0], meta = a[1], config = a[2];
  return cls.call(meta.attr("name"), kw("config", config));
}

void exec_urnow(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Optional"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  s.scaler_cls = tr::import("sklearn.preprocessing").attr("StandardScaler");
  tr::set(m, "_Urnow", s.scaler_cls);
  s.check_is_fitted = tr::import("sklearn.utils.validation").attr("check_is_fitted");
  tr::from_import(m, "tessaly.config", {"UrnowTransformerConfig"});
  s.config_cls = tr::get(m, "UrnowTransformerConfig");
  tr::from_import(m, "tessaly.metadata", {"Affine"});
  tr::from_import(m, "tessaly.transformer.base", {"Transformer"});

  tr::ClassDef c("Urnow", "Transformer",
                 "Standardises a continuous column.\n\n"
                 "The scaler is fitted on a folded resample: a value held by more than half\n"
                 "of the rows counts only as often as the rows that do not hold it.\n\n"
                 "Attributes:\n"
                 "    name: the column to transform.\n"
                 "    noise: standard deviation of the Gaussian noise added before fitting and\n"
                 "        on every transform; 0 or None for none.");
  c.method("__init__", "(self, name: str, config: Optional[UrnowTransformerConfig] = None)", &urnow_init);
  c.method("__repr__", "(self) -> str", &urnow_repr);
  c.method("fit", "(self, df: pd.DataFrame) -> 'Urnow'", &urnow_fit);
  c.method("transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &urnow_transform);
  c.method("inverse_transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &urnow_inverse_transform);
  c.classmethod("from_meta", "(cls, meta: Affine, config: Optional[UrnowTransformerConfig] = None) -> 'Urnow'",
                &urnow_from_meta);
  s.Urnow = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_urnow, "The standard-scaling transformer: Urnow.")
