// tessaly.insight.metrics.vectors: column difference vectors.
//
//   DiffVector            sr - sr.shift(periods)
//   FractionalDiffVector  (sr - sr.shift(periods)) / sr, divided by the current value
#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// This module holds no Python objects between calls, so its state is empty; TR_MODULE still needs
// a state type.
struct State {};

Obj vector_init(Args& a) {
  Obj self = a[0], periods = a[1];
  // the base's constructor is deliberately not run: a vector is its periods
  self.setattr("periods", periods);
  return {};
}

// pandas does the row shift. With periods 1 the column 10, 12, 15 gives NaN, 2, 3: a row with no
// earlier partner comes out missing.
Obj diff(const Obj& self, const Obj& sr) { return sr.method("diff", kw("periods", self.attr("periods"))); }

// df_model arrives as a[2] and plays no part in the result.
Obj diff_call(Args& a) { return diff(a[0], a[1]); }

Obj fractional_call(Args& a) {
  Obj sr = a[1];
  // The divisor is the current value, not the earlier one: going from 10 to 12 gives 2 / 12, about
  // 0.167, where a percentage change would give 0.2.
  return tr::truediv(diff(a[0], sr), sr);
}

void exec_vectors(const Obj& m, State&) {
  // The base name and the signatures below are written as Python text that uses these names, so
  // the imports come first.
  tr::from_import(m, "typing", {"Optional", "Union"});
  tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.model", {"DataFrameModel"});
  tr::from_import(m, "tessaly.insight.metrics.metrics_base", {"ColumnVector"});

  const char* call_sig = "(self, sr: pd.Series, df_model: Optional[DataFrameModel] = None) -> Union[pd.Series, None]";
  tr::ClassDef d("DiffVector", "ColumnVector", "Difference of a column with itself `periods` rows earlier.");
  d.attr("name", "'diff_vector'");
  d.method("__init__", "(self, periods: int = 1)", &vector_init);
  d.method("__call__", call_sig, &diff_call);
  d.create(m);

  tr::ClassDef f("FractionalDiffVector", "ColumnVector",
                 "Difference of a column with itself `periods` rows earlier, divided by the column.");
  f.attr("name", "'fractional_diff_vector'");
  f.method("__init__", "(self, periods: int = 1)", &vector_init);
  f.method("__call__", call_sig, &fractional_call);
  f.create(m);
}

}  // namespace

TR_MODULE(State, exec_vectors, nullptr)
