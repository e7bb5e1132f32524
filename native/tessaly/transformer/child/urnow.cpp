// tessaly.transformer.child.urnow: Urnow, the standard-scaling transformer.
//
// The scaler is fitted on a folded resample of the column: a value that
// fills more than half of the rows enters the fit only as often as the
// other rows together, so a point mass (a column of mostly zeros) does not
// squeeze the remaining values.  Optional Gaussian noise blurs the values
// before fitting and on every transform; a column that never went below
// zero is clipped back to zero on the way out.
//
// `_quantile_inverse` is the row loop of the quantile-normal encoder's
// inverse (the encoder that runs before Urnow on every numeric column).
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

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

// `x` as a contiguous float64 array (itself when it is one).
Obj as_doubles(State& s, const Obj& x) {
  return s.np.attr("ascontiguousarray").call(x, kw("dtype", "float64"));
}

// rint(): the nearest whole number, ties to even, the sign kept (-0.3 -> -0.0).
// Adding and taking away 2**52 rounds in the FPU's default mode, without a
// library call; from 2**52 on every double is whole already.
inline double round_half_even(double v) {
  constexpr double big = 4503599627370496.0;  // 2**52
  const double a = std::fabs(v);
  if (!(a < big)) return v;  // whole, infinite or NaN
  volatile double up = a + big;  // kept from being folded away
  return std::copysign(up - big, v);
}

// _quantile_inverse(u, grid, refs, codes, masses, integer, decimals): the
// values of a quantile-normal column from its probabilities `u`, in one pass
// over the rows: np.interp(u, grid, refs) on an evenly spaced increasing grid
// (the segment found from the position on the grid, as np.interp computes
// each value), then the point masses (a row whose mass code is j + 2 takes
// masses[j]), then np.round's rounding to whole numbers (`integer`) or to
// `decimals` places.  `codes` is None for a column without masses.
Obj quantile_inverse_fn(Args& a) {
  State& s = st(a);
  Obj u = as_doubles(s, a[0]), grid = as_doubles(s, a[1]), refs = as_doubles(s, a[2]);
  const Obj& codes_obj = a[3];
  Obj masses = as_doubles(s, a[4]);
  const bool integer = a[5].truthy();
  const long long decimals = a[6].is_none() ? -1 : a[6].as_ll();
  tr::Buffer ub(u, PyBUF_C_CONTIGUOUS), gb(grid, PyBUF_C_CONTIGUOUS), rb(refs, PyBUF_C_CONTIGUOUS),
      mb(masses, PyBUF_C_CONTIGUOUS);
  const Py_ssize_t n = ub.count<double>(), k = gb.count<double>(), n_masses = mb.count<double>();
  if (k < 2) tr::raise(PyExc_ValueError, "The quantile grid needs at least two points");
  const double* x = ub.data<double>();
  const double* g = gb.data<double>();
  const double* r = rb.rows<double>(k, "The references must be as many as the grid's points");
  const double* m = mb.data<double>();
  Obj codes;
  const int64_t* c = nullptr;
  std::unique_ptr<tr::Buffer> cb;
  if (!codes_obj.is_none()) {
    codes = s.np.attr("ascontiguousarray").call(codes_obj, kw("dtype", "int64"));
    cb = std::make_unique<tr::Buffer>(codes, PyBUF_C_CONTIGUOUS);
    c = cb->rows<int64_t>(n, "The mass codes must be as many as the rows");
  }
  // np.round: x * 10**d, rounded half to even, / 10**d (10**d by repeated products, as numpy forms it)
  double factor = 1.0;
  for (long long d = 0; d < decimals; ++d) factor *= 10.0;
  // the segments' slopes, as np.interp computes each
  std::vector<double> slopes(static_cast<size_t>(k - 1));
  for (Py_ssize_t j = 0; j + 1 < k; ++j) slopes[j] = (r[j + 1] - r[j]) / (g[j + 1] - g[j]);
  Obj out = s.np.attr("empty").call(tr::integer(static_cast<long long>(n)), kw("dtype", "float64"));
  tr::Buffer ob(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  double* y = ob.data<double>();
  const double first = g[0], last = g[k - 1], steps = static_cast<double>(k - 1);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if ((i & 0xFFFFF) == 0xFFFFF) tr::check_interrupt();
    const double xi = x[i];
    double v;
    if (std::isnan(xi)) {
      v = xi;
    } else if (xi >= last) {
      v = r[k - 1];
    } else if (xi < first) {
      v = r[0];
    } else {
      // the segment a grid from 0 to 1 puts the point in (truncation is the floor here), then
      // moved to the segment that holds it (rounding may put a point into a neighbour)
      const double t = xi * steps;
      Py_ssize_t j = t < 0.0 ? 0 : (t > steps - 1.0 ? k - 2 : static_cast<Py_ssize_t>(t));
      while (j > 0 && g[j] > xi) --j;
      while (j < k - 2 && g[j + 1] <= xi) ++j;
      if (g[j] == xi) {
        v = r[j];  // no 0 * inf on a grid point
      } else {
        const double slope = slopes[j];
        v = slope * (xi - g[j]) + r[j];
        if (std::isnan(v)) {  // retried from the segment's other end, as np.interp does
          v = slope * (xi - g[j + 1]) + r[j + 1];
          if (std::isnan(v) && r[j] == r[j + 1]) v = r[j];
        }
      }
    }
    if (c != nullptr && c[i] >= 2 && c[i] - 2 < n_masses) v = m[c[i] - 2];
    if (integer) {
      v = round_half_even(v);
    } else if (decimals >= 0) {
      v = round_half_even(v * factor) / factor;
    }
    y[i] = v;
  }
  return out;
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
  tr::def(m, "_quantile_inverse",
          "(u, grid, refs, codes, masses, integer: bool, decimals: Optional[int] = None)", &quantile_inverse_fn);
}

}  // namespace

TR_MODULE(State, exec_urnow, "The standard-scaling transformer: Urnow.")
