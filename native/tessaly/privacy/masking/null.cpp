// tessaly.privacy.masking.null: NanMask.
//
// Blanks one column: every cell becomes the empty text, so the column stays
// in the frame but carries nothing.  Nothing is learned and nothing can be
// undone.
#include "tessaly_runtime.hpp"

#include "mask_common.hpp"

using tessaly::masking::class_repr;
using tessaly::masking::require_column;
using tr::Args;
using tr::Obj;

namespace {

struct State {
  Obj NanMask, NonInvertibleTransformError;
};

State& st(Args& a) { return a.state<State>(); }

Obj nan_mask_init(Args& a) {
  Obj self = a[0], name = a[1];
  tr::super(st(a).NanMask, self).method("__init__", tr::kw("name", name));
  return {};
}

Obj nan_mask_repr(Args& a) { return class_repr(a[0]); }

Obj nan_mask_fit(Args& a) {
  Obj self = a[0], df = a[1];
  return tr::super(st(a).NanMask, self).method("fit", df);
}

Obj nan_mask_transform(Args& a) {
  Obj self = a[0], df = a[1];
  Obj name = self.attr("name");
  // assigning would add a missing column and leave the data the caller meant
  // to blank where it was; a missing column is an error
  require_column(df, name);
  // the whole column is replaced (an assignment through loc keeps the old
  // dtype and refuses texts in a numeric column)
  df.setitem(name, tr::str(""));
  return df;
}

Obj nan_mask_inverse_transform(Args& a) { tr::raise(st(a).NonInvertibleTransformError); }

Obj nan_mask_to_dict(Args& a) {
  Obj self = a[0];
  Obj d = tr::new_dict();
  d.setitem("__class__", self.attr("__class__").attr("__name__"));
  d.setitem("name", self.attr("name"));
  return d;
}

Obj nan_mask_from_dict(Args& a) {
  Obj d = a[1];
  // always the class defined here, whichever class the call went through
  return st(a).NanMask.call(d.item("name"));
}

Obj nan_mask_from_meta(Args& a) {
  Obj cls = a[0], meta = a[1];
  return cls.call(meta.attr("name"));
}

void exec_null(const Obj& m, State& s) {
  tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata", {"Mostrel"});
  tr::from_import(m, "tessaly.transformer.base", {"Transformer"});
  tr::from_import(m, "tessaly.transformer.exceptions", {"NonInvertibleTransformError"});
  s.NonInvertibleTransformError = tr::get(m, "NonInvertibleTransformError");

  tr::ClassDef c("NanMask", "Transformer",
                 "Blanks a column: every cell becomes the empty text.\n\n"
                 "The column keeps its place and its number of rows but no information;\n"
                 "the mask learns nothing and cannot be inverted.\n\n"
                 "Attributes:\n"
                 "    name: the column to blank.");
  c.method("__init__", "(self, name: str)", &nan_mask_init);
  c.method("__repr__", "(self) -> str", &nan_mask_repr);
  c.method("fit", "(self, df: pd.DataFrame) -> 'NanMask'", &nan_mask_fit);
  c.method("transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &nan_mask_transform);
  c.method("inverse_transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame",
           &nan_mask_inverse_transform);
  c.method("to_dict", "(self) -> dict", &nan_mask_to_dict);
  c.classmethod("from_dict", "(cls, d: dict) -> 'NanMask'", &nan_mask_from_dict, {.unchecked = "d"});
  c.classmethod("from_meta", "(cls, meta: Mostrel) -> 'NanMask'", &nan_mask_from_meta);
  s.NanMask = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_null, "The blanking mask: NanMask.")
