// tessaly.metadata.base.mostrel: the measurement ladder of column metas.
//
//   Mostrel  > Nominal > Ordinal > Affine > Scale > Ring
//
// Mostrel adds the share of missing values to the platform base Meta,
// Nominal the categories, Ordinal their order, Affine the unit meta (the
// gaps between neighbouring sorted values), Scale the precision; Ring only
// narrows the value type.  Hooks that subclasses override (sort,
// less_than, _predicate, _as_dtype, _create_unit_meta, the properties) are
// always reached through the instance.
#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// Python objects that exec_mostrel looks up once and the methods reach through st(a). The six
// class handles mark where a super call starts. Taking the type of self instead would make a
// subclass instance call the same method again without end.
struct State {
  Obj np, pd, float64, cmp_to_key, MetaNotExtractedError;
  Obj Mostrel, Nominal, Ordinal, Affine, Scale, Ring;
};

State& st(Args& a) { return a.state<State>(); }

// df[name].isna().sum().item(): the missing entries of the meta's column
Obj count_nans(const Obj& df, const Obj& name) {
  // item() turns the numpy scalar of the sum into a plain Python number, so the share computed
  // from it is a plain number too.
  return df.item(name).method("isna").method("sum").method("item");
}

// sorted(values) when the values can be ordered, else None
Obj try_sorted(const Obj& values) {
  // Failure is reported as an empty Obj, which callers test with null(). A mix such as "b" and 1
  // raises TypeError and lands here; other errors are passed on.
  try {
    return tr::sorted(values);
  } catch (tr::PyError& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return Obj();
  }
}

// Both sides are compared as sets, so the values must be hashable, order and repeats do not
// matter, and an empty list of values counts as a subset.
bool is_subset(const Obj& values, const Obj& of) {
  return tr::set_of(values).method("issubset", of).truthy();
}

// Each class adds its own key after those of its base, with the dictionary's
// own update, so a mapping of another type behaves as it would in Python.
void add_key(const Obj& d, const char* key, const Obj& value) {
  Obj add = tr::new_dict();
  add.setitem(key, value);
  d.method("update", add);
}

// The entries every dictionary form of the ladder carries.  Only "name" is
// required; the children are always rebuilt through Mostrel, whatever class
// from_dict was called on.
struct BaseEntries {
  // Apart from the name, an absent entry becomes None through get, which the constructors take as
  // "not known yet". A dictionary holding just a name therefore gives a meta that still has to be
  // extracted.
  Obj name, num_rows, nan_freq, children;
};
BaseEntries base_entries(State& s, const Obj& d) {
  BaseEntries e;
  e.name = d.item("name");
  e.num_rows = d.method("get", "num_rows");
  e.nan_freq = d.method("get", "nan_freq");
  e.children = s.Mostrel.method("children_from_dict", d);
  return e;
}

// The extract or update_meta of the class above `defining`, returning the
// meta itself rather than whatever the base returns.
Obj up_and_self(const Obj& defining, const Obj& self, const char* method, const Obj& df) {
  // `defining` must be the class whose method is running, so that the lookup continues above it
  // whatever the type of self is.
  tr::super(defining, self).method(method, df);
  return self;
}

// ============================================================================
// Mostrel
Obj mostrel_init(Args& a) {
  Obj self = a[0], name = a[1], children = a[2], nan_freq = a[3], num_rows = a[4];
  tr::super(st(a).Mostrel, self)
      .method("__init__", kw("name", name), kw("children", children), kw("num_rows", num_rows));
  // None in _nan_freq means that the share has not been extracted. The field is written directly
  // here, so the conversion in the nan_freq setter does not run.
  self.setattr("_nan_freq", nan_freq);
  return {};
}

// Built as a Python string: a name may hold any text, lone surrogates too.
Obj repr_with(const char* prefix, const Obj& self) {
  // For a Mostrel named age with the default dtype this gives <Generic[object]:
  // Mostrel(name=age)>. The prefix belongs to the class that supplies the repr, while the class
  // name is that of the instance, so a subclass without its own repr still shows its own name.
  return tr::join_text({prefix, self.attr("dtype"), "]: ", self.attr("__class__").attr("__name__"), "(name=",
                        self.attr("name"), ")>"});
}

Obj mostrel_repr(Args& a) {
  Obj self = a[0];
  return repr_with("<Generic[", self);
}

Obj mostrel_to_dict(Args& a) {
  Obj self = a[0];
  Obj d = tr::super(st(a).Mostrel, self).method("to_dict");
  // The private field is read because the property raises while the share is None; a meta that was
  // not extracted can still be written out.
  add_key(d, "nan_freq", self.attr("_nan_freq"));
  return d;
}

Obj mostrel_from_dict(Args& a) {
  Obj cls = a[0], d = a[1];
  BaseEntries e = base_entries(st(a), d);
  // The call goes to cls, so a subclass that inherits this method must accept these keyword names
  // in its constructor.
  return cls.call(kw("name", e.name), kw("children", e.children), kw("num_rows", e.num_rows),
                  kw("nan_freq", e.nan_freq));
}

Obj mostrel_extract(Args& a) {
  Obj self = a[0], df = a[1];
  // A share that is already known is kept, so a second extract, or one on a meta built with
  // nan_freq, does not recompute it from the new frame.
  if (self.attr("_nan_freq").is_none()) {
    Py_ssize_t rows = df.len();
    // One missing value in 4 rows gives 0.25. An empty frame gives 0.0, which avoids a division by
    // zero.
    Obj share = rows > 0 ? tr::truediv(count_nans(df, self.attr("name")), tr::integer(rows)) : tr::floating(0.0);
    self.setattr("nan_freq", share);
  }
  return tr::super(st(a).Mostrel, self).method("extract", df);
}

// Folds a further frame into the share by weighting the old share with the old row count. When the
// meta lacks either of them, the catch block falls back to a full extract of this frame.
Obj mostrel_update_meta(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  try {
    // Both values are read before the base's update_meta runs, because the formula below needs the
    // state from before this frame. The nan_freq property raises MetaNotExtractedError when the
    // share is None, which leads to the fallback.
    Obj prev_num_rows = self.attr("num_rows");
    Obj prev_nan_freq = self.attr("nan_freq");
    // A meta that knows its share but not its row count (built with only a
    // nan_freq) cannot reweight the share: it is extracted from this frame.
    if (prev_num_rows.is_none()) tr::raise(s.MetaNotExtractedError);
    tr::super(s.Mostrel, self).method("update_meta", df);
    Obj num_nans = count_nans(df, self.attr("name"));
    // Read again after the base call, since this is the new total that serves as divisor.
    Obj num_rows = self.attr("num_rows");
    // No rows seen at all (an empty frame folded into an empty meta): there
    // is nothing to reweigh, and the share stays as it was.
    if (num_rows.truthy()) {
      // The old share times the old row count restores the old number of missing values. With 10
      // rows at 0.1 and a new frame that has 3 missing values and brings the total to 20, the
      // share is (3 + 0.1 * 10) / 20 = 0.2. An old share of zero adds nothing, so the new count is
      // divided alone.
      Obj share;
      if (prev_nan_freq.gt(tr::integer(0)).truthy())
        share = tr::truediv(tr::add(num_nans, tr::mul(prev_nan_freq, prev_num_rows)), num_rows);
      else
        share = tr::truediv(num_nans, num_rows);
      self.setattr("nan_freq", share);
    }
  } catch (tr::PyError& e) {
    if (!e.matches(s.MetaNotExtractedError)) throw;
    tr::Handling handling(e);
    // The call goes through the instance, so for a subclass it runs that subclass's whole extract,
    // categories included. The update_meta methods further down the ladder then continue with a
    // filled meta.
    self.method("extract", df);
  }
  return self;
}

Obj mostrel_get_nan_freq(Args& a) {
  Obj self = a[0];
  Obj v = self.attr("_nan_freq");
  // Callers get an exception rather than None, so an unknown share cannot slip into a calculation.
  // Code that must cope with an unknown share reads _nan_freq.
  if (v.is_none())
    tr::raise(st(a).MetaNotExtractedError,
              tr::join_text({"Meta for ", self.attr("name"), " has not been extracted. Please call meta.extract()."}));
  return v;
}

Obj mostrel_set_nan_freq(Args& a) {
  Obj self = a[0], value_to_set = a[1];
  // A numpy float64 is unpacked into a Python float before it is stored; other values, None among
  // them, are stored as they come.
  if (tr::isinstance(value_to_set, st(a).float64)) value_to_set = value_to_set.method("item");
  self.setattr("_nan_freq", value_to_set);
  return {};
}

// ============================================================================
// Nominal

// The distinct non-missing values of the column, in order of first
// appearance, as elements of an array of the meta's dtype.
Obj category_values(State& s, const Obj& self, const Obj& df) {
  Obj values = tr::distinct_values(df.item(self.attr("name")).method("dropna"));
  // The pass through an array gives the categories the meta's dtype: with int64 the list holds
  // numpy int64 scalars. A value that does not fit the dtype raises here.
  Obj arr = s.np.method("array", values, kw("dtype", self.attr("dtype")));
  return tr::list_of(arr);
}

Obj nominal_init(Args& a) {
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5];
  tr::super(st(a).Nominal, self)
      .method("__init__", kw("name", name), kw("children", children), kw("num_rows", num_rows),
              kw("nan_freq", nan_freq));
  // The categories are stored as given, without sorting or conversion; None means that they have
  // not been extracted.
  self.setattr("_categories", categories);
  return {};
}

Obj nominal_get_categories(Args& a) {
  Obj self = a[0];
  Obj c = self.attr("_categories");
  if (c.is_none())
    tr::raise(st(a).MetaNotExtractedError, tr::join_text({"Meta '", self.attr("name"), "' hasn't been extracted yet."}));
  // Whatever sequence was stored, callers receive a list, which they can index, join and compare
  // with other lists.
  return tr::list_of(c);
}

Obj nominal_set_categories(Args& a) {
  Obj self = a[0], c = a[1];
  self.setattr("_categories", c);
  return {};
}

Obj nominal_extract(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  // The test is for None, not for emptiness: an empty list given by the caller counts as known and
  // is not replaced from the frame.
  if (self.attr("_categories").is_none()) {
    Obj values = category_values(s, self, df);
    // The order of first appearance is stored first and stays in place when the values cannot be
    // compared, as with text and numbers mixed in an object column.
    self.setattr("categories", values);
    Obj ordered = try_sorted(values);
    if (!ordered.null()) self.setattr("categories", ordered);
  }
  tr::super(s.Nominal, self).method("extract", df);
  return self;
}

// The base folds in the share and the row count first, then the new values are merged into the
// categories. If the merge fails, the two counts are put back, so the update takes effect as a
// whole or not at all for them.
Obj nominal_update_meta(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  // The share is read from the private field because a meta that was not extracted has None there,
  // and the property would raise before the base could fall back to extract.
  Obj prev_num_rows = self.attr("num_rows"), prev_nan_freq = self.attr("_nan_freq");
  tr::super(s.Nominal, self).method("update_meta", df);
  try {
    Obj values = category_values(s, self, df);
    Obj current = self.attr("categories");
    // When the frame brings no new value, the stored list is left untouched, order included.
    if (!is_subset(values, current)) {
      // Adding the two lists joins them and the set drops repeats, but it also loses the order,
      // hence the new sort: 2, 3 merged with 1, 3 gives 1, 2, 3.
      Obj merged = tr::list_of(tr::set_of(tr::add(values, current)));
      Obj ordered = try_sorted(merged);
      self.setattr("categories", ordered.null() ? merged : ordered);
    }
  } catch (...) {
    // The frame was not folded in after all: a retry must not count it twice.
    self.setattr("num_rows", prev_num_rows);
    self.setattr("_nan_freq", prev_nan_freq);
    // The caller still sees the original error after the counts are restored.
    throw;
  }
  return self;
}

Obj nominal_create_index(Args& a) {
  Obj self = a[0], df = a[1];
  // the column is looked up before the categories are read, as in Python
  Obj column = df.item(self.attr("name"));
  Obj categories = self.attr("categories");
  // pandas turns a value that is not among the categories into a missing entry, so the meta should
  // have seen this frame's values first. Reading the categories raises when the meta was not
  // extracted.
  return st(a).pd.method("CategoricalIndex", column, kw("categories", categories));
}

Obj nominal_to_dict(Args& a) {
  Obj self = a[0];
  Obj d = tr::super(st(a).Nominal, self).method("to_dict");
  Obj c = self.attr("_categories");
  // None is kept as None rather than turned into an empty list, so from_dict gives back a meta
  // that still counts as not extracted.
  add_key(d, "categories", c.is_none() ? c : tr::list_of(c));
  return d;
}

Obj nominal_from_dict(Args& a) {
  Obj cls = a[0], d = a[1];
  BaseEntries e = base_entries(st(a), d);
  // A missing entry becomes None, so dictionaries without categories can be loaded too.
  Obj categories = d.method("get", "categories");
  return cls.call(kw("name", e.name), kw("children", e.children), kw("num_rows", e.num_rows),
                  kw("nan_freq", e.nan_freq), kw("categories", categories));
}

Obj nominal_repr(Args& a) {
  Obj self = a[0];
  return repr_with("<Nominal[", self);
}

// ============================================================================
// Ordinal
Obj ordinal_init(Args& a) {
  // num_rows is a[7] here, because the signature places min and max between nan_freq and num_rows.
  // These indexes must follow the order of the signature in exec_mostrel.
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[7];
  // min (a[5]) and max (a[6]) are derived from the categories, never stored
  tr::super(st(a).Ordinal, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows));
  return {};
}

// Sorting goes through the instance, so an overridden sort or less_than decides the order. Reading
// the categories raises if they are still None, so this has to run after the base has filled them.
void resort(const Obj& self) { self.setattr("categories", self.method("sort", self.attr("categories"))); }

// Nominal sorts by plain comparison, or not at all when that fails; the extra pass brings the list
// into the order of less_than, on which min and max rely.
Obj ordinal_extract(Args& a) {
  Obj self = a[0], df = a[1];
  tr::super(st(a).Ordinal, self).method("extract", df);
  resort(self);
  return self;
}

Obj ordinal_update_meta(Args& a) {
  Obj self = a[0], df = a[1];
  tr::super(st(a).Ordinal, self).method("update_meta", df);
  // The merge in Nominal may have rebuilt the list in plain order, so the ranking is applied again
  // after the update.
  resort(self);
  return self;
}

Obj ordinal_min(Args& a) {
  Obj self = a[0];
  Obj c = self.attr("categories");
  // The first category is the smallest because extract and update_meta leave the list ascending.
  // The constructor and the setter do not sort, so categories handed in there must already be in
  // order. An empty list gives None, while a meta that was not extracted raises.
  return c.len() == 0 ? tr::none() : c.item(0);
}

Obj ordinal_max(Args& a) {
  Obj self = a[0];
  Obj c = self.attr("categories");
  // The last entry of the ascending list is the largest, under the same condition as for min.
  return c.len() == 0 ? tr::none() : c.item(-1);
}

// The one place that defines the ranking for _predicate. A subclass that ranks text such as low,
// mid, high by meaning overrides this method, and the inherited sort follows.
Obj ordinal_less_than(Args& a) {
  Obj x = a[1], y = a[2];
  return x.lt(y);
}

// A comparison function with the sign turned round: 1 when x ranks below y, where the usual
// convention gives -1. The sort method makes up for it with reverse, so the two must be changed
// together. Values that are neither less nor equal give -1.
Obj ordinal_predicate(Args& a) {
  Obj self = a[0], x = a[1], y = a[2];
  if (self.method("less_than", x, y).truthy()) return tr::integer(1);
  if (x.eq(y).truthy()) return tr::integer(0);
  return tr::integer(-1);
}

Obj ordinal_sort(Args& a) {
  Obj self = a[0], sr = a[1];
  // An empty sequence is returned as it is, in its own type, while the sorted result below is a
  // list.
  if (sr.len() == 0) return sr;
  Obj key = st(a).cmp_to_key.call(self.attr("_predicate"));
  // With the turned sign, 2, 1, 3 would come out as 3, 2, 1; reverse brings it back to 1, 2, 3.
  // Python keeps equal elements in their original order even with reverse.
  return tr::builtin("sorted").call(sr, kw("key", key), kw("reverse", true));
}

Obj ordinal_repr(Args& a) {
  Obj self = a[0];
  return repr_with("<Ordinal[", self);
}

// ============================================================================
// Affine

// The distinct gaps between neighbouring sorted values of the column,
// ascending, as elements of an array of the unit meta's dtype.
Obj gaps(State& s, const Obj& self, const Obj& unit, const Obj& df) {
  Obj sr = self.method("_as_dtype", df.item(self.attr("name")).method("dropna"));
  // The values 7, 1, 4, 4 sort to 1, 4, 4, 7 and give the gaps 3, 0, 3, hence 0, 3 after the
  // second sort and unique. The second dropna removes the missing first entry that diff leaves. A
  // repeated value shows up as a gap of zero, and a single value yields no gap.
  Obj diffs = sr.method("sort_values").method("diff").method("dropna").method("sort_values").method("unique");
  // The unit's dtype is used, not that of the column, because a gap may be of another type than
  // the values: two datetimes differ by a timedelta.
  return tr::list_of(s.np.method("array", diffs, kw("dtype", unit.attr("dtype"))));
}

Obj affine_init(Args& a) {
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5],
      unit_meta = a[6];
  tr::super(st(a).Affine, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows));
  // None means that the gaps have not been extracted; a unit meta passed in is kept and extract
  // does not replace it.
  self.setattr("_unit_meta", unit_meta);
  return {};
}

Obj affine_extract(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  if (self.attr("_unit_meta").is_none()) {
    // Created through the instance, because Scale overrides this hook to build units of its own
    // type.
    Obj unit = self.method("_create_unit_meta");
    unit.setattr("categories", gaps(s, self, unit, df));
    // stored only once filled: a failed extraction must leave no empty unit
    // meta behind, which a later extract would never fill
    self.setattr("_unit_meta", unit);
  }
  // The unit meta is complete before the base runs, so an error while computing the gaps leaves
  // categories, share and row count as they were.
  tr::super(s.Affine, self).method("extract", df);
  return self;
}

// Merges the gaps found within this frame into the unit meta, then lets the base classes fold in
// categories and counts. The gaps come first so that a column that cannot be converted fails
// before the row count has changed.
Obj affine_update_meta(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj unit = self.attr("_unit_meta");
  bool fresh = unit.is_none();
  if (fresh) unit = self.method("_create_unit_meta");
  Obj fresh_gaps = gaps(s, self, unit, df);
  // Attached after the gaps were computed, so a failure there leaves _unit_meta at None. It must
  // happen before the base call, which may fall back to self.extract and would otherwise create a
  // second unit meta.
  if (fresh) self.setattr("_unit_meta", unit);
  Obj current;
  try {
    current = unit.attr("categories");
  } catch (tr::PyError& e) {
    if (!e.matches(s.MetaNotExtractedError)) throw;
    // A newly created unit has no categories and its property raises, so the merge starts from an
    // empty list.
    current = tr::new_list();
  }
  if (!is_subset(fresh_gaps, current)) {
    // ascending, so that precision (the first gap above zero) is the smallest
    Obj merged = tr::list_of(tr::set_of(tr::add(current, fresh_gaps)));
    Obj ordered = try_sorted(merged);
    // With 3 stored and 0, 2 in the frame the unit ends up with 0, 2, 3. Since gaps are kept as a
    // set, folding in the same gaps again changes nothing.
    unit.setattr("categories", ordered.null() ? merged : ordered);
  }
  tr::super(s.Affine, self).method("update_meta", df);
  return self;
}

// Converts with pandas and, when that raises TypeError or ValueError, with numpy instead, whose
// conversion rules differ. If numpy refuses as well, its error reaches the caller.
Obj affine_as_dtype(Args& a) {
  Obj self = a[0], sr = a[1];
  Obj dtype = self.attr("dtype");
  try {
    return sr.method("astype", dtype);
  } catch (tr::PyError& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    tr::Handling handling(e);
    Obj values = sr.method("to_numpy").method("astype", dtype);
    // A numpy array carries neither index nor name, so both are copied from the input and the
    // result lines up with the original column.
    return st(a).pd.method("Series", values, kw("index", sr.attr("index")), kw("name", sr.attr("name")));
  }
}

Obj affine_create_unit_meta(Args& a) {
  Obj self = a[0];
  State& s = st(a);
  Obj name = self.attr("name");
  // Two levels are built: a column ts gets the unit ts', whose own unit is ts''. The innermost one
  // is created without a unit meta, which ends the chain.
  return s.Scale.call(tr::join_text({name, "'"}), kw("unit_meta", s.Scale.call(tr::join_text({name, "''"}))));
}

Obj affine_unit_meta(Args& a) {
  Obj self = a[0];
  Obj u = self.attr("_unit_meta");
  // The property has no setter, so the unit is replaced through the private field; extract and
  // update_meta do this when it is None.
  if (u.is_none()) tr::raise(st(a).MetaNotExtractedError);
  return u;
}

Obj affine_repr(Args& a) {
  Obj self = a[0];
  return repr_with("<Affine[", self);
}

Obj affine_sort(Args& a) {
  Obj sr = a[1];
  if (sr.len() == 0) return sr;
  // numpy's natural order replaces the comparison through _predicate, so overriding less_than has
  // no effect on this sort. A subclass with its own ranking must override sort as well.
  return tr::list_of(st(a).np.method("sort", sr));
}

Obj affine_create_index(Args& a) {
  Obj self = a[0], df = a[1];
  // A plain index over the column's values; unlike the version in Nominal it does not read the
  // categories and so works before extraction.
  return st(a).pd.method("Index", df.item(self.attr("name")));
}

Obj affine_to_dict(Args& a) {
  Obj self = a[0];
  Obj d = tr::super(st(a).Affine, self).method("to_dict");
  Obj u = self.attr("_unit_meta");
  // Calls to_dict on the unit, which does the same for its own unit, so the dictionaries nest
  // until a meta without a unit writes None.
  add_key(d, "unit_meta", u.is_none() ? u : u.method("to_dict"));
  return d;
}

Obj affine_from_dict(Args& a) {
  Obj cls = a[0], d = a[1];
  State& s = st(a);
  BaseEntries e = base_entries(s, d);
  Obj categories = d.method("get", "categories");
  Obj unit_meta = tr::none();
  // get covers both a missing entry and a stored None; in either case the meta is built without a
  // unit.
  if (!d.method("get", "unit_meta").is_none()) {
    Obj d_unit = d.item("unit_meta");
    // The unit's own dictionary has to carry class_name, because it is looked up as a required
    // entry and tells which class to rebuild.
    unit_meta = s.Scale.method("from_name_and_dict", d_unit.item("class_name"), d_unit);
  }
  return cls.call(kw("name", e.name), kw("children", e.children), kw("num_rows", e.num_rows),
                  kw("nan_freq", e.nan_freq), kw("categories", categories), kw("unit_meta", unit_meta));
}

// ============================================================================
// Scale
Obj scale_init(Args& a) {
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5],
      unit_meta = a[6];
  tr::super(st(a).Scale, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows), kw("unit_meta", unit_meta));
  // Scale adds no constructor argument: a precision is derived from the categories or assigned
  // afterwards through the property.
  return {};
}

Obj scale_extract(Args& a) {
  Obj self = a[0], df = a[1];
  // The work is done by the classes above; naming Scale as the starting point keeps the lookup
  // moving upwards for Ring instances too.
  return up_and_self(st(a).Scale, self, "extract", df);
}

Obj scale_update_meta(Args& a) {
  Obj self = a[0], df = a[1];
  return up_and_self(st(a).Scale, self, "update_meta", df);
}

Obj scale_create_unit_meta(Args& a) {
  Obj self = a[0];
  // The unit is of the same class as the instance, so a Ring gets Ring units, where Affine creates
  // a Scale. Subclass constructors must therefore accept a name and a unit_meta keyword. Py_TYPE
  // returns a borrowed reference, hence borrow.
  Obj cls = Obj::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.get())));
  Obj name = self.attr("name");
  return cls.call(tr::join_text({name, "'"}), kw("unit_meta", cls.call(tr::join_text({name, "''"}))));
}

Obj scale_repr(Args& a) {
  Obj self = a[0];
  return repr_with("<Scale[", self);
}

// Known categories take precedence: their first positive entry is the precision. Without
// categories the value in _precision is used, and ValueError is raised when neither source gives
// one.
Obj scale_get_precision(Args& a) {
  Obj self = a[0];
  State& s = st(a);
  // Read from the private field, since None here selects the stored precision instead of being an
  // error.
  Obj categories = self.attr("_categories");
  if (!categories.is_none()) {
    Obj first;
    for (Obj& c : tr::items(categories)) {
      // The zero is built in the meta's dtype, so that timedelta categories are compared with a
      // zero timedelta rather than a bare number.
      Obj zero = s.np.method("array", 0, kw("dtype", self.attr("dtype")));
      // For the categories 0, 3, 5 this keeps 3. It is the smallest positive entry because the
      // list is ascending; later hits do not replace it, though the loop still compares them.
      if (c.gt(zero).truthy() && first.null()) first = c;
    }
    // Reached when the categories are known but hold nothing above zero, as for an empty list or a
    // column of zeros. A stored precision is not consulted in that case.
    if (first.null()) tr::raise(PyExc_ValueError);
    return first;
  }
  // the instance's own value, else the class-level one of a subclass
  Obj stored;
  try {
    stored = self.attr("_precision");
  } catch (tr::PyError& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  // An empty Obj means that no such attribute exists, None that it exists without a value; both
  // count as having no precision.
  if (stored.null() || stored.is_none()) tr::raise(PyExc_ValueError);
  return stored;
}

Obj scale_set_precision(Args& a) {
  Obj self = a[0], x = a[1];
  // The assigned value takes effect while the categories are None; once they are known, the getter
  // derives the precision from them.
  self.setattr("_precision", x);
  return {};
}

// ============================================================================
// Ring
Obj ring_init(Args& a) {
  // The arguments match those of Scale in name and order, so the inherited from_dict and
  // _create_unit_meta can construct a Ring as well.
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5],
      unit_meta = a[6];
  tr::super(st(a).Ring, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows), kw("unit_meta", unit_meta));
  return {};
}

Obj ring_extract(Args& a) {
  Obj self = a[0], df = a[1];
  // Starts the lookup above Ring, which passes through Scale to the extraction in Affine.
  return up_and_self(st(a).Ring, self, "extract", df);
}

Obj ring_update_meta(Args& a) {
  Obj self = a[0], df = a[1];
  return up_and_self(st(a).Ring, self, "update_meta", df);
}

Obj ring_repr(Args& a) {
  Obj self = a[0];
  return repr_with("<Ring[", self);
}

// ============================================================================
void exec_mostrel(const Obj& m, State& s) {
  // The definitions further down are Python expressions held as text and refer to these names, so
  // the imports have to come before them.
  tr::from_import(m, "functools", {"cmp_to_key"});
  tr::from_import(m, "typing", {"Any", "Dict", "Generic", "Optional", "Sequence", "Type", "TypeVar", "Union", "cast"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata.exceptions", {"MetaNotExtractedError"});
  tr::from_import(m, "tessaly.metadata.base.meta", {"Meta"});
  // Fetched from the module after the import so that the methods can use it without a lookup by
  // name.
  s.cmp_to_key = tr::get(m, "cmp_to_key");
  s.MetaNotExtractedError = tr::get(m, "MetaNotExtractedError");
  s.float64 = s.np.attr("float64");

  // The aliases widen step by step and each later one names an earlier one, so their order
  // matters: numbers, then timedeltas, then datetimes, then text and booleans.
  tr::define(m, "RTypes", "Union[np.int64, np.float64]");
  tr::define(m, "STypes", "Union[np.timedelta64, RTypes]");
  tr::define(m, "ATypes", "Union[np.datetime64, STypes]");
  // numpy 2 has no bool8; bool_ is the same boolean scalar type
  tr::define(m, "OTypes", "Union[str, np.bool_, ATypes]");
  tr::define(m, "NTypes", "OTypes");
  tr::define(m, "DTypes", "NTypes");

  // These bounds are evaluated at once and need the aliases above.
  tr::define(m, "RType", "TypeVar('RType', bound=RTypes)");
  tr::define(m, "SType", "TypeVar('SType', bound=STypes)");
  tr::define(m, "AType", "TypeVar('AType', bound=ATypes)");
  tr::define(m, "OType", "TypeVar('OType', bound=OTypes)");
  tr::define(m, "NType", "TypeVar('NType', bound=NTypes)");
  tr::define(m, "DType", "TypeVar('DType', bound=DTypes, covariant=True)");
  // The bound is a quoted name, which Python treats as a forward reference, so the type variable
  // can be defined before the class it refers to.
  tr::define(m, "MostrelType", "TypeVar('MostrelType', bound='Mostrel[DTypes, Any]', covariant=True)");
  tr::define(m, "NominalType", "TypeVar('NominalType', bound='Nominal', covariant=True)");
  tr::define(m, "OrdinalType", "TypeVar('OrdinalType', bound='Ordinal', covariant=True)");
  tr::define(m, "AffineType", "TypeVar('AffineType', bound='Affine', covariant=True)");
  tr::define(m, "ScaleType", "TypeVar('ScaleType', bound='Scale', covariant=True)");
  tr::define(m, "RingType", "TypeVar('RingType', bound='Ring', covariant=True)");

  {
    // The classes are created from the base of the ladder downwards, because the base expression
    // of a later class names an earlier one. Each handle is stored in the state for the super
    // calls of its methods.
    tr::ClassDef c("Mostrel", "Meta[MostrelType], Generic[DType, MostrelType]",
                   "The base of the measurement ladder: a column meta with its share of missing values.");
    c.annotate("dtype", "str").annotate("pd_dtype", "str");
    // Defaults at class level; the methods read dtype through the instance, so a subclass changes
    // the conversion by setting its own value.
    c.attr("dtype", "'object'").attr("pd_dtype", "'object'");
    c.method("__init__",
             "(self, name: str, children: Optional[Sequence[MostrelType]] = None, nan_freq: Optional[float] = None, "
             "num_rows: Optional[int] = None)",
             &mostrel_init);
    c.method("__repr__", "(self) -> str", &mostrel_repr);
    c.method("to_dict", "(self) -> Dict[str, object]", &mostrel_to_dict);
    c.classmethod("from_dict", "(cls: Type[MostrelType], d: Dict[str, object]) -> MostrelType", &mostrel_from_dict);
    c.method("extract", "(self, df: pd.DataFrame)", &mostrel_extract);
    c.method("update_meta", "(self, df: pd.DataFrame)", &mostrel_update_meta);
    c.property("nan_freq", "(self) -> float", &mostrel_get_nan_freq,
               "(self, value_to_set: Union[None, float, np.float64]) -> None", &mostrel_set_nan_freq);
    s.Mostrel = c.create(m);
  }
  {
    tr::ClassDef c("Nominal", "Mostrel[NType, MostrelType]",
                   "A column whose values name categories without order: the meta keeps the categories.");
    c.method("__init__",
             "(self, name: str, children: Optional[Sequence[MostrelType]] = None, "
             "categories: Optional[Sequence[NType]] = None, nan_freq: Optional[float] = None, "
             "num_rows: Optional[int] = None)",
             &nominal_init);
    // Assignments to self.categories elsewhere go through this pair, so a subclass that overrides
    // the property also sees the values that extract and update_meta store.
    c.property("categories", "(self)", &nominal_get_categories,
               "(self, c: Sequence[NType]) -> None", &nominal_set_categories);
    c.method("extract", "(self: NominalType, df: pd.DataFrame) -> NominalType", &nominal_extract);
    c.method("update_meta", "(self: NominalType, df: pd.DataFrame) -> NominalType", &nominal_update_meta);
    c.method("create_index", "(self, df) -> pd.CategoricalIndex", &nominal_create_index);
    c.method("to_dict", "(self) -> Dict[str, object]", &nominal_to_dict);
    c.classmethod("from_dict", "(cls, d: Dict[str, object])", &nominal_from_dict);
    c.method("__repr__", "(self) -> str", &nominal_repr);
    s.Nominal = c.create(m);
  }
  {
    tr::ClassDef c("Ordinal", "Nominal[OType, Mostrel]",
                   "A column whose categories are ranked: they are kept in ascending order under less_than.");
    c.method("__init__",
             "(self, name: str, children: Optional[Sequence[Mostrel]] = None, "
             "categories: Optional[Sequence[OType]] = None, nan_freq: Optional[float] = None, "
             "min: Optional[OType] = None, max: Optional[OType] = None, num_rows: Optional[int] = None)",
             &ordinal_init);
    c.method("extract", "(self: OrdinalType, df: pd.DataFrame) -> OrdinalType", &ordinal_extract);
    c.method("update_meta", "(self: OrdinalType, df: pd.DataFrame) -> OrdinalType", &ordinal_update_meta);
    // min and max have no setter: they follow from the categories and change with them.
    c.property("min", "(self) -> Optional[OType]", &ordinal_min);
    c.property("max", "(self) -> Optional[OType]", &ordinal_max);
    c.method("less_than", "(self, x: OType, y: OType) -> bool", &ordinal_less_than);
    c.method("_predicate", "(self, x: Any, y: Any) -> int", &ordinal_predicate);
    c.method("sort", "(self, sr: Sequence[OType]) -> Sequence[OType]", &ordinal_sort);
    c.method("__repr__", "(self) -> str", &ordinal_repr);
    s.Ordinal = c.create(m);
  }
  {
    tr::ClassDef c("Affine", "Ordinal[AType], Generic[AType]",
                   "A column whose values can be subtracted: the unit meta describes the gaps between them.");
    // min and max are no longer parameters from here on, so num_rows moves back to a[5] and
    // unit_meta takes a[6].
    c.method("__init__",
             "(self, name: str, children: Optional[Sequence[Mostrel]] = None, "
             "categories: Optional[Sequence[AType]] = None, nan_freq: Optional[float] = None, "
             "num_rows: Optional[int] = None, unit_meta: Optional['Scale'] = None)",
             &affine_init);
    c.method("extract", "(self: AffineType, df: pd.DataFrame) -> AffineType", &affine_extract);
    c.method("update_meta", "(self: AffineType, df: pd.DataFrame) -> AffineType", &affine_update_meta);
    // _as_dtype and _create_unit_meta are the hooks for column types that need another conversion
    // or another kind of unit.
    c.method("_as_dtype", "(self, sr: pd.Series) -> pd.Series", &affine_as_dtype);
    c.method("_create_unit_meta", "(self) -> 'Scale[Any]'", &affine_create_unit_meta);
    c.property("unit_meta", "(self) -> 'Scale[Any]'", &affine_unit_meta);
    c.method("__repr__", "(self) -> str", &affine_repr);
    c.method("sort", "(self, sr: Sequence[AType]) -> Sequence[AType]", &affine_sort);
    c.method("create_index", "(self, df) -> pd.Index", &affine_create_index);
    c.method("to_dict", "(self) -> Dict[str, object]", &affine_to_dict);
    c.classmethod("from_dict", "(cls: Type[AffineType], d: Dict[str, object]) -> AffineType", &affine_from_dict);
    s.Affine = c.create(m);
  }
  {
    tr::ClassDef c("Scale", "Affine[SType], Generic[SType]",
                   "A column of quantities in a vector space, with a precision: its smallest positive category.");
    // An annotation creates no attribute, so reading _precision before it is set raises
    // AttributeError, which the precision getter handles.
    c.annotate("_precision", "Optional[SType]");
    c.method("__init__",
             "(self, name: str, children: Optional[Sequence[Mostrel]] = None, "
             "categories: Optional[Sequence[SType]] = None, nan_freq: Optional[float] = None, "
             "num_rows: Optional[int] = None, unit_meta: Optional['Scale'] = None)",
             &scale_init);
    c.method("extract", "(self: ScaleType, df: pd.DataFrame) -> ScaleType", &scale_extract);
    c.method("update_meta", "(self: ScaleType, df: pd.DataFrame) -> ScaleType", &scale_update_meta);
    c.method("_create_unit_meta", "(self: ScaleType) -> ScaleType", &scale_create_unit_meta);
    c.method("__repr__", "(self) -> str", &scale_repr);
    c.property("precision", "(self) -> SType", &scale_get_precision, "(self, x: SType) -> None",
               &scale_set_precision);
    s.Scale = c.create(m);
  }
  {
    // Ring takes over precision, the unit hook, sorting and the dictionary forms from the classes
    // above; its own methods pass the call on or supply the repr.
    tr::ClassDef c("Ring", "Scale[RType], Generic[RType]");
    c.method("__init__",
             "(self, name: str, children: Optional[Sequence[Mostrel]] = None, "
             "categories: Optional[Sequence[RType]] = None, nan_freq: Optional[float] = None, "
             "num_rows: Optional[int] = None, unit_meta: Optional['Ring'] = None)",
             &ring_init);
    c.method("extract", "(self: RingType, df: pd.DataFrame) -> RingType", &ring_extract);
    c.method("update_meta", "(self: RingType, df: pd.DataFrame) -> RingType", &ring_update_meta);
    c.method("__repr__", "(self) -> str", &ring_repr);
    s.Ring = c.create(m);
  }
}

}  // namespace

TR_MODULE(State, exec_mostrel, "The measurement ladder of column metas: Mostrel, Nominal, Ordinal, Affine, Scale, Ring.")
