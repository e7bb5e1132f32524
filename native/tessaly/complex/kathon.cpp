// tessaly.complex.kathon: the synthesizer of irregular event sequences.
//
//   Kathon(Quenlar)     step rows with time origins and deltas, model split,
//                       one entity's sequence per synthesize call, model files
//
// Every row of the table is one event of one entity.  Preprocessing replaces
// each event's time by the entity's time origin and the time since the
// entity's previous event, and cuts or pads every entity to one step count,
// so entities never run into each other when training cuts the rows into
// sequences; the filler rows are not learned.  Columns with many values may
// be learned as cluster codes (Cluster), drawn back from the clusters'
// members at generation.
#include <string>
#include <vector>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj Kathon;
};

State& st(Args& a) { return a.state<State>(); }

// module globals are read at call time (tr::global)
constexpr auto& g = tr::global;

Obj suffixed(const Obj& name, const char* suffix) { return tr::join_text({name, suffix}); }

Obj list_of_objs(std::initializer_list<Obj> items) {
  Obj out = tr::new_list();
  for (const Obj& o : items)
    if (PyList_Append(out.get(), o.get()) < 0) tr::throw_error();
  return out;
}

// frame[key] = value.  pandas takes a frame whose only holders are the
// caller and the call for a temporary of a chained assignment and warns; the
// extra reference keeps the count what a Python caller's variable gives.
void put(const Obj& frame, const Obj& key, const Obj& value) {
  Obj hold = frame;
  if (PyObject_SetItem(hold.get(), key.get(), value.get()) < 0) tr::throw_error();
}

void append(const Obj& list, const Obj& item) {
  if (PyList_Append(list.get(), item.get()) < 0) tr::throw_error();
}

// --- construction ------------------------------------------------------------------------------

Obj kathon_init(Args& a) {
  Obj self = a[0];
  tr::super(st(a).Kathon, self)
      .method("__init__", kw("df", a[1]), kw("id_idx", a[2]), kw("time_idx", a[3]), kw("event_cols", a[4]),
              kw("const_cols", a[5]), kw("exog_cols", a[6]), kw("sample_cols", a[7]), kw("config", a[8]),
              kw("associations", a[9]));
  return {};
}

// --- step rows ------------------------------------------------------------------------------------

Obj preprocess_df(Args& a) {
  Obj self = a[0], df = a[1];
  bool pad = a[2].truthy();
  Obj pd = g(a, "pd"), np = g(a, "np");
  Obj id_idx = self.attr("id_idx"), time_idx = self.attr("time_idx");
  Obj t0 = suffixed(time_idx, "_0"), tdiff = suffixed(time_idx, "_diff");

  // 1-3: one cluster per sample column, described by the complete float columns
  Obj features = tr::new_list();
  for (const Obj& c : tr::items(df.attr("columns"))) {
    Obj column = df.item(c);
    if (column.attr("dtype").str() == "float64" && !column.method("isna").method("any").truthy())
      append(features, c);
  }
  Obj clusters = self.attr("clusters");
  Obj codes = self.attr("config").attr("codes");
  for (const Obj& name : tr::items(self.attr("sample_cols")))
    clusters.setitem(name, g(a, "Cluster").call(name, kw("features", features), kw("codes", codes)));
  for (const Obj& cluster : tr::items(clusters.method("values"))) cluster.method("fit", df);

  // 4-5: rows with a missing id belong to no entity
  Obj rows = df.item(df.item(id_idx).method("notna"));
  Obj groups = rows.method("groupby", id_idx, kw("sort", true));
  Obj sizes = groups.method("size");
  Obj largest = g(a, "max").call(sizes.method("tolist"));
  Obj steps = g(a, "min").call(self.attr("max_time_steps"), largest);

  // 6: time origin over all of the entity's rows, delta to the previous row in frame order
  Obj times = rows.item(time_idx);
  Obj origin = groups.item(time_idx).method("transform", "min");
  Obj delta = groups.item(time_idx).method("diff");
  Obj position = groups.method("cumcount");
  Obj drop = list_of_objs({time_idx});
  Obj frame = rows.method("drop", kw("columns", drop));
  frame = frame.method("assign");  // a new frame: the caller's is never written
  put(frame, t0, origin);
  put(frame, tdiff, delta);
  if (pad) {
    Obj keep = position.lt(steps);
    frame = frame.item(keep);
    position = position.item(keep);
  }
  Obj level_names = list_of_objs({id_idx, tr::str("_step")});
  Obj index = pd.attr("MultiIndex").method("from_arrays", list_of_objs({frame.item(id_idx), position}),
                                           kw("names", level_names));
  frame.setattr("index", index);
  frame = frame.method("sort_index", kw("kind", "stable"));
  if (pad) {
    Obj full = pd.attr("MultiIndex").method("from_product",
                                            list_of_objs({sizes.attr("index"), g(a, "range").call(steps)}),
                                            kw("names", level_names));
    Obj padded = full.method("isin", frame.attr("index")).method("__invert__");
    Obj before = frame.attr("dtypes");
    // Filler rows repeat the entity's last values: training neither fits the
    // models on them nor scores them (_pad_rows marks them), so they carry no
    // missing values that would be learned as the end of an entity.
    frame = frame.method("reindex", full).method("groupby", kw("level", 0)).method("ffill");
    put(frame, id_idx, full.method("get_level_values", 0));
    // Integer and boolean columns that the reindexing made floating take
    // their type back; a column still missing somewhere takes a nullable type.
    for (const Obj& col : tr::items(frame.attr("columns"))) {
      std::string kind = before.item(col).attr("kind").str();
      if ((kind == "i" || kind == "u" || kind == "b") && !frame.item(col).attr("dtype").eq(before.item(col)).truthy()) {
        Obj column = frame.item(col);
        put(frame, col, column.attr("hasnans").truthy()
                            ? column.method("convert_dtypes", kw("convert_string", false), kw("convert_floating", false))
                            : column.method("astype", before.item(col)));
      }
    }
    self.setattr("_pad_rows", padded);
    // Training cuts the rows by this count, so it follows the step rows.
    self.setattr("max_time_steps", steps);
  }
  for (const Obj& cluster : tr::items(clusters.method("values"))) frame = cluster.method("transform", frame);
  (void)times;
  (void)np;
  return frame;
}

Obj split_df_model(Args& a) {
  Obj self = a[0], df_model = a[1];
  Obj DataFrameModel = g(a, "DataFrameModel"), DataFrameMeta = g(a, "DataFrameMeta");
  Obj parts[4];
  const char* names[4] = {"id", "const", "wendle", "exogenous"};
  for (int i = 0; i < 4; ++i) parts[i] = DataFrameModel.call(DataFrameMeta.call(kw("name", names[i])));
  Obj time_idx = self.attr("time_idx");
  auto fill = [&](const Obj& part, const Obj& columns) {
    Obj entries = tr::new_dict();
    for (const Obj& c : tr::items(columns)) entries.setitem(c, df_model.item(c));
    part.method("update", entries);
  };
  fill(parts[0], list_of_objs({self.attr("id_idx")}));
  fill(parts[3], self.attr("exog_cols"));
  fill(parts[1], self.attr("const_cols"));
  fill(parts[2], self.attr("event_cols"));
  fill(parts[1], list_of_objs({suffixed(time_idx, "_0")}));
  fill(parts[2], list_of_objs({suffixed(time_idx, "_diff")}));
  return Obj::checked(PyTuple_Pack(4, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get()));
}

// --- generation ---------------------------------------------------------------------------------

// The engine inputs a value container reads, from a transformed frame: one
// tensor per value (and per child of a date value), missing entries as 0 for
// integer codes, kept missing for floats when `keep_missing`.
Obj as_inputs(const Args& a, const Obj& container, const Obj& frame, bool keep_missing) {
  Obj np = g(a, "np"), tf = g(a, "tf");
  Obj out = tr::new_dict();
  std::vector<Obj> values;
  for (const Obj& v : tr::items(container.method("values"))) {
    values.push_back(v);
    if (v.hasattr("child_values"))
      for (const Obj& c : tr::items(v.attr("child_values"))) values.push_back(c);
  }
  for (const Obj& v : values) {
    Obj name = v.attr("name");
    if (!frame.attr("columns").contains(name)) continue;
    Obj arr = frame.item(name).method("to_numpy", kw("dtype", "float64"), kw("na_value", np.attr("nan")));
    Obj dtype = tf.method("as_dtype", v.attr("dtype"));
    if (!keep_missing || dtype.attr("is_integer").truthy()) arr = np.method("nan_to_num", arr, kw("nan", 0.0));
    out.setitem(name, tf.method("cast", tf.method("constant", arr), dtype));
  }
  return out;
}

Obj frame_of(const Args& a, const Obj& data, const Obj& names) {
  Obj columns = tr::new_dict();
  for (const Obj& name : tr::items(names)) columns.setitem(name, data.item(name).method("numpy"));
  return g(a, "pd").attr("DataFrame").call(columns);
}

Obj kathon_synthesize(Args& a) {
  Obj self = a[0], n = a[1], produce_nans = a[2], id = a[3], df_const = a[4], df_exogenous = a[6],
      expression_rules = a[7], df_overwrite = a[8], impute = a[9];
  Obj np = g(a, "np"), tf = g(a, "tf"), pd = g(a, "pd");
  long long steps_wanted = n.as_ll();
  if (steps_wanted < 0)
    tr::raise(PyExc_ValueError, tr::join_text({"n is the number of steps to generate and cannot be negative, got ",
                                               n.text()}));
  // No step: the frame of one step without its row, so that the columns and
  // their types are those of any other call.
  if (steps_wanted == 0) n = tr::integer(1);
  Obj config = self.attr("config");
  Obj workers = config.attr("low_memory").truthy() ? tr::integer(1) : tr::none();
  Obj engine = self.attr("_engine");
  Obj id_idx = self.attr("id_idx"), time_idx = self.attr("time_idx");
  Obj sample_cols = self.attr("sample_cols"), const_cols = self.attr("const_cols");
  Obj clusters = self.attr("clusters");

  Obj z_id;
  if (id.is_none()) {
    z_id = engine.method("sample_id", kw("bs", 1));
  } else {
    Obj id_value = sample_cols.contains(id_idx) ? clusters.item(id_idx).attr("custmap").item(id) : id;
    Obj id_frame_data = tr::new_dict();
    id_frame_data.setitem(id_idx, list_of_objs({id_value}));
    Obj id_frame = self.attr("df_transformer_id").method("transform", pd.attr("DataFrame").call(id_frame_data));
    Obj value_id = engine.attr("df_value_id"), value_const = engine.attr("df_value_const");
    Obj x_id = value_id.method("unify_inputs", as_inputs(a, value_id, id_frame, false));
    if (value_const.method("learned_input_size").as_ll() != 0) {
      // The entity's constants are the user's constant columns and its time
      // origin; an origin not given is taken as the learned typical one.
      Obj t0 = suffixed(time_idx, "_0");
      if (df_const.is_none() && const_cols.len() != 0)
        tr::raise(PyExc_ValueError,
                  tr::join_text({"df_const is None but df_value_const.learned_input_size != 0. Ensure that df_const "
                                 "is supplied with the column names ",
                                 const_cols.text()}));
      Obj frame = df_const.is_none() ? pd.attr("DataFrame").call(kw("index", list_of_objs({tr::integer(0)})))
                                     : df_const.method("copy");
      if (!frame.attr("columns").contains(t0)) put(frame, t0, np.attr("nan"));
      Obj const_frame = self.attr("df_transformer_const").method("transform", frame, kw("max_workers", workers));
      Obj x_const = value_const.method("unify_inputs", as_inputs(a, value_const, const_frame, false));
      x_id = tf.method("concat", list_of_objs({tf.method("cast", x_id, "float32"), tf.method("cast", x_const, "float32")}),
                       kw("axis", -1));
    }
    std::vector<Obj> encoded = tr::items(engine.method("id_encoder", tf.method("expand_dims", x_id, 1)));
    if (encoded.size() != 2) {
      PyErr_Format(PyExc_ValueError, encoded.size() < 2 ? "not enough values to unpack (expected 2, got %zd)"
                                                         : "too many values to unpack (expected 2)",
                   static_cast<Py_ssize_t>(encoded.size()));
      tr::throw_error();
    }
    Obj width = encoded[0].attr("shape").item(1);
    Obj e_id = tf.attr("random").method("normal", list_of_objs({tr::integer(1), width}), kw("dtype", tf.attr("float32")));
    z_id = tr::add(encoded[0], tr::mul(encoded[1], e_id));
  }

  Obj x_exog = tr::none();
  if (!df_exogenous.is_none()) {
    Obj value_exog = engine.attr("df_value_exog");
    Obj exog_frame = self.attr("df_transformer_exog").method("transform", df_exogenous, kw("max_workers", workers));
    x_exog = value_exog.method("unify_inputs", as_inputs(a, value_exog, exog_frame, false));
  } else if (self.attr("exog_cols").len() != 0) {
    tr::raise(PyExc_ValueError, "Exogenous variables used to train the model must also be provided during synthesis.");
  }

  Obj x_overwrite = tr::none(), mask = tr::none();
  Obj t_wendle = self.attr("df_transformer_wendle");
  Obj value_wendle = engine.attr("df_value_wendle");
  if (!df_overwrite.is_none()) {
    // The caller's frame is left as given: the missing input columns are
    // added to a copy.
    Obj given = tr::list_of(df_overwrite.attr("columns"));
    Obj frame = df_overwrite.method("copy");
    for (const Obj& c : tr::items(t_wendle.attr("in_columns")))
      if (!given.contains(c)) put(frame, c, np.attr("nan"));
    Obj transformed = t_wendle.method("transform", frame, kw("max_workers", workers));
    x_overwrite = value_wendle.method("pass_inputs_to_y", as_inputs(a, value_wendle, transformed, true));
    Obj partial = tr::new_list();
    for (const Obj& child : tr::items(t_wendle)) {
      bool complete = true;
      for (const Obj& c : tr::items(child.attr("in_columns")))
        if (!given.contains(c)) complete = false;
      if (!complete)
        for (const Obj& c : tr::items(child.attr("out_columns"))) append(partial, c);
    }
    Obj bc_mask = tr::new_list();
    for (const Obj& item : tr::items(value_wendle.method("items"))) {
      Obj name = tr::list_item(tr::list_of(item), 0), value = tr::list_item(tr::list_of(item), 1);
      long long width = value.method("learned_output_size").as_ll();
      Obj flag = tr::boolean(!partial.contains(name));
      for (long long i = 0; i < width; ++i) append(bc_mask, flag);
    }
    mask = tf.method("constant", bc_mask, kw("dtype", tf.attr("bool")));
  }

  Obj data = engine.method("synthesize", kw("n", n), kw("z_id", z_id), kw("x_exog", x_exog), kw("x_wendle", nullptr),
                           kw("x_overwrite", x_overwrite),
                           kw("association_rules", self.attr("df_meta").attr("associations")), kw("mask", mask),
                           kw("impute", impute));

  Obj df_synth = t_wendle.method("inverse_transform", frame_of(a, data, t_wendle.attr("out_columns")),
                                 kw("produce_nans", produce_nans), kw("max_workers", workers));
  Obj const_keys = tr::list_of(engine.attr("df_value_const").attr("_values"));
  Obj df_c = self.attr("df_transformer_const")
                 .method("inverse_transform", frame_of(a, data, const_keys), kw("max_workers", workers));
  for (const Obj& c : tr::items(df_c.attr("columns"))) put(df_synth, c, df_c.item(c));
  if (!df_exogenous.is_none())
    for (const Obj& c : tr::items(df_exogenous.attr("columns"))) put(df_synth, c, df_exogenous.item(c));

  // Times: the origin plus the running sum of the deltas, a missing delta
  // counting as none.  A numeric time column stays numeric.
  Obj t0 = suffixed(time_idx, "_0"), tdiff = suffixed(time_idx, "_diff");
  Obj deltas = df_synth.item(tdiff);
  // Only an entity's first step has no delta in training; a later step that
  // comes out without one takes the delta generated for it, so that time goes
  // on instead of standing still.
  Obj later_missing = deltas.method("isna").method("to_numpy", kw("copy", true));
  if (later_missing.len() != 0) later_missing.setitem(tr::integer(0), tr::boolean(false));
  if (later_missing.method("any").truthy()) {
    if (produce_nans.truthy()) {
      Obj filled = t_wendle.method("inverse_transform", frame_of(a, data, t_wendle.attr("out_columns")),
                                   kw("produce_nans", false), kw("max_workers", workers)).item(tdiff);
      deltas = deltas.method("mask", later_missing, filled);
    }
    // a delta that no value fills (a column of a few distinct deltas has none
    // to give) is the entity's typical one
    Obj later = Obj::checked(PySlice_New(tr::integer(1).get(), nullptr, nullptr));
    Obj typical = deltas.attr("iloc").item(later).method("median");
    Obj still = deltas.method("isna").method("to_numpy", kw("copy", true));
    still.setitem(tr::integer(0), tr::boolean(false));
    if (!pd.method("isna", typical).truthy()) deltas = deltas.method("mask", still, typical);
  }
  bool as_durations = deltas.attr("dtype").attr("kind").str() == "m";
  if (!as_durations && df_synth.item(t0).attr("dtype").attr("kind").str() == "M") {
    // durations that came back from the transformer as nanosecond counts
    deltas = pd.method("to_timedelta", deltas, kw("unit", "ns"));
    as_durations = true;
  }
  deltas = deltas.method("fillna", as_durations ? pd.attr("Timedelta").call(0) : tr::floating(0.0));
  Obj origin = df_synth.item(t0).attr("loc").item(0);
  if (as_durations) origin = pd.method("to_datetime", origin);
  // An integer time column (years, counters) goes on by whole steps and comes
  // back with its integer type.
  std::string time_dtype = self.attr("df_meta").item(t0).attr("dtype").str();
  bool integral = !as_durations && (time_dtype.rfind("int", 0) == 0 || time_dtype.rfind("uint", 0) == 0);
  if (integral) deltas = deltas.method("round");
  Obj times = tr::add(origin, deltas.method("cumsum"));
  if (integral && !times.attr("hasnans").truthy()) times = times.method("round").method("astype", time_dtype);
  put(df_synth, time_idx, times);
  df_synth = df_synth.method("drop", kw("columns", list_of_objs({t0, tdiff})));

  for (const Obj& c : tr::items(const_cols)) {
    Obj column = df_synth.item(c);
    Obj first = column.attr("iloc").item(0);
    if (!pd.method("isna", first).truthy()) put(df_synth, c, column.method("fillna", first));
  }

  tr::check(!self.attr("df_meta").attr("columns").is_none());

  // Constant sample columns draw one value per entity: the seed is the given
  // id, or one number drawn per call when the entity is the engine's.
  Obj seed = id.is_none() ? np.attr("random").method("randint", 0, 2147483647) : id;
  for (const Obj& name : tr::items(sample_cols)) {
    if (Obj::borrow(name.get()).eq(id_idx).truthy()) continue;
    // a sample column that no role names is learned by no part: nothing to draw
    if (!df_synth.attr("columns").contains(name)) continue;
    Obj cluster = clusters.item(name);
    Obj drawn = tr::new_list();
    bool constant = const_cols.contains(name);
    // a constant column draws once per code: the seed makes every draw for it alike
    Obj drawn_for = tr::new_dict();
    for (const Obj& code : tr::items(df_synth.item(name).method("tolist"))) {
      if (!constant) {
        append(drawn, cluster.method("sample", code));
        continue;
      }
      PyObject* known = PyDict_GetItemWithError(drawn_for.get(), code.get());  // borrowed
      if (!known && PyErr_Occurred()) tr::throw_error();
      Obj value = known ? Obj::borrow(known) : cluster.method("sample", code, kw("seed", seed));
      if (!known) drawn_for.setitem(code, value);
      append(drawn, value);
    }
    put(df_synth, name, drawn);
  }

  Obj columns = tr::list_of(self.attr("columns"));
  if (!id.is_none()) {
    put(df_synth, id_idx, id);
  } else {
    Obj kept = tr::new_list();
    for (const Obj& c : tr::items(columns))
      if (!c.eq(id_idx).truthy()) append(kept, c);
    columns = kept;
  }
  // Columns learned by no part come back missing rather than failing the call.
  Obj result = df_synth.method("reindex", kw("columns", columns));
  if (!expression_rules.is_none())
    for (const Obj& rule : tr::items(expression_rules)) result = rule.method("apply", result);
  if (steps_wanted == 0) result = result.method("head", 0);
  return result;
}

// --- model files -----------------------------------------------------------------------------------

// Always a Kathon, also when called through a subclass.
Obj from_dict(Args& a) {
  Obj variables = a[0];
  return st(a).Kathon.method("_from_variables", variables);
}

Obj export_model(Args& a) {
  Obj self = a[0], fp = a[1];
  tr::super(st(a).Kathon, self)
      .method("export_model", fp, kw("title", a[2]), kw("description", a[3]), kw("author", a[4]));
  return {};
}

Obj import_model(Args& a) {
  Obj fp = a[1];
  Obj ModelBinary = g(a, "ModelBinary");
  Obj variables = ModelBinary.method("from_file_or_path", fp).method("get_model_dict");
  // a dictionary that cannot be rebuilt from is a bad model file
  return ModelBinary.method("restore", st(a).Kathon.attr("_from_dict"), variables);
}

// Help texts of the entry points.
constexpr const char* kSynthesizeDoc =
    "Generate the n steps of one new entity (call it once per entity for many).\n\n"
    "Without an id the entity is drawn anew; with one it is generated for that id of the learned\n"
    "table, whose constant columns then come in df_const. The result has no id column: to\n"
    "generate many entities, give each its own id, e.g.\n"
    "pd.concat([synth.synthesize(n).assign(id=i) for i in range(100)]).\n\n"
    "Args:\n"
    "    n: Number of steps to generate.\n"
    "    produce_nans: Generate missing values as often as the table held them. Defaults to True.\n"
    "    id: An id of the learned table to generate the entity for. Defaults to None (a new one).\n"
    "    df_const: One row of the constant columns, needed with an id. Defaults to None.\n"
    "    df_wendle: Not used by generation; kept for the callers of the sequence synthesizers.\n"
    "    df_exogenous: The exogenous columns of all n steps, needed when the synthesizer has any.\n"
    "        Defaults to None.\n"
    "    expression_rules: Rules the generated steps must satisfy. Defaults to None.\n"
    "    df_overwrite: Time-series values to keep, one row per step (a missing cell keeps the\n"
    "        generated value); they are fed back as the steps are generated. Defaults to None.\n"
    "    impute: Not used by generation at present. Defaults to False.\n\n"
    "Returns:\n"
    "    The n generated steps, one row each, in the time column's order.\n\n"
    "Example:\n"
    "    >>> synth = Kathon(events, 'id', 't', event_cols=['kind', 'amount']); synth.learn()\n"
    "    >>> steps = synth.synthesize(20)";

constexpr const char* kExportDoc =
    "Write the learned synthesizer to a model file (data only).\n\n"
    "Args:\n"
    "    fp: A path, or a file object opened for writing bytes.\n"
    "    title: Title stored in the file. Defaults to 'Kathon'.\n"
    "    description: Description stored in the file. Defaults to None.\n"
    "    author: Author stored in the file. Defaults to None.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Example:\n"
    "    >>> with open('events.tessaly', 'wb') as f:\n"
    "    ...     synth.export_model(f)";

void exec_kathon(const Obj& m, State& s) {
  tr::from_import(m, "dataclasses", {"asdict"});
  tr::from_import(m, "typing", {"Any", "BinaryIO", "List", "Optional", "Tuple"});
  tr::import_as(m, "numpy", "np");
  tr::import_as(m, "pandas", "pd");
  tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "tessaly.common.binary_builder", {"ModelBinary"});
  tr::from_import(m, "tessaly.common.generative", {"Cluster", "DeepStateSpaceModel"});
  tr::from_import(m, "tessaly.config", {"DeepStateConfig"});
  tr::from_import(m, "tessaly.metadata", {"DataFrameMeta"});
  tr::from_import(m, "tessaly.metadata.rules", {"Expression"});
  tr::from_import(m, "tessaly.model", {"DataFrameModel"});
  tr::from_import(m, "tessaly.transformer", {"DataFrameTransformer"});
  tr::from_import(m, "tessaly.metadata.rules", {"Association"});
  tr::from_import(m, "tessaly.complex.quenlar", {"Quenlar"});

  tr::ClassDef c("Kathon", "Quenlar",
                 "Synthesizer of irregular time-series or event data on a DeepStateSpaceModel.\n\n"
                 "The id column distinguishes separate entities and must be at least nominal; the time\n"
                 "column holds the time steps and must be at least affine; the exogenous columns must be\n"
                 "supplied both during training and during synthesis.");
  c.method("__init__",
           "(self, df: pd.DataFrame, id_idx: str, time_idx: str, event_cols: Optional[List[str]] = None, "
           "const_cols: Optional[List[str]] = None, exog_cols: Optional[List[str]] = None, "
           "sample_cols: Optional[List[str]] = None, config: Optional[DeepStateConfig] = None, "
           "associations: Optional[List[Association]] = None)",
           &kathon_init);
  c.method("preprocess_df", "(self, df: pd.DataFrame, pad: bool = True) -> pd.DataFrame", &preprocess_df,
           {.unchecked = "pad"});
  c.method("_split_df_model",
           "(self, df_model: DataFrameModel) -> Tuple[DataFrameModel, DataFrameModel, DataFrameModel, "
           "DataFrameModel]",
           &split_df_model);
  c.method("synthesize",
           "(self, n: int, produce_nans: bool = True, id: Optional[Any] = None, "
           "df_const: Optional[pd.DataFrame] = None, df_wendle: Optional[pd.DataFrame] = None, "
           "df_exogenous: Optional[pd.DataFrame] = None, expression_rules: Optional[List[Expression]] = None, "
           "df_overwrite: Optional[pd.DataFrame] = None, impute: bool = False)",
           &kathon_synthesize, {.doc = kSynthesizeDoc, .unchecked = "produce_nans, impute"});
  c.staticmethod("_from_dict", "(variables: dict) -> 'Kathon'", &from_dict);
  c.method("export_model",
           "(self, fp: BinaryIO, title: str = 'Kathon', description: Optional[str] = None, "
           "author: Optional[str] = None)",
           &export_model, {.doc = kExportDoc});
  c.classmethod("import_model", "(cls, fp: BinaryIO) -> 'Kathon'",
                &import_model,
                {.doc = "Load Kathon from file.\n\nArgs:\n    fp: File object able to read bytes-like objects.\n\n"
                        "Returns:\n    The learned synthesizer, ready to synthesize.\n\n"
                        "Examples:\n    >>> with open('model.tessaly', 'rb') as f:\n    ...     kathon = Kathon.import_model(f)"});
  s.Kathon = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_kathon, "The synthesizer of irregular event sequences.")
