// tessaly.metadata.rules.logic: the logic nodes of a rule tree.
//
//   LogicOperator   > Not, IsNull, Negate     (one operand)
//   LogicComparator > And, Or                 (any number of operands)
//
// Not hands augmentation down with the inverse flag flipped; IsNull drives
// the first column beneath it to a missing value (or, inverted, to a value
// of the column's kind).  And and Or clean their operands once, when built:
// None and unhappy-flow nodes dropped, operands of their own class flattened
// one level, repeats removed; their merged augmentation gives a column that
// several operands drive to the operand of the highest priority.
#include "rule_text.hpp"

using rules::cat;
using rules::Kind;
using rules::pd_text;
using rules::sql_text;
using rules::text;
using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// Holds the Python objects the handlers need, one set per module. exec_logic fills it in as it
// imports names and creates classes. A handler reads these fields only when it is called, so it
// may use a class that was created after its own.
struct State {
  Obj logger, np, np_random, np_nan, np_datetime64, np_integer, np_floating, Column, UnhappyFlowNode;
  rules::KindTypes kinds;
  Obj LogicOperator, Not, IsNull, Negate, LogicComparator, And, Or;
  Obj partial, gen_null, gen_not_null;
};

State& st(Args& a) { return a.state<State>(); }

// Builds functools.partial(fn, *args). PyTuple_SET_ITEM takes over a reference without adding one,
// so each slot gets a fresh copy that is released into it. With {self, column_name} the result
// still waits for one argument, the row; with {} it is a plain wrapper round fn.
Obj bind(State& s, const Obj& fn, std::initializer_list<Obj> args) {
  std::vector<Obj> v(args);
  Obj t = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(v.size() + 1)));
  PyTuple_SET_ITEM(t.get(), 0, Obj(fn).release());
  for (std::size_t i = 0; i < v.size(); ++i) PyTuple_SET_ITEM(t.get(), i + 1, Obj(v[i]).release());
  return Obj::checked(PyObject_Call(s.partial.get(), t.get(), nullptr));
}

// operand.get_augment_func(inverse=inverse, **extra)
Obj augment_of(const Obj& operand, const Obj& inverse, const Obj& extra) {
  Obj kwargs = tr::new_dict();
  // The flag goes in before the extra keywords, so an "inverse" key in extra would replace it. A
  // null extra means there is nothing to add.
  kwargs.setitem("inverse", inverse);
  if (!extra.null() && PyDict_Update(kwargs.get(), extra.get()) < 0) tr::throw_error();
  // PyObject_Call demands a real tuple for the positional arguments, even when there are none.
  Obj no_args = Obj::checked(PyTuple_New(0));
  return Obj::checked(PyObject_Call(operand.attr("get_augment_func").get(), no_args.get(), kwargs.get()));
}

// ============================================================================
// LogicOperator

Obj operator_init(Args& a) {
  Obj self = a[0], argument = a[1];
  // The operand is stored before the base constructor runs, so it is already there if that
  // constructor looks at the node.
  self.setattr("argument", argument);
  tr::super(st(a).LogicOperator, self).method("__init__");
  return {};
}

// Shared by Not, IsNull and Negate. It names LogicOperator directly instead of using super, so a
// change of base class has to be made here too.
Obj operator_subclass_init(Args& a) {
  Obj self = a[0], argument = a[1];
  st(a).LogicOperator.attr("__init__").call(self, argument);
  return {};
}

Obj operator_repr(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0];
  // The operand's own text goes between the parentheses, so the output nests with the tree. The
  // guard above stays in force until that nested text is built.
  return cat({text(self.attr("__class__").attr("__name__")), tr::str("("), text(self.attr("argument")),
              tr::str(")")});
}

Obj operator_get_children(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0];
  // An operator does not list itself or its operand: it passes on what the operand reports, so
  // Not(IsNull(c)) has the children of c. The result comes from another node, hence the check that
  // it really is a list.
  return rules::expect(self.attr("argument").method("get_children"), &PyList_Type, "list");
}

// ============================================================================
// Not

Obj not_init_check_double_neg(Args& a) {
  // A static method, so slot 0 is the rule and not a node. It negates the rule without stacking
  // two negations: given Not(r) it returns the existing r, given r it returns a new Not(r).
  // Calling Not itself does no such folding.
  Obj argument = a[0];
  State& s = st(a);
  if (tr::isinstance(argument, s.Not)) return argument.attr("argument");
  return s.Not.call(argument);
}

Obj not_to_pd_str(Args& a) {
  Obj self = a[0], df_name = a[1];
  // The outer parentheses keep the negation one term when And or Or joins it with & or |.
  return cat({tr::str("(~"), pd_text(self.attr("argument"), df_name), tr::str(")")});
}

Obj not_to_sql_str(Args& a) {
  Obj self = a[0];
  // No parentheses are needed round a null test, because NOT binds looser than IS NULL: NOT x IS
  // NULL reads as NOT (x IS NULL).
  return cat({tr::str("NOT "), sql_text(self.attr("argument"))});
}

Obj not_get_augment_func(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0], inverse = a[1], kwargs = a[2];
  // Each Not on the way down flips the flag once, so two nested ones cancel out: false becomes
  // true at the outer node and false again at the inner one. The other keywords travel on
  // unchanged.
  Obj flipped = tr::boolean(!inverse.truthy());
  return rules::expect(augment_of(self.attr("argument"), flipped, kwargs), &PyDict_Type, "dict");
}

// ============================================================================
// IsNull

Obj isnull_to_pd_str(Args& a) {
  Obj self = a[0], df_name = a[1];
  // The method call binds tighter than an arithmetic sign, so the operand's text has to be a
  // closed term. Negate supplies one: (-x) becomes ((-x).isna()).
  return cat({tr::str("("), pd_text(self.attr("argument"), df_name), tr::str(".isna())")});
}

Obj isnull_to_sql_str(Args& a) {
  Obj self = a[0];
  return cat({sql_text(self.attr("argument")), tr::str(" IS NULL")});
}

Obj gen_null(Args& a) {  // (_): the rule holds
  // The argument is ignored. NaN counts as missing for the isna() test that to_pd_str writes.
  return st(a).np_nan;
}

// (node, column_name, row): a present value of the column's kind, so the
// row breaks the null test whatever the column holds.
Obj gen_not_null(Args& a) {
  Obj node = a[0], column_name = a[1], row = a[2];
  State& s = st(a);
  Kind kind = rules::column_kind(s.kinds, node, column_name, row);
  // Drawn for every kind, from 0 to 99, so a date uses two draws. Moving this line into the cases
  // would change the values produced under a fixed NumPy seed. A draw of 42 gives 42.0, False,
  // "42" or 42, depending on the kind.
  Obj drawn = s.np_random.method("randint", 100);
  switch (kind) {
    case Kind::Float: return tr::floating(static_cast<double>(drawn.as_ll()));
    case Kind::Boolean: return tr::boolean(drawn.as_ll() % 2 == 1);
    case Kind::Text: return text(drawn);
    case Kind::Date: {
      // a second between 1970 and 2038
      Obj seconds = s.np_random.method("randint", 0, 2147483647LL);
      // randint excludes its upper bound, so the largest value is 2147483646 seconds after the
      // epoch, which still fits a signed 32-bit integer.
      return s.np_datetime64.call(seconds, "s");
    }
    // Integers use the draw as it is, through the return below. With no default label, a compiler
    // can warn when a new Kind is not handled here.
    case Kind::Integer: break;
  }
  return drawn;
}

// Returns a map with one entry at most. Children that are not columns are logged and skipped, and
// the first column ends the search: for children [v, c1, c2], where v is no column, there is one
// warning, c1 gets a function and c2 is left alone. Further keywords are accepted but not used.
Obj isnull_get_augment_func(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0], inverse = a[1];
  State& s = st(a);
  Obj children = self.attr("argument").method("get_children");
  for (const Obj& item : tr::items(children)) {
    if (tr::isinstance(item, s.Column)) {
      Obj column_name = item.attr("column_name");
      // Both branches leave a callable that takes just the row. The inverted one has the node and
      // column name bound in front, since gen_not_null needs them to find the kind.
      Obj fn = inverse.truthy() ? bind(s, s.gen_not_null, {self, column_name}) : bind(s, s.gen_null, {});
      Obj d = tr::new_dict();
      d.setitem(column_name, fn);
      return d;
    }
    s.logger.method("warning", cat({tr::str("Unable to generate null for "), text(item)}));
  }
  // An empty map means that this rule drives no column; a comparator merging it gains nothing from
  // it.
  return tr::new_dict();
}

// ============================================================================
// Negate

Obj negate_to_pd_str(Args& a) {
  Obj self = a[0], df_name = a[1];
  return cat({tr::str("(-"), pd_text(self.attr("argument"), df_name), tr::str(")")});
}

// In SQL "--" opens a comment: the operand is always parenthesised, so a
// negative operand can never turn the rest of the text into one.
Obj negate_to_sql_str(Args& a) {
  Obj self = a[0];
  // Negate(Negate(x)) gives -(-(x)), with a parenthesis between the two signs.
  return cat({tr::str("-("), sql_text(self.attr("argument")), tr::str(")")});
}

// ============================================================================
// LogicComparator

Obj comparator_init(Args& a) {
  Obj self = a[0], arguments = a[1];
  // For And and Or this check sees the list after nary_init has cleaned it, so a list holding
  // nothing but None is refused like an empty one.
  if (arguments.len() == 0) tr::raise(PyExc_ValueError, "Given empty list of arguments");
  self.setattr("arguments", arguments);
  // Works on the attribute just set, so the assignment has to come first. It then replaces that
  // attribute with the list without repeats.
  self.method("_clean_args");
  tr::super(st(a).LogicComparator, self).method("__init__");
  return {};
}

Obj comparator_iter(Args& a) {
  Obj self = a[0];
  // read once, when iteration starts
  Obj frozen = Obj::checked(PySequence_Tuple(self.attr("arguments").get()));
  // The iterator holds its own reference to the tuple, which therefore outlives this call.
  // Replacing or editing arguments during a loop does not disturb it.
  return Obj::checked(PyObject_GetIter(frozen.get()));
}

// Keeps the first of equal operands and the order of the rest: [a, b, a] becomes [a, b]. Equality
// is Python's, identity first and then ==, so operands need not be hashable, but the cost grows
// with the square of their number. The result is a new list; the caller's list is not touched.
Obj comparator__clean_args(Args& a) {
  Obj self = a[0];
  Obj kept = tr::new_list();
  for (const Obj& op : tr::items(self.attr("arguments"))) {
    int found = PySequence_Contains(kept.get(), op.get());
    // A negative answer means that a comparison raised, and the Python error is already set.
    if (found < 0) tr::throw_error();
    if (!found) kept.method("append", op);
  }
  self.setattr("arguments", kept);
  return {};
}

// Static, so slot 0 is the list itself. The result may be empty; comparator_init is the one that
// rejects that.
Obj comparator_clean_args(Args& a) {
  Obj arguments = a[0];
  State& s = st(a);
  Obj out = tr::new_list();
  for (const Obj& op : tr::items(arguments))
    if (!op.is_none() && !tr::isinstance(op, s.UnhappyFlowNode)) out.method("append", op);
  return out;
}

Obj comparator_repr(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0];
  std::vector<Obj> parts;
  for (const Obj& op : tr::items(self.attr("arguments"))) parts.push_back(Obj::checked(PyObject_Repr(op.get())));
  return cat({text(self.attr("__class__").attr("__name__")), tr::str("(["), rules::join(", ", parts),
              tr::str("])")});
}

// The body of LogicComparator.to_pd_str, which And and Or override.
Obj raise_not_implemented(Args&) { tr::raise(PyExc_NotImplementedError); }

// The merge priority of an operand whose column another operand drives too:
// 1 for a negated null test, 2 for any other negation, 3 for the rest.
int pass_of(State& s, const Obj& op) {
  // The number is the pass in which the operand is merged. Later passes overwrite earlier ones, so
  // 3 has the last word. A plain IsNull is not a Not and falls in pass 3.
  if (!tr::isinstance(op, s.Not)) return 3;
  return tr::isinstance(op.attr("argument"), s.IsNull) ? 1 : 2;
}

// Copies the pairs of map into merged, where a column already present gets the newer function.
// When keys is given it records each column with its repeats, which is how the caller notices that
// two operands share one.
void merge_into(const Obj& merged, const Obj& map, std::vector<Obj>* keys) {
  for (const Obj& pair : tr::items(map.method("items"))) {
    std::vector<Obj> kv = tr::items(pair);
    if (kv.size() != 2)
      tr::raise(PyExc_ValueError, "Given augmentation map holds an item that is not a (column, callable) pair");
    if (keys) keys->push_back(kv[0]);
    merged.setitem(kv[0], kv[1]);
  }
}

// Merges once in operand order, then again by priority if a column came up twice. Take a
// comparison on x followed by Not(IsNull(x)): two keys but one distinct column, so the passes run.
// The negated null test is written in pass 1 and the comparison in pass 3, which wins although it
// stands first. Within one pass the later operand wins.
Obj comparator_get_augment_func(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0], inverse = a[1];
  State& s = st(a);
  std::vector<Obj> operands = tr::items(self.attr("arguments"));
  Obj merged = tr::new_dict();
  std::vector<Obj> affected;
  // The flag reaches the operands as it came, but the node's own extra keywords are not handed on.
  for (const Obj& op : operands) merge_into(merged, augment_of(op, inverse, Obj()), &affected);
  Obj distinct = Obj::checked(PySet_New(nullptr));
  for (const Obj& k : affected)
    if (PySet_Add(distinct.get(), k.get()) < 0) tr::throw_error();
  // Equal counts mean that no column was driven twice, so the order of merging made no difference.
  if (static_cast<std::size_t>(distinct.len()) == affected.size()) return merged;
  for (int pass = 1; pass <= 3; ++pass)
    for (const Obj& op : operands)
      if (pass_of(s, op) == pass) merge_into(merged, augment_of(op, inverse, Obj()), nullptr);
  return merged;
}

Obj comparator_get_children(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0];
  Obj out = tr::new_list();
  // Children are appended in operand order and repeats stay: two operands on the same column both
  // contribute to the list.
  for (const Obj& op : tr::items(self.attr("arguments"))) out.method("extend", op.method("get_children"));
  return out;
}

// ============================================================================
// And, Or

Obj nary_init(Args& a) {
  // The order matters. Flattening comes before the base constructor removes repeats, so And([a,
  // And([a, b])]) goes through [a, a, b] and ends as [a, b]. The calls go through self, so each
  // class uses its own clean_and_args.
  Obj self = a[0], arguments = a[1];
  Obj cleaned = self.method("clean_args", arguments);
  Obj flattened = self.method("clean_and_args", cleaned);
  st(a).LogicComparator.attr("__init__").call(self, kw("arguments", flattened));
  return {};
}

// One level is enough for nested nodes built by their constructor, as they flattened their own
// operands then. An Or inside an And stays whole, since own is the class being built. Without a
// nested node the input list itself is returned, not a copy.
Obj flatten(const Obj& arguments, const Obj& own) {
  std::vector<Obj> items = tr::items(arguments);
  bool any = false;
  for (const Obj& op : items) any = any || tr::isinstance(op, own);
  if (!any) return arguments;
  Obj out = tr::new_list();
  for (const Obj& op : items) {
    if (tr::isinstance(op, own)) out.method("extend", op.attr("arguments"));
    else out.method("append", op);
  }
  return out;
}
Obj and_clean_and_args(Args& a) { return flatten(a[1], st(a).And); }
Obj or_clean_and_args(Args& a) { return flatten(a[1], st(a).Or); }

// A null df_name selects SQL text, otherwise pandas text is built for that frame. The outer
// parentheses let the result stand inside another And or Or, as in ((a & b) | c).
Obj joined(const Obj& self, const char* sep, const Obj* df_name) {
  rules::Depth guard(" while walking a rule");
  std::vector<Obj> parts;
  for (const Obj& op : tr::items(self.attr("arguments"))) {
    // An operand that tests false in Python is left out, along with its separator.
    if (!op.truthy()) continue;
    parts.push_back(df_name ? pd_text(op, *df_name) : sql_text(op));
  }
  return cat({tr::str("("), rules::join(sep, parts), tr::str(")")});
}
Obj and_to_pd_str(Args& a) {
  Obj df_name = a[1];
  return joined(a[0], " & ", &df_name);
}
Obj and_to_sql_str(Args& a) { return joined(a[0], " AND ", nullptr); }
Obj or_to_pd_str(Args& a) {
  Obj df_name = a[1];
  return joined(a[0], " | ", &df_name);
}
Obj or_to_sql_str(Args& a) { return joined(a[0], " OR ", nullptr); }

// ============================================================================

const char* kPd = "(self, df_name: str) -> str";
const char* kSql = "(self) -> str";
// The handlers read their arguments in signature order: self, inverse, then the gathered keywords
// as slot 2.
const char* kAugment = "(self, inverse: bool, **kwargs) -> Dict[str, Callable]";
const char* kOpInit = "(self, argument: GenericRule) -> None";

void exec_logic(const Obj& m, State& s) {
  tr::import_as(m, "logging", "logging");
  tr::from_import(m, "abc", {"abstractmethod"});
  tr::from_import(m, "typing", {"Callable", "Dict", "List"});
  tr::import_as(m, "numpy", "np");
  tr::from_import(m, "tessaly.metadata.rules.node", {"Column", "GenericRule", "UnhappyFlowNode"});
  // The expression is given as text and refers to logging, so the import above has to come first.
  s.logger = tr::define(m, "logger", "logging.getLogger(__package__)");

  s.np = tr::get(m, "np");
  s.np_random = s.np.attr("random");
  s.np_nan = s.np.attr("nan");
  s.np_datetime64 = s.np.attr("datetime64");
  s.np_integer = s.np.attr("integer");
  s.np_floating = s.np.attr("floating");
  // The fields are filled by position, so this order must match the declaration of KindTypes.
  s.kinds = rules::KindTypes{s.np_datetime64, tr::import("datetime").attr("date"), s.np_floating, s.np_integer,
                             s.np.attr("bool_")};
  s.Column = tr::get(m, "Column");
  s.UnhappyFlowNode = tr::get(m, "UnhappyFlowNode");
  s.partial = tr::import("functools").attr("partial");
  s.gen_null = tr::function(m, "_null", "(_)", &gen_null);
  s.gen_not_null = tr::function(m, "_not_null", "(node, column_name, row)", &gen_not_null);

  // For methods that return what an operand gave them. They check the result's type themselves
  // with rules::expect.
  const tr::Opts delegated{.unchecked = "return"};
  {
    // Bases are given by name, so a base class is created before the classes that build on it.
    tr::ClassDef c("LogicOperator", "GenericRule");
    c.method("__init__", kOpInit, &operator_init);
    c.method("__repr__", "(self)", &operator_repr);
    c.method("get_children", "(self) -> List[GenericRule]", &operator_get_children, delegated);
    s.LogicOperator = c.create(m);
  }
  {
    tr::ClassDef c("Not", "LogicOperator");
    c.method("__init__", kOpInit, &operator_subclass_init);
    c.staticmethod("init_check_double_neg", "(argument: GenericRule) -> GenericRule", &not_init_check_double_neg);
    c.method("to_pd_str", kPd, &not_to_pd_str);
    c.method("to_sql_str", kSql, &not_to_sql_str);
    c.method("get_augment_func", kAugment, &not_get_augment_func, delegated);
    s.Not = c.create(m);
  }
  {
    tr::ClassDef c("IsNull", "LogicOperator");
    c.method("__init__", kOpInit, &operator_subclass_init);
    c.method("to_pd_str", kPd, &isnull_to_pd_str);
    c.method("to_sql_str", kSql, &isnull_to_sql_str);
    c.method("get_augment_func", kAugment, &isnull_get_augment_func);
    s.IsNull = c.create(m);
  }
  {
    // Negate defines no get_augment_func of its own, so the lookup goes on to its bases.
    tr::ClassDef c("Negate", "LogicOperator");
    c.method("__init__", kOpInit, &operator_subclass_init);
    c.method("to_pd_str", kPd, &negate_to_pd_str);
    c.method("to_sql_str", kSql, &negate_to_sql_str);
    s.Negate = c.create(m);
  }
  {
    tr::ClassDef c("LogicComparator", "GenericRule");
    c.method("__init__", "(self, arguments: List[GenericRule]) -> None", &comparator_init);
    c.method("__iter__", "(self)", &comparator_iter);
    c.method("_clean_args", "(self) -> None", &comparator__clean_args);
    c.staticmethod("clean_args", "(arguments)", &comparator_clean_args);
    c.method("__repr__", "(self)", &comparator_repr);
    c.method("to_pd_str", kPd, &raise_not_implemented);
    c.method("get_augment_func", kAugment, &comparator_get_augment_func);
    c.method("get_children", "(self) -> List[GenericRule]", &comparator_get_children);
    s.LogicComparator = c.create(m);
    // Taken from the class dictionary to reach the stored function itself, which then carries the
    // same mark that abc.abstractmethod sets.
    Obj abstract = s.LogicComparator.attr("__dict__").item("to_pd_str");
    abstract.setattr("__isabstractmethod__", tr::boolean(true));
  }
  {
    tr::ClassDef c("And", "LogicComparator");
    c.method("__init__", "(self, arguments)", &nary_init);
    c.method("clean_and_args", "(self, arguments)", &and_clean_and_args);
    c.method("to_pd_str", kPd, &and_to_pd_str);
    c.method("to_sql_str", kSql, &and_to_sql_str);
    s.And = c.create(m);
  }
  {
    tr::ClassDef c("Or", "LogicComparator");
    c.method("__init__", "(self, arguments)", &nary_init);
    c.method("clean_and_args", "(self, arguments)", &or_clean_and_args);
    c.method("to_pd_str", kPd, &or_to_pd_str);
    c.method("to_sql_str", kSql, &or_to_sql_str);
    s.Or = c.create(m);
  }
}

}  // namespace

TR_MODULE(State, exec_logic, "The logic nodes of a rule tree: Not, IsNull, Negate, And, Or.")
