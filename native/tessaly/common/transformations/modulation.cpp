// tessaly.common.transformations.modulation: feature-wise modulation.
//
//   ModulationTransformation(Transformation)
//
// output = inputs * scale(condition) + offset(condition), both projections
// linear maps without bias, so a zero condition gives a zero output.
#include "layer_support.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;
namespace ls = layer_support;

namespace {

// Computes a scale and an offset from a condition and applies them to the input element by
// element. exec_modulation fills this state and creates the class; modulation_init uses
// DenseTransformation to build the two projections that modulation_call later runs, and
// ModulationTransformation lets tr::super find the base.
struct State {
  Obj DenseTransformation, ModulationTransformation;
};

State& st(Args& a) { return a.state<State>(); }

// Bias, batch normalisation and activation are all turned off explicitly; leaving one out would
// bring in the dense layer's default and could break the linear map.
Obj projection(State& s, const char* name, const Obj& from, const Obj& to) {
  return s.DenseTransformation.call(kw("name", name), kw("input_size", from), kw("output_size", to),
                                    kw("bias", false), kw("batch_norm", false), kw("activation", "none"));
}

// The input width is also passed as the output width, since modulation keeps the shape. With
// input_size 64 and condition_size 8, both projections map 8 to 64.
Obj modulation_init(Args& a) {
  Obj self = a[0], name = a[1], input_size = a[2], condition_size = a[3];
  State& s = st(a);
  tr::super(s.ModulationTransformation, self)
      .method("__init__", kw("name", name), kw("input_size", input_size), kw("output_size", input_size));
  self.setattr("condition_size", condition_size);
  Obj from = self.attr("condition_size"), to = self.attr("input_size");
  self.setattr("offset", projection(s, "offset", from, to));
  self.setattr("scale", projection(s, "scale", from, to));
  return {};
}

// Both projections read the same condition, and their results must broadcast against the inputs.
// For one feature with input 3, scale 2 and offset 1, the result is 3 * 2 + 1 = 7.
Obj modulation_call(Args& a) {
  Obj self = a[0], inputs = a[1], condition = a[2];
  Obj offset = self.attr("offset").call(kw("inputs", condition));
  Obj scale = self.attr("scale").call(kw("inputs", condition));
  return tr::add(tr::mul(inputs, scale), offset);
}

// output_size is dropped because the constructor takes no such parameter and derives it from
// input_size.
Obj modulation_get_config(Args& a) {
  Obj self = a[0];
  Obj config = tr::super(st(a).ModulationTransformation, self).method("get_config");
  ls::del_key(config, "dtype");
  ls::del_key(config, "output_size");
  config.setitem("condition_size", self.attr("condition_size"));
  return config;
}

void exec_modulation(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Any", "Dict"});
  tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "tessaly.common.module", {"tensorflow_name_scoped"});
  tr::from_import(m, "tessaly.common.transformations.transformation", {"Transformation"});
  tr::from_import(m, "tessaly.common.transformations.dense", {"DenseTransformation"});
  s.DenseTransformation = tr::get(m, "DenseTransformation");
  // Fetched before the class is defined, because `call` is wrapped with it while the class body is
  // being put together.
  Obj scoped = tr::get(m, "tensorflow_name_scoped");

  tr::ClassDef c("ModulationTransformation", "Transformation",
                 "Scales and offsets its input feature by feature with projections of a condition.");
  c.method("__init__", "(self, name: str, input_size: int, condition_size: int)", &modulation_init,
           {.unchecked = "input_size, condition_size"});
  c.attr("call", ls::decorated(m, scoped, "ModulationTransformation.call",
                               "(self, inputs: tf.Tensor, condition: tf.Tensor, **kwargs) -> tf.Tensor",
                               &modulation_call));
  c.method("get_config", "(self) -> Dict[str, Any]", &modulation_get_config, {.unchecked = "return"});
  s.ModulationTransformation = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_modulation, "Feature-wise modulation of an input by a condition.")
