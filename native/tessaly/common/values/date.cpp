// tessaly.common.values.date: the engine value of a date-time column.
//
//   DateValue (ContinuousValue)
//
// A continuous value (its own input, one output column, the continuous loss)
// with four input-only categorical children that tell the network where a
// row lies in the calendar: hour, day of week, day of month and month.  The
// children widen the learned input but produce no output and carry no loss.
#include "tessaly_runtime.hpp"
#include "values_support.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// The classes the methods need at call time. DateValue is set last, after the class is created,
// and each super call depends on it.
struct State {
  Obj tf, CategoricalValue, CategoricalConfig, ContinuousConfig, DateValue, tensorflow_name_scoped;
};

State& st(Args& a) { return a.state<State>(); }

// The children in their one order, everywhere: attribute, name suffix and
// category count (one more than the calendar needs: code 0 is "missing").
struct Child {
  // The attribute of the DateValue that holds the child; the methods below find the children
  // through it.
  const char* attr;
  const char* suffix;
  // Hours need 24 codes and the missing one makes 25; months need 12 and end up at 13.
  int num_categories;
};
// The order is part of the calling convention: unify_inputs pairs its arguments with these entries
// by position, so a change here must be matched in its signature.
constexpr Child kChildren[] = {{"hour", "_hour", 25}, {"dow", "_dow", 8}, {"day", "_day", 32}, {"month", "_month", 13}};

// ============================================================================
// DateValue
Obj date_init(Args& a) {
  Obj self = a[0], name = a[1], categorical_config = a[2], continuous_config = a[3];
  State& s = st(a);
  tr::super(s.DateValue, self).method("__init__", kw("name", name), kw("config", continuous_config));
  // The name is read back after the base __init__ has run, so the children extend the name the
  // value carries: "sold" gives "sold_hour", "sold_dow", "sold_day" and "sold_month".
  Obj own = self.attr("name");
  for (const Child& c : kChildren) {
    // Each child gets the same categorical_config object; get_config relies on this when it reads
    // the record from one child alone.
    Obj child = s.CategoricalValue.call(kw("name", tr::add(own, tr::str(c.suffix))),
                                        kw("num_categories", c.num_categories), kw("similarity_based", true),
                                        kw("config", categorical_config));
    self.setattr(c.attr, child);
  }
  return {};
}

Obj date_child_values(Args& a) {
  Obj self = a[0];
  Obj l = tr::new_list();
  // PyList_Append takes its own reference, so the temporary attribute object may be released right
  // after it.
  for (const Child& c : kChildren)
    if (PyList_Append(l.get(), self.attr(c.attr).get()) < 0) tr::throw_error();
  return l;
}

// The value's own column comes first, then the children's in table order, which is also the
// argument order of unify_inputs.
Obj date_columns(Args& a) {
  Obj self = a[0];
  Obj l = tr::new_list();
  if (PyList_Append(l.get(), self.attr("name").get()) < 0) tr::throw_error();
  for (const Child& c : kChildren)
    if (PyList_Append(l.get(), self.attr(c.attr).attr("name").get()) < 0) tr::throw_error();
  return l;
}

// Adds the children's widths to the 1 of the continuous value. The sum must equal the last axis of
// what unify_inputs returns: child widths of 8, 4, 8 and 6 would give 27. The inherited
// compute_output_signature calls this method through self, so it reports the widened size with no
// override here.
Obj date_learned_input_size(Args& a) {
  Obj self = a[0];
  Obj total = tr::super(st(a).DateValue, self).method("learned_input_size");
  for (const Child& c : kChildren) total = tr::add(total, self.attr(c.attr).method("learned_input_size"));
  return total;
}

// The children produce no output, so the width stays the 1 of the continuous value.
Obj date_learned_output_size(Args& a) {
  return tr::super(st(a).DateValue, a[0]).method("learned_output_size");
}

Obj date_input_tensors(Args& a) {
  Obj self = a[0];
  Obj d = tr::super(st(a).DateValue, self).method("input_tensors");
  // The children's entries are merged into the base's dictionary. An equal key would be
  // overwritten by the later child, so the keys have to differ.
  for (const Child& c : kChildren) d.method("update", self.attr(c.attr).method("input_tensors"));
  return d;
}

Obj date_unify_inputs(Args& a) {
  Obj self = a[0];
  Obj blocks = tr::new_list();
  // The base turns the column into a block of one entry per row, with noise in place of NaN; it
  // leads the concatenation.
  Obj own = tr::super(st(a).DateValue, self).method("unify_inputs", a[1]);
  if (PyList_Append(blocks.get(), own.get()) < 0) tr::throw_error();
  // Arguments 0 and 1 are self and the value's own tensor, so the children's tensors start at 2
  // and run to 5 in table order.
  std::size_t i = 2;
  for (const Child& c : kChildren) {
    Obj block = self.attr(c.attr).method("unify_inputs", a[i++]);
    if (PyList_Append(blocks.get(), block.get()) < 0) tr::throw_error();
  }
  // Joining on the last axis puts the blocks side by side for each row, so they must agree on
  // every other axis.
  return st(a).tf.method("concat", blocks, kw("axis", -1));
}

Obj date_output_tensors(Args& a) {
  Obj self = a[0], y = a[1], kwargs = a[2];
  Obj up = tr::super(st(a).DateValue, self).attr("output_tensors");
  return values_support::call_args(up, values_support::tuple1(y), kwargs);
}

// Only the value's own column is scored, by the continuous loss. The arguments go by keyword, so
// renaming y or xs in ContinuousValue.loss would break this call.
Obj date_loss(Args& a) {
  Obj self = a[0], y = a[1], xs = a[2];
  return tr::super(st(a).DateValue, self).method("loss", kw("y", y), kw("xs", xs));
}

Obj date_get_config(Args& a) {
  Obj self = a[0];
  Obj d = tr::super(st(a).DateValue, self).method("get_config");
  // The base files its record under "config", which this __init__ does not accept, so the record
  // is taken out and stored again as continuous_config.
  Obj continuous = d.method("pop", "config");
  // All four children share one record, so the first one speaks for them.
  Obj categorical = self.attr("hour").method("get_config").method("pop", "config");
  d.setitem("continuous_config", continuous);
  d.setitem("categorical_config", categorical);
  return d;
}

Obj date_from_config(Args& a) {
  Obj cls = a[0], d = a[1];
  State& s = st(a);
  // A shallow copy is enough: the two records are replaced in the copy, and the caller's
  // dictionary keeps its plain nested ones.
  Obj copy = Obj::checked(PyDict_Copy(d.get()));
  copy.setitem("continuous_config", values_support::call_kwargs(s.ContinuousConfig, d.item("continuous_config")));
  copy.setitem("categorical_config", values_support::call_kwargs(s.CategoricalConfig, d.item("categorical_config")));
  // The remaining entries become keywords of cls, so a subclass is rebuilt as its own type and its
  // __init__ must accept them all.
  return values_support::call_kwargs(cls, copy);
}

void exec_date(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Any", "Dict", "List"});
  s.tf = tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "tessaly.common.module", {"tensorflow_name_scoped"});
  tr::from_import(m, "tessaly.common.values.categorical", {"CategoricalValue"});
  tr::from_import(m, "tessaly.common.values.continuous", {"ContinuousValue"});
  // The defaults in the __init__ signature are written as calls of these two classes, so both
  // names are needed in the module before the class is created.
  tr::from_import(m, "tessaly.config", {"CategoricalConfig", "ContinuousConfig"});
  s.tensorflow_name_scoped = tr::get(m, "tensorflow_name_scoped");
  s.CategoricalValue = tr::get(m, "CategoricalValue");
  s.CategoricalConfig = tr::get(m, "CategoricalConfig");
  s.ContinuousConfig = tr::get(m, "ContinuousConfig");
  const Obj& deco = s.tensorflow_name_scoped;

  tr::ClassDef c("DateValue", "ContinuousValue",
                 "The engine value of a date-time column: a continuous value with hour, day-of-week, day and "
                 "month inputs.");
  // Both default records are built once, here, and shared by every value
  // built without them (the categorical one by all their children too).
  c.method("__init__",
           "(self, name: str, categorical_config: CategoricalConfig = CategoricalConfig(), "
           "continuous_config: ContinuousConfig = ContinuousConfig())",
           &date_init);
  c.property("child_values", "(self) -> List[CategoricalValue]", &date_child_values);
  c.method("columns", "(self) -> List[str]", &date_columns);
  c.method("learned_input_size", "(self) -> int", &date_learned_input_size);
  c.method("learned_output_size", "(self) -> int", &date_learned_output_size);
  c.method("input_tensors", "(self) -> Dict[str, tf.Tensor]", &date_input_tensors);
  values_support::scoped_method(c, m, deco, "DateValue.unify_inputs", "unify_inputs",
                                "(self, x: tf.Tensor, x_hour: tf.Tensor, x_dow: tf.Tensor, x_day: tf.Tensor, "
                                "x_month: tf.Tensor) -> tf.Tensor",
                                &date_unify_inputs);
  // Registered without a scope of its own; the ContinuousValue method it forwards to is already
  // registered with one.
  c.method("output_tensors", "(self, y: tf.Tensor, **kwargs) -> tf.Tensor", &date_output_tensors);
  values_support::scoped_method(c, m, deco, "DateValue.loss", "loss",
                                "(self, y: tf.Tensor, xs: tf.Tensor) -> tf.Tensor", &date_loss);
  c.method("get_config", "(self) -> Dict[str, Any]", &date_get_config);
  c.classmethod("from_config", "(cls, d: dict) -> 'DateValue'", &date_from_config);
  s.DateValue = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_date, "The engine value of a date-time column: DateValue.")
