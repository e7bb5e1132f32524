// tessaly.common.transformations.lstm: the sequence layer.
//
//   LstmTransformation(Transformation)
//
// Wraps one Keras LSTM.  A single sequence (steps x features) runs as a
// batch of one and comes back without the batch axis; the state travels as
// one tensor, h and c side by side on the last axis; the constructor picks
// the output: the LSTM's output, the final state, or both (state first).
#include "layer_support.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;
namespace ls = layer_support;

namespace {

struct State {
  Obj tf, LSTM, TensorShape, float32;
  Obj LstmTransformation;
};

State& st(Args& a) { return a.state<State>(); }

Obj lstm_init(Args& a) {
  Obj self = a[0], name = a[1], input_size = a[2], output_size = a[3], return_state = a[4],
      return_sequences = a[5], return_state_and_x = a[6];
  State& s = st(a);
  tr::super(s.LstmTransformation, self)
      .method("__init__", kw("name", name), kw("input_size", input_size), kw("output_size", output_size));
  self.setattr("return_state", return_state);
  self.setattr("return_sequences", return_sequences);
  self.setattr("return_state_and_x", return_state_and_x);

  Obj units = self.attr("output_size");
  if (self.attr("return_state").truthy()) {
    // A state of an odd width cannot hold h and c of equal size.  Checked
    // always, not as an assertion that `python -O` would drop.
    Obj rest = Obj::checked(PyNumber_Remainder(output_size.get(), tr::integer(2).get()));
    if (rest.truthy()) tr::raise(PyExc_AssertionError);
    units = Obj::checked(PyNumber_FloorDivide(units.get(), tr::integer(2).get()));
  }
  self.setattr("units", units);

  Obj lstm = s.LSTM.call(kw("units", units), kw("return_sequences", return_sequences), kw("return_state", true));
  self.setattr("lstm", lstm);
  // weights exist once the constructor returns
  Obj shape = Obj::checked(PyTuple_Pack(3, Py_None, Py_None, self.attr("input_size").get()));
  self.attr("lstm").method("build", shape);
  return {};
}

// x[:, :1] joined with ground_truth[:, 1:] along the step axis: from the
// second step on, the ground truth stands in for the input.
Obj teacher_forced(State& s, const Obj& inputs, const Obj& ground_truth, bool expand) {
  Obj truth = s.tf.attr("cast").call(ground_truth, inputs.attr("dtype"));
  if (expand && ls::static_rank(s.TensorShape, truth) == 2) truth = s.tf.attr("expand_dims").call(truth, 0);
  Obj all = Obj::checked(PySlice_New(nullptr, nullptr, nullptr));
  Obj head = Obj::checked(PySlice_New(nullptr, tr::integer(1).get(), nullptr));
  Obj tail = Obj::checked(PySlice_New(tr::integer(1).get(), nullptr, nullptr));
  Obj first = inputs.item(Obj::checked(PyTuple_Pack(2, all.get(), head.get())));
  Obj rest = truth.item(Obj::checked(PyTuple_Pack(2, all.get(), tail.get())));
  Obj parts = tr::new_list();
  parts.method("append", first);
  parts.method("append", rest);
  return s.tf.attr("concat").call(parts, kw("axis", 1));
}

Obj lstm_call(Args& a) {
  Obj self = a[0], inputs = a[1], ground_truth = a[2], state = a[3];
  State& s = st(a);
  Obj tf = s.tf;

  bool expand_squeeze = ls::static_rank(s.TensorShape, inputs) == 2;
  if (expand_squeeze) inputs = tf.attr("expand_dims").call(inputs, 0);

  if (!ground_truth.is_none()) inputs = teacher_forced(s, inputs, ground_truth, expand_squeeze);

  Obj initial_state = tr::none();
  if (!state.is_none()) {
    state = tf.attr("cast").call(state, s.float32);
    // h and c are the two halves of the last axis, for a single state
    // (2u,) as for a batch of states (B, 2u)
    Obj halves = tr::list_of(tf.attr("split").call(state, 2, kw("axis", -1)));
    Obj h0 = halves.item(0), c0 = halves.item(1);
    if (ls::static_rank(s.TensorShape, state) == 1) {
      h0 = tf.attr("expand_dims").call(h0, 0);
      c0 = tf.attr("expand_dims").call(c0, 0);
    }
    initial_state = tr::new_list();
    initial_state.method("append", h0);
    initial_state.method("append", c0);
  }

  // Keras 3 takes the sequences positionally and returns [outputs, h, c]
  std::vector<Obj> result = tr::items(self.attr("lstm").call(inputs, kw("initial_state", initial_state)));
  if (result.size() != 3) tr::raise(PyExc_RuntimeError, "the LSTM did not return its output and final state");
  Obj outputs = result[0], h = result[1], c = result[2];

  auto packed_state = [&]() {
    Obj parts = tr::new_list();
    parts.method("append", h);
    parts.method("append", c);
    Obj joined = tf.attr("concat").call(parts, kw("axis", 1));
    return expand_squeeze ? tf.attr("squeeze").call(joined, kw("axis", 0)) : joined;
  };
  if (self.attr("return_state").truthy()) return packed_state();
  if (expand_squeeze) outputs = tf.attr("squeeze").call(outputs, kw("axis", 0));
  if (self.attr("return_state_and_x").truthy()) {
    Obj packed = packed_state();
    return Obj::checked(PyTuple_Pack(2, packed.get(), outputs.get()));
  }
  return outputs;
}

Obj lstm_get_config(Args& a) {
  Obj self = a[0];
  Obj config = tr::super(st(a).LstmTransformation, self).method("get_config");
  config.setitem("return_state", self.attr("return_state"));
  config.setitem("return_sequences", self.attr("return_sequences"));
  config.setitem("return_state_and_x", self.attr("return_state_and_x"));
  ls::del_key(config, "dtype");
  return config;
}

void exec_lstm(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Any", "Dict", "Optional", "Tuple", "Union"});
  s.tf = tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "tessaly.common.module", {"tensorflow_name_scoped"});
  tr::from_import(m, "tessaly.common.transformations.transformation", {"Transformation"});
  s.LSTM = tr::eval(m, "tf.keras.layers.LSTM");
  s.TensorShape = tr::eval(m, "tf.TensorShape");
  s.float32 = tr::eval(m, "tf.float32");
  Obj scoped = tr::get(m, "tensorflow_name_scoped");

  tr::ClassDef c("LstmTransformation", "Transformation",
                 "An LSTM over batches or single sequences, with the state passed as one tensor.");
  c.method("__init__",
           "(self, name: str, input_size: int, output_size: int, return_state: bool = False, "
           "return_sequences: bool = True, return_state_and_x: bool = False)",
           &lstm_init, {.unchecked = "input_size, output_size"});
  c.attr("call", ls::decorated(m, scoped, "LstmTransformation.call",
                               "(self, inputs: tf.Tensor, ground_truth: Optional[tf.Tensor] = None, "
                               "state: Optional[tf.Tensor] = None, **kwargs) "
                               "-> Union[tf.Tensor, Tuple[tf.Tensor, tf.Tensor]]",
                               &lstm_call));
  c.method("get_config", "(self) -> Dict[str, Any]", &lstm_get_config, {.unchecked = "return"});
  s.LstmTransformation = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_lstm, "The LSTM sequence layer of the engine.")
