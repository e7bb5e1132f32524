// tessaly.metadata.rules.marginals: explicit marginal distributions as rules.
//
//   Marginals (a read-only mapping: column -> [(rule, probability)])
//   TrueRule  (the rule that holds on every row)
//
// A caller gives, per column, (category, probability) pairs.  A category of
// a discrete column becomes an equality with the column, one of a continuous
// column an interval text parsed into a range rule (a date interval for a
// date-time column).  get_joined_probs joins one pair per column into a
// conjunction carrying the product of the probabilities, for every
// combination in odometer order.
#include "rule_text.hpp"

using rules::cat;
using rules::text;
using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// Holds the imported classes, parsers and NumPy functions, filled once by exec_marginals. TrueRule
// is created last there, yet get_joined_probs can use it because it reads the field when called.
struct State {
  Obj np, builtin_sum, product;
  Obj DateTime, ContinuousModel, DiscreteModel, Equals, Value, InvalidMarginal, And, Column;
  Obj parse_date_interval, parse_float_interval, check_frame_name;
  Obj Marginals, TrueRule;
};

State& st(Args& a) { return a.state<State>(); }

// Gives the text of the type object, such as <class 'int'>. Py_TYPE returns a borrowed reference,
// hence borrow and not steal.
Obj type_text(const Obj& v) { return text(Obj::borrow(reinterpret_cast<PyObject*>(Py_TYPE(v.get())))); }

// The message must end with an opening quote, as the closing one is added here.
[[noreturn]] void wrong_type(const char* message, const Obj& v) {
  rules::raise_text(PyExc_TypeError, cat({tr::str(message), type_text(v), tr::str("'")}));
}

// Joins the parts into one InvalidMarginal message. It does not return, so callers need no return
// after it.
[[noreturn]] void invalid(State& s, std::initializer_list<Obj> parts) {
  rules::raise_text(s.InvalidMarginal, cat(parts));
}

// `first, second = entry`, with the interpreter's own unpacking errors
void unpack_pair(const Obj& entry, Obj& first, Obj& second) {
  PyObject* it = PyObject_GetIter(entry.get());
  if (!it) {
    // Only a TypeError is reworded; any other error raised while the iterator is made reaches the
    // caller as it is.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(entry.get())->tp_name);
    }
    tr::throw_error();
  }
  Obj iter = Obj::steal(it);
  Obj got[2];
  for (int i = 0; i < 2; ++i) {
    got[i] = Obj::steal(PyIter_Next(iter.get()));
    if (got[i].null()) {
      // A null item means either the end of the iterator or an error inside it, and only the error
      // indicator tells which. At a plain end, i is the number of items already read.
      if (PyErr_Occurred()) tr::throw_error();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      tr::throw_error();
    }
  }
  // A third read is the only way to learn that the entry is too long. If it yields nothing, the
  // check after it separates a clean end from a failure.
  Obj extra = Obj::steal(PyIter_Next(iter.get()));
  if (!extra.null()) tr::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (PyErr_Occurred()) tr::throw_error();
  // The outputs are assigned only after the whole entry has proved to hold exactly two items.
  first = got[0];
  second = got[1];
}

// ============================================================================
// Module functions

Obj validate_marginal_types(Args& a) {
  // Checks shapes and types only, and stops at the first mismatch. Subclasses pass, so True is
  // accepted as an int. A number is a valid category here even for a continuous column; the parser
  // refuses it later, once the model is known.
  Obj explicit_marginals = a[0];
  for (const Obj& pair : tr::items(explicit_marginals.method("items"))) {
    Obj col = pair.item(0), marginal = pair.item(1);
    if (!PyUnicode_Check(col.get())) wrong_type("column name in explicit marginals must be type str, got type '", col);
    if (!PyList_Check(marginal.get()))
      wrong_type("marginals for each column must be contained in a list, got type '", marginal);
    for (const Obj& entry : tr::items(marginal)) {
      Obj category, probability;
      unpack_pair(entry, category, probability);
      if (!PyUnicode_Check(category.get()) && !PyLong_Check(category.get()) && !PyFloat_Check(category.get()))
        wrong_type("rule in marginal must be type str, got type '", category);
      if (!PyFloat_Check(probability.get()) && !PyLong_Check(probability.get()))
        wrong_type("marginal probabilities must be numeric, got type '", probability);
    }
  }
  return {};
}

// Checks one column in a fixed order: the sum, each probability's range, then whether the model
// knows the column. An unknown column with a bad sum is therefore reported for its sum.
Obj validate_marginal_values(Args& a) {
  Obj col = a[0], cond = a[1], df_model = a[2];
  State& s = st(a);
  std::vector<Obj> entries = tr::items(cond);
  Obj probabilities = tr::new_list();
  for (const Obj& entry : entries) probabilities.method("append", entry.item(1));
  Obj total = s.builtin_sum.call(probabilities, tr::integer(0));
  // The tolerance is about 0.00001 by NumPy's defaults, so rounding in ten times 0.1 does no harm.
  // An empty list sums to 0 and is refused here, and a NaN makes the sum NaN, which is not close
  // to 1.
  if (!s.np.method("isclose", total, 1.0).truthy())
    invalid(s, {tr::str("Marginal probabilities do not add up to 1 for '"), col, tr::str("'")});
  // Probabilities below 0 or above 1 can still add up to 1, yet describe no
  // distribution.
  for (const Obj& p : tr::items(probabilities))
    if (p.lt(tr::integer(0)).truthy() || p.gt(tr::integer(1)).truthy())
      invalid(s, {tr::str("Marginal probability "), text(p), tr::str(" for '"), col,
                  tr::str("' lies outside [0, 1]")});
  int found = PySequence_Contains(df_model.get(), col.get());
  // A negative result means that the membership test itself raised.
  if (found < 0) tr::throw_error();
  if (!found)
    invalid(s, {tr::str("Column '"), col, tr::str("' not found in learned values for the given synthesizer.")});
  return {};
}

Obj parse_rule_from_explicit_marginal(Args& a) {
  Obj col = a[0], category = a[1], df_model = a[2];
  State& s = st(a);
  Obj model = df_model.item(col);
  // Stays null until a branch below builds a rule; the null test further down relies on that. The
  // two model tests are independent, so for a model of both classes the continuous result would
  // replace the discrete one.
  Obj rule;
  if (tr::isinstance(model, s.DiscreteModel)) rule = s.Equals.call(s.Column.call(col), s.Value.call(category));
  if (tr::isinstance(model, s.ContinuousModel)) {
    Obj meta = model.attr("meta");
    // An int or float gets past the type check on the input, but an interval can only be read from
    // text.
    if (!PyUnicode_Check(category.get()))
      rules::raise_text(PyExc_TypeError,
                        cat({tr::str("Rule string for column "), col,
                             tr::str(" should be an interval string, as column is continuous, got type "),
                             type_text(category)}));
    if (tr::isinstance(meta, s.DateTime)) {
      Obj date_format = meta.attr("date_format");
      // The date parser needs the format to read the interval's bounds, so a column without one is
      // refused before parsing.
      if (date_format.is_none())
        rules::raise_text(PyExc_ValueError, cat({tr::str("column "), col,
                                                 tr::str(" has not been extracted and doesn't contain a date format")}));
      rule = s.parse_date_interval.call(col, category, date_format);
    } else {
      rule = s.parse_float_interval.call(col, category);
    }
  }
  if (rule.null())
    invalid(s, {tr::str("Column '"), col, tr::str("' has a model of type "),
                text(model.attr("__class__").attr("__name__")),
                tr::str(", which is neither discrete nor continuous and takes no marginal")});
  // The rule receives the meta of the whole frame, not just that of its own column.
  rule.method("set_meta", df_model.attr("meta"));
  return rule;
}

// ============================================================================
// Marginals

Obj marginals_init(Args& a) {
  // Types are checked across the whole input before any value is looked at; after that each column
  // is validated and then parsed. The attribute is set only at the end, so a failure on the way
  // leaves no half-filled mapping on the object.
  Obj self = a[0], explicit_marginals = a[1], df_model = a[2];
  Obj module = a.module();
  tr::get(module, "_validate_marginal_types").call(explicit_marginals);
  // The helpers are looked up in the module on each construction, so a function put in their place
  // there takes effect.
  Obj validate = tr::get(module, "_validate_marginal_values");
  Obj parse = tr::get(module, "_parse_rule_from_explicit_marginal");
  Obj marginals = tr::new_dict();
  for (const Obj& pair : tr::items(explicit_marginals.method("items"))) {
    Obj col = pair.item(0), marginal = pair.item(1);
    validate.call(col, marginal, df_model);
    Obj rules_of_col = tr::new_list();
    marginals.setitem(col, rules_of_col);
    for (const Obj& entry : tr::items(marginal)) {
      Obj category, probability;
      unpack_pair(entry, category, probability);
      Obj rule = parse.call(col, category, df_model);
      // PyTuple_Pack takes its own references, so the local objects can go out of scope. The
      // probability is stored as given, without conversion.
      Obj t = Obj::checked(PyTuple_Pack(2, rule.get(), probability.get()));
      rules_of_col.method("append", t);
    }
  }
  self.setattr("marginals", marginals);
  return {};
}

Obj marginals_getitem(Args& a) {
  Obj self = a[0], k = a[1];
  // A column without marginals raises the dictionary's KeyError. Together with __iter__ and
  // __len__ this is enough for the Mapping base to supply get, items and the membership test.
  return self.attr("marginals").item(k);
}

Obj marginals_iter(Args& a) {
  Obj self = a[0];
  return Obj::checked(PyObject_GetIter(self.attr("marginals").get()));
}

Obj marginals_len(Args& a) {
  Obj self = a[0];
  return tr::integer(self.attr("marginals").len());
}

// Returns one (conjunction, probability) pair per combination, so the list is as long as the
// product of the column lengths: 2 and 3 entries give 6 pairs, while six columns of ten give a
// million. Entries with 0.4 and 0.5 join into a pair with 0.2.
Obj marginals_get_joined_probs(Args& a) {
  Obj self = a[0];
  State& s = st(a);
  Obj out = tr::new_list();
  std::vector<std::vector<Obj>> columns;
  for (const Obj& pairs : tr::items(self.attr("marginals").method("values"))) columns.push_back(tr::items(pairs));
  // Joining no columns sets no condition: one rule that holds everywhere, with the empty product
  // 1.0.
  if (columns.empty()) {
    Obj t = Obj::checked(PyTuple_Pack(2, s.TrueRule.call().get(), tr::floating(1.0).get()));
    out.method("append", t);
    return out;
  }
  // A column without entries leaves nothing to combine. The early return also keeps the loop below
  // from indexing an empty vector.
  for (const auto& c : columns)
    if (c.empty()) return out;
  // odometer: the last column turns fastest
  std::vector<std::size_t> at(columns.size(), 0);
  // Each turn emits the combination that at points to and then advances it. The loop has no
  // condition of its own; it ends when the first column wraps round.
  for (;;) {
    Obj combination = tr::new_list();
    Obj probabilities = tr::new_list();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Obj& pair = columns[i][at[i]];
      combination.method("append", pair.item(0));
      probabilities.method("append", pair.item(1));
    }
    Obj t = Obj::checked(
        PyTuple_Pack(2, s.And.call(combination).get(), s.product.call(probabilities).get()));
    out.method("append", t);
    std::size_t i = columns.size();
    while (i > 0) {
      --i;
      // Advances the last column and carries to the left. With lengths 2 and 3, position (0, 2)
      // overflows in the last place, resets it to 0 and moves on to (1, 0). From (1, 2) both
      // places overflow, and the carry out of the first one ends the method.
      if (++at[i] < columns[i].size()) break;
      at[i] = 0;
      if (i == 0) return out;
    }
  }
}

// ============================================================================
// TrueRule

Obj true_get_children(Args&) { return tr::new_list(); }

Obj true_to_pd_str(Args& a) {
  Obj df_name = a[1];
  // the frame name stands bare in the text
  st(a).check_frame_name.call(df_name);
  // For a frame named df the text is pd.Series(True, index=df.index). Sharing the frame's index
  // lets this mask line up with others built on the same frame. The name pd must be known where
  // the text is evaluated.
  return cat({tr::str("pd.Series(True, index="), df_name, tr::str(".index)")});
}

// The body of TrueRule.to_sql_str: the rule has a pandas form only.
Obj raise_not_implemented(Args&) { tr::raise(PyExc_NotImplementedError); }

// ============================================================================

void exec_marginals(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Dict", "List", "Mapping", "Tuple", "Union"});
  tr::import_as(m, "numpy", "np");
  tr::from_import(m, "tessaly.metadata.value", {"DateTime"});
  tr::from_import(m, "tessaly.model", {"ContinuousModel", "DataFrameModel", "DiscreteModel"});
  tr::from_import(m, "tessaly.metadata.rules.comparator", {"Equals", "Value"});
  tr::from_import(m, "tessaly.metadata.rules.exceptions", {"InvalidMarginal"});
  tr::from_import(m, "tessaly.metadata.rules.logic", {"And"});
  tr::from_import(m, "tessaly.metadata.rules.node", {"Column", "GenericRule"});
  tr::from_import(m, "tessaly.metadata.rules.parse", {"parse_date_interval", "parse_float_interval"});

  s.np = tr::get(m, "np");
  s.builtin_sum = tr::builtin("sum");
  s.product = s.np.attr("prod");
  s.DateTime = tr::get(m, "DateTime");
  s.ContinuousModel = tr::get(m, "ContinuousModel");
  s.DiscreteModel = tr::get(m, "DiscreteModel");
  s.Equals = tr::get(m, "Equals");
  s.Value = tr::get(m, "Value");
  s.InvalidMarginal = tr::get(m, "InvalidMarginal");
  s.And = tr::get(m, "And");
  s.Column = tr::get(m, "Column");
  s.parse_date_interval = tr::get(m, "parse_date_interval");
  s.parse_float_interval = tr::get(m, "parse_float_interval");
  // Kept in the state only, so unlike the names imported above it does not become an attribute of
  // this module.
  s.check_frame_name = tr::import("tessaly.metadata.rules.node").attr("check_frame_name");

  // Defined before the class and functions whose signatures mention it, and after Union, which its
  // text refers to.
  tr::define(m, "RuleInputType", "Union[str, int, float]");
  {
    tr::ClassDef c("Marginals", "Mapping[str, List[Tuple[GenericRule, float]]]",
                   "A mapping from column names to lists of rules, each with an associated probability.\n\n"
                   "It parses a text form of each rule instead of taking rules: a category of a discrete\n"
                   "column, or an interval text of a continuous one.  `marginals` is the underlying\n"
                   "dictionary.\n");
    c.method("__init__",
             "(self, explicit_marginals: Dict[str, List[Tuple[RuleInputType, float]]], df_model: DataFrameModel)",
             &marginals_init);
    c.method("__getitem__", "(self, k: str) -> List[Tuple[GenericRule, float]]", &marginals_getitem);
    c.method("__iter__", "(self)", &marginals_iter);
    c.method("__len__", "(self) -> int", &marginals_len);
    c.method("get_joined_probs", "(self) -> List[Tuple[GenericRule, float]]", &marginals_get_joined_probs);
    s.Marginals = c.create(m);
  }
  // These names must match the strings that marginals_init looks up. Defining them after the class
  // is fine, since the lookup happens when a Marginals is built.
  tr::def(m, "_parse_rule_from_explicit_marginal",
          "(col: str, category: RuleInputType, df_model: DataFrameModel) -> GenericRule",
          &parse_rule_from_explicit_marginal);
  tr::def(m, "_validate_marginal_values",
          "(col: str, cond: List[Tuple[RuleInputType, float]], df_model: DataFrameModel) -> None",
          &validate_marginal_values);
  tr::def(m, "_validate_marginal_types",
          "(explicit_marginals: Dict[str, List[Tuple[RuleInputType, float]]]) -> None", &validate_marginal_types);
  {
    tr::ClassDef c("TrueRule", "GenericRule", "Generic Rule that always returns true");
    c.method("get_children", "(self) -> List['GenericRule']", &true_get_children);
    c.method("to_pd_str", "(self, df_name: str) -> str", &true_to_pd_str);
    c.method("to_sql_str", "(self) -> str", &raise_not_implemented);
    s.TrueRule = c.create(m);
  }
}

}  // namespace

TR_MODULE(State, exec_marginals, "Explicit marginal distributions turned into rules with probabilities.")
