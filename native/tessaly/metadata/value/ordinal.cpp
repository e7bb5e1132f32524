// tessaly.metadata.value.ordinal: the ordered-string meta.
//
//   OrderedString(Ordinal[str])
//
// The order of the values is learned from a pandas categorical column marked
// as ordered and kept as the category list itself: two values compare by
// their positions in it.  Later frames merge their order into it.
#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj np, pd, CategoricalDtype, ExtractionError, OrderedString;
};

State& st(Args& a) { return a.state<State>(); }

// The categories of df[name] in the categorical's declared order when the
// column is an ordered pandas categorical, else a null Obj.  `strict` asks
// for the flag to be the boolean True itself.
Obj declared_order(State& s, const Obj& column, bool strict) {
  if (!tr::isinstance(column.attr("dtype"), s.CategoricalDtype)) return Obj();
  Obj cat = column.attr("cat");
  Obj ordered = cat.attr("ordered");
  if (strict ? !ordered.is(Py_True) : !ordered.truthy()) return Obj();
  return cat.attr("categories").method("to_list");
}

// Appends to `kept` the entries of `values` that it does not hold yet, each
// once, in their order; tells whether any was added.  Texts are hashable;
// anything that is not is compared by equality against what was kept.
bool append_new(const Obj& kept, const Obj& values) {
  Obj seen = Obj::checked(PySet_New(nullptr));
  for (Obj& v : tr::items(kept))
    if (PySet_Add(seen.get(), v.get()) < 0) PyErr_Clear();  // unhashable: found by equality below
  bool added = false;
  for (Obj& v : tr::items(values)) {
    int known = PySet_Contains(seen.get(), v.get());
    if (known < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) tr::throw_error();
      PyErr_Clear();
      known = kept.contains(v) ? 1 : 0;
    } else if (known == 0 && PySet_Add(seen.get(), v.get()) < 0) {
      tr::throw_error();
    }
    if (known) continue;
    if (PyList_Append(kept.get(), v.get()) < 0) tr::throw_error();
    added = true;
  }
  return added;
}

Obj first_occurrences(const Obj& values) {
  Obj kept = tr::new_list();
  append_new(kept, values);
  return kept;
}

Obj ordered_init(Args& a) {
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5];
  tr::super(st(a).OrderedString, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows));
  return {};
}

Obj ordered_extract(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  if (self.attr("_categories").is_none()) {
    Obj order = declared_order(s, df.item(self.attr("name")), false);
    if (order.null()) tr::raise(s.ExtractionError);
    self.setattr("categories", order);
  }
  tr::super(s.OrderedString, self).method("extract", kw("df", df));
  return self;
}

Obj ordered_merge(Args& a) {
  Obj cats1 = a[1], cats2 = a[2];
  if (cats1.len() == 0) return cats2;
  if (cats2.len() == 0) return cats1;
  Obj merged = tr::new_list();
  Py_ssize_t start = 0;
  for (Obj& cat : tr::items(cats1)) {
    if (cats2.contains(cat)) {
      Py_ssize_t end = cats2.method("index", cat).as_ll();
      Obj part = Obj::checked(PySequence_GetSlice(cats2.get(), start, end));
      merged.method("extend", part);
      start = end + 1;
    }
    if (PyList_Append(merged.get(), cat.get()) < 0) tr::throw_error();
  }
  Obj tail = Obj::checked(PySequence_GetSlice(cats2.get(), start, PY_SSIZE_T_MAX));
  merged.method("extend", tail);
  // Orders that contradict each other would otherwise list a value twice;
  // the position a value first takes wins.
  return first_occurrences(merged);
}

Obj ordered_update_meta(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj column = df.item(self.attr("name"));
  Obj frame_order = declared_order(s, column, true);
  if (frame_order.null()) frame_order = tr::new_list();
  Obj current = self.attr("categories");
  Obj merged = self.method("merge_ordered_categories", frame_order, current);
  // Values that the order does not know yet go after the learned order, in
  // the order the frame first shows them; the base update would otherwise
  // replace the whole order by an alphabetical one.
  Obj values = tr::list_of(
      s.np.method("array", column.method("dropna").method("unique"), kw("dtype", self.attr("dtype"))));
  Obj widened = tr::list_of(merged);
  self.setattr("categories", append_new(widened, values) ? widened : merged);
  tr::super(s.OrderedString, self).method("update_meta", kw("df", df));
  return self;
}

Obj ordered_to_dict(Args& a) {
  Obj self = a[0];
  return tr::super(st(a).OrderedString, self).method("to_dict");
}

Obj ordered_less_than(Args& a) {
  Obj self = a[0], x = a[1], y = a[2];
  Obj px = self.attr("categories").method("index", x);
  Obj py = self.attr("categories").method("index", y);
  return tr::boolean(px.lt(py).truthy());
}

void exec_ordinal(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Dict", "Optional", "Sequence"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata.base", {"Mostrel", "Ordinal"});
  tr::from_import(m, "tessaly.metadata.exceptions", {"ExtractionError"});
  s.ExtractionError = tr::get(m, "ExtractionError");
  s.CategoricalDtype = s.pd.attr("CategoricalDtype");

  tr::ClassDef c("OrderedString", "Ordinal[str]",
                 "A text column whose values have an order of their own, learned from an ordered categorical.");
  c.annotate("dtype", "str").attr("dtype", "'object'");
  c.method("__init__",
           "(self, name: str, children: Optional[Sequence[Mostrel]] = None, "
           "categories: Optional[Sequence[str]] = None, nan_freq: Optional[float] = None, "
           "num_rows: Optional[int] = None)",
           &ordered_init);
  c.method("extract", "(self, df: pd.DataFrame) -> 'OrderedString'", &ordered_extract);
  c.method("merge_ordered_categories", "(self, ordered_cats1, ordered_cats2)", &ordered_merge);
  c.method("update_meta", "(self, df: pd.DataFrame) -> 'OrderedString'", &ordered_update_meta);
  c.method("to_dict", "(self) -> Dict[str, object]", &ordered_to_dict);
  c.method("less_than", "(self, x: str, y: str) -> bool", &ordered_less_than);
  s.OrderedString = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_ordinal, "The ordered-string meta: OrderedString.")
