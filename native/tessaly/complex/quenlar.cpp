// tessaly.complex.quenlar: the base of the per-entity sequence synthesizers.
//
//   Quenlar(Synthesizer)     column roles, engine set-up, sequence training,
//                            rebuild from a model file's variables
//
// A table holds the rows of many entities (an id column), each entity's rows
// ordered in time.  A subclass turns the caller's frame into the same number
// of step rows per entity (`preprocess_df`) and divides the column models into
// id, constant, time-series and exogenous parts (`_split_df_model`); the base
// builds metadata, models, engine values and transformers per part and trains
// the sequence engine on one fixed-length sequence per entity.
//
// Platform names are looked up in the module namespace at every call, so a
// caller that swaps one of them is seen.  Hooks are called through the
// instance so overrides apply.
#include <string>
#include <vector>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj Quenlar;
};

State& st(Args& a) { return a.state<State>(); }

// module globals are read at call time (tr::global)
constexpr auto& g = tr::global;

// `value` when it tests true, else a new empty list.
Obj list_or_new(const Obj& value) { return value.truthy() ? value : tr::new_list(); }

// Splits the frame model through the subclass's hook and sets the four part
// models (id, constant, time-series, exogenous); a split of another length is
// refused as an unpacking would refuse it.
std::vector<Obj> set_part_models(const Obj& self, const Obj& df_model) {
  std::vector<Obj> parts = tr::items(self.method("_split_df_model", df_model));
  if (parts.size() != 4) {
    PyErr_Format(PyExc_ValueError, parts.size() < 4 ? "not enough values to unpack (expected 4, got %zd)"
                                                     : "too many values to unpack (expected 4)",
                 static_cast<Py_ssize_t>(parts.size()));
    tr::throw_error();
  }
  self.setattr("df_model_id", parts[0]);
  self.setattr("df_model_const", parts[1]);
  self.setattr("df_model_wendle", parts[2]);
  self.setattr("df_model_exog", parts[3]);
  return parts;
}


// --- construction ---------------------------------------------------------------------------

Obj quenlar_init(Args& a) {
  Obj self = a[0], df = a[1], id_idx = a[2], time_idx = a[3], event_cols = a[4], const_cols = a[5],
      exog_cols = a[6], sample_cols = a[7], config = a[8], continuous_only_time_idx = a[9],
      associations = a[10];
  tr::super(st(a).Quenlar, self).method("__init__", kw("name", "quenlar"));
  // The record is copied whole: engine set-up switches flags on its sub-records,
  // which must not reach the caller's record or another synthesizer sharing it.
  Obj resolved = config.truthy() ? tr::import("copy").method("deepcopy", config) : g(a, "DeepStateConfig").call();
  self.setattr("columns", df.attr("columns"));
  self.setattr("id_idx", id_idx);
  self.setattr("time_idx", time_idx);
  self.setattr("const_cols", list_or_new(const_cols));
  self.setattr("event_cols", list_or_new(event_cols));
  self.setattr("exog_cols", list_or_new(exog_cols));
  self.setattr("sample_cols", list_or_new(sample_cols));
  self.setattr("associations", list_or_new(associations));
  self.setattr("config", resolved);
  self.setattr("bs", resolved.attr("batch_size"));
  self.setattr("max_time_steps", resolved.attr("max_time_steps"));
  self.setattr("constant_fill", resolved.attr("constant_fill"));
  self.setattr("clusters", tr::new_dict());
  Obj processed = self.method("preprocess_df", df, kw("pad", true));
  self.setattr("df_processed", processed);
  self.setattr("continuous_only_time_idx", continuous_only_time_idx);
  // the engine's initial weights follow numpy's and TensorFlow's global seeds
  g(a, "with_keras_seeds_from_numpy").call(self.attr("_init_engine"));
  return {};
}

Obj init_engine(Args& a) {
  Obj self = a[0];
  Obj config = self.attr("config");
  Obj processed = self.attr("df_processed");
  Obj df_meta = g(a, "MetaExtractor").call().method("extract", processed,
                                                    kw("associations", self.attr("associations")));
  self.setattr("df_meta", df_meta);
  if (!self.attr("continuous_only_time_idx").truthy()) {
    Obj entities = tr::integer(df_meta.item(self.attr("id_idx")).attr("categories").len());
    Obj rows = tr::integer(processed.len());
    Obj per_entity = Obj::checked(PyNumber_FloorDivide(rows.get(), entities.get()));
    df_meta.item(self.attr("time_idx")).setattr("num_rows", per_entity);
  }
  Obj factory = g(a, "ModelFactory").call(kw("config", config.attr("model_builder_config")));
  Obj df_model = factory.call(df_meta);
  self.setattr("df_model", df_model);
  std::vector<Obj> parts = set_part_models(self, df_model);

  Obj extractor = g(a, "ValueExtractor");
  Obj values_config = config.attr("value_factory_config");
  Obj value_id = extractor.method("extract", kw("df_model", parts[0]), kw("config", values_config));
  Obj value_const = extractor.method("extract", kw("df_model", parts[1]), kw("config", values_config));
  values_config.setattr("dates_as_continuous", tr::boolean(true));
  Obj value_wendle = extractor.method("extract", kw("df_model", parts[2]), kw("config", values_config));
  Obj value_exog = extractor.method("extract", kw("df_model", parts[3]), kw("config", values_config));

  Obj transformer = g(a, "DataFrameTransformer");
  Obj meta_config = config.attr("meta_transformer_config");
  Obj t_id = transformer.method("from_meta", parts[0], kw("config", meta_config));
  Obj t_const = transformer.method("from_meta", parts[1], kw("config", meta_config));
  meta_config.setattr("continuous_only_dates", tr::boolean(true));
  Obj t_wendle = transformer.method("from_meta", parts[2], kw("config", meta_config));
  Obj t_exog = transformer.method("from_meta", parts[3], kw("config", meta_config));
  self.setattr("df_transformer_id", t_id);
  self.setattr("df_transformer_const", t_const);
  self.setattr("df_transformer_wendle", t_wendle);
  self.setattr("df_transformer_exog", t_exog);
  self.setattr("df_transformer", tr::add(tr::add(tr::add(t_id, t_const), t_wendle), t_exog));
  self.setattr("_engine", g(a, "DeepStateSpaceModel")
                              .call(kw("df_value_id", value_id), kw("df_value_const", value_const),
                                    kw("df_value_wendle", value_wendle), kw("df_value_exog", value_exog),
                                    kw("engine_config", config)));
  return {};
}

Obj not_implemented(Args&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  tr::throw_error();
  return {};
}

// --- training ---------------------------------------------------------------------------------

// The column as a numpy array the dataset can hold: integer codes stay
// integers, anything with missing entries (nullable types included) becomes
// float64 with NaN.
Obj column_array(const Args& a, const Obj& column) {
  Obj np = g(a, "np");
  std::string kind = column.attr("dtype").attr("kind").str();
  bool integral = kind == "i" || kind == "u" || kind == "b";
  if (integral && !column.attr("hasnans").truthy()) return column.method("to_numpy", kw("dtype", "int64"));
  return column.method("to_numpy", kw("dtype", "float64"), kw("na_value", np.attr("nan")));
}

Obj learn(Args& a) {
  Obj self = a[0], epochs = a[1], steps_per_epoch = a[2];
  Obj np = g(a, "np"), tf = g(a, "tf");
  Obj config = self.attr("config");
  Obj processed = self.attr("df_processed");
  // Rows that only fill an entity up to the step count (the subclass's
  // preprocessing marks them) are no data: the models and the transformer
  // learn from the real rows, and the engine does not score the filler steps.
  Obj filler = self.hasattr("_pad_rows") ? self.attr("_pad_rows") : tr::none();
  if (!filler.is_none() && filler.len() != processed.len()) filler = tr::none();
  Obj real = filler.is_none() ? tr::none() : filler.method("__invert__");
  Obj real_rows = real.is_none() ? processed : processed.item(real);
  self.attr("df_model").method("fit", real_rows);
  Obj workers = config.attr("low_memory").truthy() ? tr::integer(1) : tr::none();
  // The transformer works on a copy: a second learn starts again from the step
  // rows, not from the frame the first one transformed in place.
  Obj transformer = self.attr("df_transformer");
  Obj transformed;
  if (real.is_none()) {
    transformed = transformer.method("fit_transform", processed.method("copy"), kw("max_workers", workers),
                                     kw("inplace", true));
  } else {
    transformer.method("fit", real_rows);
    transformed = transformer.method("transform", processed.method("copy"), kw("inplace", true),
                                     kw("max_workers", workers));
  }
  for (const char* part : {"df_transformer_wendle", "df_transformer_const", "df_transformer_id",
                           "df_transformer_exog"})
    self.attr(part).setattr("_fitted", tr::boolean(true));

  Obj engine = self.attr("_engine");
  Obj categorical = g(a, "CategoricalValue");
  for (const Obj& value : tr::items(engine.attr("df_value_wendle").method("values"))) {
    if (!tr::isinstance(value, categorical)) continue;
    Obj column = transformed.item(value.attr("name"));
    if (!real.is_none()) column = column.item(real);
    column = column.method("dropna");
    Obj counts = column.method("astype", "int64").method("value_counts", kw("normalize", true));
    Obj codes = g(a, "range").call(value.attr("num_categories_with_nan"));
    Obj freqs = counts.method("reindex", codes, kw("fill_value", 0.0)).method("astype", "float64").method("tolist");
    value.attr("frequencies").method("assign", freqs);
  }

  Obj id_idx = self.attr("id_idx");
  Obj id_column = transformed.attr("columns").contains(id_idx) ? transformed.item(id_idx) : processed.item(id_idx);
  long long entities = id_column.method("nunique").as_ll();
  long long bs = self.attr("bs").as_ll();
  long long buffer = (bs >= entities || !config.attr("shuffle").truthy()) ? 1 : entities;

  Obj steps = self.attr("max_time_steps");
  Obj sequence_columns = tr::add(self.attr("df_transformer_wendle").attr("out_columns"),
                                 self.attr("df_transformer_exog").attr("out_columns"));
  Obj shape = Obj::checked(Py_BuildValue("(iO)", -1, steps.get()));
  Obj data = tr::new_dict();
  Obj warnings = tr::import("warnings");
  // Columns that no part names pass through the transformer untouched: they
  // are not learned, and a text column among them could not become a tensor.
  Obj learned = tr::set_of(self.attr("df_transformer").attr("out_columns"));
  for (const Obj& label : tr::items(transformed.attr("columns"))) {
    if (!learned.contains(label)) continue;
    Obj values = column_array(a, transformed.item(label)).method("reshape", shape);
    if (sequence_columns.contains(label)) {
      data.setitem(label, values);
    } else {
      // one value per entity; an entity whose values are all missing keeps a missing value
      Obj guard = warnings.method("catch_warnings");
      guard.method("__enter__");
      try {
        warnings.method("simplefilter", "ignore", g(a, "RuntimeWarning"));
        data.setitem(label, np.method("nanmin", values, kw("axis", -1), kw("keepdims", true)));
      } catch (...) {
        guard.method("__exit__", nullptr, nullptr, nullptr);
        throw;
      }
      guard.method("__exit__", nullptr, nullptr, nullptr);
    }
  }
  if (!real.is_none())
    data.setitem(engine.attr("STEP_MASK"), real.method("astype", "float32").method("reshape", shape));
  Obj dataset = tf.attr("data").attr("Dataset").method("from_tensor_slices", data);
  dataset = dataset.method("repeat").method("shuffle", tr::integer(buffer)).method("batch", self.attr("bs"))
                .method("prefetch", 2);
  // Nothing here is tuned, and tf.data's tuning thread would hold up the end of training:
  // deleting the iterator waits until that thread wakes.
  Obj options = tf.attr("data").attr("Options").call();
  options.attr("autotune").setattr("enabled", tr::boolean(false));
  dataset = dataset.method("with_options", options);
  Obj build_shape = tr::new_list();
  for (const Obj& part : {self.attr("bs"), steps, tr::none()})
    if (PyList_Append(build_shape.get(), part.get()) < 0) tr::throw_error();
  engine.method("build", build_shape);
  engine.method("compile", engine.attr("optimizer"));
  Obj total = tr::mul(steps_per_epoch, epochs);
  Obj callbacks = tr::new_list();
  Obj manager = g(a, "SimpleManager").call("total_loss", kw("steps", total), kw("verbose", 1));
  if (PyList_Append(callbacks.get(), manager.get()) < 0) tr::throw_error();
  return engine.method("fit", dataset, kw("epochs", epochs), kw("steps_per_epoch", steps_per_epoch),
                       kw("verbose", 0), kw("callbacks", callbacks));
}

// --- variables dictionary -------------------------------------------------------------------------

Obj none_if_empty(const Obj& v) { return v.truthy() ? v : tr::none(); }

Obj get_variables(Args& a) {
  Obj self = a[0];
  Obj variables = tr::super(st(a).Quenlar, self).method("_get_variables");
  if (!variables.is_none() && !PyDict_Check(variables.get())) {
    PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", variables.type_name());
    tr::throw_error();
  }
  Obj entries = tr::new_dict();
  entries.setitem("id_idx", self.attr("id_idx"));
  entries.setitem("time_idx", self.attr("time_idx"));
  entries.setitem("event_cols", none_if_empty(self.attr("event_cols")));
  entries.setitem("const_cols", none_if_empty(self.attr("const_cols")));
  entries.setitem("exog_cols", none_if_empty(self.attr("exog_cols")));
  entries.setitem("sample_cols", none_if_empty(self.attr("sample_cols")));
  entries.setitem("columns", self.attr("columns"));
  entries.setitem("config", self.attr("config"));
  entries.setitem("df_meta", self.attr("df_meta").method("to_dict"));
  entries.setitem("df_model", self.attr("df_model").method("to_dict"));
  entries.setitem("df_transformer_id", self.attr("df_transformer_id").method("to_dict"));
  entries.setitem("df_transformer_wendle", self.attr("df_transformer_wendle").method("to_dict"));
  entries.setitem("df_transformer_const", self.attr("df_transformer_const").method("to_dict"));
  entries.setitem("df_transformer_exog", self.attr("df_transformer_exog").method("to_dict"));
  entries.setitem("engine", self.attr("_engine").method("to_dict"));
  // The fitted clusters travel with the model: generation from an imported
  // synthesizer draws the values of every clustered column from them.
  Obj clusters = tr::new_dict();
  Obj own = self.hasattr("clusters") ? self.attr("clusters") : tr::new_dict();
  if (PyDict_Check(own.get()))
    for (const Obj& name : tr::items(own)) clusters.setitem(name, own.item(name));
  entries.setitem("clusters", clusters);
  if (variables.is_none()) return variables;
  variables.method("update", entries);
  return variables;
}

Obj set_variables(Args& a) {
  Obj self = a[0], variables = a[1];
  tr::super(st(a).Quenlar, self).method("_set_variables", variables);
  return {};
}

// --- rebuild from a model file ---------------------------------------------------------------------

// A synthesizer of class `cls` rebuilt from the variables dictionary that
// `_get_variables` wrote, without running any constructor: what generation
// reads is set, training state (the step rows, the combined transformer) is not.
Obj from_variables(Args& a) {
  Obj cls = a[0], variables = a[1];
  Obj self = Obj::checked(PyObject_CallMethod(cls.get(), "__new__", "O", cls.get()));
  Obj DeepStateConfig = g(a, "DeepStateConfig");
  // The stored record is not reused: a new one is built from its fields
  // (the default record when none is stored).
  Obj config;
  if (variables.contains(tr::str("config"))) {
    Obj fields = g(a, "asdict").call(variables.item("config"));
    tr::expect_type(fields, &PyDict_Type, "asdict()");
    config = Obj::checked(PyObject_Call(DeepStateConfig.get(), Obj::checked(PyTuple_New(0)).get(), fields.get()));
  } else {
    config = DeepStateConfig.call();
  }
  self.setattr("config", config);
  self.setattr("id_idx", variables.item("id_idx"));
  self.setattr("time_idx", variables.item("time_idx"));
  for (const char* key : {"event_cols", "const_cols", "exog_cols", "sample_cols"})
    self.setattr(key, list_or_new(variables.item(key)));
  self.setattr("columns", variables.item("columns"));
  Obj df_meta = g(a, "DataFrameMeta").method("from_dict", variables.item("df_meta"));
  self.setattr("df_meta", df_meta);
  Obj df_model = g(a, "DataFrameModel").method("from_dict", variables.item("df_model"));
  self.setattr("df_model", df_model);
  Obj transformer = g(a, "DataFrameTransformer");
  for (const char* key : {"df_transformer_id", "df_transformer_const", "df_transformer_wendle", "df_transformer_exog"})
    self.setattr(key, transformer.method("from_dict", variables.item(key)));
  self.setattr("_engine", g(a, "DeepStateSpaceModel").method("from_dict", variables.item("engine")));
  // What generation needs beyond the stored entries: the fitted clusters
  // stored with the model (every sample column draws from its own), and the
  // part models, split again from the frame model.
  Obj clusters = tr::new_dict();
  if (variables.contains(tr::str("clusters"))) {
    Obj stored = variables.item("clusters");
    if (PyDict_Check(stored.get()))
      for (const Obj& name : tr::items(stored)) clusters.setitem(name, stored.item(name));
  }
  for (const Obj& name : tr::items(self.attr("sample_cols")))
    if (!clusters.contains(name))
      tr::raise(PyExc_ValueError, tr::join_text({"no cluster is stored for the sample column ", name.repr_text()}));
  self.setattr("clusters", clusters);
  set_part_models(self, df_model);
  self.setattr("associations", tr::list_of(df_meta.attr("associations")));
  self.setattr("bs", config.attr("batch_size"));
  self.setattr("max_time_steps", config.attr("max_time_steps"));
  self.setattr("constant_fill", config.attr("constant_fill"));
  return self;
}

// --- generation hook -----------------------------------------------------------------------------

Obj synthesize(Args&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  tr::throw_error();
  return {};
}

// Help texts of the entry points.
constexpr const char* kLearnDoc =
    "Learn the entities of the table given to the constructor.\n\n"
    "Training runs epochs x steps_per_epoch batches, 10 x 1000 by default, whatever the\n"
    "table's size; for a quick first model of a small table ask for fewer, e.g.\n"
    "learn(epochs=1, steps_per_epoch=200).\n\n"
    "Args:\n"
    "    epochs: Number of passes. Defaults to 10.\n"
    "    steps_per_epoch: Training steps per pass. Defaults to 1000.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Example:\n"
    "    >>> synth = Kathon(events, 'id', 't', event_cols=['kind', 'amount'])\n"
    "    >>> synth.learn(epochs=5, steps_per_epoch=200)";

constexpr const char* kSynthesizeDoc =
    "Generate the n steps of one new entity; the subclass (Kathon, WendleSynthesizer) does it.";

void exec_quenlar(const Obj& m, State& s) {
  tr::from_import(m, "dataclasses", {"asdict"});
  tr::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
  tr::import_as(m, "numpy", "np");
  tr::import_as(m, "pandas", "pd");
  tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "tessaly.common", {"Synthesizer"});
  tr::from_import(m, "tessaly.common.generative", {"Cluster", "DeepStateSpaceModel"});
  tr::from_import(m, "tessaly.common.ostrane", {"SimpleManager"});
  tr::from_import(m, "tessaly.common.values", {"CategoricalValue", "Lumbrel", "ValueExtractor"});
  tr::from_import(m, "tessaly.common.util", {"with_keras_seeds_from_numpy"});
  tr::from_import(m, "tessaly.config", {"DeepStateConfig"});
  tr::from_import(m, "tessaly.metadata", {"DataFrameMeta"});
  tr::from_import(m, "tessaly.metadata.factory", {"MetaExtractor"});
  tr::from_import(m, "tessaly.metadata.rules", {"Association", "Expression"});
  tr::from_import(m, "tessaly.model", {"DataFrameModel"});
  tr::from_import(m, "tessaly.model.factory", {"ModelFactory"});
  tr::from_import(m, "tessaly.transformer", {"DataFrameTransformer"});

  tr::ClassDef c("Quenlar", "Synthesizer",
                 "Base of the synthesizers of per-entity sequences.\n\n"
                 "A subclass turns the frame into the same number of step rows per entity (preprocess_df),\n"
                 "divides the column models into id, constant, time-series and exogenous parts\n"
                 "(_split_df_model) and generates (synthesize); the base sets up and trains the engine.");
  c.method("__init__",
           "(self, df: pd.DataFrame, id_idx: str, time_idx: str, event_cols: Optional[List[str]] = None, "
           "const_cols: Optional[List[str]] = None, exog_cols: Optional[List[str]] = None, "
           "sample_cols: Optional[List[str]] = None, config: Optional[DeepStateConfig] = None, "
           "continuous_only_time_idx: bool = True, associations: Optional[List[Association]] = None)",
           &quenlar_init, {.unchecked = "continuous_only_time_idx"});
  c.method("_init_engine", "(self) -> None", &init_engine);
  c.method("preprocess_df", "(self, df, pad: bool = True) -> pd.DataFrame", &not_implemented,
           {.unchecked = "pad"});
  c.method("_split_df_model",
           "(self, df_model: DataFrameModel) -> Tuple[DataFrameModel, DataFrameModel, DataFrameModel, "
           "DataFrameModel]",
           &not_implemented);
  c.method("learn", "(self, epochs: int = 10, steps_per_epoch: int = 1000)", &learn, {.doc = kLearnDoc});
  c.method("synthesize",
           "(self, n: int, produce_nans: bool = True, id: Optional[Any] = None, "
           "df_const: Optional[pd.DataFrame] = None, df_wendle: Optional[pd.DataFrame] = None, "
           "df_exogenous: Optional[pd.DataFrame] = None, expression_rules: Optional[List[Expression]] = None, "
           "df_overwrite: Optional[pd.DataFrame] = None)",
           &synthesize, {.doc = kSynthesizeDoc, .unchecked = "produce_nans"});
  c.method("_set_variables", "(self, variables: Dict[str, Any])", &set_variables);
  c.method("_get_variables", "(self) -> Dict[str, Any]", &get_variables);
  c.classmethod("_from_variables", "(cls, variables: dict) -> 'Quenlar'", &from_variables,
                {.doc = "A synthesizer of this class rebuilt, ready to generate, from the variables of a model file."});
  s.Quenlar = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_quenlar, "The base of the per-entity sequence synthesizers.")
