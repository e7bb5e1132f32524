// tessaly.complex.hovrik: the differencing time-series synthesizer.
//
//   get_valid_kwargs(kwargs, function, force_remove=None)
//                                    the keywords a callable declares
//   WendleDifferenceSynthesizer(Synthesizer)
//                                    two single-table synthesizers over a
//                                    differenced time-series table
//
// The transformer splits the table into the entities that have one row and
// the differenced rows of the entities that have several; each part is
// learned by a PlurionSynthesizer of its own.  Generated difference rows are
// integrated back into entities by the transformer, and both parts are
// joined.  One set of caller keywords is handed to every callee, each taking
// only the names its signature declares.
//
// Platform names are looked up in the module namespace at every call, as a
// Python module would, so a caller that swaps one of them (a context that
// replaces MetaExtractor.extract) is seen.
#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj WendleDifferenceSynthesizer;
};

State& st(Args& a) { return a.state<State>(); }

// module globals are read at call time (tr::global)
constexpr auto& g = tr::global;

// callable(*positional, **kwargs); the callee gets a dictionary of its own.
Obj call_kwargs(const Obj& callable, std::initializer_list<Obj> positional, const Obj& kwargs) {
  Obj args = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(positional.size())));
  Py_ssize_t i = 0;
  for (const Obj& p : positional) PyTuple_SET_ITEM(args.get(), i++, Obj(p).release());
  return Obj::checked(PyObject_Call(callable.get(), args.get(), kwargs.get()));
}

bool none(const Obj& o) { return o.null() || o.is_none(); }

// A user-facing precondition.  It is raised whatever the interpreter's
// optimisation flag: under -O an `assert` would let the call go on into the
// inner synthesizers, which then fail far from the cause (or, for an
// unextracted synthesizer, on None).
[[noreturn]] void fail(const Obj& message) { tr::raise(PyExc_AssertionError, message); }

void print(const Args& a, const char* line) { g(a, "print").call(line); }

// get_valid_kwargs(kwargs, function, force_remove) filtered through the
// module's own function (so every hop routes through one place).
Obj valid_kwargs(const Args& a, const Obj& kwargs, const Obj& function, const Obj& force_remove = tr::none()) {
  return g(a, "get_valid_kwargs").call(kwargs, function, force_remove);
}

// ---------------------------------------------------------------------------
// get_valid_kwargs

Obj get_valid_kwargs(Args& a) {
  Obj kwargs = a[0], function = a[1], force_remove = a[2];
  Obj inspect = g(a, "inspect");
  Obj parameters = inspect.method("signature", function).attr("parameters");
  Obj var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");
  bool variadic = false;
  for (const Obj& p : tr::items(parameters.method("values"))) {
    if (p.attr("kind").eq(var_keyword).truthy()) {
      variadic = true;
      break;
    }
  }
  Obj result;
  if (variadic) {
    // A forced removal works on a copy, so the caller's dictionary keeps
    // every keyword for the callees that come after this one.
    result = none(force_remove) ? kwargs : Obj::checked(PyDict_Copy(kwargs.get()));
  } else {
    result = tr::new_dict();
    // owned pairs: a key's __eq__ or __hash__ may change the dictionary
    for (const Obj& pair : tr::items(tr::list_of(kwargs.method("items")))) {
      Obj kv = tr::list_of(pair);
      Obj key = tr::list_item(kv, 0), value = tr::list_item(kv, 1);
      if (parameters.contains(key)) result.setitem(key, value);
    }
  }
  if (!none(force_remove)) {
    for (const Obj& name : tr::items(force_remove)) {
      if (result.contains(name) && PyDict_DelItem(result.get(), name.get()) < 0) tr::throw_error();
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// WendleDifferenceSynthesizer

Obj from_df(Args& a) {
  Obj df = a[1], id_column = a[2], wendle_column = a[3], to_diff = a[4], to_cast = a[5], kwargs = a[6];
  Obj transformer = g(a, "WendleDifferenceTransformer").call(df, id_column, wendle_column, to_diff, to_cast);
  // always this class, also when called on a subclass
  Obj synth = st(a).WendleDifferenceSynthesizer.call(transformer);
  call_kwargs(synth.attr("extract"), {}, Obj::checked(PyDict_Copy(kwargs.get())));
  call_kwargs(synth.attr("learn"), {}, Obj::checked(PyDict_Copy(kwargs.get())));
  return synth;
}

Obj init(Args& a) {
  Obj self = a[0], transformer = a[1];
  tr::super(st(a).WendleDifferenceSynthesizer, self)
      .method("__init__", kw("name", "wendle_difference_synthesizer"));
  self.setattr("time_diff_transformer", transformer);
  self.setattr("df_single_row", transformer.attr("df_1_entry_per_group"));
  self.setattr("df_multi_row_diff", transformer.attr("df_multi_entry_per_group_diff"));
  self.setattr("df_meta_single_row", tr::none());
  self.setattr("df_meta_multi_row", tr::none());
  self.setattr("synth_single_row", tr::none());
  self.setattr("synth_multi_row", tr::none());
  return {};
}

Obj extract(Args& a) {
  Obj self = a[0], kwargs = a[1];
  Obj MetaExtractor = g(a, "MetaExtractor"), PlurionSynthesizer = g(a, "PlurionSynthesizer");

  Obj df_single = self.attr("df_single_row");
  if (df_single.len() == 0) {
    print(a, "Note: No records with just 1 row exist in original data so no records with 1 row will be produced");
  } else {
    Obj extract_fn = MetaExtractor.attr("extract");
    Obj remove = tr::new_list();
    if (PyList_Append(remove.get(), tr::str("config").get()) < 0) tr::throw_error();
    Obj meta = call_kwargs(extract_fn, {df_single}, valid_kwargs(a, kwargs, extract_fn, remove));
    self.setattr("df_meta_single_row", meta);
    Obj synth = call_kwargs(PlurionSynthesizer, {meta}, valid_kwargs(a, kwargs, PlurionSynthesizer));
    self.setattr("synth_single_row", synth);
  }

  Obj df_multi = self.attr("df_multi_row_diff");
  if (df_multi.len() == 0) {
    Obj id_column = self.attr("time_diff_transformer").attr("primary_id_column");
    fail(tr::join_text({"No id in the '", id_column,
                        "' column has more than 1 record associated with it, so this data is not real wendle data "
                        "and this synthesizer should not be used on it."}));
  }
  Obj extract_fn = MetaExtractor.attr("extract");
  Obj meta = call_kwargs(extract_fn, {df_multi}, valid_kwargs(a, kwargs, extract_fn));
  self.setattr("df_meta_multi_row", meta);
  Obj synth = call_kwargs(PlurionSynthesizer, {meta}, valid_kwargs(a, kwargs, PlurionSynthesizer));
  // set last: learn and synthesize take it as the sign of a completed extraction
  self.setattr("synth_multi_row", synth);
  return {};
}

Obj learn(Args& a) {
  Obj self = a[0], kwargs = a[1];
  if (self.attr("synth_multi_row").is_none())
    fail(tr::str("Synthesizer has not been extracted. Call .extract() before .learn()."));
  Obj single = self.attr("synth_single_row");
  if (!single.is_none()) {
    print(a, "Training single-row synthesizer");
    Obj learn_fn = single.attr("learn");
    call_kwargs(learn_fn, {self.attr("df_single_row")}, valid_kwargs(a, kwargs, learn_fn));
  }
  print(a, "Training multi-row synthesizer");
  Obj learn_fn = self.attr("synth_multi_row").attr("learn");
  call_kwargs(learn_fn, {self.attr("df_multi_row_diff")}, valid_kwargs(a, kwargs, learn_fn));
  return {};
}

Obj synthesize(Args& a) {
  Obj self = a[0], num_rows = a[1], counts = a[2], kwargs = a[3];
  Obj multi = self.attr("synth_multi_row");
  if (multi.is_none()) fail(tr::str("Synthesizer has not been trained. Call .learn() before .synthesize()."));
  Obj transformer = self.attr("time_diff_transformer");

  Obj single_count = num_rows.truthy() ? num_rows : tr::integer(self.attr("df_single_row").len());
  if (!counts.truthy()) {
    counts = transformer.attr("category_counts");
    if (!counts.is_none() && !tr::exact(counts, &PyDict_Type)) {
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", counts.type_name());
      tr::throw_error();
    }
  }

  Obj single_result = tr::none();
  Obj single = self.attr("synth_single_row");
  if (!single.is_none()) {
    Obj fn = single.attr("synthesize");
    single_result = call_kwargs(fn, {single_count}, valid_kwargs(a, kwargs, fn));
  }
  // the differenced part is drawn generously: entities are built from it by
  // row kind, so it needs enough first rows and step rows of its own
  // in Python integers: a length times five may not fit a machine word
  Obj multi_count = tr::mul(tr::integer(5), tr::integer(transformer.attr("df").len()));
  Obj fn = multi.attr("synthesize");
  Obj generated = call_kwargs(fn, {multi_count}, valid_kwargs(a, kwargs, fn));
  Obj multi_result = transformer.method("postprocess_wendle_difference_method", generated, counts);
  // The single-row synthesizer draws ids like any other column: they repeat,
  // and may meet the new ids of the multi-row entities, which would join
  // unrelated rows into one entity.  Every generated entity gets an id of
  // its own.
  if (!single_result.is_none())
    single_result = transformer.method("assign_single_row_ids", single_result, multi_result);

  Obj parts = tr::new_list();
  if (PyList_Append(parts.get(), multi_result.get()) < 0 || PyList_Append(parts.get(), single_result.get()) < 0)
    tr::throw_error();
  return g(a, "pd").method("concat", parts);
}

Obj repr(Args& a) {
  Obj self = a[0];
  return tr::join_text({"WendleDifferenceSynthesizer(time_diff_transformer=", self.attr("time_diff_transformer"),
                        ", df_meta_single_row=", self.attr("df_meta_single_row"),
                        ", df_meta_multi_row=", self.attr("df_meta_multi_row"),
                        ", synth_single_row=", self.attr("synth_single_row"),
                        ", synth_multi_row=", self.attr("synth_multi_row"), ", )"});
}

// This synthesizer has no model file.
Obj not_implemented(Args&) { tr::raise(PyExc_NotImplementedError); }

// ---------------------------------------------------------------------------
// Module

// Help texts of the module and its entry points.
constexpr const char* kModuleDoc =
    "The differencing time-series synthesizer.\n\n"
    "WendleDifferenceSynthesizer learns a table of entities (an id column) with one or more rows\n"
    "each, ordered by a time column: the entities of one row are learned as a table of their own,\n"
    "the others as their first rows and the differences between consecutive rows of the chosen\n"
    "columns. Generated differences are summed back into entities.\n\n"
    "Example:\n"
    "    >>> synth = WendleDifferenceSynthesizer.from_df(df, 'id', 't', ['balance'])\n"
    "    >>> out = synth.synthesize(num_rows=10, multi_row_category_counts={3: 20})";

constexpr const char* kFromDfDoc =
    "Build the synthesizer for a time-series table and learn it (from_df also learns).\n\n"
    "Args:\n"
    "    df: The table, one row per entity and time step.\n"
    "    primary_id_column: The column naming the entities.\n"
    "    primary_wendle_column: The time column ordering every entity's rows.\n"
    "    columns_to_diff: The columns learned as differences between consecutive rows.\n"
    "    columns_to_cast_to_wendle_datatypes: Columns whose generated values are cast back to their\n"
    "        type in df (integers rounded first). Defaults to None.\n"
    "    **kwargs: Handed to MetaExtractor.extract, PlurionSynthesizer and its learn, each taking the\n"
    "        names it declares (num_iterations, verbose, config, ...).\n\n"
    "Returns:\n"
    "    The learned synthesizer.\n\n"
    "Example:\n"
    "    >>> synth = WendleDifferenceSynthesizer.from_df(df, 'id', 't', ['balance'])\n"
    "    >>> out = synth.synthesize()";

constexpr const char* kLearnDoc =
    "Learn again: both inner synthesizers learn their part of the table (from_df already did).\n\n"
    "Args:\n"
    "    **kwargs: Handed to PlurionSynthesizer.learn (num_iterations, verbose, ...).\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Example:\n"
    "    >>> synth = WendleDifferenceSynthesizer.from_df(df, 'id', 't', ['balance'])\n"
    "    >>> synth.learn(num_iterations=2000)";

constexpr const char* kSynthesizeDoc =
    "Generate new entities: some of one row, the others of several rows.\n\n"
    "Args:\n"
    "    num_rows: The number of entities of a single row. Defaults to None: as many as the learned\n"
    "        table had.\n"
    "    multi_row_category_counts: The entities of several rows to generate, as {number of rows:\n"
    "        number of entities}, e.g. {3: 20, 5: 4}. Defaults to None: the learned table's counts.\n"
    "    **kwargs: Handed to PlurionSynthesizer.synthesize (produce_nans, ...).\n\n"
    "Returns:\n"
    "    The generated table, every entity with an id of its own.\n\n"
    "Example:\n"
    "    >>> synth = WendleDifferenceSynthesizer.from_df(df, 'id', 't', ['balance'])\n"
    "    >>> out = synth.synthesize(num_rows=10, multi_row_category_counts={3: 20})";

constexpr const char* kNoModelFileDoc = "Not available: this synthesizer has no model file (NotImplementedError).";

void exec_hovrik(const Obj& m, State& s) {
  tr::import_as(m, "inspect", "inspect");
  tr::from_import(m, "typing", {"Any", "Callable", "Dict", "Hashable", "List", "Optional"});
  tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "packaging.version", {"Version"});
  tr::from_import(m, "tessaly.complex.plurion", {"PlurionSynthesizer"});
  tr::from_import(m, "tessaly.metadata.factory", {"MetaExtractor"});
  tr::from_import(m, "tessaly.transformer.wendle", {"WendleDifferenceTransformer"});
  tr::from_import(m, "tessaly.common.synthesizer", {"Synthesizer"});

  tr::def(m, "get_valid_kwargs",
          "(kwargs: Dict[Hashable, Any], function: Callable, force_remove: Optional[List[str]] = None) -> "
          "Dict[Hashable, Any]",
          &get_valid_kwargs,
          tr::Opts{.doc = "The entries of `kwargs` whose names `function` declares (all of them when it takes\n"
                          "variadic keywords), without the names in `force_remove`."});

  tr::ClassDef c("WendleDifferenceSynthesizer", "Synthesizer",
                 "Learns to generate data from a single time-series table.");
  c.attr("_MIN_COMPATIBLE_VERSION", "Version('2.2')");
  c.classmethod("from_df",
                "(cls, df: pd.DataFrame, primary_id_column: str, primary_wendle_column: str, "
                "columns_to_diff: List[str], columns_to_cast_to_wendle_datatypes: Optional[List[str]] = None, "
                "**kwargs) -> 'WendleDifferenceSynthesizer'",
                &from_df, tr::Opts{.doc = kFromDfDoc});
  c.method("__init__", "(self, time_diff_transformer: WendleDifferenceTransformer)", &init);
  c.method("extract", "(self, **kwargs) -> None", &extract);
  Obj learn_fn = tr::function(m, "WendleDifferenceSynthesizer.learn", "(self, **kwargs) -> None", &learn,
                              tr::Opts{.doc = kLearnDoc});
  c.attr("learn", learn_fn);
  Obj synthesize_fn = tr::function(m, "WendleDifferenceSynthesizer.synthesize",
                                   "(self, num_rows: Optional[int] = None, "
                                   "multi_row_category_counts: Optional[Dict[int, int]] = None, **kwargs) -> "
                                   "pd.DataFrame",
                                   &synthesize, tr::Opts{.doc = kSynthesizeDoc});
  c.attr("synthesize", synthesize_fn);
  c.method("__repr__", "(self) -> str", &repr);
  c.method("export_model", "(self)", &not_implemented, tr::Opts{.doc = kNoModelFileDoc});
  c.classmethod("import_model", "(cls)", &not_implemented, tr::Opts{.doc = kNoModelFileDoc});
  c.classmethod("check_model_dict_compatibility", "(cls)", &not_implemented);
  c.staticmethod("_from_dict", "(variables: dict)", &not_implemented);
  c.attr("fit", learn_fn);
  c.attr("sample", synthesize_fn);
  s.WendleDifferenceSynthesizer = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_hovrik, kModuleDoc)
