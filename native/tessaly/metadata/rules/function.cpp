// tessaly.metadata.rules.function: the scalar functions of a rule tree.
//
//   Function > Length, Upper, Lower, Right, Left, Substring, DateDifference,
//              IsDate, Concatenate, Operation > Sum, Prod, Minus, Div
//
// A function node holds its argument nodes and renders itself as pandas text
// and as SQL text; the text and slicing functions also build augmentation
// maps that generate column values for which the function yields (or, for
// the inverse, does not yield) a compared value.  Classes are found by their
// function name through the subclass tree, asked anew on every lookup.
//
// Text functions convert through pandas' "string" dtype so a missing value
// stays missing instead of becoming the text "nan".
#include "rule_text.hpp"

using rules::cat;
using rules::pd_text;
using rules::sql_text;
using rules::text;
using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// Python objects the code needs again and again, looked up once in exec_function and reached
// through st(a). Function, Right and Sum are filled in only after their classes are created, so
// code that uses them can run only once the module body has got that far.
struct State {
  Obj np_random, builtin_int, partial, get_all_subclasses, alphabet;
  Obj GenericRule, GenerationError, Column, Value, check_frame_name;
  Obj Function, Operation, Sum, Right;
  // generators bound into augmentation maps with functools.partial
  Obj gen_random, gen_const, gen_pad_after, gen_pad_before, gen_around, gen_unlike;
};

State& st(Args& a) { return a.state<State>(); }

Obj arguments_of(const Obj& self) { return self.attr("arguments"); }
// Renderers walk this vector rather than the live Python list, so the loop's bounds do not depend
// on the list while Python code runs for each argument.
std::vector<Obj> args_of(const Obj& self) { return rules::snapshot(arguments_of(self)); }

bool is_a(const Obj& o, const Obj& cls) { return tr::isinstance(o, cls); }

Obj func_name_of(const Obj& self) { return self.attr("func_name"); }

// assert with the message "<func_name> needs a value to generate data"
void check_value(const Obj& self, bool ok) {
  if (ok) return;
  std::string msg = text(func_name_of(self)).str() + " needs a value to generate data";
  tr::check(false, msg.c_str());
}

// kwargs.get("value")
Obj value_kw(const Obj& kwargs) {
  // The lookup returns a borrowed reference, or null when the key is absent; the null becomes
  // None, so callers treat a missing value and an explicit None alike.
  PyObject* v = PyDict_GetItemString(kwargs.get(), "value");
  return v ? Obj::borrow(v) : tr::none();
}

Obj int_of(State& s, const Obj& v) { return s.builtin_int.call(v); }

// numpy's randint leaves out the upper bound: draw_int(s, 1, 5) gives 1, 2, 3 or 4. An empty range
// (lo >= hi) raises an error, so callers must keep lo below hi. The draws come from numpy's global
// random state, so np.random.seed makes them repeatable.
long long draw_int(State& s, long long lo, long long hi) {
  return s.np_random.method("randint", lo, hi).as_ll();
}

// Each character is an independent draw from the hexadecimal digits in both cases, so the text is
// plain ASCII and changing its case keeps its length. A length of zero or less gives the empty
// text.
Obj random_str(State& s, long long length) {
  std::vector<Obj> chars;
  for (long long i = 0; i < length; ++i) chars.push_back(s.np_random.method("choice", s.alphabet));
  return rules::join("", chars);
}

// Every non-empty augmentation map built here has this shape: the column's name mapped to a
// callable that still expects one argument, the row.
Obj one_entry(const Obj& key, const Obj& fn) {
  Obj d = tr::new_dict();
  d.setitem(key, fn);
  return d;
}

// Builds partial(fn, *args), leaving only the row parameter open. With gen_random and a length of
// 5, the map's consumer calls result(row) and gets five random characters.
Obj bind(State& s, const Obj& fn, std::initializer_list<Obj> args) {
  std::vector<Obj> v(args);
  Obj t = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(v.size() + 1)));
  // PyTuple_SET_ITEM takes over the reference it is given, so a copy is made and released into the
  // slot; passing the caller's own reference would leave its count one short.
  PyTuple_SET_ITEM(t.get(), 0, Obj(fn).release());
  for (std::size_t i = 0; i < v.size(); ++i) PyTuple_SET_ITEM(t.get(), i + 1, Obj(v[i]).release());
  return Obj::checked(PyObject_Call(s.partial.get(), t.get(), nullptr));
}

[[noreturn]] void generation_error(State& s, std::initializer_list<Obj> parts) {
  rules::raise_text(s.GenerationError, cat(parts));
}

// ============================================================================
// Generators (bound with functools.partial; the last parameter is the row)

Obj gen_random(Args& a) {  // (length, _): fresh random text of `length`
  return random_str(st(a), a[0].as_ll());
}

Obj gen_const(Args& a) {  // (value, _): the same value on every call
  return a[0];
}

// The expected text stays at the front, so the slice [0:len(expected)] reads back exactly the
// expected value, however many characters follow.
Obj gen_pad_after(Args& a) {  // (expected, _): expected + 1..4 random characters
  State& s = st(a);
  return tr::add(a[0], random_str(s, draw_int(s, 1, 5)));
}

// The mirror image for RIGHT: the padding goes in front, so the last len(expected) characters are
// the expected value.
Obj gen_pad_before(Args& a) {  // (expected, _): 1..4 random characters + expected
  State& s = st(a);
  return tr::add(random_str(s, draw_int(s, 1, 5)), a[0]);
}

// With start 2 and expected "abc", the text is two random characters, "abc", then 1 to 4 more, so
// the slice [2:5] is "abc".
Obj gen_around(Args& a) {  // (start, expected, _): start random characters, expected, 1..4 more
  State& s = st(a);
  Obj head = random_str(s, a[0].as_ll());
  return tr::add(tr::add(head, a[1]), random_str(s, draw_int(s, 1, 5)));
}

// (length, start, stop, expected, _): random text of length + 1..4 characters
// whose slice [start:stop] is not the expected value.  A random slice hits it
// only by chance, so a hit is drawn again; a slice that always hits (an empty
// one against an empty value, possible when assertions are off) is refused
// after a bounded number of draws instead of looping.
Obj gen_unlike(Args& a) {
  State& s = st(a);
  long long length = a[0].as_ll();
  Obj start = a[1], stop = a[2], expected = a[3];
  // Start and stop stay Python objects, so a stop of None (through to the end) and a negative
  // start work just as in a Python slice.
  Obj slice = Obj::checked(PySlice_New(start.get(), stop.get(), nullptr));
  for (int attempt = 0; attempt < 64; ++attempt) {
    Obj t = random_str(s, length + draw_int(s, 1, 5));
    // Slicing a str clamps bounds that lie outside the text instead of raising, so this step needs
    // no range check of its own.
    Obj part = Obj::checked(PyObject_GetItem(t.get(), slice.get()));
    if (!part.eq(expected).truthy()) return t;
  }
  generation_error(s, {tr::str("no text found whose slice differs from '"), text(expected), tr::str("'")});
}

// ============================================================================
// Function

Obj raise_not_implemented(Args&) { tr::raise(PyExc_NotImplementedError); }

Obj function_init(Args& a) {
  Obj self = a[0], arguments = a[1];
  // Validation is looked up on the instance, so a subclass's own check runs, and it runs before
  // the list is stored: a refused list never becomes the node's arguments.
  self.method("validate_args", arguments);
  self.setattr("arguments", arguments);
  tr::super(st(a).Function, self).method("__init__");
  return {};
}

// The constructor of every subclass: the same entry test, then Function's.
Obj subclass_init(Args& a) {
  Obj self = a[0], arguments = a[1];
  // Function.__init__ is called through the class with self passed by hand; it still reaches the
  // subclass's validate_args, because that lookup goes through self.
  st(a).Function.attr("__init__").call(self, arguments);
  return {};
}

Obj function_from_name(Args& a) {
  Obj cls = a[0], func_name = a[1], arguments = a[2];
  return cls.method("from_func_name", func_name, arguments);
}

Obj function_from_func_name(Args& a) {
  Obj cls = a[0], func_name = a[1], arguments = a[2];
  State& s = st(a);
  // Class names are stored in upper case, so "left" and "Left" both find LEFT. The search starts
  // from the class it is called on: asked of Operation, it finds arithmetic functions and not LEN.
  Obj upper = func_name.method("upper");
  for (const Obj& c : tr::items(s.get_all_subclasses.call(cls))) {
    // func_name is read from the class, not from an instance. On a class that only inherits
    // Function's property, such as Operation, this gives the property object, which equals no
    // name, so the class is passed over and not built.
    if (c.attr("func_name").eq(upper).truthy()) return c.call(arguments);
  }
  rules::raise_text(PyExc_NotImplementedError,
                    cat({tr::str("Given function '"), func_name, tr::str("' not implemented")}));
}

Obj function_repr(Args& a) {
  // Arguments may be function nodes themselves, so repr comes back here once per nesting level;
  // the guard stays in force while the arguments are walked.
  rules::Depth guard(" while walking a rule");
  Obj self = a[0];
  std::vector<Obj> parts;
  for (const Obj& arg : args_of(self)) parts.push_back(Obj::checked(PyObject_Repr(arg.get())));
  return cat({text(self.attr("__class__").attr("__name__")), tr::str("(["), rules::join(", ", parts),
              tr::str("])")});
}

Obj function_validate_args(Args& a) {
  Obj arguments = a[1];
  // Subclasses of list pass, tuples and other sequences do not. What the list holds is not looked
  // at here; subclass checks look at their own arguments.
  if (!PyList_Check(arguments.get()))
    rules::raise_text(PyExc_ValueError,
                      cat({tr::str("Given arguments must be a list, given "),
                           text(Obj::borrow(reinterpret_cast<PyObject*>(Py_TYPE(arguments.get()))))}));
  return {};
}

Obj function_get_children(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0];
  Obj out = tr::new_list();
  // Each argument adds its own children, in argument order, and a column used twice appears twice.
  // The function node does not add itself.
  for (const Obj& arg : args_of(self)) out.method("extend", arg.method("get_children"));
  return out;
}

// The default call form NAME(arg, arg). Substring and DateDifference replace it but come back to
// it when a node does not hold exactly three arguments.
Obj function_to_sql_str(Args& a) {
  Obj self = a[0];
  std::vector<Obj> parts;
  for (const Obj& arg : args_of(self)) parts.push_back(sql_text(arg));
  Obj joined = rules::join(", ", parts);
  return cat({text(func_name_of(self)), tr::str("("), joined, tr::str(")")});
}

// Function.validate_args, through the class so a subclass check adds to it
void base_check(Args& a) {
  st(a).Function.attr("validate_args").call(a[0], a[1]);
}

// This counts as an assertion, so it reports a wrong argument count early. It calls len on the
// arguments, which is why the validators run base_check first: a non-list then gets the clear
// ValueError.
void check_arity(const Obj& arguments, Py_ssize_t n) { tr::check(arguments.len() == n); }

// ============================================================================
// Length, Upper, Lower

Obj suffixed(Args& a, const char* suffix) {
  // The suffix is pandas text appended to the first argument's own text, so whatever the argument
  // renders must be an expression that can take a method call.
  Obj self = a[0], df_name = a[1];
  return cat({pd_text(arguments_of(self).item(0), df_name), tr::str(suffix)});
}
Obj length_to_pd_str(Args& a) { return suffixed(a, ".astype('string').str.len()"); }
Obj upper_to_pd_str(Args& a) { return suffixed(a, ".astype('string').str.upper()"); }
Obj lower_to_pd_str(Args& a) { return suffixed(a, ".astype('string').str.lower()"); }

Obj one_arg_validate(Args& a) {
  base_check(a);
  check_arity(a[1], 1);
  return {};
}

Obj length_get_augment_func(Args& a) {
  Obj self = a[0], inverse = a[1], kwargs = a[2];
  State& s = st(a);
  Obj value = value_kw(kwargs);
  // Zero, an empty value, None and a missing value are all refused here, so data for LEN(c) = 0
  // cannot be requested.
  check_value(self, value.truthy());
  Obj arg0 = arguments_of(self).item(0);
  tr::check(is_a(arg0, s.Column));
  // Python's int does the conversion, so "5" and 5.9 both become 5, while text that is not a whole
  // number raises ValueError.
  Obj length = int_of(s, value);
  Obj column_name = arg0.attr("column_name");
  if (!inverse.truthy()) return one_entry(column_name, bind(s, s.gen_random, {length}));
  long long n = length.as_ll();
  // Any length but the target breaks the rule; below 2 numpy's draw range
  // 1..n-1 is empty, so the next length up is taken.
  long long new_length = n >= 2 ? n + draw_int(s, 1, n) : (n > 0 ? n : 0) + 1;
  // The text is drawn once, here, and repeated for each row; the non-inverse map above draws fresh
  // text on each call.
  return one_entry(column_name, bind(s, s.gen_const, {random_str(s, new_length)}));
}

Obj cased_get_augment_func(Args& a, const char* method, const char* what) {
  Obj self = a[0], inverse = a[1], kwargs = a[2];
  State& s = st(a);
  Obj value = value_kw(kwargs);
  // None is refused before the conversion to text, which would otherwise turn it into a non-empty
  // text and let it through.
  check_value(self, !value.is_none());
  Obj value_text = PyUnicode_CheckExact(value.get()) ? value : text(value);
  check_value(self, value_text.len() > 0);
  Obj arg0 = arguments_of(self).item(0);
  tr::check(is_a(arg0, s.Column));
  Obj column_name = arg0.attr("column_name");
  if (!inverse.truthy()) {
    // Only a value that the case change leaves alone can be a result of the function. UPPER(c) can
    // give "AB" or "12", but "Ab" would turn into "AB", so asking for it is an error.
    if (!value_text.method(method).eq(value_text).truthy())
      generation_error(s, {text(func_name_of(self)), tr::str("("), text(column_name), tr::str(") will never be '"),
                           value_text, tr::str(what)});
    // Such a value is its own preimage, so the column can simply hold the value itself.
    return one_entry(column_name, bind(s, s.gen_const, {value_text}));
  }
  // One character more than the value is enough to differ: changing the case of the random
  // characters keeps their number, so a result of 4 characters cannot equal "ABC".
  return one_entry(column_name, bind(s, s.gen_random, {tr::integer(value_text.len() + 1)}));
}
Obj upper_get_augment_func(Args& a) { return cased_get_augment_func(a, "upper", "' as it's not uppercase"); }
Obj lower_get_augment_func(Args& a) { return cased_get_augment_func(a, "lower", "' as it's not lowercase"); }

// ============================================================================
// Right, Left, Substring

// A count or index read from its node's pandas text: float, truncated.
long long count_of(State& s, const Obj& node, const Obj& df_name) {
  Obj t = pd_text(node, df_name);
  // The count must render as a bare number: "3.7" becomes 3 and "-0.5" becomes 0. A column
  // expression is not a number and raises ValueError, so the pandas slices take only constant
  // counts.
  Obj f = Obj::checked(PyFloat_FromString(t.get()));
  return int_of(s, f).as_ll();
}

Obj right_to_pd_str(Args& a) {
  Obj self = a[0], df_name = a[1];
  State& s = st(a);
  Obj arguments = arguments_of(self);
  long long n = count_of(s, arguments.item(1), df_name);
  Obj a0 = pd_text(arguments.item(0), df_name);
  // A start of -0 would keep the whole text; SQL's RIGHT(x, 0) is empty.
  if (n <= 0) return cat({a0, tr::str(".astype('string').str.slice(start=0, stop=0)")});
  // A count of 3 gives slice(start=-3, stop=None), the last three characters; a text shorter than
  // that is kept whole.
  return cat({a0, tr::str(".astype('string').str.slice(start=-"), text(tr::integer(n)), tr::str(", stop=None)")});
}

Obj left_to_pd_str(Args& a) {
  Obj self = a[0], df_name = a[1];
  State& s = st(a);
  Obj arguments = arguments_of(self);
  long long n = count_of(s, arguments.item(1), df_name);
  Obj a0 = pd_text(arguments.item(0), df_name);
  return cat({a0, tr::str(".astype('string').str.slice(start=0, stop="), text(tr::integer(n)), tr::str(")")});
}

// Start and stop are positions counted from 0 with the stop left out: 2 and 5 pick the characters
// at 2, 3 and 4. The stop is not a length, and that is the difference substring_to_sql_str has to
// bridge.
Obj substring_to_pd_str(Args& a) {
  Obj self = a[0], df_name = a[1];
  State& s = st(a);
  Obj arguments = arguments_of(self);
  Obj a0 = pd_text(arguments.item(0), df_name);
  long long start = count_of(s, arguments.item(1), df_name);
  long long stop = count_of(s, arguments.item(2), df_name);
  return cat({a0, tr::str(".astype('string').str.slice(start="), text(tr::integer(start)), tr::str(", stop="),
              text(tr::integer(stop)), tr::str(")")});
}

// A Value leaf holding a plain number (not a boolean), as a truncated integer.
bool constant_index(State& s, const Obj& node, long long& out) {
  if (!is_a(node, s.Value)) return false;
  Obj v = node.attr("value");
  // Python's bool is a subclass of int, so it has to be excluded first or True would pass as index
  // 1. out is written only when the result is true, so callers must not read it otherwise.
  if (PyBool_Check(v.get()) || !(PyLong_Check(v.get()) || PyFloat_Check(v.get()))) return false;
  out = int_of(s, v).as_ll();
  return true;
}

// SQL's SUBSTRING counts from 1 and takes a length, where the pandas slice
// counts from 0 and takes a stop: both must pick the same characters.
Obj substring_to_sql_str(Args& a) {
  Obj self = a[0];
  State& s = st(a);
  std::vector<Obj> args = args_of(self);
  if (args.size() != 3) return function_to_sql_str(a);
  Obj s0 = sql_text(args[0]);
  long long start, stop;
  // The tests run left to right, so start and stop are read only after both have been set. A
  // negative start takes the expression form below.
  if (constant_index(s, args[1], start) && constant_index(s, args[2], stop) && start >= 0) {
    // Start 2 and stop 5 render as SUBSTRING(x, 3, 3): the position moves up by one and the length
    // is the difference. A stop at or before the start gives length 0, not a negative one.
    long long length = stop > start ? stop - start : 0;
    return cat({text(func_name_of(self)), tr::str("("), s0, tr::str(", "), text(tr::integer(start + 1)),
                tr::str(", "), text(tr::integer(length)), tr::str(")")});
  }
  // Indexes that are not plain constants become arithmetic in the SQL itself. The brackets keep a
  // compound index together, and the start's text appears twice because both position and length
  // depend on it.
  Obj s1 = sql_text(args[1]), s2 = sql_text(args[2]);
  return cat({text(func_name_of(self)), tr::str("("), s0, tr::str(", ("), s1, tr::str(") + 1, ("), s2,
              tr::str(") - ("), s1, tr::str("))")});
}

Obj right_validate(Args& a) {
  base_check(a);
  check_arity(a[1], 2);
  // The count has to be a constant, because the pandas text embeds it as a number. The arity check
  // comes first so that item 1 exists.
  tr::check(is_a(a[1].item(1), st(a).Value));
  return {};
}
Obj left_validate(Args& a) {
  base_check(a);
  check_arity(a[1], 2);
  return {};
}
Obj substring_validate(Args& a) {
  base_check(a);
  check_arity(a[1], 3);
  return {};
}

// A count or index leaf: a Value whose value is not None, as an integer.
Obj index_leaf(State& s, const Obj& node) {
  // Generators need a count known now, not one per row, so a column or a nested function is
  // refused here, as is a constant holding None.
  tr::check(is_a(node, s.Value) && !node.attr("value").is_none());
  return int_of(s, node.attr("value"));
}

[[noreturn]] void length_mismatch(State& s, const Obj& self, const Obj& column_name, const Obj& counts,
                                  const Obj& expected) {
  generation_error(s, {text(func_name_of(self)), tr::str("("), text(column_name), tr::str(", "), counts,
                       tr::str(") will never be '"), text(expected), tr::str("' as lengths don't match.")});
}

Obj right_get_augment_func(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0], inverse = a[1], kwargs = a[2];
  State& s = st(a);
  Obj value = value_kw(kwargs);
  check_value(self, !value.is_none());
  // A value that is not a plain str is compared as its text: a value of 12 is handled as "12" and
  // needs a count of 2.
  Obj expected = PyUnicode_CheckExact(value.get()) ? value : text(value);
  check_value(self, expected.len() > 0);
  Obj arguments = arguments_of(self);
  Obj arg0 = arguments.item(0), arg1 = arguments.item(1);
  if (is_a(arg0, s.Column)) {
    Obj column_name = arg0.attr("column_name");
    Obj value_len = index_leaf(s, arg1);
    if (!inverse.truthy()) {
      // The generator puts the expected text at the very end, so the count must equal its length.
      // With count 3 and "ab", the slice would also take in one random character, so the request
      // is refused.
      if (expected.len() != value_len.as_ll()) length_mismatch(s, self, column_name, text(value_len), expected);
      return one_entry(column_name, bind(s, s.gen_pad_before, {expected}));
    }
    long long n = value_len.as_ll();
    // A count of 4 is the slice [-4:]. Zero needs its own form [0:0], since a start of -0 would
    // take the whole text where right_to_pd_str yields an empty one.
    Obj start = n > 0 ? tr::integer(-n) : tr::integer(0), stop = n > 0 ? tr::none() : tr::integer(0);
    return one_entry(column_name, bind(s, s.gen_unlike, {value_len, start, stop, expected}));
  }
  // A constant in front of the column, as in RIGHT('000' + c, 3), does not matter when the
  // column's own text has at least that many characters, so the work passes to RIGHT(c, 3).
  // Generated texts are longer than the count.
  if (is_a(arg0, s.Sum)) {
    Obj sum_args = arg0.attr("arguments");
    if (sum_args.len() == 2 && is_a(sum_args.item(0), s.Value)) {
      // A new list and a new node carry the shortened rule, so the original tree keeps its
      // arguments. The second term may itself be such a Sum, and then this method is entered
      // again.
      Obj inner_args = tr::new_list();
      inner_args.method("append", sum_args.item(1));
      inner_args.method("append", arg1);
      Obj inner = s.Right.call(inner_args);
      // inverse arrived as a parameter of its own and has to go back among the keywords; adding it
      // to a copy leaves the caller's dict alone.
      Obj call_kwargs = Obj::checked(PyDict_Copy(kwargs.get()));
      call_kwargs.setitem("inverse", inverse);
      Obj no_args = Obj::checked(PyTuple_New(0));
      return Obj::checked(PyObject_Call(inner.attr("get_augment_func").get(), no_args.get(), call_kwargs.get()));
    }
  }
  // An empty map means that no column values can be generated for this shape of argument; it is
  // not an error.
  return tr::new_dict();
}

Obj left_get_augment_func(Args& a) {
  Obj self = a[0], inverse = a[1], kwargs = a[2];
  State& s = st(a);
  Obj expected = value_kw(kwargs);
  check_value(self, expected.truthy());
  Obj arguments = arguments_of(self);
  Obj arg0 = arguments.item(0), arg1 = arguments.item(1);
  // A constant count over something other than a column, such as a nested function, gives an empty
  // map. With any other count, the next line asserts that a column is there.
  if (!is_a(arg0, s.Column) && is_a(arg1, s.Value)) return tr::new_dict();
  tr::check(is_a(arg0, s.Column));
  Obj column_name = arg0.attr("column_name");
  Obj value_len = index_leaf(s, arg1);
  if (!inverse.truthy()) {
    // As in RIGHT, the count must equal the length of the expected text, since the generator puts
    // random characters directly after it.
    if (expected.len() != value_len.as_ll()) length_mismatch(s, self, column_name, text(value_len), expected);
    return one_entry(column_name, bind(s, s.gen_pad_after, {expected}));
  }
  // The same generator serves LEFT with the slice [0:count]. The base length is the count, so each
  // drawn text is longer than the slice.
  return one_entry(column_name, bind(s, s.gen_unlike, {value_len, tr::integer(0), value_len, expected}));
}

Obj substring_get_augment_func(Args& a) {
  Obj self = a[0], inverse = a[1], kwargs = a[2];
  State& s = st(a);
  Obj expected = value_kw(kwargs);
  check_value(self, expected.truthy());
  Obj arguments = arguments_of(self);
  Obj arg0 = arguments.item(0);
  tr::check(is_a(arg0, s.Column));
  Obj start = index_leaf(s, arguments.item(1));
  Obj end = index_leaf(s, arguments.item(2));
  Obj column_name = arg0.attr("column_name");
  long long b = start.as_ll(), e = end.as_ll();
  if (!inverse.truthy()) {
    // The slice from 2 to 5 holds three characters, so the expected value must have exactly three
    // to fill it without taking in padding.
    if (expected.len() != e - b)
      length_mismatch(s, self, column_name, cat({text(start), tr::str(", "), text(end)}), expected);
    return one_entry(column_name, bind(s, s.gen_around, {start, expected}));
  }
  // With a start that is not negative, start plus end is at least the end, so the slice lies fully
  // inside the text: 2 and 5 give a base of 7 and texts of 8 to 11 characters.
  return one_entry(column_name, bind(s, s.gen_unlike, {tr::integer(b + e), start, end, expected}));
}

// ============================================================================
// DateDifference, IsDate

struct Interval {
  const char* names[3];
  const char* unit;     // numpy timedelta64 unit code
  const char* keyword;  // the SQL date part rendered in SQL text
};
// Names are kept in lower case because lookups lower their input first, and no name occurs in two
// rows, so row order does not matter. Unit codes are case-sensitive: "M" is months and "m" is
// minutes. Among the names, "m" means month, "n" minute and "y" day.
const Interval kIntervals[] = {
    {{"year", "yyyy", "yy"}, "Y", "year"},    {{"month", "mm", "m"}, "M", "month"},
    {{"day", "dy", "y"}, "D", "day"},         {{"week", "ww", "wk"}, "W", "week"},
    {{"hour", "hh", nullptr}, "h", "hour"},   {{"minute", "mi", "n"}, "m", "minute"},
    {{"second", "ss", "s"}, "s", "second"},   {{"millisecond", "ms", nullptr}, "ms", "millisecond"},
};

// The result refers to the constant table, so it stays valid as long as the program runs. A name
// outside the table raises ValueError.
const Interval& interval_of(const Obj& sql_interval) {
  Obj lowered = sql_interval.method("lower");
  for (const Interval& row : kIntervals)
    for (const char* name : row.names)
      if (name && PyUnicode_CompareWithASCIIString(lowered.get(), name) == 0) return row;
  rules::raise_text(PyExc_ValueError, cat({tr::str("Given sql_interval="), lowered, tr::str(" not recognized")}));
}

// Registered as a static method, so the first argument is the interval itself and not a node.
Obj datediff_sql_interval_to_pd(Args& a) {
  Obj sql_interval = a[0];
  return tr::str(interval_of(sql_interval).unit);
}

Obj datediff_validate(Args& a) {
  Obj self = a[0], arguments = a[1];
  State& s = st(a);
  base_check(a);
  check_arity(arguments, 3);
  // The length test keeps an empty list from being indexed, so the checks below can run even if
  // the arity assertion did not stop it.
  Obj first = arguments.len() > 0 ? arguments.item(0) : Obj();
  tr::check(!first.null() && is_a(first, s.Value) && PyUnicode_Check(first.attr("value").get()));
  // The interval goes into both texts; refusing an unknown one here keeps a
  // node that could never render from being built at all.
  if (!first.null() && is_a(first, s.Value) && PyUnicode_Check(first.attr("value").get()))
    self.method("_sql_interval_to_pd", first.attr("value"));
  return {};
}

Obj datediff_to_pd_str(Args& a) {
  Obj self = a[0], df_name = a[1];
  Obj arguments = arguments_of(self);
  Obj interval = self.method("_sql_interval_to_pd", arguments.item(0).attr("value"));
  Obj start = pd_text(arguments.item(1), df_name);
  Obj end = pd_text(arguments.item(2), df_name);
  // df_name stands bare in the text: the leaves check it, but a DATEDIFF over
  // two constants reaches no leaf that does.
  st(a).check_frame_name.call(df_name);
  // The order is end minus start, so DATEDIFF over 1 March and 3 March is a positive two days.
  Obj delta = cat({tr::str("(pd.to_datetime("), end, tr::str(") - pd.to_datetime("), start, tr::str("))")});
  // The cast to the unit happens on the bare numpy array, which drops the index, so the frame's
  // index is put back to keep rows aligned. Whole units are kept: 36 hours count as 1 day. The
  // final where leaves NaN in rows in which either date is missing.
  return cat({tr::str("pd.Series("), delta, tr::str(".to_numpy().astype('timedelta64["), interval,
              tr::str("]')"), tr::str(".astype('float64'), index="), df_name, tr::str(".index).where("), delta,
              tr::str(".notna())")});
}

Obj datediff_to_sql_str(Args& a) {
  Obj self = a[0];
  std::vector<Obj> args = args_of(self);
  if (args.size() != 3) return function_to_sql_str(a);
  // The date part is a bare keyword, so it comes from the fixed table, never
  // from the node's own text.
  const Interval& row = interval_of(args[0].attr("value"));
  Obj s1 = sql_text(args[1]), s2 = sql_text(args[2]);
  // The keyword replaces the spelling in the node, so an interval of 'yy' renders as
  // DATEDIFF(year, start, end), with the arguments in the same order as in the tree.
  return cat({text(func_name_of(self)), tr::str("("), tr::str(row.keyword), tr::str(", "), s1, tr::str(", "), s2,
              tr::str(")")});
}

Obj isdate_to_pd_str(Args& a) {
  Obj self = a[0], df_name = a[1];
  // format='mixed' reads every value with its own format, as a per-value
  // IS_DATE test does.
  return cat({tr::str("(~pd.to_datetime("), pd_text(arguments_of(self).item(0), df_name),
              tr::str(", errors='coerce', format='mixed').isna())")});
}

// ============================================================================
// Concatenate

Obj concatenate_to_pd_str(Args& a) {
  Obj self = a[0], df_name = a[1];
  State& s = st(a);
  std::vector<Obj> parts;
  for (const Obj& arg : args_of(self)) {
    Obj t = pd_text(arg, df_name);
    if (is_a(arg, s.Value)) {
      // a constant is a Python literal: text joins as it is, anything else as its text
      parts.push_back(PyUnicode_Check(arg.attr("value").get()) ? t : cat({tr::str("str("), t, tr::str(")")}));
    } else {
      // Columns and nested functions are converted so that + joins text instead of adding numbers;
      // a missing part makes the joined value missing for that row.
      parts.push_back(cat({t, tr::str(".astype('string')")}));
    }
  }
  return cat({tr::str("("), rules::join(" + ", parts), tr::str(")")});
}

Obj concatenate_validate(Args& a) {
  // Only the list check applies, so the number of parts is open.
  base_check(a);
  return {};
}

// ============================================================================
// Operation, Sum, Prod, Minus, Div

Obj operation_table(Args& a, bool by_name) {
  Obj cls = a[0];
  Obj d = tr::new_dict();
  // The table is built from the classes on each call, giving {"SUM": "+"} one way and {"+": "SUM"}
  // the other. Operators must stay unique among subclasses, or the later class would replace the
  // earlier one in the second form.
  for (const Obj& c : tr::items(st(a).get_all_subclasses.call(cls))) {
    Obj name = c.attr("func_name");
    Obj op = c.attr("operator");
    if (by_name) d.setitem(name, op);
    else d.setitem(op, name);
  }
  return d;
}
Obj operation_name_to_operator(Args& a) { return operation_table(a, true); }
Obj operation_operator_to_name(Args& a) { return operation_table(a, false); }

Obj operation_to_sql_str(Args& a) {
  Obj self = a[0];
  // SQL takes the operator between the arguments instead of a call with func_name. The outer
  // brackets keep the grouping of the tree when one operation sits inside another.
  Obj sep = cat({tr::str(" "), text(self.attr("operator")), tr::str(" ")});
  std::vector<Obj> parts;
  for (const Obj& arg : args_of(self)) parts.push_back(sql_text(arg));
  Obj l = tr::new_list();
  for (const Obj& p : parts) l.method("append", p);
  return cat({tr::str("("), Obj::checked(PyUnicode_Join(sep.get(), l.get())), tr::str(")")});
}

Obj infix(Args& a, const char* sep, bool text_mode_allowed) {
  Obj self = a[0], df_name = a[1];
  State& s = st(a);
  std::vector<Obj> args = args_of(self);
  // One text constant among the direct arguments turns + into joining, and columns must then be
  // text as well: 'A' + c would fail on a numeric column. Without one, the columns keep their type
  // and are added.
  bool any_str = false;
  if (text_mode_allowed)
    for (const Obj& arg : args)
      if (is_a(arg, s.Value) && PyUnicode_Check(arg.attr("value").get())) any_str = true;
  std::vector<Obj> parts;
  for (const Obj& arg : args) {
    Obj t = pd_text(arg, df_name);
    // Only column leaves are converted; nested functions and constants go in as they render.
    parts.push_back(any_str && is_a(arg, s.Column) ? cat({t, tr::str(".astype('string')")}) : t);
  }
  return cat({tr::str("("), rules::join(sep, parts), tr::str(")")});
}
Obj sum_to_pd_str(Args& a) { return infix(a, " + ", true); }
Obj prod_to_pd_str(Args& a) { return infix(a, " * ", false); }

// Exactly two operands, in order, because swapping them changes the result; two_args_validate
// holds Minus and Div to that count.
Obj binary(Args& a, const char* sep) {
  Obj self = a[0], df_name = a[1];
  Obj arguments = arguments_of(self);
  Obj a0 = pd_text(arguments.item(0), df_name);
  Obj a1 = pd_text(arguments.item(1), df_name);
  return cat({tr::str("("), a0, tr::str(sep), a1, tr::str(")")});
}
Obj minus_to_pd_str(Args& a) { return binary(a, " - "); }
Obj div_to_pd_str(Args& a) { return binary(a, " / "); }

Obj two_args_validate(Args& a) {
  base_check(a);
  check_arity(a[1], 2);
  return {};
}

Obj generate_random_str(Args& a) {
  Obj length = a[0];
  return random_str(st(a), length.as_ll());
}

// ============================================================================

const char* kInit = "(self, arguments: List[GenericRule]) -> None";
const char* kPd = "(self, df_name: str) -> str";
// Implementations with this signature find self, inverse and the dict of extra keywords in a[0],
// a[1] and a[2].
const char* kAugment = "(self, inverse: bool, **kwargs) -> Dict[str, Callable]";

// Setting func_name as a plain class attribute hides the property inherited from Function, so that
// from_func_name can read the name without an instance. op does the same for operator and is
// passed only for arithmetic classes.
Obj make_class(const Obj& m, const char* name, const char* base, const char* func_name,
               std::initializer_list<std::pair<const char*, std::pair<const char*, tr::Impl>>> methods,
               const char* op = nullptr) {
  tr::ClassDef c(name, base);
  if (func_name) c.attr("func_name", tr::str(func_name));
  if (op) c.attr("operator", tr::str(op));
  for (auto& [meth, decl] : methods) c.method(meth, decl.first, decl.second);
  return c.create(m);
}

void exec_function(const Obj& m, State& s) {
  // Imports come first, since the lookups below read their results back from the module, and the
  // classes name their base by string, so each base is created before its subclasses.
  tr::import_as(m, "logging", "logging");
  tr::import_as(m, "string", "string");
  tr::from_import(m, "typing", {"Callable", "Dict", "List", "cast"});
  tr::import_as(m, "numpy", "np");
  tr::from_import(m, "tessaly.util.subclasses", {"get_all_subclasses"});
  tr::from_import(m, "tessaly.metadata.rules.base", {"GenericRule"});
  tr::from_import(m, "tessaly.metadata.rules.exceptions", {"GenerationError"});
  tr::from_import(m, "tessaly.metadata.rules.node", {"Column", "Value"});
  tr::define(m, "logger", "logging.getLogger(__name__)");

  s.np_random = tr::eval(m, "np.random");
  s.builtin_int = tr::builtin("int");
  s.partial = tr::import("functools").attr("partial");
  s.get_all_subclasses = tr::get(m, "get_all_subclasses");
  // numpy's choice wants a one-dimensional sequence, so the digits are split into a list; a plain
  // string would be refused.
  s.alphabet = tr::eval(m, "list(string.hexdigits)");
  s.GenericRule = tr::get(m, "GenericRule");
  s.GenerationError = tr::get(m, "GenerationError");
  s.Column = tr::get(m, "Column");
  s.Value = tr::get(m, "Value");
  s.check_frame_name = tr::import("tessaly.metadata.rules.node").attr("check_frame_name");

  // The generators become Python functions so that functools.partial can hold them. Each signature
  // ends in the row parameter, which the generators ignore.
  s.gen_random = tr::function(m, "_random_text", "(length, _)", &gen_random);
  s.gen_const = tr::function(m, "_constant", "(value, _)", &gen_const);
  s.gen_pad_after = tr::function(m, "_padded_after", "(expected, _)", &gen_pad_after);
  s.gen_pad_before = tr::function(m, "_padded_before", "(expected, _)", &gen_pad_before);
  s.gen_around = tr::function(m, "_padded_around", "(start, expected, _)", &gen_around);
  s.gen_unlike = tr::function(m, "_unlike", "(length, start, stop, expected, _)", &gen_unlike);

  {
    tr::ClassDef c("Function", "GenericRule");
    // Reading func_name or calling a method that needs it on a class without its own name raises
    // NotImplementedError, so every concrete function has to supply one.
    c.property("func_name", "(self)", &raise_not_implemented);
    c.method("__init__", kInit, &function_init);
    c.classmethod("from_name", "(cls, func_name: str, arguments: List[GenericRule]) -> 'Function'",
                  &function_from_name);
    c.classmethod("from_func_name", "(cls, func_name: str, arguments: List[GenericRule]) -> 'Function'",
                  &function_from_func_name);
    c.method("__repr__", "(self) -> str", &function_repr);
    c.method("validate_args", "(self, arguments)", &function_validate_args);
    c.method("get_children", "(self) -> List[GenericRule]", &function_get_children);
    c.method("to_sql_str", "(self) -> str", &function_to_sql_str);
    s.Function = c.create(m);
  }
  make_class(m, "Length", "Function", "LEN",
             {{"__init__", {kInit, &subclass_init}},
              {"to_pd_str", {kPd, &length_to_pd_str}},
              {"validate_args", {"(self, arguments)", &one_arg_validate}},
              {"get_augment_func", {kAugment, &length_get_augment_func}}});
  make_class(m, "Upper", "Function", "UPPER",
             {{"__init__", {kInit, &subclass_init}},
              {"to_pd_str", {kPd, &upper_to_pd_str}},
              {"validate_args", {"(self, arguments)", &one_arg_validate}},
              {"get_augment_func", {kAugment, &upper_get_augment_func}}});
  make_class(m, "Lower", "Function", "LOWER",
             {{"__init__", {kInit, &subclass_init}},
              {"to_pd_str", {kPd, &lower_to_pd_str}},
              {"validate_args", {"(self, arguments)", &one_arg_validate}},
              {"get_augment_func", {kAugment, &lower_get_augment_func}}});
  // The class is kept because right_get_augment_func builds a new Right node when it looks past a
  // constant prefix.
  s.Right = make_class(m, "Right", "Function", "RIGHT",
                       {{"__init__", {kInit, &subclass_init}},
                        {"to_pd_str", {kPd, &right_to_pd_str}},
                        {"validate_args", {"(self, arguments)", &right_validate}},
                        {"get_augment_func", {kAugment, &right_get_augment_func}}});
  make_class(m, "Left", "Function", "LEFT",
             {{"__init__", {kInit, &subclass_init}},
              {"to_pd_str", {kPd, &left_to_pd_str}},
              {"validate_args", {"(self, arguments)", &left_validate}},
              {"get_augment_func", {kAugment, &left_get_augment_func}}});
  make_class(m, "Substring", "Function", "SUBSTRING",
             {{"__init__", {kInit, &subclass_init}},
              {"to_pd_str", {kPd, &substring_to_pd_str}},
              {"validate_args", {"(self, arguments)", &substring_validate}},
              {"get_augment_func", {kAugment, &substring_get_augment_func}},
              {"to_sql_str", {"(self) -> str", &substring_to_sql_str}}});
  {
    // Built directly rather than through make_class, which registers instance methods only, while
    // the interval lookup is a static method.
    tr::ClassDef c("DateDifference", "Function");
    c.attr("func_name", tr::str("DATEDIFF"));
    c.method("__init__", kInit, &subclass_init);
    c.method("to_pd_str", kPd, &datediff_to_pd_str);
    c.method("validate_args", "(self, arguments)", &datediff_validate);
    c.staticmethod("_sql_interval_to_pd", "(sql_interval: str) -> str", &datediff_sql_interval_to_pd);
    c.method("to_sql_str", "(self) -> str", &datediff_to_sql_str);
    c.create(m);
  }
  // Adds no get_augment_func of its own; it only renders and validates.
  make_class(m, "IsDate", "Function", "IS_DATE",
             {{"__init__", {kInit, &subclass_init}},
              {"to_pd_str", {kPd, &isdate_to_pd_str}},
              {"validate_args", {"(self, arguments)", &one_arg_validate}}});
  make_class(m, "Concatenate", "Function", "CONCAT",
             {{"__init__", {kInit, &subclass_init}},
              {"to_pd_str", {kPd, &concatenate_to_pd_str}},
              {"validate_args", {"(self, arguments)", &concatenate_validate}}});
  {
    // Has an operator property that raises, like func_name in Function, and leaves func_name
    // itself to its subclasses. They share the infix SQL form defined here.
    tr::ClassDef c("Operation", "Function");
    c.property("operator", "(self)", &raise_not_implemented);
    c.classmethod("name_to_operator", "(cls)", &operation_name_to_operator);
    c.classmethod("operator_to_name", "(cls)", &operation_operator_to_name);
    c.method("to_sql_str", "(self) -> str", &operation_to_sql_str);
    s.Operation = c.create(m);
  }
  // Kept so that right_get_augment_func can recognise a prefixed column. Sum and Prod add no arity
  // check, so they take any number of terms, unlike Minus and Div.
  s.Sum = make_class(m, "Sum", "Operation", "SUM",
                     {{"__init__", {kInit, &subclass_init}}, {"to_pd_str", {kPd, &sum_to_pd_str}}}, "+");
  make_class(m, "Prod", "Operation", "PROD",
             {{"__init__", {kInit, &subclass_init}}, {"to_pd_str", {kPd, &prod_to_pd_str}}}, "*");
  make_class(m, "Minus", "Operation", "MINUS",
             {{"__init__", {kInit, &subclass_init}},
              {"validate_args", {"(self, arguments)", &two_args_validate}},
              {"to_pd_str", {kPd, &minus_to_pd_str}}},
             "-");
  make_class(m, "Div", "Operation", "DIV",
             {{"__init__", {kInit, &subclass_init}},
              {"validate_args", {"(self, arguments)", &two_args_validate}},
              {"to_pd_str", {kPd, &div_to_pd_str}}},
             "/");
  tr::def(m, "_generate_random_str", "(length: int) -> str", &generate_random_str);
}

}  // namespace

TR_MODULE(State, exec_function, "The scalar functions of a rule tree: text, slicing, date and arithmetic functions.")
