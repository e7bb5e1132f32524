// tessaly.complex.plurion: the single-table synthesizer.
//
//   PlurionSynthesizer(Synthesizer)       learns one table, generates rows
//   IncompatibleSynthesizerVersion(ValueError)
//
// Every column has a model.  Shallow models sample their columns directly;
// deep models are learned jointly by the variational engine (PlurionEngine)
// through the engine values and the data-frame transformer.  Generation runs
// the engine in batches, maps its output back through the transformer and
// lets the shallow models fill in their columns conditioned on the engine's,
// under the association rules the engine cannot enforce itself.
//
// Platform names are looked up in the module namespace at every call, as a
// Python module would, so a caller that swaps one of them is seen.  Hooks a
// subclass may override are called through the instance.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj PlurionSynthesizer, IncompatibleSynthesizerVersion, RateSchedule;
};

State& st(Args& a) { return a.state<State>(); }

// module globals are read at call time (tr::global)
constexpr auto& g = tr::global;

// callable(**kwargs) with a dict of keywords.
Obj call_kwargs(const Obj& callable, const Obj& kwargs) {
  Obj empty = Obj::checked(PyTuple_New(0));
  return Obj::checked(PyObject_Call(callable.get(), empty.get(), kwargs.get()));
}

// Concatenation of Python texts (names may hold any code point, lone
// surrogates included, so the text never passes through UTF-8).
Obj join(std::initializer_list<Obj> parts) {
  Obj out = Obj::checked(PyUnicode_FromString(""));
  for (const Obj& p : parts) out = Obj::checked(PyUnicode_Concat(out.get(), p.get()));
  return out;
}
Obj text(const char* s) { return Obj::checked(PyUnicode_FromString(s)); }
Obj as_text(const Obj& o) { return Obj::checked(PyObject_Str(o.get())); }

bool is_instance(const Obj& o, const Obj& cls) {
  int r = PyObject_IsInstance(o.get(), cls.get());
  if (r < 0) tr::throw_error();
  return r == 1;
}

// x == None
bool none(const Obj& o) { return o.null() || o.is_none(); }

long long as_int(const Obj& o) {
  Obj i = Obj::checked(PyNumber_Index(o.get()));
  return i.as_ll();
}

// float(o)
double as_double(const Obj& o) { return Obj::checked(PyNumber_Float(o.get())).as_double(); }

// a, b = pair: unpacking with Python's texts.
std::pair<Obj, Obj> unpack2(const Obj& pair) {
  std::vector<Obj> items = tr::items(pair);
  if (items.size() < 2) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                 static_cast<Py_ssize_t>(items.size()));
    tr::throw_error();
  }
  if (items.size() > 2) tr::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {items[0], items[1]};
}

// `with <scope>:` around fn, exceptions passed to __exit__ as a with block does.
template <class F> void within(const Obj& scope, F&& fn) {
  Obj exit = scope.attr("__exit__");
  scope.method("__enter__");
  try {
    fn();
  } catch (tr::PyError& e) {
    Obj value = e.value();
    Obj tb = Obj::steal(PyException_GetTraceback(value.get()));
    if (tb.null()) tb = tr::none();
    Obj kind = Obj::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get())));
    if (exit.call(kind, value, tb).truthy()) return;
    throw;
  }
  exit.call(nullptr, nullptr, nullptr);
}

Obj tf_name_scope(const Args& a, const char* name) { return g(a, "tf").method("name_scope", name); }

// The engine has nothing to learn: no learned inputs and no deep models.
bool nothing_to_learn(const Obj& self) {
  Obj engine = self.attr("_engine");
  long long in = as_int(engine.attr("df_value").method("learned_input_size"));
  return in == 0 && self.attr("_df_model_deep").len() == 0;
}

// ---------------------------------------------------------------------------
// PlurionSynthesizer: construction and engine set-up

Obj init(Args& a) {
  Obj self = a[0], df_meta = a[1], config = a[2], type_overrides = a[3];
  tr::super(st(a).PlurionSynthesizer, self).method("__init__", kw("name", "synthesizer"));
  // a fresh record per instance, so two synthesizers never share settings
  if (none(config) || !config.truthy()) config = g(a, "PlurionConfig").call();
  self.setattr("config", config);
  self.setattr("type_overrides", type_overrides);
  self.setattr("_cadmere", tr::boolean(config.attr("cadmere").truthy()));
  self.setattr("_privacy_config", tr::none());
  // the engine's initial weights follow numpy's and TensorFlow's global seeds
  g(a, "with_keras_seeds_from_numpy").call(self.attr("_init_engine"), df_meta, type_overrides);
  self.setattr("_losses", tr::new_dict());
  return {};
}

// The optimizer the configuration asks for: the private one in
// differential-privacy mode, the plain one otherwise.
Obj build_optimizer(const Args& a, const Obj& config, bool cadmere) {
  Obj factories = g(a, "Optimizers");
  if (cadmere) {
    Obj cls = factories.method("optimizer_privacy", config.attr("optimizer"));
    return cls.call(kw("name", "optimizer"), kw("learning_rate", config.attr("learning_rate")),
                    kw("noise_multiplier", config.attr("noise_multiplier")),
                    kw("num_microbatches", config.attr("num_microbatches")),
                    kw("l2_norm_clip", config.attr("l2_norm_clip")));
  }
  Obj cls = factories.method("optimizer", config.attr("optimizer"));
  return cls.call(kw("name", "optimizer"), kw("learning_rate", config.attr("learning_rate")),
                  kw("clipnorm", config.attr("clip_gradients")));
}

Obj init_engine(Args& a) {
  Obj self = a[0], df_meta = a[1], type_overrides = a[2];
  Obj config = self.attr("config");
  Obj factory = g(a, "ModelFactory").call(kw("config", config.attr("model_builder_config")));
  self.setattr("df_meta", df_meta);
  self.setattr("_df_model", factory.call(df_meta, kw("type_overrides", type_overrides)));
  auto [shallow, deep] = unpack2(self.method("_split_df_model", self.attr("_df_model")));
  self.setattr("_df_model_shallow", shallow);
  self.setattr("_df_model_deep", deep);
  Obj values = g(a, "ValueExtractor")
                   .method("extract", kw("df_model", deep), kw("config", config.attr("value_factory_config")));
  self.setattr("_df_transformer", g(a, "DataFrameTransformer")
                                      .method("from_meta", deep, kw("config", config.attr("meta_transformer_config"))));

  Obj capacity = config.attr("capacity");
  Obj num_layers = config.attr("num_layers");
  bool layered = num_layers.truthy();
  Obj layer_sizes = tr::none();
  if (layered) {
    long long n = as_int(num_layers);
    layer_sizes = tr::new_list();
    for (long long i = 0; i < n; ++i)
      if (PyList_Append(layer_sizes.get(), capacity.get()) < 0) tr::throw_error();
  }
  Obj kwargs = tr::new_dict();
  kwargs.setitem("name", "encoder");
  kwargs.setitem("input_size", capacity);
  kwargs.setitem("depths", config.attr("residual_depths"));
  kwargs.setitem("layer_sizes", layer_sizes);
  kwargs.setitem("output_size", layered ? tr::none() : capacity);
  kwargs.setitem("activation", config.attr("activation"));
  kwargs.setitem("batch_norm", config.attr("batch_norm"));
  // drop the unset entries (an identity test: False and 0 are passed on)
  for (const Obj& key : tr::items(tr::list_of(kwargs)))
    if (kwargs.item(key).is_none()) PyDict_DelItem(kwargs.get(), key.get());

  Obj registry = g(a, "module_registry");
  Obj encoder = call_kwargs(registry.item(config.attr("network")), kwargs);
  kwargs.setitem("name", "decoder");
  kwargs.setitem("input_size", config.attr("latent_size"));
  Obj decoder = call_kwargs(registry.item(config.attr("network")), kwargs);

  self.setattr("optimizer", build_optimizer(a, config, self.attr("_cadmere").truthy()));
  self.setattr("_engine", g(a, "PlurionEngine")
                              .call(kw("name", "vae"), kw("df_value", values), kw("encoder", encoder),
                                    kw("decoder", decoder), kw("beta", config.attr("beta")),
                                    kw("beta_warmup_steps", config.attr("beta_warmup_steps")),
                                    kw("loss_scale", config.attr("loss_scale")),
                                    kw("calibrate_marginals", config.attr("calibrate_marginals")),
                                    kw("draw_from_posterior", config.attr("draw_from_posterior")),
                                    kw("max_precision_weight", config.attr("max_precision_weight")),
                                    kw("posterior_temperature", config.attr("posterior_temperature"))));
  return {};
}

Obj repr(Args& a) {
  Obj self = a[0];
  return join({text("PlurionSynthesizer(df_meta="), as_text(self.attr("_df_meta")), text(", type_overrides="),
               as_text(self.attr("type_overrides")), text(")")});
}

Obj epsilon(Args& a) {
  Obj self = a[0];
  if (!self.attr("_cadmere").truthy()) return tr::none();
  Obj engine = self.attr("_engine");
  if (!engine.hasattr("epsilon")) return tr::none();
  Obj eps = engine.attr("epsilon");
  if (eps.is_none() || tr::exact(eps, &PyFloat_Type)) return eps;
  // A privacy accountant reports numpy scalars; the budget is handed out
  // as a plain float.  Anything that is not a real number is refused.
  Obj np = g(a, "np");
  bool bool_like = PyBool_Check(eps.get()) || is_instance(eps, np.attr("bool_"));
  bool real = PyFloat_Check(eps.get()) || is_instance(eps, np.attr("floating")) ||
              is_instance(eps, np.attr("integer"));
  if (real && !bool_like) return Obj::checked(PyNumber_Float(eps.get()));
  PyErr_Format(PyExc_TypeError, "Expected float, got %.200s", eps.type_name());
  tr::throw_error();
}

// ---------------------------------------------------------------------------
// Shallow and deep model split

Obj split_df_model(Args& a) {
  Obj df_model = a[0];
  Obj DataFrameMeta = g(a, "DataFrameMeta"), DataFrameModel = g(a, "DataFrameModel");
  Obj shallow_out = DataFrameModel.call(DataFrameMeta.call(kw("name", "shallow_models")));
  Obj deep_out = DataFrameModel.call(DataFrameMeta.call(kw("name", "deep_models")));
  std::vector<Obj> shallow, deep;
  Obj num_rows_obj = df_model.attr("num_rows");
  tr::check(num_rows_obj.truthy());
  double root = std::sqrt(as_double(num_rows_obj));

  Obj Enumeration = g(a, "Enumeration"), ContinuousModel = g(a, "ContinuousModel");
  Obj BankModel = g(a, "BankModel"), FormattedStringModel = g(a, "FormattedStringModel");
  Obj PersonModel = g(a, "PersonModel"), GenderModel = g(a, "GenderModel"), CountryModel = g(a, "CountryModel");
  Obj AddressModel = g(a, "AddressModel"), DeepCategorical = g(a, "DeepCategorical");
  Obj DiscreteModel = g(a, "DiscreteModel"), MetaNotExtractedError = g(a, "MetaNotExtractedError");

  for (const Obj& item : tr::items(df_model.method("items"))) {
    Obj model = unpack2(item).second;
    if (is_instance(model, Enumeration)) {
      shallow.push_back(model);
    } else if (is_instance(model, ContinuousModel)) {
      deep.push_back(model);
    } else if (is_instance(model, BankModel) || is_instance(model, FormattedStringModel)) {
      shallow.push_back(model);
    } else if (is_instance(model, PersonModel)) {
      shallow.push_back(model);
      Obj gender = model.attr("hidden_model_gender"), country = model.attr("hidden_model_country");
      if (is_instance(gender, GenderModel)) deep.push_back(gender);
      if (is_instance(country, CountryModel)) deep.push_back(country);
    } else if (!AddressModel.is_none() && is_instance(model, AddressModel)) {
      shallow.push_back(model);
      try {
        Obj postcode = model.attr("postcode_model");
        if (postcode.truthy() && postcode.attr("categories").len() > 0) deep.push_back(postcode);
      } catch (tr::PyError& e) {
        if (!e.matches(MetaNotExtractedError)) throw;
      }
    } else if (is_instance(model, DeepCategorical)) {
      deep.push_back(model);
    } else if (is_instance(model, DiscreteModel)) {
      double n = static_cast<double>(model.attr("categories").len());
      (n > root ? shallow : deep).push_back(model);
    }
  }

  Obj annotations = df_model.attr("meta").attr("annotations");
  auto names_in_annotations = [&](const std::vector<Obj>& models) {
    Obj out = tr::new_list();
    for (const Obj& m : models) {
      Obj name = m.attr("name");
      if (annotations.contains(name) && PyList_Append(out.get(), name.get()) < 0) tr::throw_error();
    }
    return out;
  };
  Obj shallow_ann = names_in_annotations(shallow), deep_ann = names_in_annotations(deep);
  auto fill = [&](const Obj& out, const std::vector<Obj>& models, const Obj& ann) {
    Obj mapping = tr::new_dict();
    for (const Obj& m : models) mapping.setitem(m.attr("name"), m);
    out.method("update", mapping);
    out.attr("meta").setattr("annotations", ann);
  };
  fill(shallow_out, shallow, shallow_ann);
  fill(deep_out, deep, deep_ann);
  return Obj::checked(PyTuple_Pack(2, shallow_out.get(), deep_out.get()));
}

// ---------------------------------------------------------------------------
// Learning

void learn_rows(Args& a) {
  Obj self = a[0], df_train = a[1], num_iterations = a[2], callbacks = a[3], verbose = a[4];
  Obj custom_loss_fn = a[5];
  Obj weight = Obj::checked(PyNumber_Float(a[6].get()));
  g(a, "check_learn_frame").call(self.attr("df_meta"), df_train);
  self.attr("_engine").method("set_custom_loss", custom_loss_fn, weight);
  Obj df_train_pre = self.method("preprocess_df", df_train);
  Obj data = self.method("create_tf_dataset", df_train_pre);
  if (data.is_none()) return;
  self.setattr("_steps_per_epoch", tr::integer(50));
  Obj epochs = tr::none();
  if (!num_iterations.is_none())
    epochs = self.method("_calculate_epochs_from_iterations", kw("num_iterations", num_iterations),
                         kw("steps_per_epoch", 50));
  self.method("fit_engine", data, kw("epochs", epochs), kw("steps_per_epoch", 50), kw("callbacks", callbacks),
              kw("verbose", verbose));
  // synthesis draws its latent codes from the posterior of the rows just learned
  self.attr("_engine").method("fit_latent_prior", self.method("_get_data_feed_dict", df_train_pre));
}

Obj learn(Args& a) {
  learn_rows(a);
  // Once the training frame and dataset are gone, what only training used is let go: the
  // compiled step (a later learn builds it anew, as a new loss function or scale makes it do
  // anyway), the pipeline's objects, which hold one another in cycles (a collection now
  // rather than whenever Python's next full one comes), and the heap pages all these and the
  // step's tensors freed.  ~30 MiB on the main job's table; the collection takes ~0.2 s.
  a[0].attr("_engine").method("release_train_function");
  PyGC_Collect();
  tr::release_free_heap();
  return {};
}

Obj preprocess_df(Args& a) {
  Obj self = a[0], df_train = a[1];
  self.method("_shallow_fit", df_train);
  Obj df_train_pre = self.method("_fit_transform_df", df_train);
  self.method("_build_engine", df_train_pre);
  return df_train_pre;
}

Obj shallow_fit(Args& a) {
  Obj self = a[0], df_train = a[1];
  Obj df_meta = self.attr("df_meta");
  if (df_meta.attr("num_rows").is_none()) df_meta.method("extract", df_train);
  self.attr("_df_model_shallow").method("fit", kw("df", df_train));
  return {};
}

Obj fit_transform_df(Args& a) {
  Obj self = a[0], df_train = a[1];
  Obj transformer = self.attr("_df_transformer");
  transformer.method("fit", df_train);
  Obj out = transformer.method("transform", df_train);
  Obj columns = transformer.attr("out_columns");
  Obj all_rows = Obj::checked(PySlice_New(nullptr, nullptr, nullptr));
  Obj key = Obj::checked(PyTuple_Pack(2, all_rows.get(), columns.get()));
  return out.attr("loc").item(key);
}

// The factor on the total loss that early stopping watches, for a table of
// `rows` training rows: a table under `loss_scale_rows` rows takes a share
// sqrt(rows / loss_scale_rows) of `loss_scale` (see PlurionConfig).
Obj loss_scale_for(const Obj& config, long long rows) {
  double scale = as_double(config.attr("loss_scale"));
  Obj small = config.attr("loss_scale_rows");
  if (!small.is_none()) {
    long long limit = as_int(small);
    if (limit > 0 && rows < limit)
      scale *= std::sqrt(static_cast<double>(std::max(rows, 1LL)) / static_cast<double>(limit));
  }
  return Obj::checked(PyFloat_FromDouble(scale));
}

void assign_code_frequencies(Args& a, const Obj& engine, const Obj& transformed);

Obj build_engine(Args& a) {
  Obj self = a[0], df_train_pre = a[1];
  if (nothing_to_learn(self)) return {};
  Obj engine = self.attr("_engine");
  engine.method("compile", kw("optimizer", self.attr("optimizer")),
                kw("jit_compile", self.attr("config").attr("jit_compile")));
  engine.method("set_loss_scale", loss_scale_for(self.attr("config"), df_train_pre.len()));
  assign_code_frequencies(a, engine, df_train_pre);
  return {};
}

// The engine's categorical values take the shares of their codes in `transformed` (a frame of
// the transformer's output) as the frequencies generation is calibrated towards.
void assign_code_frequencies(Args& a, const Obj& engine, const Obj& transformed) {
  Obj CategoricalValue = g(a, "CategoricalValue");
  std::vector<Obj> categorical;
  for (const Obj& value : tr::items(engine.attr("df_value").method("values")))
    if (is_instance(value, CategoricalValue)) categorical.push_back(value);
  within(tf_name_scope(a, "categorical_frequencies"), [&] {
    for (const Obj& value : categorical) {
      long long k = as_int(value.attr("num_categories_with_nan"));
      // relative frequencies of the codes 0..k-1 among the non-missing cells;
      // codes outside that range are dropped, codes never seen get 0.0
      Obj counts = transformed.item(value.attr("name")).method("value_counts", kw("normalize", true),
                                                                 kw("dropna", true));
      Obj freqs = tr::new_list();
      for (long long code = 0; code < k; ++code) {
        Obj f = counts.method("get", code, 0.0);
        Obj as_float = Obj::checked(PyNumber_Float(f.get()));
        if (PyList_Append(freqs.get(), as_float.get()) < 0) tr::throw_error();
      }
      value.attr("frequencies").method("assign", freqs);
    }
  });
}

// ---------------------------------------------------------------------------
// Training pipeline

Obj get_data_feed_dict(Args& a) {
  Obj self = a[0], df = a[1];
  Obj tf = g(a, "tf");
  Obj feed = tr::new_dict();
  auto add = [&](const Obj& value) {
    Obj name = value.attr("name");
    Obj column = df.item(name).method("to_numpy");
    Obj tensor = tf.method("constant", column, kw("dtype", value.attr("dtype")));
    feed.setitem(name, tf.method("expand_dims", tensor, kw("axis", 1)));
  };
  for (const Obj& value : tr::items(self.attr("_engine").attr("df_value").method("values"))) {
    add(value);
    if (value.hasattr("child_values"))
      for (const Obj& child : tr::items(value.attr("child_values"))) add(child);
  }
  return feed;
}

Obj get_losses(Args& a) {
  Obj self = a[0], data = a[1];
  if (!data.is_none()) return self.attr("_engine").attr("ml_full").method("compute_loss", data);
  return self.attr("_losses");
}

Obj create_tf_dataset(Args& a) {
  Obj self = a[0], df = a[1], shuffle_buffer = a[2], prefetch = a[3];
  if (nothing_to_learn(self)) return tr::none();
  Obj config = self.attr("config");
  Obj rows = tr::integer(df.len());
  Obj buffer_size = config.attr("buffer_size");
  Obj default_buffer = rows;
  if (!buffer_size.is_none() && buffer_size.lt(rows).truthy()) default_buffer = buffer_size;
  if (shuffle_buffer.is_none()) shuffle_buffer = default_buffer;
  // A table of fewer rows than a batch is learned in batches of its row count
  // (see PlurionConfig.batch_at_most_rows): a larger batch repeats rows.
  Obj batch_size = config.attr("batch_size");
  if (config.attr("batch_at_most_rows").truthy() && rows.lt(batch_size).truthy() && rows.gt(tr::integer(0)).truthy())
    batch_size = rows;
  Obj tf = g(a, "tf");
  Obj data;
  within(tf_name_scope(a, "dataset"), [&] {
    // Rows are drawn as shuffled indices and gathered per batch: one element
    // per row through the pipeline costs ~100 us a row, longer than a
    // training step.  The elements are the same: every column as a
    // (batch_size, 1) tensor in the frame's dtype, reshuffled on every pass.
    Obj columns = tr::new_dict();
    for (const Obj& col : tr::items(df.attr("columns"))) {
      Obj values = df.item(col).method("to_numpy").method("reshape", -1, 1);
      columns.setitem(col, tf.method("constant", values));
    }
    Obj Dataset = tf.attr("data").attr("Dataset");
    // A batch that holds every row is the table itself: the order of its rows
    // changes nothing a step computes (every loss is a mean over the rows,
    // every random draw is one per row), and a permutation drawn and gathered
    // on every step costs as much as a fifth of the step on a small table.
    // Under differential privacy the rows stay shuffled: the microbatches are
    // cut by position.
    bool whole_table = batch_size.eq(rows).truthy() && !config.attr("shuffle_whole_table").truthy() &&
                       !self.attr("_cadmere").truthy();
    if (whole_table) {
      data = Dataset.method("from_tensors", columns).method("repeat");
    } else if (!shuffle_buffer.lt(rows).truthy()) {
      // A buffer that holds every row shuffles each pass into a uniform
      // permutation: the pipeline draws each pass's permutation whole and cuts
      // the stream of passes into batches, instead of passing every row
      // through the shuffle one by one (its cost per row competes with the
      // training step for the same cores).
      Obj permute = tf.attr("autograph").attr("experimental").method("do_not_convert", g(a, "_permutation"));
      Obj n = tf.method("constant", rows, kw("dtype", tf.attr("int64")));
      data = Dataset.method("from_tensors", n).method("repeat").method("map", permute);
      data = data.method("rebatch", batch_size);
    } else {
      data = Dataset.method("range", rows).method("shuffle", shuffle_buffer).method("repeat");
      data = data.method("batch", batch_size);
    }
    if (!whole_table) {
      Obj gather = g(a, "partial").call(g(a, "_gather_rows"), columns);
      gather = tf.attr("autograph").attr("experimental").method("do_not_convert", gather);
      data = data.method("map", gather).method("prefetch", prefetch);
    }
    // Every stage has a fixed size, so nothing is left to tune, and the tuning thread would
    // hold up the end of learning: deleting the iterator waits until that thread wakes, which
    // can be most of a minute after the last step.
    Obj options = tf.attr("data").attr("Options").call();
    options.attr("autotune").setattr("enabled", tr::boolean(false));
    data = data.method("with_options", options);
  });
  return data;
}

// The rows `indices` of every column (the dataset's map step).
Obj gather_rows(Args& a) {
  Obj columns = a[0], indices = a[1];
  Obj tf = g(a, "tf");
  Obj out = tr::new_dict();
  for (const Obj& key : tr::items(tr::list_of(columns)))
    out.setitem(key, tf.method("gather", columns.item(key), indices));
  return out;
}

// A uniform permutation of the row indices 0..rows-1 (one pass of the dataset).
Obj permutation(Args& a) {
  Obj tf = g(a, "tf");
  return tf.attr("random").method("shuffle", tf.method("range", a[0]));
}

long long optimizer_steps(const Obj& optimizer) {
  Obj iterations = optimizer.attr("iterations");
  Obj value = iterations.hasattr("numpy") ? iterations.method("numpy") : iterations;
  return as_int(value);
}

Obj fit_engine(Args& a) {
  Obj self = a[0], data = a[1], epochs = a[2], steps_per_epoch = a[3], callbacks = a[4];
  long long verbose = as_int(a[5]);
  if (nothing_to_learn(self)) return {};
  long long tf_verbosity = 0;
  if (verbose < 0) {
    tf_verbosity = -verbose;
    verbose = 0;
  }
  long long steps = as_int(steps_per_epoch);
  Obj num_iterations = epochs.is_none() ? tr::none() : tr::integer(as_int(epochs) * steps);
  // Several steps per call into the compiled step when nothing watches single
  // steps: a step counter (a given number of iterations), the privacy budget
  // (checked before every step) and callbacks of the caller's see every step.
  bool own_callbacks_only = callbacks.is_none() || callbacks.len() == 0;
  long long per_call = 1;
  if (own_callbacks_only && num_iterations.is_none() && !self.attr("_cadmere").truthy() && steps > 0)
    per_call = std::gcd(std::max(as_int(self.attr("config").attr("steps_per_execution")), 1LL), steps);
  self.attr("_engine").method("set_steps_per_execution", per_call);
  if (callbacks.is_none()) callbacks = tr::new_list();
  callbacks.method("extend", self.method("create_callbacks", kw("num_iterations", num_iterations),
                                         kw("verbose", verbose)));
  if (epochs.is_none()) epochs = tr::integer(400);
  // The warning compares the steps of this call with this call's maximum:
  // the optimizer's counter runs across calls.
  Obj optimizer = self.attr("optimizer");
  long long before = optimizer_steps(optimizer);
  self.attr("_engine").method("fit", data, kw("steps_per_epoch", steps_per_epoch), kw("epochs", epochs),
                              kw("callbacks", callbacks), kw("verbose", tf_verbosity),
                              kw("shuffle", false));  // the dataset reshuffles every pass itself
  if (num_iterations.is_none() && optimizer_steps(optimizer) - before == steps * as_int(epochs)) {
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "Model possibly hasn't finished learning. Consider calling synth.learn(df) again to "
                     "improve modelling performance.",
                     1) < 0)
      tr::throw_error();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Learning-rate schedule beside the plateau rule
//
// The plateau rule alone waits for an absolute standstill of the loss, which
// a large table reaches only after many epochs at the full rate, while each
// halving of the rate gains at once what those epochs gain slowly.  Here the
// rate rises linearly to the optimizer's over the first `warmup` epochs;
// once the loss's fall per epoch over the last kFallWindow epochs is below a
// share `below` of the loss, the rate is halved at once and every `every`
// epochs after, `decays` times, and training stops `every` + 1 epochs after
// the last halving (the early stopping beside it restores the best weights
// then).
constexpr long long kFallWindow = 5;

double current_rate(const Args& a, const Obj& optimizer) {
  return as_double(g(a, "tf").method("convert_to_tensor", optimizer.attr("learning_rate")).method("numpy"));
}

void set_rate(const Obj& optimizer, double rate) {
  optimizer.setattr("learning_rate", Obj::checked(PyFloat_FromDouble(rate)));
}

Obj schedule_init(Args& a) {
  Obj self = a[0], below = a[1], decays = a[2], warmup = a[3], peak = a[4], every = a[5];
  tr::super(st(a).RateSchedule, self).method("__init__");
  if (!(as_double(below) > 0.0)) tr::raise(PyExc_ValueError, "below must be positive");
  if (as_int(decays) < 0) tr::raise(PyExc_ValueError, "decays must not be negative");
  if (as_int(warmup) < 0) tr::raise(PyExc_ValueError, "warmup must not be negative");
  if (!(as_double(peak) > 0.0)) tr::raise(PyExc_ValueError, "peak must be positive");
  if (as_int(every) < 1) tr::raise(PyExc_ValueError, "every must be at least 1");
  self.setattr("below", below);
  self.setattr("every", every);
  self.setattr("decays", decays);
  self.setattr("warmup", warmup);
  self.setattr("peak", peak);
  self.setattr("losses", tr::new_list());
  self.setattr("top_rate", tr::none());
  self.setattr("decay_from", tr::none());
  self.setattr("decayed", tr::integer(0));
  return {};
}

Obj schedule_on_epoch_begin(Args& a) {
  Obj self = a[0], epoch = a[1];
  Obj optimizer = self.attr("model").attr("optimizer");
  long long e = as_int(epoch), warmup = as_int(self.attr("warmup"));
  if (self.attr("top_rate").is_none()) {
    // An optimizer that has not stepped yet rises to `peak` times its rate;
    // one that trained before (a further `learn`) rises back to where it was.
    double top = current_rate(a, optimizer), peak = as_double(self.attr("peak"));
    const bool rises = peak != 1.0 && (!optimizer.hasattr("iterations") || optimizer_steps(optimizer) == 0);
    if (rises) top *= peak;
    self.setattr("top_rate", Obj::checked(PyFloat_FromDouble(top)));
    if (rises && warmup == 0) set_rate(optimizer, top);
  }
  if (e < warmup)
    set_rate(optimizer, as_double(self.attr("top_rate")) * static_cast<double>(e + 1) / static_cast<double>(warmup));
  return {};
}

Obj schedule_on_epoch_end(Args& a) {
  Obj self = a[0], logs = a[2];
  Obj losses = self.attr("losses");
  Obj loss = Obj::checked(PyNumber_Float(logs.item(tr::str("total_loss")).get()));
  if (PyList_Append(losses.get(), loss.get()) < 0) tr::throw_error();
  long long n = losses.len();
  if (self.attr("decay_from").is_none()) {
    if (n <= std::max(kFallWindow, as_int(self.attr("warmup")))) return {};
    double now = as_double(losses.item(tr::integer(n - 1)));
    double then = as_double(losses.item(tr::integer(n - 1 - kFallWindow)));
    // a loss that is not finite never counts as slowing down (early stopping deals with it)
    if (!std::isfinite(now) || !std::isfinite(then)) return {};
    double per_epoch = (then - now) / static_cast<double>(kFallWindow);
    if (!(per_epoch < as_double(self.attr("below")) * std::fabs(now))) return {};
    self.setattr("decay_from", tr::integer(n));
  }
  long long since = n - as_int(self.attr("decay_from"));
  long long decayed = as_int(self.attr("decayed")), decays = as_int(self.attr("decays"));
  long long every = as_int(self.attr("every"));
  Obj model = self.attr("model");
  if (decayed < decays && since % every == 0) {
    Obj optimizer = model.attr("optimizer");
    set_rate(optimizer, current_rate(a, optimizer) * 0.5);
    self.setattr("decayed", tr::integer(decayed + 1));
  } else if (decayed >= decays && since >= decays * every + 1) {
    model.setattr("stop_training", tr::boolean(true));
  }
  return {};
}

// An engine that hides cells of its training rows from its encoder (the imputer's) has a loss
// that falls towards a floor well above nought: a hidden cell costs what the rest of its row
// cannot tell of it.  The fall the schedule waits for, a share of the loss, comes kHiddenFallDivisor
// times sooner there than on whole rows: on 8 000-row customer tables with 10 % of their cells
// blanked, such engines stopped after 22 to 27 epochs (whole rows: 35 to 46), and in 3 runs of 8
// they had not yet learned that a region tilts the sales channel, whose fill then fell to the
// column's mode or below (0.34 against 0.37).
constexpr double kHiddenFallDivisor = 4.0;

bool hides_cells(const Obj& self) {
  if (!self.hasattr("_engine")) return false;
  Obj engine = self.attr("_engine");
  return !engine.is_none() && engine.hasattr("hidden_share") && as_double(engine.attr("hidden_share")) > 0.0;
}

Obj create_callbacks(Args& a) {
  Obj num_iterations = a[1], verbose = a[2];
  Obj out = tr::new_list();
  auto append = [&](const Obj& cb) {
    if (PyList_Append(out.get(), cb.get()) < 0) tr::throw_error();
  };
  if (num_iterations.is_none()) {
    append(g(a, "Ostrane").call("total_loss", 0.0001, kw("patience", 10), kw("verbose", verbose)));
    Obj reduce = g(a, "tf").attr("keras").attr("callbacks").attr("ReduceLROnPlateau");
    // Keras 3's "auto" mode no longer infers minimisation from a name ending
    // in "loss" for a metric it does not track itself; the total loss falls.
    append(reduce.call("total_loss", kw("factor", 0.5), kw("patience", 5), kw("mode", "min")));
    Obj config = a[0].attr("config");
    Obj below = config.attr("rate_decay_below");
    if (!below.is_none() && as_double(below) > 0.0) {
      double fall = as_double(below);
      if (hides_cells(a[0])) fall /= kHiddenFallDivisor;
      append(st(a).RateSchedule.call(Obj::checked(PyFloat_FromDouble(fall)), config.attr("rate_decays"),
                                     config.attr("rate_warmup_epochs"), config.attr("rate_peak_factor"),
                                     config.attr("rate_decay_every")));
    }
  } else {
    append(g(a, "SimpleManager").call("total_loss", kw("steps", num_iterations), kw("verbose", verbose)));
  }
  return out;
}

Obj calculate_epochs(Args& a) {
  Obj n = a[0], steps = a[1];
  Obj top = tr::sub(tr::add(n, steps), tr::integer(1));
  return Obj::checked(PyNumber_FloorDivide(top.get(), steps.get()));
}

Obj n_training_epochs(Args& a) {
  Obj self = a[0];
  Obj steps = self.attr("_steps_per_epoch");
  if (steps.is_none()) return tr::none();
  double iterations = static_cast<double>(optimizer_steps(self.attr("_engine").attr("optimizer")));
  return tr::integer(static_cast<long long>(iterations / as_double(steps)));
}

// ---------------------------------------------------------------------------
// Synthesis

void report(const Obj& callback, long long percent) {
  if (!callback.is_none()) callback.call(percent);
}

// The model that generates `column`: its deep or shallow model, else the
// model of the last annotation group that holds it; null when none does.
Obj model_of(const Obj& self, const Obj& column) {
  Obj deep = self.attr("_df_model_deep"), shallow = self.attr("_df_model_shallow");
  if (deep.contains(column)) return deep.item(column);
  if (shallow.contains(column)) return shallow.item(column);
  Obj df_meta = self.attr("df_meta"), model;
  for (const Obj& annotation : tr::items(df_meta.attr("annotations")))
    if (df_meta.item(annotation).contains(column)) model = self.attr("_df_model").item(annotation);
  return model;
}

void check_rules(Args& a, const Obj& self, const Obj& rules) {
  Obj DiscreteModel = g(a, "DiscreteModel");
  for (const Obj& rule : tr::items(rules)) {
    for (const Obj& column : tr::items(rule.attr("associations"))) {
      Obj model = model_of(self, column);
      if (model.null()) {
        Obj message = join({text("Association rule '"), Obj::checked(PyObject_Repr(rule.get())),
                            text("' contains a column '"), as_text(column),
                            text("' that no model of this synthesizer generates.")});
        PyErr_SetObject(PyExc_ValueError, message.get());
        tr::throw_error();
      }
      if (!is_instance(model, DiscreteModel)) {
        Obj message = join(
            {text("Association rule '"), Obj::checked(PyObject_Repr(rule.get())), text("' contains a column '"),
             as_text(column),
             text("' that is modeled as a continuous column. If you want to use this column in an association "
                  "rule, please override the model type to be a DiscreteModel, such as Histogram.\n\n>>> "
                  "PlurionSynthesizer(\n...     df_meta=df_meta,\n...     type_overrides=[Histogram(df_meta['"),
             as_text(column), text("'])]\n... )")});
        PyErr_SetObject(PyExc_ValueError, message.get());
        tr::throw_error();
      }
    }
  }
}

// The output columns, filled batch by batch.  Each column is allocated once,
// for all rows, when the first batch shows its dtype, and every inverted
// batch is copied into its rows: the engine's outputs and the batch's frame
// are freed with the batch, and the output is never held twice (as pieces
// and joined).  A batch whose column comes back in another dtype (an integer
// column that holds a missing value in this batch only) makes the column
// take the dtype pandas gives the two joined.
class BatchColumns {
 public:
  BatchColumns(Args& a, long long rows)
      : np_(g(a, "np")), pd_(g(a, "pd")), names_(tr::new_list()), rows_(rows) {}

  // The frame of one engine call's outputs, a column per output in the order
  // of the first call.  Built without copying or consolidating: the
  // transformer replaces most columns anyway.
  Obj engine_frame(const Obj& out) {
    if (engine_names_.null()) engine_names_ = tr::list_of(out);
    Obj arrays = tr::new_dict();
    auto put = [&](const Obj& name) {
      Obj values = np_.method("asarray", out.item(name));
      // columns are written in place by the transformer
      if (!values.attr("flags").attr("writeable").truthy()) values = values.method("copy");
      arrays.setitem(name, values);
    };
    for (const Obj& name : tr::items(engine_names_))
      if (out.contains(name)) put(name);
    for (const Obj& name : tr::items(out))
      if (!arrays.contains(name)) put(name);
    return pd_.attr("DataFrame").call(arrays, kw("copy", false));
  }

  void add(const Obj& batch) {
    Obj names = tr::list_of(batch.attr("columns"));
    const bool first = columns_.empty() && names_.len() == 0;
    if (first) {
      names_ = names;
      columns_.resize(static_cast<std::size_t>(names.len()));
    } else if (!names.eq(names_).truthy()) {
      tr::raise(PyExc_ValueError, tr::join_text({"The engine's batches map back to different columns: ", names_,
                                                 " and ", names}));
    }
    const long long n = batch.len();
    if (filled_ + n > rows_)
      tr::raise(PyExc_ValueError, tr::join_text({"The engine generated ", tr::integer(filled_ + n), " rows of the ",
                                                 tr::integer(rows_), " asked for"}));
    Obj all_rows = Obj::checked(PySlice_New(nullptr, nullptr, nullptr));
    Obj rows = Obj::checked(PySlice_New(tr::integer(filled_).get(), tr::integer(filled_ + n).get(), nullptr));
    for (Py_ssize_t j = 0; j < names.len(); ++j) {
      Obj column = batch.attr("iloc").item(Obj::checked(PyTuple_Pack(2, all_rows.get(), tr::integer(j).get())));
      Column& out = columns_[static_cast<std::size_t>(j)];
      const bool plain = tr::isinstance(column.attr("dtype"), np_.attr("dtype"));
      if (first && plain) out.values = np_.method("empty", rows_, kw("dtype", column.attr("dtype")));
      if (!out.values.null() && plain && column.attr("dtype").eq(out.values.attr("dtype")).truthy()) {
        out.values.setitem(rows, column.method("to_numpy"));
        continue;
      }
      Obj piece = column.method("reset_index", kw("drop", true));
      if (out.values.null() && !first) {
        out.pieces.method("append", piece);
        continue;
      }
      if (first) {  // an extension dtype: kept as pieces, joined at the end
        out.pieces = tr::new_list();
        out.pieces.method("append", piece);
        continue;
      }
      // the rows so far and this batch, joined as pandas joins them
      Obj head = out.values.item(Obj::checked(PySlice_New(nullptr, tr::integer(filled_).get(), nullptr)));
      Obj pair = tr::new_list();
      pair.method("append", pd_.attr("Series").call(head));
      pair.method("append", piece);
      Obj joined = pd_.method("concat", pair, kw("ignore_index", true));
      pair = Obj();
      head = Obj();
      if (tr::isinstance(joined.attr("dtype"), np_.attr("dtype"))) {
        Obj wider = np_.method("empty", rows_, kw("dtype", joined.attr("dtype")));
        Obj upto = Obj::checked(PySlice_New(nullptr, tr::integer(filled_ + n).get(), nullptr));
        wider.setitem(upto, joined.method("to_numpy"));
        out.values = wider;
      } else {
        out.values = Obj();
        out.pieces = tr::new_list();
        out.pieces.method("append", joined);
      }
    }
    filled_ += n;
  }

  Obj frame() {
    if (filled_ != rows_)
      tr::raise(PyExc_ValueError, tr::join_text({"The engine generated ", tr::integer(filled_), " rows of the ",
                                                 tr::integer(rows_), " asked for"}));
    Obj data = tr::new_dict();
    Obj index = pd_.attr("RangeIndex").call(rows_);
    for (std::size_t j = 0; j < columns_.size(); ++j) {
      Column& out = columns_[j];
      Obj values = out.values.null()
                       ? pd_.method("concat", out.pieces, kw("ignore_index", true))
                       // a series of the column's own dtype: an object array given
                       // bare would be scanned for dates (and copied) by pandas
                       : pd_.attr("Series").call(out.values, kw("index", index), kw("dtype", out.values.attr("dtype")),
                                                 kw("copy", false));
      out = Column{};
      data.setitem(tr::list_item(names_, static_cast<Py_ssize_t>(j)), values);
    }
    // one block per column: pandas consolidates (copies) only when asked to
    return pd_.attr("DataFrame").call(data, kw("index", index), kw("copy", false));
  }

 private:
  struct Column {
    Obj values;  // all rows, numpy; or null, with
    Obj pieces;  // the batches' series of an extension dtype
  };
  Obj np_, pd_, names_, engine_names_;
  long long rows_, filled_ = 0;
  std::vector<Column> columns_;
};

Obj synthesize(Args& a) {
  Obj self = a[0], num_rows_obj = a[1], produce_nans = a[2], callback = a[3];
  report(callback, 0);
  long long num_rows = num_rows_obj.as_ll();
  if (num_rows <= 0) {
    Obj message = text("Given 'num_rows' must be greater than zero, given '{}'.").method("format", num_rows_obj);
    PyErr_SetObject(PyExc_ValueError, message.get());
    tr::throw_error();
  }
  Obj df_meta = self.attr("df_meta");
  Obj rules = df_meta.attr("associations");
  if (rules.len() > 0) g(a, "Association").method("_validate_association_rules", rules);
  check_rules(a, self, rules);

  Obj pd = g(a, "pd");
  Obj columns = df_meta.attr("columns");
  tr::check(!columns.is_none());
  // a table without columns has nothing to learn
  if (columns.len() > 0) g(a, "check_learned").call(self.attr("_df_transformer").method("is_fitted"));
  auto empty_frame = [&] {
    Obj rows = tr::new_list();
    for (long long i = 0; i < num_rows; ++i) {
      Obj row = tr::new_list();
      if (PyList_Append(rows.get(), row.get()) < 0) tr::throw_error();
    }
    return pd.attr("DataFrame").call(rows);
  };
  if (columns.len() == 0) return empty_frame();

  Obj engine_rules = unpack2(self.method("_split_engine_non_engine_associations", rules)).first;
  Obj engine = self.attr("_engine");
  Obj frame;
  if (as_int(engine.attr("df_value").method("learned_output_size")) > 0) {
    BatchColumns columns_so_far(a, num_rows);
    // Every batch is mapped back through the transformer on its own (each
    // transform works row by row, so the rows come out as a single inverse
    // would give them): memory then grows with the batch size and the
    // output, not with the engine's wider encoded columns of every row.
    // The batch sizes in order: the remainder first, then the full batches.
    Obj batch = self.attr("config").attr("synthesis_batch_size");
    Obj sizes = tr::new_list();
    auto add_size = [&](long long count) {
      if (PyList_Append(sizes.get(), tr::integer(count).get()) < 0) tr::throw_error();
    };
    long long n_batches = 0;
    if (batch.is_none() || as_int(batch) > num_rows) {
      add_size(num_rows);
    } else {
      long long b = as_int(batch);
      if (num_rows % b > 0) add_size(num_rows % b);
      n_batches = num_rows / b;
      for (long long k = 0; k < n_batches; ++k) add_size(b);
    }
    // The engine generates the next batch while this one is inverted.
    Obj outputs = Obj::checked(PyObject_GetIter(
        engine.method("synthesize_batches", sizes, kw("association_rules", engine_rules)).get()));
    // progress follows the full batches; a remainder batch, drawn first, reports nothing
    const long long n_sizes = sizes.len();
    const long long first_full = n_sizes - n_batches;
    for (long long i = 0; i < n_sizes; ++i) {
      PyObject* next = PyIter_Next(outputs.get());
      if (next == nullptr) {
        if (PyErr_Occurred()) tr::throw_error();
        tr::raise(PyExc_RuntimeError, "The engine generated fewer batches than were asked for");
      }
      Obj frame_batch = columns_so_far.engine_frame(Obj::checked(next));
      frame_batch = self.attr("_df_transformer")
                        .method("inverse_transform", frame_batch, kw("produce_nans", produce_nans), kw("inplace", true));
      columns_so_far.add(frame_batch);
      if (n_batches == 0) {
        report(callback, 98);
      } else if (i >= first_full) {
        // round half to even, as Python's round() does
        report(callback, static_cast<long long>(std::nearbyint((static_cast<double>(i - first_full + 1) * 98.0) /
                                                               static_cast<double>(n_batches))));
      }
    }
    frame = columns_so_far.frame();
  } else {
    frame = empty_frame();
  }
  frame = self.method("_shallow_synthesize", kw("df_tessaly", frame), kw("produce_nans", produce_nans));
  frame = df_meta.method("restore_dtypes", frame);  // the learned table's dtypes, categories included
  report(callback, 100);
  return frame;
}

Obj split_associations(Args& a) {
  Obj self = a[0], rules = a[1];
  Obj df_value = self.attr("_engine").attr("df_value");
  Obj engine_rules = tr::new_list(), other = tr::new_list();
  for (const Obj& rule : tr::items(rules)) {
    bool all_learned = true;
    for (const Obj& column : tr::items(rule.attr("associations"))) {
      if (!df_value.contains(column)) {
        all_learned = false;
        break;
      }
    }
    if (PyList_Append((all_learned ? engine_rules : other).get(), rule.get()) < 0) tr::throw_error();
  }
  return Obj::checked(PyTuple_Pack(2, engine_rules.get(), other.get()));
}

// The frame's columns that `sample` does not produce, then the sample's.
Obj join_with_sample(Args& a, const Obj& frame, const Obj& sample) {
  Obj sample_columns = sample.attr("columns");
  Obj kept = tr::new_list();
  for (const Obj& col : tr::items(frame.attr("columns")))
    if (!sample_columns.contains(col) && PyList_Append(kept.get(), col.get()) < 0) tr::throw_error();
  Obj parts = tr::new_list();
  parts.method("append", frame.item(kept));
  parts.method("append", sample);
  return g(a, "pd").method("concat", parts, kw("axis", 1));
}

// The metadata's columns taken from the sample, else from the frame, as the
// join and the selection give them, when the two line up row by row: the
// columns are placed in a new frame without copying them.  Null when they do
// not (another index, repeated names, a column neither holds), for the
// general join to handle.
Obj place_columns(Args& a, const Obj& frame, const Obj& sample, const Obj& columns) {
  Obj frame_columns = frame.attr("columns"), sample_columns = sample.attr("columns");
  if (!frame_columns.attr("is_unique").truthy() || !sample_columns.attr("is_unique").truthy()) return {};
  if (!sample.attr("index").method("equals", frame.attr("index")).truthy()) return {};
  Obj data = tr::new_dict();
  for (const Obj& col : tr::items(columns)) {
    if (data.contains(col)) return {};
    // whole series: pandas takes their arrays as they are (bare object arrays
    // it would scan for dates, and copy)
    if (sample_columns.contains(col)) data.setitem(col, sample.item(col));
    else if (frame_columns.contains(col)) data.setitem(col, frame.item(col));
    else return {};
  }
  // in the dictionary's order: naming the columns again would make pandas
  // pass every column through an object array
  return g(a, "pd").attr("DataFrame").call(data, kw("index", frame.attr("index")), kw("copy", false));
}

Obj shallow_synthesize(Args& a) {
  Obj self = a[0], frame = a[1], produce_nans = a[2];
  Obj df_meta = self.attr("df_meta");
  Obj remaining = unpack2(self.method("_split_engine_non_engine_associations", df_meta.attr("associations"))).second;
  Obj sample = self.attr("_df_model_shallow")
                   .method("sample", kw("n", tr::integer(frame.len())), kw("produce_nans", produce_nans),
                           kw("conditions", frame), kw("associations", remaining));
  Obj columns = df_meta.attr("columns");
  Obj placed = place_columns(a, frame, sample, columns);
  if (!placed.null()) return placed;
  return join_with_sample(a, frame, sample).item(columns);
}

// ---------------------------------------------------------------------------
// Encoding and deterministic reconstruction

Obj encode(Args& a) {
  Obj self = a[0], df = a[1];
  Obj copy = df.method("copy");
  Obj transformed = self.attr("_df_transformer").method("transform", kw("df", copy), kw("inplace", true));
  Obj feed = self.method("_get_data_feed_dict", transformed);
  auto [mean, std] = unpack2(self.attr("_engine").method("encode", kw("xs", feed)));
  Obj np = g(a, "np");
  Obj mean_arr = np.method("asarray", mean), std_arr = np.method("asarray", std);
  Obj pair = tr::new_list();
  pair.method("append", mean_arr);
  pair.method("append", std_arr);
  Obj joined = np.method("concatenate", pair, kw("axis", -1));
  Obj shape = mean_arr.attr("shape");
  long long rows = as_int(shape.item(0)), width = as_int(shape.item(-1));
  Obj records = joined.method("reshape", rows, 2 * width);
  Obj names = tr::new_list();
  for (const char* letter : {"m", "s"})
    for (long long i = 0; i < width; ++i)
      names.method("append", tr::str(std::string(letter) + "_" + std::to_string(i)));
  // the constructor takes the 2-D array as it is; from_records walks it row by row
  return g(a, "pd").attr("DataFrame").call(records, kw("columns", names));
}

// Which engine inputs are known in each row of `frame`: transformed column ->
// one truth value per row, false where a cell it derives from (through the
// transformer's chain of children: a number's NaN flag, mass code and value
// all derive from its column) is missing.  Only inputs with an unknown row
// are listed; an empty dictionary when the frame misses nothing.
Obj known_inputs(const Obj& transformer, const Obj& frame) {
  Obj known = tr::new_dict();
  Obj present = frame.method("notna");
  if (present.attr("values").method("all").truthy()) return known;
  Obj sources = tr::new_dict();  // transformed column -> list of frame columns
  Obj columns = frame.attr("columns");
  for (const Obj& child : tr::items(transformer)) {
    Obj origin = tr::new_list();
    for (const Obj& in : tr::items(child.attr("in_columns"))) {
      if (sources.contains(in)) {
        for (const Obj& c : tr::items(sources.item(in))) origin.method("append", c);
      } else if (columns.contains(in)) {
        origin.method("append", in);
      }
    }
    if (origin.len() == 0) continue;
    for (const Obj& out : tr::items(child.attr("out_columns"))) sources.setitem(out, origin);
  }
  for (const Obj& out : tr::items(sources)) {
    Obj origin = sources.item(out);
    Obj rows = present.item(origin).method("all", kw("axis", 1)).method("to_numpy");
    if (!rows.method("all").truthy()) known.setitem(out, rows);
  }
  return known;
}

// A missing number or date takes the median of its row's draws (the engine's impute), turned
// back into values: the fill with the least absolute error under the model.  `rows` are the
// positions of the rows with an unknown input; the draws come draw after draw.
void median_fill(Args& a, const Obj& deep, const Obj& transformer, const Obj& reset, const Obj& rows,
                 const Obj& drawn) {
  Obj np = g(a, "np");
  Obj draws = transformer.method("inverse_transform", g(a, "pd").attr("DataFrame").method("from_dict", drawn),
                                 kw("produce_nans", false), kw("inplace", true));
  long long count = rows.len();
  if (count == 0) return;
  Obj held = deep;
  for (const Obj& col : tr::items(deep.attr("columns"))) {
    if (!reset.attr("columns").contains(col) || !draws.attr("columns").contains(col)) continue;
    std::string kind = draws.item(col).attr("dtype").attr("kind").str();
    if (kind != "f" && kind != "i" && kind != "u" && kind != "M" && kind != "m") continue;
    Obj missing = reset.item(col).method("isna").method("to_numpy").item(rows);
    if (!missing.method("any").truthy()) continue;
    Obj grid = np.method("sort", draws.item(col).method("to_numpy").method("reshape", tr::integer(-1),
                                                                        tr::integer(count)),
                         kw("axis", 0));
    Obj middle = grid.item(tr::integer(draws.len() / count / 2));
    Obj target = rows.item(missing);
    Obj key = Obj::checked(PyTuple_Pack(2, target.get(), col.get()));
    // a column of times in a zone has a pandas dtype, which numpy cannot cast to
    Obj dtype = deep.item(col).attr("dtype");
    Obj cells = middle.item(missing);
    int plain = PyObject_IsInstance(dtype.get(), np.attr("dtype").get());
    if (plain < 0) tr::throw_error();
    held.attr("loc").setitem(key, plain ? cells.method("astype", dtype)
                                        : g(a, "pd").method("array", cells, kw("dtype", dtype)));
  }
}

// The engine's columns of `part` (rows 0..n-1) encoded and decoded again.  Cells to be filled
// (produce_nans false) are decoded from what their row shows, not from the encoder's view of
// a missing cell.
Obj deep_reconstruction(Args& a, const Obj& self, const Obj& part, bool produce_nans) {
  Obj transformer = self.attr("_df_transformer");
  Obj transformed = transformer.method("transform", kw("df", part.method("copy")));
  Obj feed = self.method("_get_data_feed_dict", transformed);
  Obj frame = g(a, "pd").attr("DataFrame");
  if (produce_nans) {
    Obj outputs = self.attr("_engine").call(feed, kw("deterministic", true), kw("produce_nans", true));
    return transformer.method("inverse_transform", frame.method("from_dict", outputs), kw("produce_nans", true),
                              kw("inplace", true));
  }
  Obj result = self.attr("_engine").method("impute", feed, known_inputs(transformer, part));
  Obj deep = transformer.method("inverse_transform", frame.method("from_dict", result.item(tr::integer(0))),
                                kw("produce_nans", false), kw("inplace", true));
  Obj rows = result.item(tr::integer(1));
  if (!rows.is_none()) median_fill(a, deep, transformer, part, rows, result.item(tr::integer(2)));
  return deep;
}

// The rows of `df` numbered from 0, under their columns' meta names.
Obj named_rows(Args& a, const Obj& df) {
  return g(a, "text_labelled").call(df.method("reset_index", kw("drop", true)));
}

// The engine chooses how it fills unknown categorical cells (its choose_category_fills) from
// rows whose known cells were kept back: `holed` shows them missing, `truth` holds them, both
// with the same rows.  Returns the choices made.
Obj choose_category_fills(Args& a) {
  Obj self = a[0], truth = a[1], holed = a[2];
  Obj transformer = self.attr("_df_transformer");
  Obj shown = named_rows(a, holed);
  Obj feed = self.method("_get_data_feed_dict", transformer.method("transform", kw("df", shown.method("copy"))));
  Obj whole = named_rows(a, truth);
  Obj truth_feed = self.method("_get_data_feed_dict", transformer.method("transform", kw("df", whole)));
  return self.attr("_engine").method("choose_category_fills", feed, known_inputs(transformer, shown), truth_feed);
}

// The code frequencies of the trained engine become those of `df`, the whole table: learned
// with some known cells kept back as missing (the imputer's), it would otherwise generate
// missing values as often as it saw them.  Generation calibrates towards them anew.
Obj reset_code_frequencies(Args& a) {
  Obj self = a[0], df = a[1];
  if (nothing_to_learn(self)) return {};
  Obj engine = self.attr("_engine");
  Obj transformed = self.attr("_df_transformer").method("transform", kw("df", named_rows(a, df)));
  assign_code_frequencies(a, engine, transformed);
  engine.setattr("_calibration", tr::none());
  engine.setattr("_standard_calibration", tr::none());
  return {};
}

// The engine chooses whether the unknown cells of each column of numbers or dates keep the
// reconstruction or take the column's median (its choose_number_fills), from rows some of whose
// known cells `holed` shows missing: `truth` holds them, `train` is the table learned from.
// Returns the choices made.
Obj choose_number_fills(Args& a) {
  Obj self = a[0], truth = a[1], holed = a[2], train = a[3];
  Obj engine = self.attr("_engine");
  engine.setattr("number_fills", tr::new_dict());  // the reconstruction alone
  Obj filled = self.method("_encode_deterministic", holed, kw("produce_nans", false));
  return engine.method("choose_number_fills", named_rows(a, truth), named_rows(a, holed), named_rows(a, filled),
                       named_rows(a, train));
}

// rows reconstructed at once: the imputation's draws are many per row
constexpr long long kReconstructRows = 4096;

// The missing cells of `reset` in each column the engine fills with its median (number_fills)
// take that value in `whole`, the reconstruction of the same rows.
void median_fills(const Obj& self, const Obj& whole, const Obj& reset) {
  if (!self.hasattr("_engine")) return;
  Obj engine = self.attr("_engine");
  if (engine.is_none() || !engine.hasattr("number_fills")) return;
  Obj held = whole;
  for (const Obj& name : tr::items(engine.attr("number_fills"))) {
    if (!whole.attr("columns").contains(name) || !reset.attr("columns").contains(name)) continue;
    Obj column = whole.item(name);
    Obj missing = reset.item(name).method("isna").method("to_numpy");
    held.setitem(name, column.method("mask", missing, engine.method("number_fill", name, column.attr("dtype"))));
  }
}

Obj encode_deterministic(Args& a) {
  Obj self = a[0], df = a[1], produce_nans = a[2];
  Obj pd = g(a, "pd");
  // given back under the frame's own labels
  Obj reset = named_rows(a, df);
  long long total = reset.len();
  Obj deep;
  if (total <= kReconstructRows) {
    deep = deep_reconstruction(a, self, reset, produce_nans.truthy());
  } else {
    Obj parts = tr::new_list();
    for (long long lo = 0; lo < total; lo += kReconstructRows) {
      Obj slice = Obj::checked(PySlice_New(tr::integer(lo).get(), tr::integer(lo + kReconstructRows).get(), nullptr));
      Obj part = reset.attr("iloc").item(slice).method("reset_index", kw("drop", true));
      parts.method("append", deep_reconstruction(a, self, part, produce_nans.truthy()));
    }
    deep = pd.method("concat", parts, kw("ignore_index", true));
  }

  Obj deep_columns = deep.attr("columns");
  Obj independent_columns = tr::new_list();
  for (const Obj& col : tr::items(reset.attr("columns")))
    if (!deep_columns.contains(col)) independent_columns.method("append", col);
  Obj independent = reset.item(independent_columns).method("copy");
  if (!produce_nans.truthy()) {
    Obj sample = self.attr("_df_model_shallow")
                     .method("sample", kw("n", tr::integer(deep.len())), kw("produce_nans", false),
                             kw("conditions", deep));
    sample = sample.item(independent_columns);
    // pandas takes a write to a frame only one reference holds for chained
    // assignment; a second owned reference keeps it quiet while we write
    Obj held = independent;
    for (const Obj& col : tr::items(independent_columns)) {
      Obj column = independent.item(col);
      // the sample is indexed like the conditions frame: 0..n-1, as here
      independent.setitem(col, column.method("mask", column.method("isna"), sample.item(col).method("to_numpy")));
    }
  }
  Obj parts = tr::new_list();
  parts.method("append", deep);
  parts.method("append", independent);
  Obj df_meta = self.attr("df_meta");
  Obj whole = pd.method("concat", parts, kw("axis", 1));
  if (!produce_nans.truthy()) median_fills(self, whole, reset);
  Obj out = df_meta.method("labelled", whole.item(df_meta.attr("columns")), df.attr("columns"));
  out.setattr("index", df.attr("index").method("copy"));
  return out;
}

// ---------------------------------------------------------------------------
// Persistence

Obj get_variables(Args& a) {
  Obj self = a[0];
  Obj variables = tr::super(st(a).PlurionSynthesizer, self).method("_get_variables");
  if (!PyDict_Check(variables.get())) {
    PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", variables.type_name());
    tr::throw_error();
  }
  variables.method("update", kw("config", g(a, "asdict").call(self.attr("config"))),
                   kw("type_overrides", self.attr("type_overrides")), kw("cadmere", self.attr("_cadmere")),
                   kw("privacy_config", self.attr("_privacy_config")), kw("epsilon", self.attr("epsilon")),
                   kw("df_meta", self.attr("df_meta").method("to_dict")),
                   kw("df_model", self.attr("_df_model").method("to_dict")),
                   kw("df_model_shallow", self.attr("_df_model_shallow").method("to_dict")),
                   kw("df_model_deep", self.attr("_df_model_deep").method("to_dict")),
                   kw("df_transformer", self.attr("_df_transformer").method("to_dict")),
                   kw("engine", self.attr("_engine").method("to_dict")));
  return variables;
}

Obj set_variables(Args& a) {
  Obj self = a[0], variables = a[1];
  tr::super(st(a).PlurionSynthesizer, self).method("_set_variables", variables);
  return {};
}

Obj export_model(Args& a) {
  Obj self = a[0], fp = a[1];
  tr::super(st(a).PlurionSynthesizer, self)
      .method("export_model", fp, kw("title", a[2]), kw("description", a[3]), kw("author", a[4]));
  return {};
}

Obj import_model(Args& a) {
  Obj fp = a[1];
  Obj cls = st(a).PlurionSynthesizer;
  Obj ModelBinary = g(a, "ModelBinary");
  Obj container = ModelBinary.method("from_file_or_path", fp);
  // A dictionary the file holds but the synthesizer cannot be rebuilt from
  // (an entry missing or malformed, a version that is no version) is a bad
  // model file; an old version keeps its own refusal.
  Obj keep = st(a).IncompatibleSynthesizerVersion;
  // The version is checked from the file's manifest before any stored object
  // is decoded, when the container offers it; the full dictionary is checked
  // again below, as it is the one that is rebuilt.
  if (container.hasattr("version")) {
    Obj manifest = tr::new_dict();
    manifest.setitem("version", container.attr("version"));
    ModelBinary.method("restore", cls.attr("check_model_dict_compatibility"), manifest, kw("keep", keep));
  }
  Obj variables = container.method("get_model_dict");
  ModelBinary.method("restore", cls.attr("check_model_dict_compatibility"), variables, kw("keep", keep));
  return ModelBinary.method("restore", cls.attr("_from_dict"), variables);
}

Obj check_compatibility(Args& a) {
  Obj cls = a[0], d = a[1];
  Obj version = d.method("get", "version");
  Obj minimum = cls.attr("_MIN_COMPATIBLE_VERSION");
  if (version.is_none() || g(a, "Version").call(version).lt(minimum).truthy()) {
    Obj message = join({text("Attemped to load model with version: "), as_text(version), text(". Required: >= "),
                        as_text(minimum)});
    PyErr_SetObject(st(a).IncompatibleSynthesizerVersion.get(), message.get());
    tr::throw_error();
  }
  return {};
}

Obj entry(const Obj& d, const char* key, const Obj& fallback) { return d.method("get", key, fallback); }

Obj from_dict(Args& a) {
  Obj variables = a[0];
  Obj cls = st(a).PlurionSynthesizer;
  Obj self = Obj::checked(PyObject_CallMethod(cls.get(), "__new__", "O", cls.get()));
  g(a, "Synthesizer").attr("__init__").call(self, kw("name", "synthesizer"));
  Obj config = call_kwargs(g(a, "PlurionConfig"), variables.contains(tr::str("config"))
                                                       ? Obj::checked(PyDict_Copy(variables.item("config").get()))
                                                       : tr::new_dict());
  self.setattr("config", config);
  self.setattr("df_meta", g(a, "DataFrameMeta").method("from_dict", variables.item("df_meta")));
  self.setattr("type_overrides", entry(variables, "type_overrides", tr::none()));
  self.setattr("_cadmere", entry(variables, "cadmere", tr::boolean(false)));
  self.setattr("_privacy_config", entry(variables, "privacy_config", tr::none()));
  Obj DataFrameModel = g(a, "DataFrameModel");
  self.setattr("_df_model", DataFrameModel.method("from_dict", variables.item("df_model")));
  self.setattr("_df_model_shallow", DataFrameModel.method("from_dict", variables.item("df_model_shallow")));
  self.setattr("_df_model_deep", DataFrameModel.method("from_dict", variables.item("df_model_deep")));
  self.setattr("_df_transformer", g(a, "DataFrameTransformer").method("from_dict", variables.item("df_transformer")));
  Obj engine = g(a, "PlurionEngine").method("from_dict", variables.item("engine"));
  self.setattr("_engine", engine);
  engine.setattr("epsilon", entry(variables, "epsilon", tr::none()));
  self.method("_set_variables", variables);
  self.setattr("optimizer", build_optimizer(a, config, self.attr("_cadmere").truthy()));
  self.setattr("_losses", tr::new_dict());
  return self;
}

// ---------------------------------------------------------------------------
// Construction from a frame, diagnostics

Obj from_df(Args& a) {
  Obj cls = a[0], df = a[1], config = a[2], annotations = a[3], overrides = a[4];
  g(a, "check_table_not_empty").call(df, "PlurionSynthesizer.from_df()");
  // looked up through the class at call time: a context may have swapped it
  Obj df_meta = g(a, "MetaExtractor").method("extract", df, kw("annotations", annotations));
  return cls.call(kw("df_meta", df_meta), kw("config", config), kw("type_overrides", overrides));
}

Obj diagnostics(Args& a) {
  Obj self = a[0];
  Obj result = tr::new_dict();
  auto add = [&](const char* attr, bool is_deep) {
    Obj d = self.attr(attr).method("diagnostics");
    for (const Obj& key : tr::items(tr::list_of(d))) {
      Obj value = d.item(key);
      value.setitem("is_deep", tr::boolean(is_deep));
      result.setitem(key, value);
    }
  };
  add("_df_model_shallow", false);
  add("_df_model_deep", true);
  return result;
}

// ---------------------------------------------------------------------------
// Help texts of the entry points

constexpr const char* kFromDfDoc =
    "Build a synthesizer for the given table (it does not learn yet: call learn).\n\n"
    "The column metadata is extracted from the table and every column gets a model.\n\n"
    "Args:\n"
    "    df: The table, at least one column and one row.\n"
    "    config: Settings of the network and of learning. Defaults to PlurionConfig().\n"
    "    annotations: Column groups to model together (a Person, an Address). Defaults to None.\n"
    "    model_overrides: Models to use for given columns instead of the chosen ones (a\n"
    "        Histogram of a column of identifiers resamples its real values). Defaults to None.\n\n"
    "Returns:\n"
    "    The synthesizer, not yet learned.\n\n"
    "Raises:\n"
    "    ValueError: the table has no columns or no rows.\n\n"
    "Example:\n"
    "    >>> synth = PlurionSynthesizer.from_df(df)\n"
    "    >>> synth.learn(df)";

constexpr const char* kLearnDoc =
    "Learn the table: fit the column models and train the network.\n\n"
    "Without num_iterations, learning stops when the loss has not fallen for a while (early\n"
    "stopping); a progress line is written to stdout.\n\n"
    "Args:\n"
    "    df_train: The table, with every column from_df saw (extra columns are ignored with a\n"
    "        warning).\n"
    "    num_iterations: Number of training steps; None learns until the loss stops falling.\n"
    "    callbacks: Further Keras callbacks. Defaults to None.\n"
    "    verbose: 0 silent, 1 the progress line, 2 with the loss; negative values hand -verbose\n"
    "        to Keras instead. Defaults to 1.\n"
    "    custom_loss_fn: An extra loss term added to the training loss. Defaults to None.\n"
    "    custom_loss_weight: Weight of that loss. Defaults to 1.0.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Raises:\n"
    "    ValueError: the table is empty, lacks a column or holds another kind of values in one.\n\n"
    "Example:\n"
    "    >>> synth = PlurionSynthesizer.from_df(df)\n"
    "    >>> synth.learn(df)";

constexpr const char* kSynthesizeDoc =
    "Generate the given number of new rows with the learned table's joint distribution.\n\n"
    "The rows obey the table's association rules and come back in the learned table's\n"
    "columns and dtypes.\n\n"
    "Args:\n"
    "    num_rows: Number of rows to generate.\n"
    "    produce_nans: Generate missing values as often as the table held them. Defaults to True.\n"
    "    progress_callback: Called with the percentage done (0 to 100). Defaults to None.\n\n"
    "Returns:\n"
    "    The generated data.\n\n"
    "Raises:\n"
    "    RuntimeError: the synthesizer has not learned yet.\n\n"
    "Example:\n"
    "    >>> synth.learn(df)\n"
    "    >>> rows = synth.synthesize(1000)";

constexpr const char* kExportDoc =
    "Write the learned synthesizer to a model file (a zip of JSON and arrays, data only).\n\n"
    "Args:\n"
    "    fp: A path, or a file object opened for writing bytes.\n"
    "    title: Title stored in the file. Defaults to 'PlurionSynthesizer'.\n"
    "    description: Description stored in the file. Defaults to None.\n"
    "    author: Author stored in the file. Defaults to None.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Example:\n"
    "    >>> with open('model.tessaly', 'wb') as f:\n"
    "    ...     synth.export_model(f, title='customers')";

constexpr const char* kImportDoc =
    "Read a synthesizer from a model file written by export_model; no code from the file runs.\n\n"
    "Args:\n"
    "    fp: A path, or a file object opened for reading bytes.\n\n"
    "Returns:\n"
    "    The learned synthesizer, ready to synthesize.\n\n"
    "Raises:\n"
    "    IncompatibleSynthesizerVersion: the file was written by a version too old to read.\n\n"
    "Example:\n"
    "    >>> synth = PlurionSynthesizer.import_model('model.tessaly')\n"
    "    >>> rows = synth.synthesize(100)";

constexpr const char* kDiagnosticsDoc =
    "Describe the model of every column.\n\n"
    "Returns:\n"
    "    A dictionary from column name to its model's description; 'is_deep' says whether the\n"
    "    network learns the column jointly with the others (True) or the column is drawn on its\n"
    "    own (False).\n\n"
    "Example:\n"
    "    >>> synth = PlurionSynthesizer.from_df(df)\n"
    "    >>> synth.diagnostics()['age']['is_deep']";

// ---------------------------------------------------------------------------
// Module

constexpr const char* kOverridesAnnotation = "Optional[List[Union[ContinuousModel, DiscreteModel]]]";

void exec_plurion(const Obj& m, State& s) {
  tr::import_as(m, "logging", "logging");
  tr::import_as(m, "warnings", "warnings");
  tr::from_import(m, "dataclasses", {"asdict"});
  tr::from_import(m, "math", {"sqrt"});
  tr::from_import(m, "functools", {"partial"});
  tr::from_import(m, "typing", {"Any", "BinaryIO", "Callable", "Dict", "List", "Optional", "Sequence", "Tuple",
                                "Union"});
  tr::import_as(m, "numpy", "np");
  tr::import_as(m, "pandas", "pd");
  tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "packaging.version", {"Version"});
  tr::from_import(m, "tessaly.common.synthesizer",
                 {"Synthesizer", "check_learn_frame", "check_learned", "check_table_not_empty"});
  tr::from_import(m, "tessaly.common.generative", {"PlurionEngine"});
  tr::from_import(m, "tessaly.common.values", {"CategoricalValue", "ValueExtractor"});
  tr::from_import(m, "tessaly.common.module", {"module_registry"});
  tr::from_import(m, "tessaly.common.util", {"with_keras_seeds_from_numpy"});
  tr::from_import(m, "tessaly.common.optimizers", {"Optimizers"});
  tr::from_import(m, "tessaly.common.binary_builder", {"ModelBinary"});
  tr::from_import(m, "tessaly.common.ostrane.ostrane", {"Ostrane", "SimpleManager"});
  tr::from_import(m, "tessaly.common.cadmere", {"CadmereCallback"});
  tr::from_import(m, "tessaly.config", {"PlurionConfig"});
  tr::from_import(m, "tessaly.metadata", {"DataFrameMeta", "MetaNotExtractedError", "Mostrel"});
  tr::from_import(m, "tessaly.metadata.data_frame_meta", {"text_labelled"});
  tr::from_import(m, "tessaly.metadata.factory", {"MetaExtractor"});
  tr::from_import(m, "tessaly.metadata.rules.association", {"Association"});
  tr::from_import(m, "tessaly.model", {"ContinuousModel", "DataFrameModel", "DiscreteModel", "Histogram"});
  tr::from_import(m, "tessaly.model.factory", {"ModelFactory"});
  tr::from_import(m, "tessaly.model.models", {"BankModel", "CountryModel", "DeepCategorical", "Enumeration",
                                              "FormattedStringModel", "GenderModel", "PersonModel", "PostcodeModel"});
  // The address model is a module of its own that a checkout may not have
  // built yet (the staging guard decides); without it no model is one.
  {
    Obj optional = tr::import("tessaly._staging").attr("_optional");
    Obj address = optional.call("tessaly.model.models.address");
    tr::set(m, "AddressModel", address.is_none() ? tr::none() : address.attr("AddressModel"));
  }
  tr::from_import(m, "tessaly.transformer", {"DataFrameTransformer"});
  tr::define(m, "logger", "logging.getLogger('tessaly.complex.plurion')");

  const std::string overrides = kOverridesAnnotation;
  const std::string callbacks = "Optional[List[tf.keras.callbacks.Callback]]";
  tr::ClassDef c("PlurionSynthesizer", "Synthesizer",
                 "Synthesizer for tabular data of independent rows.\n\n"
                 "Column models are split into directly sampled (shallow) ones and ones learned jointly by a\n"
                 "variational engine (deep); generation keeps the correlations and association rules across\n"
                 "columns.");
  c.attr("_MIN_COMPATIBLE_VERSION", "Version('2.8')");
  c.method("__init__",
           ("(self, df_meta: DataFrameMeta, config: Optional[PlurionConfig] = None, type_overrides: " + overrides +
            " = None)")
               .c_str(),
           &init);
  c.method("__repr__", "(self) -> str", &repr);
  c.property("epsilon", "(self) -> Optional[float]", &epsilon, nullptr, nullptr, tr::Opts{.unchecked = "return"});
  c.method("_init_engine", ("(self, df_meta: DataFrameMeta, type_overrides: " + overrides + " = None) -> None").c_str(),
           &init_engine);
  c.method("_get_data_feed_dict", "(self, df: pd.DataFrame) -> Dict[str, Sequence[tf.Tensor]]",
           &get_data_feed_dict);
  c.method("_get_losses",
           "(self, data: Optional[Dict[str, Sequence[tf.Tensor]]] = None) -> Dict[str, tf.Tensor]", &get_losses);
  c.staticmethod("_split_df_model", "(df_model: DataFrameModel) -> Tuple[DataFrameModel, DataFrameModel]",
                 &split_df_model);
  Obj learn_fn = tr::function(
      m, "PlurionSynthesizer.learn",
      ("(self, df_train: pd.DataFrame, num_iterations: Optional[int] = None, callbacks: " + callbacks +
       " = None, verbose: int = 1, custom_loss_fn: Optional[Callable[..., tf.Tensor]] = None, "
       "custom_loss_weight: float = 1.0) -> None")
          .c_str(),
      &learn, tr::Opts{.doc = kLearnDoc, .unchecked = "custom_loss_weight"});
  c.attr("learn", learn_fn);
  c.method("preprocess_df", "(self, df_train: pd.DataFrame) -> pd.DataFrame", &preprocess_df);
  c.method("create_tf_dataset",
           "(self, df_train_pre: pd.DataFrame, shuffle_buffer: Optional[int] = None, "
           "prefetch_buffer_size: int = 2) -> Optional[tf.data.Dataset]",
           &create_tf_dataset);
  c.method("fit_engine",
           ("(self, data: tf.data.Dataset, epochs: Optional[int] = None, steps_per_epoch: int = 50, callbacks: " +
            callbacks + " = None, verbose: int = 1) -> None")
               .c_str(),
           &fit_engine);
  c.method("_shallow_fit", "(self, df_train: pd.DataFrame) -> None", &shallow_fit);
  c.method("_fit_transform_df", "(self, df_train: pd.DataFrame) -> pd.DataFrame", &fit_transform_df);
  c.method("_build_engine", "(self, df_train_pre: pd.DataFrame) -> None", &build_engine);
  c.method("create_callbacks",
           "(self, num_iterations: Optional[int], verbose: int = 1) -> List[tf.keras.callbacks.Callback]",
           &create_callbacks);
  Obj synthesize_fn = tr::function(
      m, "PlurionSynthesizer.synthesize",
      "(self, num_rows: int, produce_nans: bool = True, progress_callback: Optional[Callable[[int], None]] = None) "
      "-> pd.DataFrame",
      &synthesize, tr::Opts{.doc = kSynthesizeDoc});
  c.attr("synthesize", synthesize_fn);
  c.method("_shallow_synthesize", "(self, df_tessaly: pd.DataFrame, produce_nans: bool = True) -> pd.DataFrame",
           &shallow_synthesize);
  c.method("_encode", "(self, df_encode: pd.DataFrame) -> pd.DataFrame", &encode);
  c.method("_encode_deterministic", "(self, df_encode: pd.DataFrame, produce_nans: bool = False) -> pd.DataFrame",
           &encode_deterministic);
  c.method("_choose_category_fills", "(self, truth: pd.DataFrame, holed: pd.DataFrame) -> Dict[str, Any]",
           &choose_category_fills);
  c.method("_reset_code_frequencies", "(self, df: pd.DataFrame) -> None", &reset_code_frequencies);
  c.method("_choose_number_fills",
           "(self, truth: pd.DataFrame, holed: pd.DataFrame, train: pd.DataFrame) -> Dict[str, Any]",
           &choose_number_fills);
  c.method("_get_variables", "(self) -> Dict[str, Any]", &get_variables);
  c.method("_set_variables", "(self, variables: Dict[str, Any]) -> None", &set_variables);
  c.method("diagnostics", "(self) -> Dict", &diagnostics, tr::Opts{.doc = kDiagnosticsDoc});
  c.method("export_model",
           "(self, fp: BinaryIO, title: str = 'PlurionSynthesizer', description: Optional[str] = None, "
           "author: Optional[str] = None) -> None",
           &export_model, tr::Opts{.doc = kExportDoc});
  c.classmethod("import_model", "(cls, fp: BinaryIO) -> 'PlurionSynthesizer'", &import_model,
                tr::Opts{.doc = kImportDoc});
  c.classmethod("check_model_dict_compatibility", "(cls, d: Dict[str, Any]) -> None", &check_compatibility);
  c.staticmethod("_from_dict", "(variables: dict) -> 'PlurionSynthesizer'", &from_dict);
  c.classmethod("from_df",
                ("(cls, df: pd.DataFrame, config: Optional[PlurionConfig] = None, annotations: "
                 "Optional[List[Mostrel]] = None, model_overrides: " +
                 overrides + " = None) -> 'PlurionSynthesizer'")
                    .c_str(),
                &from_df, tr::Opts{.doc = kFromDfDoc});
  c.method("_split_engine_non_engine_associations",
           "(self, association_rules: List[Association]) -> Tuple[List[Association], List[Association]]",
           &split_associations);
  c.attr("fit", learn_fn);
  c.attr("sample", synthesize_fn);
  c.staticmethod("_calculate_epochs_from_iterations", "(num_iterations: int, steps_per_epoch: int = 50) -> int",
                 &calculate_epochs);
  c.property("n_training_epochs", "(self) -> Optional[int]", &n_training_epochs);
  s.PlurionSynthesizer = c.create(m);
  tr::def(m, "_gather_rows", "(columns: dict, indices)", &gather_rows);
  tr::def(m, "_permutation", "(rows)", &permutation);

  {
    tr::ClassDef d("_RateSchedule", "tf.keras.callbacks.Callback",
                   "Raises the learning rate over the first `warmup` epochs, halves it once the total loss\n"
                   "falls slowly and then every `every` epochs, `decays` times, and stops training `every` + 1\n"
                   "epochs after the last halving.\n\n"
                   "Args:\n"
                   "    below: fall of the loss per epoch, over the last 5 epochs and as a share of the loss,\n"
                   "        under which the decay begins.\n"
                   "    decays: the number of halvings.\n"
                   "    warmup: epochs over which the rate rises linearly to its top.\n"
                   "    peak: the top as a factor on the rate of an optimizer that has not stepped yet\n"
                   "        (one that has keeps its rate as the top).\n"
                   "    every: epochs between two halvings.");
    d.method("__init__", "(self, below: float, decays: int, warmup: int = 0, peak: float = 1.0, every: int = 2)",
             &schedule_init);
    d.method("on_epoch_begin", "(self, epoch, logs=None)", &schedule_on_epoch_begin);
    d.method("on_epoch_end", "(self, epoch, logs=None)", &schedule_on_epoch_end);
    s.RateSchedule = d.create(m);
  }
  tr::ClassDef e("IncompatibleSynthesizerVersion", "ValueError",
                 "Raised when an incompatible PlurionSynthesizer is imported from disk");
  s.IncompatibleSynthesizerVersion = e.create(m);
}

}  // namespace

TR_MODULE(State, exec_plurion, nullptr)
