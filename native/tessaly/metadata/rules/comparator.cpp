// tessaly.metadata.rules.comparator: the comparisons of a rule tree.
//
//   Comparator > ComparatorOneToOne  > Equals, GreaterThan, LowerThan
//              > ComparatorOneToMany > ValueRange, IsIn
//
// A comparison renders itself as pandas text and SQL text and builds the
// augmentation map that drives a column (or the column under a function
// node) to values for which the comparison holds or, inverted, fails.  The
// generated values honour the node's own bounds: strict bounds are never
// generated, inclusive ones may be, and inverses lie strictly on the other
// side.  An inverse value is of the driven column's kind (a whole number, a
// float, a date, a text or a boolean), as the table's metadata, the row
// being generated or the compared constants tell it.  Offsets are drawn by
// add_random and random_between from numpy's global generator.
#include "rule_text.hpp"

#include <cmath>

using rules::cat;
using rules::Kind;
using rules::pd_text;
using rules::sql_text;
using rules::text;
using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj np, np_random, np_integer, np_floating, np_nextafter, builtin_int, builtin_float, partial, floor, ceil;
  Obj Timestamp, timedelta;
  rules::KindTypes kinds;
  Obj GenericRule, Function, And, Column, Value, GenerationError;
  Obj Comparator, ComparatorOneToOne, ComparatorOneToMany, Equals, GreaterThan, LowerThan, ValueRange, IsIn;
  Obj gen_equal_const, gen_equal_column, gen_above_const, gen_below_const, gen_above_column, gen_range, gen_choice,
      gen_not_in;
};

State& st(Args& a) { return a.state<State>(); }

bool is_a(const Obj& o, const Obj& cls) { return tr::isinstance(o, cls); }

Obj bind(State& s, const Obj& fn, std::initializer_list<Obj> args) {
  std::vector<Obj> v(args);
  Obj t = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(v.size() + 1)));
  PyTuple_SET_ITEM(t.get(), 0, Obj(fn).release());
  for (std::size_t i = 0; i < v.size(); ++i) PyTuple_SET_ITEM(t.get(), i + 1, Obj(v[i]).release());
  return Obj::checked(PyObject_Call(s.partial.get(), t.get(), nullptr));
}

Obj one_entry(const Obj& key, const Obj& fn) {
  Obj d = tr::new_dict();
  d.setitem(key, fn);
  return d;
}

bool numeric(State& s, const Obj& v) { return rules::is_number(v, s.np_integer, s.np_floating); }

// x % 1 == 0
bool integral(const Obj& x) {
  Obj r = Obj::checked(PyNumber_Remainder(x.get(), tr::integer(1).get()));
  return r.eq(tr::integer(0)).truthy();
}

Obj magnitude(const Obj& x) { return Obj::checked(PyNumber_Absolute(x.get())); }

Obj add_random_of(State& s, const Obj& x) {
  Obj scaled = tr::mul(magnitude(x), s.np_random.method("rand"));
  if (integral(x)) return s.builtin_int.call(scaled);
  return scaled;
}

// A value on one side of `bound`: above it when `up`, below it otherwise;
// when `strict` never the bound itself.  The offset is add_random's: below
// the bound's magnitude, plus one step for integral bounds taken strictly.
Obj beside(State& s, const Obj& bound, bool up, bool strict) {
  Obj offset;
  if (integral(bound)) {
    offset = add_random_of(s, bound);
    if (strict) offset = tr::add(offset, tr::integer(1));
  } else {
    Obj mag = magnitude(bound);
    Obj u = s.np_random.method("rand");
    // 1 - u lies in (0, 1]: a strict offset is never zero
    offset = tr::mul(mag, strict ? tr::sub(tr::floating(1.0), u) : u);
  }
  Obj result = up ? tr::add(bound, offset) : tr::sub(bound, offset);
  if (strict && result.eq(bound).truthy())  // an offset lost to rounding
    result = s.np_nextafter.call(bound, tr::floating(up ? HUGE_VAL : -HUGE_VAL));
  return result;
}

// A text that is not any of `taken`: "NA" unless that is one of them.
Obj unlike_text(const Obj& taken_list) {
  Obj candidate = tr::str("NA");
  for (int i = 0;; ++i) {
    int found = PySequence_Contains(taken_list.get(), candidate.get());
    if (found < 0) tr::throw_error();
    if (!found) return candidate;
    candidate = cat({tr::str("NA"), text(tr::integer(i))});
  }
}

bool finite_number(State& s, const Obj& v) { return numeric(s, v) && std::isfinite(v.as_double()); }

bool coin(State& s) { return s.np_random.method("randint", 2).as_ll() == 1; }

// The extreme of `values` on one side: the largest when `up`, else the smallest.
Obj extreme(const std::vector<Obj>& values, bool up) {
  Obj best = values[0];
  for (const Obj& v : values)
    if ((up ? v.gt(best) : v.lt(best)).truthy()) best = v;
  return best;
}

// The dates among `taken` as timestamps: dates, and texts that read as one
// (pandas compares a date column with a text by reading the text).
std::vector<Obj> dates_of(State& s, const std::vector<Obj>& taken) {
  std::vector<Obj> dates;
  for (const Obj& v : taken) {
    if (!tr::isinstance(v, s.kinds.date) && !tr::isinstance(v, s.kinds.np_datetime64) && !PyUnicode_Check(v.get()))
      continue;
    try {
      Obj t = s.Timestamp.call(v);
      if (t.eq(t).truthy()) dates.push_back(t);  // NaT equals nothing
    } catch (tr::PyError& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
    }
  }
  return dates;
}

// A value of the column's kind that equals none of `taken`: a text, a
// boolean (None when both are taken), a date, or a whole or fractional
// number beyond the taken numbers on a random side.
Obj unlike(State& s, Kind kind, const std::vector<Obj>& taken) {
  switch (kind) {
    case Kind::Text: {
      Obj l = tr::new_list();
      for (const Obj& v : taken) l.method("append", v);
      return unlike_text(l);
    }
    case Kind::Boolean: {
      bool has_true = false, has_false = false;
      for (const Obj& v : taken) {
        if (!numeric(s, v) && !tr::isinstance(v, s.kinds.np_bool)) continue;
        has_true = has_true || v.eq(tr::boolean(true)).truthy();
        has_false = has_false || v.eq(tr::boolean(false)).truthy();
      }
      if (!has_true) return tr::boolean(true);
      if (!has_false) return tr::boolean(false);
      return tr::none();  // a missing value equals neither
    }
    case Kind::Date: {
      std::vector<Obj> dates = dates_of(s, taken);
      if (dates.empty())  // a second between 1970 and 2038
        return s.Timestamp.call(s.np_random.method("randint", 0, 2147483647LL), kw("unit", "s"));
      bool up = coin(s);
      Obj days = tr::add(tr::integer(1), s.np_random.method("randint", 365));
      Obj step = s.timedelta.call(kw("days", s.builtin_int.call(days)));
      Obj base = extreme(dates, up);
      return up ? tr::add(base, step) : tr::sub(base, step);
    }
    case Kind::Integer:
    case Kind::Float: {
      std::vector<Obj> numbers;
      for (const Obj& v : taken)
        if (finite_number(s, v)) numbers.push_back(v);
      if (numbers.empty()) {
        Obj drawn = s.np_random.method("randint", 100);
        return kind == Kind::Integer ? s.builtin_int.call(drawn) : s.builtin_float.call(drawn);
      }
      bool up = coin(s);
      Obj base = extreme(numbers, up);
      if (kind == Kind::Integer) {
        Obj edge = up ? s.floor.call(base) : s.ceil.call(base);
        Obj offset = tr::add(tr::integer(1), s.builtin_int.call(tr::mul(magnitude(edge), s.np_random.method("rand"))));
        return up ? tr::add(edge, offset) : tr::sub(edge, offset);
      }
      return beside(s, s.builtin_float.call(base), up, true);
    }
  }
  return tr::none();
}

// A generated number as the column holds them: a whole number for an
// integer column, rounded away from the bound it lies beside (above it when
// `up`), so it stays on its side; a float for a float column.
Obj as_column_number(State& s, const Obj& v, Kind kind, bool up) {
  if (kind == Kind::Float && PyLong_Check(v.get()) && !PyBool_Check(v.get())) return s.builtin_float.call(v);
  if (kind == Kind::Integer && !integral(v) && std::isfinite(v.as_double())) return (up ? s.ceil : s.floor).call(v);
  return v;
}

Kind column_kind(State& s, const Obj& node, const Obj& column, const Obj& row, std::vector<Obj> values = {}) {
  return rules::column_kind(s.kinds, node, column, row, values);
}

// ============================================================================
// Bases

[[noreturn]] void not_a_rule(const char* which, const Obj& v) {
  rules::raise_text(PyExc_ValueError,
                    cat({tr::str("Given values must be GenericRules, given "), tr::str(which), tr::str("="), text(v),
                         tr::str(" has type "), text(v.attr("__class__").attr("__name__")), tr::str(".")}));
}

Obj one_to_one_init(Args& a) {
  Obj self = a[0], v1 = a[1], v2 = a[2];
  State& s = st(a);
  if (!is_a(v1, s.GenericRule)) not_a_rule("v1", v1);
  if (!is_a(v2, s.GenericRule)) not_a_rule("v2", v2);
  self.setattr("v1", v1);
  self.setattr("v2", v2);
  tr::super(s.ComparatorOneToOne, self).method("__init__");
  return {};
}

Obj comparator_repr(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0];
  return cat({text(self.attr("__class__").attr("__name__")), tr::str("("), text(self.attr("v1")), tr::str(", "),
              text(self.attr("v2")), tr::str(")")});
}

Obj one_to_one_get_children(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0];
  Obj out = self.attr("v1").method("get_children");
  out.method("extend", self.attr("v2").method("get_children"));
  return out;
}

Obj one_to_many_init(Args& a) {
  Obj self = a[0], v1 = a[1], v2 = a[2];
  State& s = st(a);
  if (!is_a(v1, s.GenericRule)) not_a_rule("v1", v1);
  bool all_rules = true;
  for (const Obj& item : tr::items(v2)) all_rules = is_a(item, s.GenericRule) && all_rules;
  if (!all_rules)
    rules::raise_text(PyExc_ValueError,
                      cat({tr::str("Given values of v2 must be List[GenericRule], given v2="), text(v2)}));
  self.setattr("v1", v1);
  self.setattr("v2", v2);
  tr::super(s.ComparatorOneToMany, self).method("__init__");
  return {};
}

Obj one_to_many_get_children(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0];
  Obj out = self.attr("v1").method("get_children");
  for (const Obj& item : tr::items(self.attr("v2"))) out.method("extend", item.method("get_children"));
  return out;
}

// ============================================================================
// Equals

Obj equals_init(Args& a) {
  Obj self = a[0], v1 = a[1], v2 = a[2];
  st(a).ComparatorOneToOne.attr("__init__").call(self, v1, v2);
  return {};
}

Obj binary_text(Args& a, const char* open, const char* op, const char* close, bool pandas) {
  Obj self = a[0];
  Obj t1 = pandas ? pd_text(self.attr("v1"), a[1]) : sql_text(self.attr("v1"));
  Obj t2 = pandas ? pd_text(self.attr("v2"), a[1]) : sql_text(self.attr("v2"));
  return cat({tr::str(open), t1, tr::str(op), t2, tr::str(close)});
}
Obj equals_to_pd_str(Args& a) { return binary_text(a, "(", " == ", ")", true); }
Obj equals_to_sql_str(Args& a) { return binary_text(a, "(", " = ", ")", false); }

// (node, inverse, which, row): the constant of the other operand, or for the
// inverse a value of the column's kind that is not that constant.
Obj gen_equal_const(Args& a) {
  Obj node = a[0], inverse = a[1], which = a[2], row = a[3];
  State& s = st(a);
  bool constant_left = which.as_ll() == 1;
  Obj value = node.attr(constant_left ? "v1" : "v2").attr("value");
  if (!inverse.truthy()) return value;
  Obj column = node.attr(constant_left ? "v2" : "v1").attr("column_name");
  return unlike(s, column_kind(s, node, column, row, {value}), {value});
}

// (node, inverse, row): the other column's value, or for the inverse a value
// that differs from it.
Obj gen_equal_column(Args& a) {
  Obj node = a[0], inverse = a[1], row = a[2];
  State& s = st(a);
  Obj other = row.item(node.attr("v2").attr("column_name"));
  if (!inverse.truthy()) return other;
  Obj column = node.attr("v1").attr("column_name");
  return unlike(s, column_kind(s, node, column, row, {other}), {other});
}

Obj delegate(State& s, const Obj& function_node, const Obj& inverse, const Obj& value) {
  rules::Depth guard(" while walking a rule");
  (void)s;
  Obj r = function_node.method("get_augment_func", kw("inverse", inverse), kw("value", value));
  return rules::expect(r, &PyDict_Type, "dict");
}

Obj equals_get_augment_func(Args& a) {
  Obj self = a[0], inverse = a[1];
  State& s = st(a);
  Obj v1 = self.attr("v1"), v2 = self.attr("v2");
  if (is_a(v1, s.Column)) {
    if (is_a(v2, s.Value))
      return one_entry(v1.attr("column_name"), bind(s, s.gen_equal_const, {self, inverse, tr::integer(2)}));
  } else if (is_a(v1, s.Value)) {
    if (is_a(v2, s.Column))
      return one_entry(v2.attr("column_name"), bind(s, s.gen_equal_const, {self, inverse, tr::integer(1)}));
  }
  if (is_a(v1, s.Column) && is_a(v2, s.Column))
    return one_entry(v1.attr("column_name"), bind(s, s.gen_equal_column, {self, inverse}));
  if (is_a(v1, s.Function) && is_a(v2, s.Value)) return delegate(s, v1, inverse, v2.attr("value"));
  return tr::new_dict();
}

// ============================================================================
// GreaterThan, LowerThan

Obj ordering_init(Args& a) {
  Obj self = a[0], v1 = a[1], v2 = a[2], inclusive = a[3];
  st(a).ComparatorOneToOne.attr("__init__").call(self, v1, v2);
  self.setattr("inclusive", inclusive);
  return {};
}

Obj ordering_text(Args& a, const char* strict_op, const char* inclusive_op, bool pandas) {
  Obj self = a[0];
  const char* op = self.attr("inclusive").truthy() ? inclusive_op : strict_op;
  return binary_text(a, pandas ? "(" : "", op, pandas ? ")" : "", pandas);
}
Obj greater_to_pd_str(Args& a) { return ordering_text(a, " > ", " >= ", true); }
Obj greater_to_sql_str(Args& a) { return ordering_text(a, " > ", " >= ", false); }
Obj lower_to_pd_str(Args& a) { return ordering_text(a, " < ", " <= ", true); }
Obj lower_to_sql_str(Args& a) { return ordering_text(a, " < ", " <= ", false); }

// The callables of a GreaterThan read its bound and `inclusive` at every
// call.  Holding: v1 > b (or >=); inverted: v1 <= b (or <).
// A number on one side of `bound` for the column `column`, of its kind.
Obj beside_for(State& s, const Obj& node, const Obj& column, const Obj& row, const Obj& bound, bool up,
               bool strict) {
  Kind kind = column_kind(s, node, column, row, {bound});
  return as_column_number(s, beside(s, bound, up, strict), kind, up);
}

Obj gen_above_const(Args& a) {  // (node, inverse, row): v1 is the column, v2 the constant
  Obj node = a[0], inverse = a[1], row = a[2];
  State& s = st(a);
  bool inclusive = node.attr("inclusive").truthy();
  Obj bound = node.attr("v2").attr("value"), column = node.attr("v1").attr("column_name");
  if (!inverse.truthy()) return beside_for(s, node, column, row, bound, true, !inclusive);
  return beside_for(s, node, column, row, bound, false, inclusive);
}

Obj gen_below_const(Args& a) {  // (node, inverse, row): v1 is the constant, v2 the column
  Obj node = a[0], inverse = a[1], row = a[2];
  State& s = st(a);
  bool inclusive = node.attr("inclusive").truthy();
  Obj bound = node.attr("v1").attr("value"), column = node.attr("v2").attr("column_name");
  if (!inverse.truthy()) return beside_for(s, node, column, row, bound, false, !inclusive);
  return beside_for(s, node, column, row, bound, true, inclusive);
}

Obj gen_above_column(Args& a) {  // (node, inverse, row): both columns, v1 driven
  Obj node = a[0], inverse = a[1], row = a[2];
  State& s = st(a);
  bool inclusive = node.attr("inclusive").truthy();
  Obj bound = row.item(node.attr("v2").attr("column_name")), column = node.attr("v1").attr("column_name");
  if (!inverse.truthy()) return beside_for(s, node, column, row, bound, true, !inclusive);
  return beside_for(s, node, column, row, bound, false, inclusive);
}

Obj greater_get_augment_func(Args& a) {
  Obj self = a[0], inverse = a[1];
  State& s = st(a);
  Obj v1 = self.attr("v1"), v2 = self.attr("v2");
  if (is_a(v1, s.Column) && is_a(v2, s.Value) && numeric(s, v2.attr("value")))
    return one_entry(v1.attr("column_name"), bind(s, s.gen_above_const, {self, inverse}));
  if (is_a(v1, s.Value) && is_a(v2, s.Column) && numeric(s, v1.attr("value")))
    return one_entry(v2.attr("column_name"), bind(s, s.gen_below_const, {self, inverse}));
  if (is_a(v1, s.Column) && is_a(v2, s.Column))
    return one_entry(v1.attr("column_name"), bind(s, s.gen_above_column, {self, inverse}));
  if (is_a(v1, s.Function) && is_a(v2, s.Value)) {
    // A function node's map yields exactly the value it is given, so it is
    // given the nearest whole value on the side the comparison asks for.
    Obj bound = v2.attr("value");
    if (!numeric(s, bound) || !std::isfinite(bound.as_double())) return tr::new_dict();
    bool inclusive = self.attr("inclusive").truthy();
    Obj target;
    if (!inverse.truthy())  // v1 > b: floor(b) + 1; v1 >= b: ceil(b)
      target = inclusive ? s.ceil.call(bound) : tr::add(s.floor.call(bound), tr::integer(1));
    else  // v1 <= b: floor(b); v1 < b: ceil(b) - 1
      target = inclusive ? tr::sub(s.ceil.call(bound), tr::integer(1)) : s.floor.call(bound);
    return delegate(s, v1, tr::boolean(false), target);
  }
  return tr::new_dict();
}

Obj lower_get_augment_func(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0], inverse = a[1], kwargs = a[2];
  State& s = st(a);
  Obj swapped = s.GreaterThan.call(self.attr("v2"), self.attr("v1"), kw("inclusive", self.attr("inclusive")));
  swapped.method("set_meta", self.attr("_df_meta"));  // the column kinds the node was told
  Obj call_kwargs = Obj::checked(PyDict_Copy(kwargs.get()));
  call_kwargs.setitem("inverse", inverse);
  Obj no_args = Obj::checked(PyTuple_New(0));
  Obj r = Obj::checked(PyObject_Call(swapped.attr("get_augment_func").get(), no_args.get(), call_kwargs.get()));
  return rules::expect(r, &PyDict_Type, "dict");
}

// ============================================================================
// ValueRange

Obj range_init(Args& a) {
  Obj self = a[0], v1 = a[1], v2 = a[2], low_inclusive = a[3], high_inclusive = a[4];
  State& s = st(a);
  s.ComparatorOneToMany.attr("__init__").call(self, v1, v2);
  Py_ssize_t n = v2.len();
  if (n != 2)
    tr::raise(PyExc_ValueError, "ValueRange must be initialized with two values for v2, given " + std::to_string(n));
  Obj low = v2.item(0), high = v2.item(1);
  if (is_a(low, s.Value) && is_a(high, s.Value)) {
    // A range whose low end lies above its high end holds nothing; constants
    // that do not compare (a text and a number) are left to the consumer.
    bool reversed = false;
    try {
      reversed = low.attr("value").gt(high.attr("value")).truthy();
    } catch (tr::PyError& e) {
      if (!e.matches(PyExc_TypeError)) throw;
    }
    if (reversed)
      rules::raise_text(PyExc_ValueError,
                        cat({tr::str("Given range has its low end "), text(low.attr("value")),
                             tr::str(" above its high end "), text(high.attr("value"))}));
  }
  self.setattr("low_inclusive", low_inclusive);
  self.setattr("high_inclusive", high_inclusive);
  Obj lower = s.LowerThan.call(low, v1, kw("inclusive", low_inclusive));
  Obj upper = s.LowerThan.call(v1, high, kw("inclusive", high_inclusive));
  Obj both = tr::new_list();
  both.method("append", lower);
  both.method("append", upper);
  self.setattr("_rule", s.And.call(both));
  return {};
}

Obj expect_text(const Obj& r) { return rules::expect(r, &PyUnicode_Type, "unicode"); }

Obj range_to_pd_str(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0], df_name = a[1];
  return expect_text(self.attr("_rule").method("to_pd_str", kw("df_name", df_name)));
}

Obj range_to_sql_str(Args& a) {
  rules::Depth guard(" while walking a rule");
  Obj self = a[0];
  if (self.attr("low_inclusive").truthy() && self.attr("high_inclusive").truthy()) {
    Obj v2 = self.attr("v2");
    Obj s1 = sql_text(self.attr("v1"));
    Obj sl = sql_text(v2.item(0));
    Obj sh = sql_text(v2.item(1));
    return cat({s1, tr::str(" BETWEEN "), sl, tr::str(" AND "), sh});
  }
  return expect_text(self.attr("_rule").method("to_sql_str"));
}

// (node, inverse, _): a value inside the range, ends as the node's flags say;
// inverted, a value below the range.
Obj gen_range(Args& a) {
  Obj node = a[0], inverse = a[1], row = a[2];
  State& s = st(a);
  Obj v2 = node.attr("v2");
  Obj lo = v2.item(0).attr("value"), hi = v2.item(1).attr("value");
  bool low_inclusive = node.attr("low_inclusive").truthy();
  bool high_inclusive = node.attr("high_inclusive").truthy();
  if (inverse.truthy()) return beside_for(s, node, node.attr("v1").attr("column_name"), row, lo, false, low_inclusive);
  auto empty = [&]() {
    rules::raise_text(s.GenerationError, cat({tr::str("Given range "), text(node), tr::str(" holds no value")}));
  };
  bool whole = integral(lo) && integral(hi);
  if (whole || (std::isfinite(lo.as_double()) && std::isfinite(hi.as_double()) &&
                column_kind(s, node, node.attr("v1").attr("column_name"), row, {lo}) == Kind::Integer)) {
    // the whole numbers of the range; for fractional ends on a column of
    // whole numbers, those that lie inside them
    Obj first = s.ceil.call(lo), last = s.floor.call(hi);
    if (!low_inclusive && first.eq(lo).truthy()) first = tr::add(first, tr::integer(1));
    if (!high_inclusive && last.eq(hi).truthy()) last = tr::sub(last, tr::integer(1));
    // (0, 1) holds no whole number, but a column of fractions has values in it
    if (!first.gt(last).truthy()) return s.np_random.method("randint", first, tr::add(last, tr::integer(1)));
  }
  if (lo.eq(hi).truthy()) {
    if (low_inclusive && high_inclusive) return lo;
    empty();
  }
  if (!lo.le(hi).truthy()) empty();  // reversed, or a NaN end
  // An excluded end is drawn only by rounding, so a redraw settles it; ends
  // that leave no room (neighbouring doubles, a NaN) end in an error.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Obj x = s.np_random.method("uniform", lo, hi);
    if (!low_inclusive && !x.gt(lo).truthy()) continue;
    if (!high_inclusive && !x.lt(hi).truthy()) continue;
    if (!x.compare(lo, Py_GE).truthy() || !x.le(hi).truthy()) continue;
    return x;
  }
  empty();
  return Obj();
}

Obj range_get_augment_func(Args& a) {
  Obj self = a[0], inverse = a[1];
  State& s = st(a);
  Obj v1 = self.attr("v1"), v2 = self.attr("v2");
  if (!is_a(v1, s.Column)) return tr::new_dict();
  Obj low = v2.item(0);
  if (!is_a(low, s.Value) || !numeric(s, low.attr("value"))) return tr::new_dict();
  Obj high = v2.item(1);
  if (!is_a(high, s.Value) || !numeric(s, high.attr("value"))) return tr::new_dict();
  return one_entry(v1.attr("column_name"), bind(s, s.gen_range, {self, inverse}));
}

// ============================================================================
// IsIn

Obj isin_init(Args& a) {
  Obj self = a[0], v1 = a[1], v2 = a[2];
  st(a).ComparatorOneToMany.attr("__init__").call(self, v1, v2);
  return {};
}

// The items' texts are joined as they are: an item whose text is not a str
// fails the join.
Obj joined_items(const Obj& v2, const Obj* df_name) {
  rules::Depth guard(" while walking a rule");
  Obj l = tr::new_list();
  for (const Obj& item : tr::items(v2))
    l.method("append", df_name ? item.method("to_pd_str", kw("df_name", *df_name)) : item.method("to_sql_str"));
  Obj sep = tr::str(", ");
  return Obj::checked(PyUnicode_Join(sep.get(), l.get()));
}

Obj isin_to_pd_str(Args& a) {
  Obj self = a[0], df_name = a[1];
  Obj b = joined_items(self.attr("v2"), &df_name);
  Obj a1 = pd_text(self.attr("v1"), df_name);
  return cat({tr::str("("), a1, tr::str(".apply(lambda x: x in ["), b, tr::str("]))")});
}

Obj isin_to_sql_str(Args& a) {
  Obj self = a[0];
  Obj t = joined_items(self.attr("v2"), nullptr);
  Obj s1 = sql_text(self.attr("v1"));
  return cat({tr::str("("), s1, tr::str(" IN ("), t, tr::str("))")});
}

// (values, _): one of the values, each position equally likely, drawn by
// index so every value keeps its own type
Obj gen_choice(Args& a) {
  Obj values = a[0];
  State& s = st(a);
  Obj i = s.np_random.method("randint", values.len());
  return values.item(i);
}

// (node, column_name, values, row): a value of the column's kind that is
// none of the values
Obj gen_not_in(Args& a) {
  Obj node = a[0], column = a[1], values = a[2], row = a[3];
  State& s = st(a);
  std::vector<Obj> taken = tr::items(values);
  return unlike(s, column_kind(s, node, column, row, taken), taken);
}

Obj isin_get_augment_func(Args& a) {
  Obj self = a[0], inverse = a[1];
  State& s = st(a);
  Obj v1 = self.attr("v1");
  if (!is_a(v1, s.Column)) return tr::new_dict();
  Obj values = tr::new_list();
  for (const Obj& item : tr::items(self.attr("v2")))
    if (is_a(item, s.Value)) values.method("append", item.attr("value"));
  if (values.len() == 0) return tr::new_dict();
  Obj column_name = v1.attr("column_name");
  if (!inverse.truthy()) return one_entry(column_name, bind(s, s.gen_choice, {values}));
  return one_entry(column_name, bind(s, s.gen_not_in, {self, column_name, values}));
}

// ============================================================================
// add_random, random_between

Obj add_random(Args& a) {
  Obj x = a[0];
  return add_random_of(st(a), x);
}

Obj random_between(Args& a) {
  Obj start = a[0], end = a[1];
  State& s = st(a);
  if (integral(start) && integral(end)) return s.np_random.method("randint", start, end);
  return s.np_random.method("uniform", start, end);
}

// ============================================================================

const char* kPd = "(self, df_name: str) -> str";
const char* kSql = "(self) -> str";
const char* kAugment = "(self, inverse: bool, **kwargs) -> Dict[str, Callable]";

void exec_comparator(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Callable", "Dict", "List", "cast"});
  tr::import_as(m, "numpy", "np");
  tr::from_import(m, "tessaly.metadata.rules.base", {"GenericRule"});
  tr::from_import(m, "tessaly.metadata.rules.function", {"Function"});
  tr::from_import(m, "tessaly.metadata.rules.logic", {"And"});
  tr::from_import(m, "tessaly.metadata.rules.node", {"Column", "Value"});

  s.np = tr::get(m, "np");
  s.np_random = s.np.attr("random");
  s.np_integer = s.np.attr("integer");
  s.np_floating = s.np.attr("floating");
  s.np_nextafter = s.np.attr("nextafter");
  s.builtin_int = tr::builtin("int");
  s.builtin_float = tr::builtin("float");
  s.Timestamp = tr::import("pandas").attr("Timestamp");
  Obj datetime = tr::import("datetime");
  s.timedelta = datetime.attr("timedelta");
  s.kinds = rules::KindTypes{s.np.attr("datetime64"), datetime.attr("date"), s.np_floating, s.np_integer,
                             s.np.attr("bool_")};
  s.partial = tr::import("functools").attr("partial");
  Obj math = tr::import("math");
  s.floor = math.attr("floor");
  s.ceil = math.attr("ceil");
  s.GenericRule = tr::get(m, "GenericRule");
  s.Function = tr::get(m, "Function");
  s.And = tr::get(m, "And");
  s.Column = tr::get(m, "Column");
  s.Value = tr::get(m, "Value");
  s.GenerationError = tr::import("tessaly.metadata.rules.exceptions").attr("GenerationError");

  s.gen_equal_const = tr::function(m, "_equal_constant", "(node, inverse, which, _)", &gen_equal_const);
  s.gen_equal_column = tr::function(m, "_equal_column", "(node, inverse, row)", &gen_equal_column);
  s.gen_above_const = tr::function(m, "_above_constant", "(node, inverse, _)", &gen_above_const);
  s.gen_below_const = tr::function(m, "_below_constant", "(node, inverse, _)", &gen_below_const);
  s.gen_above_column = tr::function(m, "_above_column", "(node, inverse, row)", &gen_above_column);
  s.gen_range = tr::function(m, "_in_range", "(node, inverse, _)", &gen_range);
  s.gen_choice = tr::function(m, "_one_of", "(values, _)", &gen_choice);
  s.gen_not_in = tr::function(m, "_none_of", "(node, column_name, values, _)", &gen_not_in);

  s.Comparator = tr::ClassDef("Comparator", "GenericRule").create(m);
  {
    tr::ClassDef c("ComparatorOneToOne", "Comparator");
    c.method("__init__", "(self, v1: GenericRule, v2: GenericRule) -> None", &one_to_one_init);
    c.method("__repr__", "(self) -> str", &comparator_repr);
    c.method("get_children", "(self) -> List[GenericRule]", &one_to_one_get_children);
    s.ComparatorOneToOne = c.create(m);
  }
  {
    tr::ClassDef c("ComparatorOneToMany", "Comparator");
    c.method("__init__", "(self, v1: GenericRule, v2: List[GenericRule]) -> None", &one_to_many_init);
    c.method("__repr__", "(self) -> str", &comparator_repr);
    c.method("get_children", "(self) -> List[GenericRule]", &one_to_many_get_children);
    s.ComparatorOneToMany = c.create(m);
  }
  {
    tr::ClassDef c("Equals", "ComparatorOneToOne",
                   "Asserts that two columns or values must be equal in generation.\n\n"
                   "Args:\n"
                   "    v1 (GenericRule): A generic rule that may represent a value or column.\n"
                   "    v2 (GenericRule): A second generic rule that may represent a value or column.\n");
    c.method("__init__", "(self, v1: GenericRule, v2: GenericRule) -> None", &equals_init);
    c.method("to_pd_str", kPd, &equals_to_pd_str);
    c.method("to_sql_str", kSql, &equals_to_sql_str);
    c.method("get_augment_func", kAugment, &equals_get_augment_func);
    s.Equals = c.create(m);
  }
  const char* ordering_args =
      "Args:\n"
      "    v1 (GenericRule): A generic rule that may represent a value or column.\n"
      "    v2 (GenericRule): A second generic rule that may represent a value or column.\n";
  {
    std::string doc = std::string("Asserts that one column or value is greater than another\n\n") + ordering_args;
    tr::ClassDef c("GreaterThan", "ComparatorOneToOne", doc.c_str());
    c.method("__init__", "(self, v1: GenericRule, v2: GenericRule, inclusive: bool = False) -> None",
             &ordering_init);
    c.method("to_pd_str", kPd, &greater_to_pd_str);
    c.method("to_sql_str", kSql, &greater_to_sql_str);
    c.method("get_augment_func", kAugment, &greater_get_augment_func);
    s.GreaterThan = c.create(m);
  }
  {
    std::string doc = std::string("Asserts that one column or value is less than another\n\n") + ordering_args;
    tr::ClassDef c("LowerThan", "ComparatorOneToOne", doc.c_str());
    c.method("__init__", "(self, v1: GenericRule, v2: GenericRule, inclusive: bool = False) -> None",
             &ordering_init);
    c.method("to_pd_str", kPd, &lower_to_pd_str);
    c.method("to_sql_str", kSql, &lower_to_sql_str);
    c.method("get_augment_func", kAugment, &lower_get_augment_func);
    s.LowerThan = c.create(m);
  }
  {
    tr::ClassDef c("ValueRange", "ComparatorOneToMany",
                   "Asserts that one column lies within some range of values\n\n"
                   "Args:\n"
                   "    v1 (GenericRule): A generic rule that may represent a column.\n"
                   "    v2 (List[GenericRule]): A list of two generic rules that represent the edges of the range.\n");
    c.method("__init__",
             "(self, v1: GenericRule, v2: List[GenericRule], low_inclusive: bool = True, "
             "high_inclusive: bool = True) -> None",
             &range_init);
    c.method("to_pd_str", kPd, &range_to_pd_str);
    c.method("to_sql_str", kSql, &range_to_sql_str);
    c.method("get_augment_func", kAugment, &range_get_augment_func);
    s.ValueRange = c.create(m);
  }
  {
    tr::ClassDef c("IsIn", "ComparatorOneToMany",
                   "Asserts that one column must be equal to some selection of values\n\n"
                   "Args:\n"
                   "    v1 (GenericRule): A generic rule that may represent a column.\n"
                   "    v2 (List[GenericRule]): A list of generic rules that the column must only contain values in\n");
    c.method("__init__", "(self, v1: GenericRule, v2: List[GenericRule]) -> None", &isin_init);
    c.method("to_pd_str", kPd, &isin_to_pd_str);
    c.method("to_sql_str", kSql, &isin_to_sql_str);
    c.method("get_augment_func", kAugment, &isin_get_augment_func);
    s.IsIn = c.create(m);
  }
  tr::def(m, "add_random", "(x)", &add_random);
  tr::def(m, "random_between", "(start, end)", &random_between);
}

}  // namespace

TR_MODULE(State, exec_comparator, "The comparisons of a rule tree: Equals, GreaterThan, LowerThan, ValueRange, IsIn.")
