// tessaly.transformer.child.postcode: PostcodeTransformer.
//
// Turns the address columns of a table into one column of postcode keys,
// which the engine learns; turning generated keys back into postcodes is the
// postcode model's work, so the inverse leaves the frame as it is.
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
  Obj PostcodeTransformer;
};

State& st(Args& a) { return a.state<State>(); }

Obj postcode_init(Args& a) {
  Obj self = a[0], name = a[1], postcode_label = a[2], country_label = a[3], locale = a[4],
      full_address_label = a[5], postcodes = a[6];
  tr::super(st(a).PostcodeTransformer, self).method("__init__", kw("name", name));
  self.setattr("country_label", country_label);
  self.setattr("locale", locale);
  self.setattr("postcode_label", postcode_label);
  self.setattr("full_address_label", full_address_label);
  self.setattr("postcodes", postcodes);
  self.setattr("_fitted", tr::boolean(true));
  return {};
}

Obj postcode_repr(Args& a) {
  Obj self = a[0];
  return concat({class_name(self), tr::str("(name=\""), text_of(self.attr("name")), tr::str("\", postcode_label=\""),
                 text_of(self.attr("postcode_label")), tr::str("\", full_address_label=\""),
                 text_of(self.attr("full_address_label")), tr::str("\")")});
}

Obj postcode_transform(Args& a) {
  Obj self = a[0], df = a[1];
  // looked up when called, as a module global would be
  Obj key_of = tr::get(a.module(), "get_postcode_key_from_df");
  Obj postcode_label = self.attr("postcode_label");
  Obj keys = key_of.call(df, kw("postcode_label", postcode_label), kw("country_label", self.attr("country_label")),
                         kw("locale", self.attr("locale")), kw("full_address_label", self.attr("full_address_label")),
                         kw("postcodes", self.attr("postcodes")));
  Obj name = self.attr("name");
  df.setitem(name, keys);
  // a key column named like the postcode column has just replaced it in place
  // and must not be dropped with it
  if (!name.eq(postcode_label).truthy()) df.method("drop", kw("columns", postcode_label), kw("inplace", true));
  return df;
}

Obj postcode_inverse_transform(Args& a) { return a[1]; }

Obj postcode_from_meta(Args& a) {
  Obj cls = a[0], meta = a[1];
  return cls.call(meta.attr("name"), kw("postcode_label", meta.attr("postcode_label")),
                  kw("country_label", meta.attr("country_label")), kw("locale", meta.attr("locale")),
                  kw("full_address_label", meta.attr("full_address_label")),
                  kw("postcodes", meta.attr("categories")));
}

Obj postcode_in_columns(Args& a) {
  Obj self = a[0];
  Obj out = tr::new_list(0);
  for (const char* label : {"postcode_label", "full_address_label"}) {
    Obj v = self.attr(label);
    if (!v.is_none() && PyList_Append(out.get(), v.get()) < 0) tr::throw_error();
  }
  return out;
}

// PostcodeModel is re-exported by the models package; a package that does
// not re-export it yet still leads to the one class in its own module.
void import_postcode_model(const Obj& m) {
  try {
    tr::from_import(m, "tessaly.model.models", {"PostcodeModel"});
  } catch (tr::PyError& e) {
    if (!e.matches(PyExc_ImportError) || e.matches(PyExc_ModuleNotFoundError)) throw;
    tr::Handling handling(e);
    tr::from_import(m, "tessaly.model.models.postcode", {"PostcodeModel"});
  }
}

void exec_postcode(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"List", "Optional", "Sequence"});
  tr::import_as(m, "pandas", "pd");
  import_postcode_model(m);
  tr::from_import(m, "tessaly.util", {"get_postcode_key_from_df"});
  tr::from_import(m, "tessaly.transformer.base", {"Transformer"});

  tr::ClassDef c("PostcodeTransformer", "Transformer",
                 "Replaces the postcodes of a table by postcode keys.\n\n"
                 "Attributes:\n"
                 "    name: the column that receives the keys.\n"
                 "    postcode_label: the column holding the postcodes; removed by transform.\n"
                 "    country_label: the column holding each row's country, or None.\n"
                 "    locale: the locale of the addresses, or None.\n"
                 "    full_address_label: the column holding the whole address text, or None.\n"
                 "    postcodes: the keys to keep (others become missing), or None for all.");
  c.method("__init__",
           "(self, name: str, postcode_label: str, country_label: Optional[str] = None, "
           "locale: Optional[str] = None, full_address_label: Optional[str] = None, "
           "postcodes: Optional[Sequence[str]] = None)",
           &postcode_init);
  c.method("__repr__", "(self) -> str", &postcode_repr);
  c.method("transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &postcode_transform);
  c.method("inverse_transform", "(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame", &postcode_inverse_transform);
  c.classmethod("from_meta", "(cls, meta: PostcodeModel) -> 'PostcodeTransformer'", &postcode_from_meta);
  c.property("in_columns", "(self) -> List[str]", &postcode_in_columns);
  s.PostcodeTransformer = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_postcode, "The postcode transformer: PostcodeTransformer.")
