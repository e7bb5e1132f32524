// tessaly.common.transformations.resnet: the residual network.
//
//   ResnetTransformation(Transformation)
//
// One residual block per layer size, each taking the running width to its
// size; the network's output width is the last layer size.
#include "layer_support.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;
namespace ls = layer_support;

namespace {

// Both slots are filled by exec_resnet, the second only once the class exists. The methods look
// them up at call time through st().
struct State {
  Obj ResidualTransformation, ResnetTransformation;
};

State& st(Args& a) { return a.state<State>(); }

Obj resnet_init(Args& a) {
  Obj self = a[0], name = a[1], input_size = a[2], layer_sizes = a[3], depths = a[4], batch_norm = a[5],
      activation = a[6];
  State& s = st(a);
  // an empty list fails here, before anything is built
  Obj output_size = layer_sizes.item(-1);
  tr::super(s.ResnetTransformation, self)
      .method("__init__", kw("name", name), kw("input_size", input_size), kw("output_size", output_size));
  ls::set_plain(self, "layer_sizes", layer_sizes);
  ls::set_plain(self, "depths", depths);
  self.setattr("batch_norm", batch_norm);
  self.setattr("layers", tr::new_list());
  self.setattr("activation", activation);

  // The running width starts from the attribute on self, not from the argument, so this has to
  // come after the base __init__.
  Obj previous = self.attr("input_size");
  // None means two, as in the signature's default. The depths attribute was set above from the
  // caller's own argument, so it is not changed by this substitution.
  Obj d = depths.is_none() ? tr::integer(2) : depths;
  bool one_depth = ls::is_integer(d);
  // The list is read back from self, since attribute assignment may store a tracking wrapper in
  // place of the plain list, as Keras does; appending to the original could then miss the wrapper.
  Obj layers = self.attr("layers");
  long long n = 0;
  for (const Obj& size : tr::items(layer_sizes)) {
    // A single integer serves every block, while a list is indexed by position: one shorter than
    // layer_sizes fails here, and surplus entries are ignored. With input_size 10, layer_sizes
    // [64, 32] and depths [2, 3], block 0 goes from 10 to 64 at depth 2 and block 1 from 64 to 32
    // at depth 3.
    Obj depth = one_depth ? d : d.item(tr::integer(n));
    layers.method("append", s.ResidualTransformation.call(
                                kw("name", ls::numbered("ResidualLayer_", n)), kw("input_size", previous),
                                kw("output_size", size), kw("depth", depth), kw("batch_norm", batch_norm),
                                kw("activation", activation)));
    previous = size;
    ++n;
  }
  return {};
}

// Feeds each block's output to the next. The list has to stay in construction order, because each
// block was built for the width its predecessor puts out.
Obj resnet_call(Args& a) {
  Obj self = a[0], inputs = a[1], kwargs = a[2];
  // the blocks get the tensor, and no keyword but the training mode
  Obj x = inputs;
  for (const Obj& block : ls::layers_of(self)) x = ls::call_in_mode(block, x, kwargs);
  return x;
}

// Collects the blocks' losses into a new list on each read, so a caller can change the result
// without touching the network.
Obj resnet_regularization_losses(Args& a) {
  Obj self = a[0];
  Obj losses = tr::new_list();
  for (const Obj& block : ls::layers_of(self)) ls::extend_losses(losses, block);
  return losses;
}

Obj resnet_get_config(Args& a) {
  Obj self = a[0];
  Obj config = tr::super(st(a).ResnetTransformation, self).method("get_config");
  // This __init__ accepts neither dtype nor output_size, so a rebuild by keywords would fail on
  // them. The output width is derived again from the last layer size.
  ls::del_key(config, "dtype");
  ls::del_key(config, "output_size");
  config.setitem("layer_sizes", self.attr("layer_sizes"));
  config.setitem("depths", self.attr("depths"));
  config.setitem("batch_norm", self.attr("batch_norm"));
  config.setitem("activation", self.attr("activation"));
  return config;
}

void exec_resnet(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Union"});
  tr::import_as(m, "tensorflow", "tf");
  // The class definition below gives its base and annotations as text, so the names they use are
  // imported into the module first.
  tr::from_import(m, "tessaly.common.transformations.transformation", {"Transformation"});
  tr::from_import(m, "tessaly.common.transformations.residual", {"ResidualTransformation"});
  s.ResidualTransformation = tr::get(m, "ResidualTransformation");

  tr::ClassDef c("ResnetTransformation", "Transformation",
                 "A chain of residual blocks, one per layer size; the output width is the last size.");
  c.method("__init__",
           "(self, name: str, input_size: int, layer_sizes: List[int], "
           "depths: Union[int, List[int], None] = 2, batch_norm: bool = True, activation: str = 'relu')",
           &resnet_init, {.unchecked = "input_size, layer_sizes, depths"});
  c.method("call", "(self, inputs: tf.Tensor, **kwargs) -> tf.Tensor", &resnet_call);
  c.property("regularization_losses", "(self) -> List[tf.Tensor]", &resnet_regularization_losses, nullptr,
             nullptr, {.unchecked = "return"});
  c.method("get_config", "(self) -> Dict[str, Any]", &resnet_get_config, {.unchecked = "return"});
  s.ResnetTransformation = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_resnet, "The residual network of the engine's encoder and decoder.")
