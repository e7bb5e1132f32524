// tessaly.common.transformations.mlp: the multi-layer perceptron.
//
//   MlpTransformation(Transformation)
//
// One dense layer per layer size, all with the same batch normalisation and
// activation; the keyword arguments of a call reach every layer.
#include "layer_support.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;
namespace ls = layer_support;

namespace {

// Feeds a tensor through a list of dense layers, each taking the previous layer's output. exec_mlp
// fills this state and creates the class; mlp_init then builds the list with DenseTransformation,
// and mlp_call and mlp_regularization_losses walk it in that order. MlpTransformation is kept
// because tr::super needs the class itself to reach the base's methods.
struct State {
  Obj DenseTransformation, MlpTransformation;
};

State& st(Args& a) { return a.state<State>(); }

// Chains the widths: input_size 8 with layer_sizes (32, 16) gives layer0 as 8 to 32 and layer1 as
// 32 to 16, and the base is told output_size 16.
Obj mlp_init(Args& a) {
  Obj self = a[0], name = a[1], input_size = a[2], layer_sizes = a[3], batch_norm = a[4], activation = a[5];
  State& s = st(a);
  // an empty sequence fails here, before the base or any layer exists
  Obj output_size = layer_sizes.item(-1);
  tr::super(s.MlpTransformation, self)
      .method("__init__", kw("name", name), kw("input_size", input_size), kw("output_size", output_size));
  self.setattr("layers", tr::new_list());
  // mlp_get_config hands this attribute back, so it has to stay the sequence the caller passed.
  ls::set_plain(self, "layer_sizes", layer_sizes);
  self.setattr("batch_norm", batch_norm);
  self.setattr("activation", activation);

  Obj width = self.attr("input_size");
  // Read back through the attribute, because Keras may have stored a tracked list in place of the
  // plain one, and only appends to that one are seen.
  Obj layers = self.attr("layers");
  long long n = 0;
  for (const Obj& size : tr::items(layer_sizes)) {
    layers.method("append", s.DenseTransformation.call(kw("name", ls::numbered("layer", n)), kw("input_size", width),
                                                       kw("output_size", size), kw("batch_norm", batch_norm),
                                                       kw("activation", activation)));
    width = size;
    ++n;
  }
  return {};
}

Obj mlp_call(Args& a) {
  Obj self = a[0], inputs = a[1], kwargs = a[2];
  Obj x = inputs;
  Obj empty = Obj::checked(PyTuple_New(0));
  for (const Obj& layer : ls::layers_of(self)) {
    // A fresh copy for each layer, so that setting `inputs` never touches the call's own keywords.
    Obj keywords = Obj::checked(PyDict_Copy(kwargs.get()));
    keywords.setitem("inputs", x);
    x = Obj::checked(PyObject_Call(layer.get(), empty.get(), keywords.get()));
  }
  return x;
}

Obj mlp_regularization_losses(Args& a) {
  Obj self = a[0];
  Obj losses = tr::new_list();
  for (const Obj& layer : ls::layers_of(self)) ls::extend_losses(losses, layer);
  return losses;
}

// The result mirrors the constructor's parameters: output_size goes because it follows from the
// last entry of layer_sizes. Both deletions raise KeyError if the base stops supplying the key.
Obj mlp_get_config(Args& a) {
  Obj self = a[0];
  Obj config = tr::super(st(a).MlpTransformation, self).method("get_config");
  ls::del_key(config, "dtype");
  ls::del_key(config, "output_size");
  config.setitem("layer_sizes", self.attr("layer_sizes"));
  config.setitem("batch_norm", self.attr("batch_norm"));
  config.setitem("activation", self.attr("activation"));
  return config;
}

void exec_mlp(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Any", "Dict", "List", "Sequence"});
  tr::import_as(m, "tensorflow", "tf");
  // The base is named by a string in the ClassDef below, so it is imported into the module first.
  tr::from_import(m, "tessaly.common.transformations.transformation", {"Transformation"});
  tr::from_import(m, "tessaly.common.transformations.dense", {"DenseTransformation"});
  s.DenseTransformation = tr::get(m, "DenseTransformation");

  tr::ClassDef c("MlpTransformation", "Transformation",
                 "A chain of dense layers, one per layer size; the output width is the last size.");
  c.method("__init__",
           "(self, name: str, input_size: int, layer_sizes: Sequence[int], batch_norm: bool = True, "
           "activation: str = 'relu')",
           &mlp_init, {.unchecked = "input_size"});
  c.method("call", "(self, inputs: tf.Tensor, **kwargs) -> tf.Tensor", &mlp_call);
  c.property("regularization_losses", "(self) -> List[tf.Tensor]", &mlp_regularization_losses, nullptr, nullptr,
             {.unchecked = "return"});
  c.method("get_config", "(self) -> Dict[str, Any]", &mlp_get_config, {.unchecked = "return"});
  s.MlpTransformation = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_mlp, "The multi-layer perceptron of the engine's encoder and decoder.")
