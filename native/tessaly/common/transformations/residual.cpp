// tessaly.common.transformations.residual: the residual block.
//
//   ResidualTransformation(Transformation)
//
// A stack of dense layers whose output is added to the block's input (the
// input projected to the output width when the widths differ), then
// optionally batch-normalised and passed through a named activation.
#include "layer_support.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;
namespace ls = layer_support;

namespace {

// Runs a dense stack, adds the input back, then normalises and activates the sum. exec_residual
// looks up the layer classes and activation functions once and keeps them here; residual_init
// builds the sub-layers from them, and residual_call picks the activation by name. The optional
// parts, the projection and the batch normalisation, are stored as None when not needed, which the
// later methods test for.
struct State {
  Obj DenseTransformation, LinearTransformation, BatchNorm;
  Obj relu, leaky_relu, softplus, tanh;
  Obj ResidualTransformation;
};

State& st(Args& a) { return a.state<State>(); }

// Builds depth dense layers, of which only the last changes the width. With depth 3, input_size 8
// and output_size 16, Dense_0 and Dense_1 map 8 to 8 and Dense_2 maps 8 to 16.
Obj residual_init(Args& a) {
  Obj self = a[0], name = a[1], input_size = a[2], output_size = a[3], depth = a[4], batch_norm = a[5],
      activation = a[6];
  State& s = st(a);
  tr::super(s.ResidualTransformation, self)
      .method("__init__", kw("name", name), kw("input_size", input_size), kw("output_size", output_size));
  self.setattr("depth", depth);
  self.setattr("batch_norm", batch_norm);
  self.setattr("activation", activation);
  self.setattr("layers", tr::new_list());

  Obj in = self.attr("input_size"), out = self.attr("output_size");
  // appended through the attribute: Keras tracks what enters its own list
  Obj layers = self.attr("layers");
  long long d = depth.as_ll();
  for (long long n = 0; n < d - 1; ++n)
    layers.method("append", s.DenseTransformation.call(kw("name", ls::numbered("Dense_", n)), kw("input_size", in),
                                                       kw("output_size", in), kw("batch_norm", batch_norm),
                                                       kw("activation", activation)));
  // Added outside the loop, so a depth of 1 still gets one layer, Dense_0. Neither batch_norm nor
  // activation is passed here, so the dense layer's own defaults apply.
  layers.method("append", s.DenseTransformation.call(kw("name", ls::numbered("Dense_", d - 1)),
                                                     kw("input_size", in), kw("output_size", out)));

  Obj projection = tr::none();
  // The sum in residual_call needs equal widths. When they already match, None is stored and the
  // input is added as it is, with no extra weights.
  if (in.compare(out, Py_NE).truthy())
    projection = s.LinearTransformation.call(kw("name", "idtransform"), kw("input_size", in), kw("output_size", out));
  self.setattr("identity_transformation", projection);

  // Set to None first so that the attribute exists even without batch normalisation; residual_call
  // reads it unconditionally.
  self.setattr("bn", tr::none());
  if (batch_norm.truthy()) self.setattr("bn", s.BatchNorm.call(kw("name", "batch_norm"), kw("input_size", out)));
  return {};
}

Obj residual_call(Args& a) {
  Obj self = a[0], inputs = a[1], kwargs = a[2];
  State& s = st(a);
  Obj x = inputs;
  // Of the call's keywords, only `training` is passed on to the stack, and only when it is
  // present.
  for (const Obj& layer : ls::layers_of(self)) x = ls::call_in_mode(layer, x, kwargs);

  Obj projection = self.attr("identity_transformation");
  // The skip path starts from the original inputs, not from x, which by now holds the output of
  // the stack.
  Obj skip = projection.is_none() ? inputs : projection.call(inputs);
  x = tr::add(skip, x);

  Obj bn = self.attr("bn");
  // Normalises the sum rather than the stack's output alone, and receives the call's full
  // keywords, copied by call_with.
  if (!bn.is_none()) x = ls::call_with(bn, {x}, kwargs);

  Obj activation = self.attr("activation");
  Obj function;
  // A value that is not a string, or a name outside these four, leaves function null and ends in
  // NotImplementedError. This lookup happens on each call, after the layers have run, not in the
  // constructor.
  if (PyUnicode_Check(activation.get())) {
    PyObject* t = activation.get();
    if (PyUnicode_CompareWithASCIIString(t, "relu") == 0) function = s.relu;
    else if (PyUnicode_CompareWithASCIIString(t, "leaky_relu") == 0) function = s.leaky_relu;
    else if (PyUnicode_CompareWithASCIIString(t, "softplus") == 0) function = s.softplus;
    else if (PyUnicode_CompareWithASCIIString(t, "tanh") == 0) function = s.tanh;
  }
  if (function.null()) tr::raise(PyExc_NotImplementedError);
  return function.call(x);
}

// Losses come in stack order, followed by those of the projection if there is one.
Obj residual_regularization_losses(Args& a) {
  Obj self = a[0];
  Obj losses = tr::new_list();
  for (const Obj& layer : ls::layers_of(self)) ls::extend_losses(losses, layer);
  Obj projection = self.attr("identity_transformation");
  if (!projection.is_none()) ls::extend_losses(losses, projection);
  return losses;
}

// output_size stays in the config, since here it is a constructor parameter of its own and cannot
// be derived from the others.
Obj residual_get_config(Args& a) {
  Obj self = a[0];
  Obj config = tr::super(st(a).ResidualTransformation, self).method("get_config");
  ls::del_key(config, "dtype");
  config.setitem("depth", self.attr("depth"));
  config.setitem("activation", self.attr("activation"));
  config.setitem("batch_norm", self.attr("batch_norm"));
  return config;
}

void exec_residual(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Any", "Dict", "List"});
  tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "tessaly.common.transformations.transformation", {"Transformation"});
  tr::from_import(m, "tessaly.common.transformations.dense", {"DenseTransformation"});
  tr::from_import(m, "tessaly.common.transformations.linear", {"LinearTransformation"});
  tr::from_import(m, "tessaly.common.transformations.batch_norm", {"BatchNorm"});
  tr::from_import(m, "tessaly.common.util", {"get_initializer"});
  s.DenseTransformation = tr::get(m, "DenseTransformation");
  s.LinearTransformation = tr::get(m, "LinearTransformation");
  s.BatchNorm = tr::get(m, "BatchNorm");
  // Each function held here needs a matching name in residual_call; adding an activation means
  // changing State, this block and that comparison together.
  s.relu = tr::eval(m, "tf.nn.relu");
  s.leaky_relu = tr::eval(m, "tf.nn.leaky_relu");
  s.softplus = tr::eval(m, "tf.nn.softplus");
  s.tanh = tr::eval(m, "tf.math.tanh");

  tr::ClassDef c("ResidualTransformation", "Transformation",
                 "A residual block: a dense stack added to its (projected) input, then batch\n"
                 "normalisation and a named activation.");
  c.method("__init__",
           "(self, name: str, input_size: int, output_size: int, depth: int = 2, batch_norm: bool = True, "
           "activation: str = 'relu')",
           &residual_init, {.unchecked = "input_size, output_size, depth"});
  c.method("call", "(self, inputs: tf.Tensor, **kwargs) -> tf.Tensor", &residual_call);
  c.property("regularization_losses", "(self) -> List[tf.Tensor]", &residual_regularization_losses,
             nullptr, nullptr, {.unchecked = "return"});
  c.method("get_config", "(self) -> Dict[str, Any]", &residual_get_config, {.unchecked = "return"});
  // Stored last, once the class exists; the constructor and residual_get_config read it only when
  // they run.
  s.ResidualTransformation = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_residual, "The residual block of the engine's networks.")
