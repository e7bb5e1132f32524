// tessaly.common.encodings.encoding: the base of the latent encodings.
//
//   Encoding(Transformation)
//
// Concrete encodings supply call (encode x) and sample (draw n); the base
// gives them the warm-up factor of the KL weight and the KL divergence of
// two diagonal Gaussians.  The warm-up runs as a graph function, so its
// branches are TensorFlow selections, not Python control flow.
#include "../transformations/layer_support.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;
namespace ls = layer_support;

namespace {

struct State {
  Obj tf, float32;
  Obj Encoding;
};

State& st(Args& a) { return a.state<State>(); }

Obj encoding_init(Args& a) {
  Obj self = a[0], input_size = a[1], encoding_size = a[2], name = a[3];
  State& s = st(a);
  tr::super(s.Encoding, self)
      .method("__init__", kw("name", name), kw("input_size", input_size), kw("output_size", encoding_size),
              kw("dtype", s.float32));
  self.setattr("input_size", input_size);
  self.setattr("encoding_size", encoding_size);
  // The step counter belongs to the training code and is only read here:
  // kept out of Keras' tracking so it never counts among the weights.
  Obj step = s.tf.attr("summary").attr("experimental").attr("get_step").call();
  ls::set_plain(self, "global_step", step);
  return {};
}

Obj encoding_not_implemented(Args&) { tr::raise(PyExc_NotImplementedError); }

Obj encoding_increase_beta_multiplier(Args& a) {
  Obj self = a[0], t_start = a[1], t_end = a[2];
  State& s = st(a);
  Obj tf = s.tf, cast = tf.attr("cast");
  Obj step = cast.call(self.attr("global_step"), s.float32);
  Obj start = cast.call(t_start, s.float32), end = cast.call(t_end, s.float32);
  // both branches are computed; the ramp divides safely when end <= start,
  // where it is never selected
  Obj ramp = tf.attr("math").attr("divide_no_nan").call(tr::sub(step, start), tr::sub(end, start));
  Obj zero = tf.attr("zeros_like").call(step), one = tf.attr("ones_like").call(step);
  Obj where = tf.attr("where"), less_equal = tf.attr("less_equal");
  Obj upper = where.call(less_equal.call(step, end), ramp, one);
  return where.call(less_equal.call(step, start), zero, upper);
}

Obj encoding_kl(Args& a) {
  Obj mu_1 = a[0], stddev_1 = a[1], mu_2 = a[2], stddev_2 = a[3];
  State& s = st(a);
  Obj tf = s.tf;
  Obj shape = Obj::checked(PyTuple_Pack(1, tr::integer(1).get()));
  if (mu_2.is_none()) mu_2 = tf.attr("zeros").call(shape, s.float32);
  if (stddev_2.is_none()) stddev_2 = tf.attr("ones").call(shape, s.float32);
  Obj square = tf.attr("square"), maximum = tf.attr("maximum");
  // the floor bounds the variance, not the standard deviation
  Obj cov_1 = maximum.call(square.call(stddev_1), 1e-06);
  Obj cov_2 = maximum.call(square.call(stddev_2), 1e-06);
  Obj log_ratio = tf.attr("math").attr("log").call(tr::truediv(cov_2, cov_1));
  Obj spread = tr::truediv(tr::sub(tr::add(square.call(tr::sub(mu_1, mu_2)), cov_1), cov_2), cov_2);
  Obj per_row = tf.attr("reduce_sum").call(tr::add(log_ratio, spread), kw("axis", -1));
  return tr::mul(tr::floating(0.5), tf.attr("reduce_mean").call(per_row));
}

Obj encoding_get_config(Args& a) {
  Obj self = a[0];
  Obj config = tr::super(st(a).Encoding, self).method("get_config");
  ls::del_key(config, "dtype");
  ls::del_key(config, "output_size");
  config.setitem("encoding_size", self.attr("encoding_size"));
  return config;
}

void exec_encoding(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Any", "Dict", "Optional"});
  s.tf = tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "tessaly.common.module", {"tensorflow_name_scoped"});
  tr::from_import(m, "tessaly.common.transformations", {"Transformation"});
  s.float32 = tr::eval(m, "tf.float32");
  Obj scoped = tr::get(m, "tensorflow_name_scoped");

  tr::ClassDef c("Encoding", "Transformation",
                 "The base of the latent encodings: warm-up of the KL weight and the KL divergence\n"
                 "of diagonal Gaussians; concrete encodings supply call and sample.");
  c.method("__init__", "(self, input_size: int, encoding_size: int, name: str = 'encoding')", &encoding_init,
           {.unchecked = "input_size, encoding_size"});
  c.attr("call", ls::decorated(m, scoped, "Encoding.call", "(self, x: tf.Tensor, condition=())",
                               &encoding_not_implemented));
  c.attr("sample", ls::decorated(m, scoped, "Encoding.sample", "(self, n: int, condition=(), identifier=None)",
                                 &encoding_not_implemented, {.unchecked = "n"}));
  Obj warm_up = ls::decorated(m, scoped, "Encoding.increase_beta_multiplier",
                              "(self, t_start: tf.Tensor = 0, t_end: tf.Tensor = 500) -> tf.Tensor",
                              &encoding_increase_beta_multiplier);
  // autograph has nothing to convert in compiled code (the branches are
  // tf.where already) and would only warn that it cannot read its source
  c.attr("increase_beta_multiplier", s.tf.attr("function").call(warm_up, kw("autograph", false)));
  c.staticmethod("diagonal_normal_kl_divergence",
                 "(mu_1: tf.Tensor, stddev_1: tf.Tensor, mu_2: Optional[tf.Tensor] = None, "
                 "stddev_2: Optional[tf.Tensor] = None) -> tf.Tensor",
                 &encoding_kl);
  c.method("get_config", "(self) -> Dict[str, Any]", &encoding_get_config, {.unchecked = "return"});
  s.Encoding = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_encoding, "The base of the variational engine's latent encodings.")
