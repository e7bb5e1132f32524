// tessaly.metadata.value.bool: metas of two-valued columns.
//
//   Bool(Ordinal[np.bool_])       truth values, false before true
//   IntegerBool(Ring[np.int64])   truth values held as the integers 0 and 1
//
// Both leave the work to the ladder; they fix the element type of their
// categories through `dtype`.  IntegerBool reads the column as numbers
// first, so entries that are not numbers count as missing.
#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj pd, Bool, IntegerBool;
};

State& st(Args& a) { return a.state<State>(); }

Obj bool_init(Args& a) {
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5];
  tr::super(st(a).Bool, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows));
  return {};
}

Obj integer_bool_init(Args& a) {
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5],
      unit_meta = a[6];
  tr::super(st(a).IntegerBool, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows), kw("unit_meta", unit_meta));
  return {};
}

// The meta's column read as numbers, as a one-column frame: whatever does
// not read as a number becomes a missing value.
Obj numeric_frame(State& s, const Obj& self, const Obj& df) {
  Obj column = df.item(self.attr("name"));
  return s.pd.method("to_numeric", column, kw("errors", "coerce")).method("to_frame");
}

Obj integer_bool_extract(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  tr::super(s.IntegerBool, self).method("extract", numeric_frame(s, self, df));
  return self;
}

// Later frames are read the same way as the first, so a word among the
// numbers is a missing value here too rather than a failed conversion.
Obj integer_bool_update_meta(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  tr::super(s.IntegerBool, self).method("update_meta", numeric_frame(s, self, df));
  return self;
}

void exec_bool(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Optional", "Sequence"});
  tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata.base", {"Mostrel", "Ordinal", "Ring"});

  {
    // numpy 2 has no bool8; bool_ is the same boolean scalar type
    tr::ClassDef c("Bool", "Ordinal[np.bool_]", "A column of truth values.");
    c.attr("dtype", "'bool'");
    c.method("__init__",
             "(self, name: str, children: Optional[Sequence[Mostrel]] = None, "
             "categories: Optional[Sequence[np.bool_]] = None, nan_freq: Optional[float] = None, "
             "num_rows: Optional[int] = None)",
             &bool_init);
    s.Bool = c.create(m);
  }
  {
    tr::ClassDef c("IntegerBool", "Ring[np.int64]", "A column of truth values held as the integers 0 and 1.");
    c.attr("dtype", "'int64'");
    c.attr("_precision", "np.int64(1)");
    c.method("__init__",
             "(self, name: str, children: Optional[Sequence[Mostrel]] = None, "
             "categories: Optional[Sequence[np.int64]] = None, nan_freq: Optional[float] = None, "
             "num_rows: Optional[int] = None, unit_meta: Optional['IntegerBool'] = None)",
             &integer_bool_init);
    c.method("extract", "(self, df: pd.DataFrame) -> 'IntegerBool'", &integer_bool_extract);
    c.method("update_meta", "(self, df: pd.DataFrame) -> 'IntegerBool'", &integer_bool_update_meta);
    s.IntegerBool = c.create(m);
  }
}

}  // namespace

TR_MODULE(State, exec_bool, "Metas of two-valued columns: Bool and IntegerBool.")
