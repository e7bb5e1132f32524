// tessaly.common.values.continuous: the engine value of a numeric column.
//
//   ContinuousValue (Value)
//
// The column enters the learned input embedding as one entry per row, a
// missing entry (NaN) replaced by standard-normal noise, and comes back as
// one entry per row.  Its loss is a weighted squared error per row in which a
// missing input counts as no error.  Everything per step is TensorFlow ops,
// so the methods trace once under tf.function.
#include "tessaly_runtime.hpp"
#include "values_support.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj tf, asdict, ContinuousConfig, ContinuousValue, tensorflow_name_scoped, named_mean;
};

State& st(Args& a) { return a.state<State>(); }

// ============================================================================
// ContinuousValue
Obj continuous_init(Args& a) {
  Obj self = a[0], name = a[1], config = a[2];
  State& s = st(a);
  tr::super(s.ContinuousValue, self).method("__init__", kw("name", name));
  self.setattr("weight", config.attr("continuous_weight"));
  // a Keras mean named after the column, whose variables TensorFlow can name whatever the column is called
  self.setattr("loss_metric", s.named_mean.call(tr::add(name, tr::str("-loss"))));
  return {};
}

Obj continuous_one(Args&) { return tr::integer(1); }

Obj continuous_compute_output_signature(Args& a) {
  Obj self = a[0], input_signature = a[1];
  Obj batch = input_signature.attr("shape").item(0);
  Obj shape = Obj::checked(PyTuple_Pack(2, batch.get(), self.method("learned_input_size").get()));
  return st(a).tf.attr("TensorSpec").call(kw("shape", shape), kw("dtype", st(a).tf.attr("float32")));
}

Obj continuous_unify_inputs(Args& a) {
  Obj xs = a[1];
  const Obj& tf = st(a).tf;
  Obj missing = tf.attr("math").attr("is_nan").call(xs);
  Obj noise = tf.attr("random").attr("normal").call(tf.method("shape", xs));
  return tf.method("expand_dims", tf.method("where", missing, noise, xs), kw("axis", -1));
}

Obj continuous_output_tensors(Args& a) {
  Obj y = a[1];
  return st(a).tf.method("reshape", y, Obj::checked(Py_BuildValue("(i)", -1)));
}

Obj continuous_pass_x_to_y(Args& a) {
  Obj xs = a[1];
  return st(a).tf.method("reshape", xs, Obj::checked(Py_BuildValue("(ii)", -1, 1)));
}

Obj continuous_loss(Args& a) {
  Obj self = a[0], y = a[1], xs = a[2];
  const Obj& tf = st(a).tf;
  Obj missing = tf.attr("math").attr("is_nan").call(xs);
  // A missing input is its own prediction, so it adds no error.
  Obj target = tf.method("where", missing, tf.method("squeeze", y, kw("axis", -1)), xs);
  target = tf.method("expand_dims", target, kw("axis", -1));
  Obj squared = tf.attr("math").attr("squared_difference").call(y, target);
  return tr::mul(self.attr("weight"), tf.method("squeeze", squared, kw("axis", -1)));
}

Obj continuous_get_config(Args& a) {
  Obj self = a[0];
  State& s = st(a);
  Obj d = tr::super(s.ContinuousValue, self).method("get_config");
  // Only the weight is kept by the value; the other fields take their defaults.
  Obj record = s.ContinuousConfig.call(kw("continuous_weight", self.attr("weight")));
  d.setitem("config", s.asdict.call(record));
  return d;
}

Obj continuous_from_config(Args& a) {
  Obj d = a[1];
  State& s = st(a);
  Obj kwargs = values_support::mapping_as_kwargs(d);
  kwargs.setitem("config", values_support::call_kwargs(s.ContinuousConfig, d.item("config")));
  return values_support::call_args(s.ContinuousValue, Obj(), kwargs);
}

void exec_continuous(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Any", "Dict"});
  tr::from_import(m, "dataclasses", {"asdict"});
  s.tf = tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "tessaly.common.module", {"tensorflow_name_scoped"});
  tr::from_import(m, "tessaly.common.values.value", {"Value"});
  tr::from_import(m, "tessaly.config", {"ContinuousConfig"});
  s.asdict = tr::get(m, "asdict");
  s.tensorflow_name_scoped = tr::get(m, "tensorflow_name_scoped");
  s.ContinuousConfig = tr::get(m, "ContinuousConfig");
  s.named_mean = tr::import("tessaly.common.util").attr("named_mean");
  const Obj& deco = s.tensorflow_name_scoped;

  tr::ClassDef c("ContinuousValue", "Value",
                 "The engine value of a numeric column: one entry in, one entry out, a weighted squared "
                 "error per row.");
  // The default record is built once, here, and shared by every value built
  // without one; the value only reads it.
  c.method("__init__", "(self, name: str, config: ContinuousConfig = ContinuousConfig())", &continuous_init);
  c.method("learned_input_size", "(self) -> int", &continuous_one);
  c.method("learned_output_size", "(self) -> int", &continuous_one);
  c.method("compute_output_signature", "(self, input_signature)", &continuous_compute_output_signature);
  values_support::scoped_method(c, m, deco, "ContinuousValue.unify_inputs", "unify_inputs",
                                "(self, xs: tf.Tensor) -> tf.Tensor", &continuous_unify_inputs);
  values_support::scoped_method(c, m, deco, "ContinuousValue.output_tensors", "output_tensors",
                                "(self, y: tf.Tensor, **kwargs) -> tf.Tensor", &continuous_output_tensors);
  values_support::scoped_method(c, m, deco, "ContinuousValue.pass_x_to_y", "pass_x_to_y",
                                "(self, xs: tf.Tensor, **kwargs) -> tf.Tensor", &continuous_pass_x_to_y);
  values_support::scoped_method(c, m, deco, "ContinuousValue.loss", "loss",
                                "(self, y: tf.Tensor, xs: tf.Tensor) -> tf.Tensor", &continuous_loss);
  c.method("get_config", "(self) -> Dict[str, Any]", &continuous_get_config);
  c.classmethod("from_config", "(cls, d)", &continuous_from_config);
  s.ContinuousValue = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_continuous, "The engine value of a numeric column: ContinuousValue.")
