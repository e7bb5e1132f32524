// tessaly.privacy.masking.wexlow: WexlowMask.
//
// Coarsens a date-time column to one component of its date-times (the year
// by default).  The full date-time is kept nowhere, so the mask cannot be
// inverted.  The date format is given or inferred by the first fit.
#include "tessaly_runtime.hpp"

#include "mask_common.hpp"

using tessaly::masking::class_repr;
using tessaly::masking::column_key;
using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj pd, WexlowMask, NonInvertibleTransformError, get_date_format;
};

State& st(Args& a) { return a.state<State>(); }

Obj wexlow_init(Args& a) {
  Obj self = a[0], name = a[1], portion = a[2], date_format = a[3];
  self.setattr("portion", portion.truthy() ? portion : tr::str("year"));
  self.setattr("date_format", date_format);
  tr::super(st(a).WexlowMask, self).method("__init__", kw("name", name));
  return {};
}

Obj wexlow_repr(Args& a) { return class_repr(a[0]); }

Obj wexlow_fit(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  // a format given or inferred once stays: fit infers at most once
  if (self.attr("date_format").is_none()) {
    Obj column = df.attr("loc").item(column_key(self.attr("name")));
    self.setattr("date_format", s.get_date_format.call(column));
  }
  return tr::super(s.WexlowMask, self).method("fit", df);
}

Obj wexlow_transform(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj parsed = s.pd.attr("to_datetime").call(df.attr("loc").item(column_key(name)),
                                             kw("format", self.attr("date_format")));
  // the column is assigned only once the whole new column exists, so a
  // failure to parse or an unknown portion leaves the frame as it was; it is
  // replaced whole, since an assignment through loc keeps the old dtype
  Obj part = parsed.attr("dt").attr(self.attr("portion"));
  df.setitem(name, part);
  return df;
}

Obj wexlow_inverse_transform(Args& a) { tr::raise(st(a).NonInvertibleTransformError); }

Obj wexlow_to_dict(Args& a) {
  Obj self = a[0];
  Obj d = tr::new_dict();
  d.setitem("__class__", self.attr("__class__").attr("__name__"));
  d.setitem("name", self.attr("name"));
  d.setitem("date_format", self.attr("date_format"));
  d.setitem("portion", self.attr("portion"));
  return d;
}

Obj dict_get(const Obj& d, const char* key) { return d.method("get", key); }

Obj wexlow_from_dict(Args& a) {
  Obj d = a[1];
  Obj name = d.item("name");
  return st(a).WexlowMask.call(name, kw("portion", dict_get(d, "portion")),
                               kw("date_format", dict_get(d, "date_format")));
}

Obj wexlow_from_meta(Args& a) {
  Obj cls = a[0], meta = a[1];
  return cls.call(meta.attr("name"));
}

void exec_wexlow(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Optional"});
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata.value", {"DateTime"});
  tr::from_import(m, "tessaly.metadata.value.datetime", {"get_date_format"});
  tr::from_import(m, "tessaly.transformer.base", {"NonInvertibleTransformError", "Transformer"});
  s.get_date_format = tr::get(m, "get_date_format");
  s.NonInvertibleTransformError = tr::get(m, "NonInvertibleTransformError");

  tr::ClassDef c("WexlowMask", "Transformer",
                 "Reduces a date-time column to one component of its date-times.\n\n"
                 "Attributes:\n"
                 "    name: the date-time column to mask.\n"
                 "    portion: the component kept, an attribute of pandas' ``dt`` accessor\n"
                 "        (\"year\" unless another non-empty text is given).\n"
                 "    date_format: the strptime format the column is parsed with; inferred by\n"
                 "        the first ``fit`` when not given.");
  c.method("__init__", "(self, name: str, portion: Optional[str] = None, date_format: Optional[str] = None)",
           &wexlow_init);
  c.method("__repr__", "(self) -> str", &wexlow_repr);
  c.method("fit", "(self, df: pd.DataFrame) -> 'WexlowMask'", &wexlow_fit);
  c.method("transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &wexlow_transform);
  c.method("inverse_transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &wexlow_inverse_transform);
  c.method("to_dict", "(self) -> dict", &wexlow_to_dict);
  c.classmethod("from_dict", "(cls, d: dict) -> 'WexlowMask'", &wexlow_from_dict, {.unchecked = "d"});
  c.classmethod("from_meta", "(cls, meta: DateTime) -> 'WexlowMask'", &wexlow_from_meta);
  s.WexlowMask = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_wexlow, "The date-part mask: WexlowMask.")
