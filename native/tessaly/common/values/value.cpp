// tessaly.common.values.value: the base of every engine value.
//
//   Value (tf.keras.layers.Layer)
//
// An engine value is the neural engine's view of one column: its inputs, its
// widths in the learned input and output embeddings, the way its input joins
// the input embedding and its part of the output embedding becomes column
// output, and its per-row loss.  The base contributes nothing by itself; it
// holds the column name, the regularisation list, the dictionary form and the
// class-name lookup through which stored values are rebuilt.
#include "tessaly_runtime.hpp"
#include "values_support.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj tf, Value, make_tf_compatible, get_all_subclasses, tensorflow_name_scoped;
};

State& st(Args& a) { return a.state<State>(); }

Obj class_name_of(const Obj& self) { return self.attr("__class__").attr("__name__"); }

// ============================================================================
// Value
Obj value_init(Args& a) {
  Obj self = a[0], name = a[1];
  State& s = st(a);
  // The Keras layer gets a name of its own: the class name, then the column
  // name made usable by TensorFlow with dots turned into underscores.  The
  // text is built from Python strings so that any column name survives.
  Obj compatible = s.make_tf_compatible.call(name);
  if (!PyUnicode_Check(compatible.get()))
    tr::raise(PyExc_TypeError, std::string("make_tf_compatible returned ") + compatible.type_name() + ", not str");
  Obj layer_name = tr::add(tr::add(class_name_of(self), tr::str("_")), compatible.method("replace", ".", "_"));
  tr::super(s.Value, self).method("__init__", kw("name", layer_name));
  self.setattr("_name", name);
  self.setattr("built", tr::boolean(false));
  self.setattr("_dtype", s.tf.attr("float32"));
  self.setattr("_regularization_losses", tr::new_list());
  return {};
}

// continuous_value for ContinuousValue: the class name without its trailing
// word Value, lower-cased; a class whose name does not end in Value (the
// table container Lumbrel) reads as its lower-cased name.
Obj value_str(Args& a) {
  Obj self = a[0];
  Obj cls_name = class_name_of(self);
  if (cls_name.method("endswith", "Value").truthy()) {
    Obj stem = Obj::checked(PySequence_GetSlice(cls_name.get(), 0, cls_name.len() - 5));
    return tr::add(stem.method("lower"), tr::str("_value"));
  }
  return cls_name.method("lower");
}

Obj value_get_name(Args& a) { return a[0].attr("_name"); }

// Keras assigns the layer name while the layer is constructed; it lands in
// the same attribute, which the constructor then sets to the column name.
Obj value_set_name(Args& a) {
  a[0].setattr("_name", a[1]);
  return {};
}

Obj value_columns(Args& a) {
  Obj self = a[0];
  Obj l = tr::new_list();
  if (PyList_Append(l.get(), self.attr("_name").get()) < 0) tr::throw_error();
  return l;
}

Obj value_zero_size(Args&) { return tr::integer(0); }

Obj value_call(Args& a) {
  Obj self = a[0], inputs = a[1];
  return self.method("unify_inputs", inputs);  // through the instance: subclasses provide it
}

Obj value_unify_inputs(Args&) { tr::raise(PyExc_NotImplementedError); }

// Nothing to create when Keras builds a value on its first call: a value that
// has weights creates them at construction, where set_weights can reach them
// before any call.  Declaring it keeps Keras from guessing at unbuilt state.
Obj value_build(Args&) { return {}; }

Obj value_input_tensors(Args& a) {
  Obj self = a[0];
  Obj name = self.attr("_name");
  // Keras refuses "/" in an input name; the key keeps the column name as it is.
  Obj input_name = tr::add(tr::str("Input_"), name).method("replace", "/", "_");
  Obj input = st(a).tf.attr("keras").attr("Input").call(kw("shape", Obj::checked(PyTuple_New(0))),
                                                        kw("dtype", self.attr("_dtype")), kw("name", input_name));
  Obj d = tr::new_dict();
  d.setitem(name, input);
  return d;
}

Obj value_output_tensors(Args&) { return Obj::checked(PyTuple_New(0)); }

Obj value_loss(Args& a) {
  return st(a).tf.attr("constant").call(0.0, kw("dtype", st(a).tf.attr("float32")));
}

Obj value_regularization_losses(Args& a) { return tr::list_of(a[0].attr("_regularization_losses")); }

Obj value_add_regularization_weight(Args& a) {
  Obj self = a[0], variable = a[1];
  self.attr("_regularization_losses").method("append", variable);
  return variable;
}

Obj value_get_config(Args& a) {
  Obj d = tr::new_dict();
  d.setitem("name", a[0].attr("_name"));
  return d;
}

// A new value from its configuration, with the stored weights set when there
// are any.  "weights" is read only after the value exists, as a caller that
// forgot it learns from the KeyError.
Obj with_weights(const Obj& value, const Obj& d) {
  Obj weights = d.item("weights");
  if (weights.len() > 0) value.method("set_weights", weights);
  return value;
}

Obj value_from_dict(Args& a) {
  Obj cls = a[0], d = a[1];
  return with_weights(cls.method("from_config", d.item("config")), d);
}

Obj lookup_and_build(State& s, const Obj& d) {
  // Built afresh on every call: classes defined since the last lookup count,
  // and nothing is registered at import.  The table always starts at Value.
  Obj table = tr::new_dict();
  for (const Obj& sub : tr::items(s.get_all_subclasses.call(s.Value))) table.setitem(sub.attr("__name__"), sub);
  Obj class_name = d.item("class_name");
  tr::check(table.contains(class_name));
  return table.item(class_name).method("from_config", d.item("config"));
}

Obj value_from_config_and_class(Args& a) { return lookup_and_build(st(a), a[1]); }

Obj value_from_dict_and_class(Args& a) {
  Obj cls = a[0], d = a[1];
  // through the class it was called on, so an override of the lookup applies
  return with_weights(cls.method("from_config_and_class", d), d);
}

Obj value_to_dict(Args& a) {
  Obj self = a[0];
  Obj d = tr::new_dict();
  d.setitem("class_name", class_name_of(self));
  d.setitem("config", self.method("get_config"));
  d.setitem("weights", self.method("get_weights"));
  return d;
}

void exec_value(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Any", "Dict", "List", "Tuple"});
  s.tf = tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "tessaly.common.module", {"tensorflow_name_scoped"});
  tr::from_import(m, "tessaly.common.util", {"make_tf_compatible"});
  tr::from_import(m, "tessaly.util.subclasses", {"get_all_subclasses"});
  s.tensorflow_name_scoped = tr::get(m, "tensorflow_name_scoped");
  s.make_tf_compatible = tr::get(m, "make_tf_compatible");
  s.get_all_subclasses = tr::get(m, "get_all_subclasses");

  tr::ClassDef c("Value", "tf.keras.layers.Layer",
                 "The engine's view of one column: its inputs, its widths in the learned embeddings, its "
                 "output and its loss.");
  c.method("__init__", "(self, name: str)", &value_init);
  c.method("__str__", "(self) -> str", &value_str);
  c.property("name", "(self) -> str", &value_get_name, "(self, name) -> None", &value_set_name);
  c.method("columns", "(self) -> List[str]", &value_columns);
  c.method("learned_input_size", "(self) -> int", &value_zero_size);
  c.method("learned_output_size", "(self) -> int", &value_zero_size);
  c.method("build", "(self, input_shape=None) -> None", &value_build);
  c.method("call", "(self, inputs)", &value_call);
  values_support::scoped_method(c, m, s.tensorflow_name_scoped, "Value.unify_inputs", "unify_inputs",
                                "(self, xs: tf.Tensor) -> tf.Tensor", &value_unify_inputs);
  c.method("input_tensors", "(self) -> Dict[str, tf.Tensor]", &value_input_tensors);
  values_support::scoped_method(c, m, s.tensorflow_name_scoped, "Value.output_tensors", "output_tensors",
                                "(self, y: tf.Tensor, **kwargs) -> Tuple[tf.Tensor, ...]", &value_output_tensors);
  c.method("loss", "(self, y: tf.Tensor, xs: tf.Tensor) -> tf.Tensor", &value_loss);
  c.property("regularization_losses", "(self) -> List[tf.Variable]", &value_regularization_losses);
  c.method("add_regularization_weight", "(self, variable: tf.Variable) -> tf.Variable",
           &value_add_regularization_weight);
  c.method("get_config", "(self) -> Dict[str, Any]", &value_get_config);
  c.classmethod("from_dict", "(cls, d: Dict[str, Any]) -> 'Value'", &value_from_dict);
  c.classmethod("from_config_and_class", "(cls, d: Dict[str, Any]) -> 'Value'", &value_from_config_and_class);
  c.classmethod("from_dict_and_class", "(cls, d: Dict[str, Any]) -> 'Value'", &value_from_dict_and_class);
  c.method("to_dict", "(self) -> Dict[str, Any]", &value_to_dict);
  s.Value = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_value, "The base of the engine values: Value.")
