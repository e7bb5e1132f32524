// tessaly.metadata.value.person: the person column group.
//
//   Person(String)
//
// A person meta names one column that carries a whole person as one text
// (its parts joined with "|") and has one String child per label column of
// its PersonLabels record.  Its locales are validated for person data.
// convert_df_for_children splits the joined column into the child columns,
// revert_df_from_children joins them back; both run over all rows in one
// pass and change the frame only once every part has been computed.
#include <cmath>
#include <string>
#include <vector>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// Handles that exec_person fills once at import and the methods reach through st(a). Person is the
// class this module itself creates; the methods need it to call the base class's version of
// themselves.
struct State {
  Obj np, pd, asdict, Provider, PersonLabels, String, validate_locales, NA, Person;
};

State& st(Args& a) { return a.state<State>(); }

// The concatenation of texts, built as Python strings so that any name or
// value (lone surrogates included) passes unchanged.
Obj cat(std::initializer_list<Obj> parts) {
  // PyUnicode_Join accepts only str items, so a caller must pass anything that may be another type
  // through text_of first.
  Obj list = tr::new_list();
  for (const Obj& p : parts)
    if (PyList_Append(list.get(), p.get()) < 0) tr::throw_error();
  return Obj::checked(PyUnicode_Join(tr::str("").get(), list.get()));
}

// A null format spec gives what format(v) gives, so labels and values of any type can go into a
// message.
Obj text_of(const Obj& v) { return Obj::checked(PyObject_Format(v.get(), nullptr)); }

[[noreturn]] void raise_value_error(const Obj& message) {
  PyErr_SetObject(PyExc_ValueError, message.get());
  tr::throw_error();
}

// Worded like the error of pandas' own DataFrame.insert. Both conversions raise it before they
// touch the frame.
[[noreturn]] void raise_exists(const Obj& column) {
  raise_value_error(cat({tr::str("cannot insert "), text_of(column), tr::str(", already exists")}));
}

// ============================================================================
// Construction

Obj person_init(Args& a) {
  // Checks the labels first, then stores params and locales, builds default children if none were
  // given, and only then runs the base constructor, which is told nothing of labels or locales.
  Obj self = a[0], name = a[1], children = a[2], categories = a[3], nan_freq = a[4], num_rows = a[5],
      labels = a[6], locales = a[7];
  State& s = st(a);

  Obj columns = tr::new_list();
  // A label left at None names no column and is skipped. What remains are the column names that
  // the next three checks work on.
  for (Obj& v : tr::items(labels.attr("__dict__").method("values")))
    if (!v.is_none() && PyList_Append(columns.get(), v.get()) < 0) tr::throw_error();
  if (columns.len() == 0) tr::raise(PyExc_ValueError, "At least one of labels must be given");
  if (columns.contains(name)) tr::raise(PyExc_ValueError, "Value of 'name' can't be equal to any other label.");
  // np.unique drops repeats, so labels a, b, a give 2 names against 3 and are refused.
  if (s.np.method("unique", columns).len() < columns.len())
    tr::raise(PyExc_ValueError, "There can't be any duplicated labels.");
  if (!locales.is_none()) {
    Obj country = labels.attr("country");
    if (!country.is_none())
      raise_value_error(cat({tr::str("Got both 'locales' argument, "), text_of(locales),
                             tr::str(", and country set in labels,\n                "), text_of(country),
                             tr::str(", Cannot set both 'locales' and 'country', as they are mutually\n"
                                     "                exclusive.")}));
  }

  // Maps each field of the record that is set to its column name. Leaving out the None fields is
  // what lets person_labels pass this dict back to PersonLabels as keywords.
  Obj params = tr::new_dict();
  Obj fields = s.asdict.call(labels);
  for (Obj& key : tr::items(fields)) {
    Obj value = fields.item(key);
    if (!value.is_none()) params.setitem(key, value);
  }
  self.setattr("_params", params);
  self.setattr("locales", self.method("_format_and_validate_locales", locales));

  // Only None asks for default children, one String per label in the record's field order. An
  // empty list is not None and gets no defaults.
  if (children.is_none()) {
    children = tr::new_list();
    for (Obj& column : tr::items(params.method("values")))
      children.method("append", s.String.call(column, kw("num_rows", num_rows), kw("nan_freq", nan_freq)));
  }
  tr::super(s.Person, self)
      .method("__init__", kw("name", name), kw("children", children), kw("categories", categories),
              kw("nan_freq", nan_freq), kw("num_rows", num_rows));
  return {};
}

// Hands out the stored dict itself, not a copy: a change made to it also shows in labels and in
// to_dict.
Obj person_params(Args& a) {
  Obj self = a[0];
  return self.attr("_params");
}

// Builds a new record from params at each access, so changing the returned object leaves the meta
// as it was.
Obj person_labels(Args& a) {
  Obj self = a[0];
  Obj args = Obj::checked(PyTuple_New(0));
  Obj params = self.attr("params");
  return Obj::checked(PyObject_Call(st(a).PersonLabels.get(), args.get(), params.get()));
}

Obj person_extract(Args& a) {
  Obj self = a[0], df = a[1];
  tr::super(st(a).Person, self).method("extract", df);
  return self;
}

// Names the type of the whole argument even when one item is at fault: a list holding a number is
// reported as a list.
[[noreturn]] void raise_locales_type(const Obj& locales) {
  Obj type = Obj::borrow(reinterpret_cast<PyObject*>(Py_TYPE(locales.get())));
  raise_value_error(cat({tr::str("Invalid type for locales: "), text_of(type)}));
}

// Turns None, one text or a list of texts into None or a tuple. The validator's return value is
// ignored, so it can refuse a locale only by raising.
Obj person_format_locales(Args& a) {
  Obj locales = a[0];
  State& s = st(a);
  if (locales.is_none()) return locales;
  Obj person = s.Provider.attr("PERSON");
  if (PyUnicode_Check(locales.get())) {
    Obj one = tr::new_list();
    one.method("append", locales);
    s.validate_locales.call(one, kw("provider_type", person));
    return Obj::checked(PyTuple_Pack(1, locales.get()));
  }
  if (!PyList_Check(locales.get())) raise_locales_type(locales);
  // Every item is checked before the validator runs, so it gets nothing but texts. An empty list
  // passes this loop and is left to the validator.
  for (Obj& item : tr::items(locales))
    if (!PyUnicode_Check(item.get())) raise_locales_type(locales);
  s.validate_locales.call(locales, kw("provider_type", person));
  return Obj::checked(PySequence_Tuple(locales.get()));
}

// ============================================================================
// Dictionary form

Obj person_to_dict(Args& a) {
  Obj self = a[0];
  Obj d = tr::super(st(a).Person, self).method("to_dict");
  Obj locales = self.attr("locales");
  Obj add = tr::new_dict();
  add.setitem("labels", self.attr("params"));
  // The tuple kept on the meta goes out as a list, the form person_format_locales takes when
  // from_dict hands it back; None stays None.
  add.setitem("locales", locales.is_none() ? locales : tr::list_of(locales));
  d.method("update", add);
  return d;
}

// Rebuilds a meta from the form to_dict writes. Name and labels must be there; the other entries
// are read with get, so an absent one becomes None.
Obj person_from_dict(Args& a) {
  Obj cls = a[0], d = a[1];
  State& s = st(a);
  Obj name = d.item("name");
  Obj locales = d.method("get", "locales");
  Obj mapping = d.item("labels");
  Obj labels;
  {
    Obj args = Obj::checked(PyTuple_New(0));
    if (!PyDict_Check(mapping.get())) {
      // the keyword call below needs a mapping; say what came instead
      Obj message = cat({tr::str("'labels' of a person meta must be a mapping, got "),
                         tr::str(mapping.type_name())});
      PyErr_SetObject(PyExc_TypeError, message.get());
      tr::throw_error();
    }
    labels = Obj::checked(PyObject_Call(s.PersonLabels.get(), args.get(), mapping.get()));
  }
  Obj num_rows = d.method("get", "num_rows");
  Obj nan_freq = d.method("get", "nan_freq");
  Obj categories = d.method("get", "categories");
  Obj entries = d.method("get", "children");
  // Absent children stay None, which makes person_init derive them from the labels; an empty
  // mapping gives an empty list instead and no defaults.
  Obj children = tr::none();
  if (!entries.is_none()) {
    children = tr::new_list();
    // The class_name entry of each child is passed along, so the child's class is chosen by that
    // name and not fixed here.
    for (Obj& child : tr::items(entries.method("values")))
      children.method("append", s.String.method("from_name_and_dict", child.item("class_name"), child));
  }
  // Goes through the constructor, so all of its checks on labels and locales apply to loaded metas
  // too.
  return cls.call(kw("name", name), kw("children", children), kw("labels", labels), kw("num_rows", num_rows),
                  kw("categories", categories), kw("nan_freq", nan_freq), kw("locales", locales));
}

// ============================================================================
// Split and join

// The children's names in keys() order; a meta without children has no
// columns to split into or join from.
Obj child_names(const Obj& self) {
  Obj names = tr::list_of(self.method("keys"));
  if (names.len() == 0)
    raise_value_error(cat({tr::str("Person meta '"), text_of(self.attr("name")),
                           tr::str("' has no children to split its column into or join it from")}));
  return names;
}

// A column's values as a list and its missing-value mask, of equal length.
struct ColumnCells {
  // Exact, because both conversions read it with the unchecked PyList_GET_ITEM and PyList_GET_SIZE
  // macros.
  Obj values;               // exact list
  std::vector<char> missing;
};
// Takes values and mask out of pandas once, so that the row loops need no pandas call per cell.
// The mask is copied, so it outlives the numpy array it was read from.
ColumnCells cells_of(State& s, const Obj& column) {
  ColumnCells c;
  c.values = column.method("to_numpy", kw("dtype", "object")).method("tolist");
  if (!PyList_CheckExact(c.values.get())) tr::raise(PyExc_TypeError, "a column did not convert to a list of values");
  Obj mask = s.np.method("ascontiguousarray", column.method("isna").method("to_numpy", kw("dtype", "bool")));
  tr::Buffer view(mask, PyBUF_C_CONTIGUOUS);
  // The row loops index the mask by positions in the list without a bounds check, so the lengths
  // must agree here.
  if (view.count<bool>() != PyList_GET_SIZE(c.values.get()))
    tr::raise(PyExc_ValueError, "a column's mask and values differ in length");
  const bool* m = view.data<bool>();
  c.missing.assign(m, m + view.count<bool>());
  return c;
}

// True for the two texts person_revert writes for a missing part. The whole text must match, case
// included: "NaN" is kept as a value.
bool is_marker(PyObject* part) {
  return PyUnicode_CompareWithASCIIString(part, "<NA>") == 0 || PyUnicode_CompareWithASCIIString(part, "nan") == 0;
}

// Splits at the first k - 1 bars only, so the last child takes the rest: with three children
// "a|b|c|d" gives "a", "b" and "c|d", while "a" gives "a" and two missing values.
Obj person_convert(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj frame_columns = df.attr("columns");
  if (!frame_columns.contains(name)) tr::raise(PyExc_KeyError);
  Obj names = child_names(self);
  Py_ssize_t k = names.len();
  for (Py_ssize_t i = 0; i < k; ++i) {
    Obj c = names.item(i);
    // A child may bear the person column's own name, since that column is dropped before the
    // inserts. A clash with another column or with an earlier child is refused.
    if ((!c.eq(name).truthy() && frame_columns.contains(c)) ||
        Obj::checked(PySequence_GetSlice(names.get(), 0, i)).contains(c))
      raise_exists(c);
  }
  Obj position = frame_columns.method("get_loc", name);
  // pandas answers get_loc with an int only for a label held once; a repeated label gives a slice
  // or a boolean mask, which is no insert position.
  if (!PyLong_CheckExact(position.get())) raise_value_error(cat({tr::str("column "), text_of(name),
                                                                  tr::str(" occurs more than once in the frame")}));
  ColumnCells cells = cells_of(s, df.item(name));
  Py_ssize_t n = PyList_GET_SIZE(cells.values.get());

  std::vector<Obj> parts(static_cast<std::size_t>(k));
  // PyList_SET_ITEM neither checks bounds nor releases an old item, so the loops below write each
  // of the n slots of each list exactly once.
  for (Obj& p : parts) p = tr::new_list(n);
  Obj bar = tr::str("|");
  for (Py_ssize_t r = 0; r < n; ++r) {
    Obj split;
    if (!cells.missing[static_cast<std::size_t>(r)]) {
      Obj value = Obj::borrow(PyList_GET_ITEM(cells.values.get(), r));
      // Values other than exact str are split by their str() text.
      Obj text = PyUnicode_CheckExact(value.get()) ? value : Obj::checked(PyObject_Str(value.get()));
      // a single child takes the whole text: there is nothing to split
      split = k == 1 ? Obj::checked(PyList_New(0)) : Obj::checked(PyUnicode_Split(text.get(), bar.get(), k - 1));
      if (k == 1 && PyList_Append(split.get(), text.get()) < 0) tr::throw_error();
    }
    // A missing person leaves split null and counts as zero parts, so every child gets NA in that
    // row.
    Py_ssize_t got = split.null() ? 0 : PyList_GET_SIZE(split.get());
    for (Py_ssize_t i = 0; i < k; ++i) {
      PyObject* part = i < got ? PyList_GET_ITEM(split.get(), i) : nullptr;
      // a missing person, a part it lacks and the texts that joining writes
      // for a missing part are all missing values
      PyObject* v = (part == nullptr || is_marker(part)) ? s.NA.get() : part;
      // PyList_SET_ITEM takes over a reference, but v is borrowed from split or is the shared NA,
      // so it needs one of its own.
      Py_INCREF(v);
      PyList_SET_ITEM(parts[static_cast<std::size_t>(i)].get(), r, v);
    }
  }

  // Dropping first frees the name and makes the old position the right place to insert: in id,
  // person, age the position is 1, and two children land at 1 and 2, before age.
  df.method("drop", kw("columns", name), kw("inplace", true));
  long long at = position.as_ll();
  for (Py_ssize_t i = 0; i < k; ++i) df.method("insert", at + i, names.item(i), parts[static_cast<std::size_t>(i)]);
  return {};
}

// Joins the children's cells with bars in keys() order, the order person_convert splits by, and
// puts the result where the leftmost child stood.
Obj person_revert(Args& a) {
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj name = self.attr("name");
  Obj names = child_names(self);
  Py_ssize_t k = names.len();
  Obj frame_columns = df.attr("columns");
  long long position = -1;
  for (Py_ssize_t i = 0; i < k; ++i) {
    Obj loc = frame_columns.method("get_loc", names.item(i));
    if (!PyLong_CheckExact(loc.get()))
      raise_value_error(cat({tr::str("column "), text_of(names.item(i)), tr::str(" occurs more than once in the frame")}));
    long long p = loc.as_ll();
    // Keeps the smallest position. No child lies to the left of it, so it still holds after all
    // children are dropped.
    if (position < 0 || p < position) position = p;
  }
  // A column already bearing the person's name is accepted only when it is one of the children, as
  // those are dropped before the insert.
  if (frame_columns.contains(name) && !names.contains(name)) raise_exists(name);

  std::vector<ColumnCells> columns;
  columns.reserve(static_cast<std::size_t>(k));
  Py_ssize_t n = -1;
  // child_names guarantees at least one child, so n has left its -1 by the time it sizes the
  // joined list.
  for (Py_ssize_t i = 0; i < k; ++i) {
    columns.push_back(cells_of(s, df.item(names.item(i))));
    Py_ssize_t len = PyList_GET_SIZE(columns.back().values.get());
    if (n >= 0 && len != n) tr::raise(PyExc_ValueError, "the child columns differ in length");
    n = len;
  }
  Obj bar = tr::str("|"), na_text = tr::str("<NA>"), nan_text = tr::str("nan");
  Obj joined = tr::new_list(n);
  // One list serves all rows: each row overwrites all k slots, and the join copies the texts out
  // before the next row starts.
  Obj row = tr::new_list(k);
  for (Py_ssize_t r = 0; r < n; ++r) {
    bool any = false;
    for (const ColumnCells& c : columns) any = any || !c.missing[static_cast<std::size_t>(r)];
    if (!any) {
      // no part at all: the person itself is missing, as splitting reads it
      Py_INCREF(s.NA.get());
      PyList_SET_ITEM(joined.get(), r, s.NA.get());
      continue;
    }
    for (Py_ssize_t i = 0; i < k; ++i) {
      const ColumnCells& c = columns[static_cast<std::size_t>(i)];
      PyObject* v = PyList_GET_ITEM(c.values.get(), r);
      Obj text;
      // The parts "Ann", None and a float NaN join to "Ann|<NA>|nan"; is_marker turns the last two
      // back into missing values on splitting.
      if (c.missing[static_cast<std::size_t>(r)]) {
        // never the text of None: splitting again must give a missing value
        text = PyFloat_Check(v) ? nan_text : na_text;
      } else if (PyUnicode_CheckExact(v)) {
        text = Obj::borrow(v);
      } else {
        text = Obj::checked(PyObject_Str(v));
      }
      // PyList_SetItem, unlike the macro, releases the text left from the row before; it also
      // takes over the reference that release() gives up.
      if (PyList_SetItem(row.get(), i, text.release()) < 0) tr::throw_error();
    }
    PyList_SET_ITEM(joined.get(), r, Obj::checked(PyUnicode_Join(bar.get(), row.get())).release());
  }

  df.method("drop", kw("columns", names), kw("inplace", true));
  df.method("insert", position, name, joined);
  return {};
}

// The imports come before the class definition because its signatures use their names, such as
// String, PersonLabels and Optional.
void exec_person(const Obj& m, State& s) {
  tr::from_import(m, "dataclasses", {"asdict"});
  tr::from_import(m, "typing", {"Dict", "Optional", "Sequence", "Tuple", "Union"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.util.locale.locale", {"Provider", "_validate_locales"});
  tr::from_import(m, "tessaly.config", {"PersonLabels"});
  tr::from_import(m, "tessaly.metadata.value.categorical", {"String"});
  s.asdict = tr::get(m, "asdict");
  s.Provider = tr::get(m, "Provider");
  s.validate_locales = tr::get(m, "_validate_locales");
  s.PersonLabels = tr::get(m, "PersonLabels");
  s.String = tr::get(m, "String");
  s.NA = s.pd.attr("NA");

  tr::ClassDef c("Person", "String", "Describe values in a dataset containing personal information.");
  c.method("__init__",
           "(self, name: str, children: Optional[Sequence[String]] = None, "
           "categories: Optional[Sequence[str]] = None, nan_freq: Optional[float] = None, "
           "num_rows: Optional[int] = None, labels: PersonLabels = PersonLabels(), "
           "locales: Optional[Union[str, Sequence[str]]] = None)",
           &person_init);
  c.property("params", "(self) -> Dict[str, str]", &person_params);
  c.property("labels", "(self) -> PersonLabels", &person_labels);
  c.method("extract", "(self, df: pd.DataFrame) -> 'Person'", &person_extract);
  c.method("convert_df_for_children", "(self, df: pd.DataFrame) -> None", &person_convert);
  c.method("revert_df_from_children", "(self, df: pd.DataFrame) -> None", &person_revert);
  c.method("to_dict", "(self) -> Dict[str, object]", &person_to_dict);
  c.classmethod("from_dict", "(cls, d: Dict[str, object]) -> 'Person'", &person_from_dict);
  // Being static, it receives locales as its first argument, with no self before it; person_init
  // still calls it through self.
  c.staticmethod("_format_and_validate_locales",
                 "(locales: Optional[Union[str, Sequence[str]]]) -> Optional[Tuple[str, ...]]",
                 &person_format_locales);
  s.Person = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_person, "The person column-group meta: Person.")
