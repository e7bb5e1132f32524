// tessaly.model.models.address: the model of an address column group.
//
//   AddressModel(DiscreteModel[Address, str])
//   all_supported_country_names, all_supported_country_codes, all_supported_locales,
//   all_supported_postcode_locales, all_supported_postcode_country_names, validate_locale
//
// The model either resamples whole original addresses or generates each row
// field by field from a Faker provider chosen by the row's country (through
// a hidden country model), by a configured locale, or by default.  Postcodes
// can be learned by a hidden postcode model.  Missing values are put back at
// the learned whole-address and per-field rates.
//
// Row-by-row generation calls the provider once per field and row: that is
// Faker's interface, and there is no buffer to work on.  Everything else
// goes through whole columns.
#include <string>
#include <vector>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// Filled by exec_address when the module is executed and reached by the methods through st(),
// which spares them a module lookup at each call. The fields keep the objects found at that time,
// so a name rebound in the module later does not reach code that reads it from here.
struct State {
  Obj np, pd, random_choice, re_search, re_sub, asdict, logger;
  Obj Faker, GroupedString, CountryModel, Provider, valid_locales, get_supported_country_codes,
      get_supported_country_names, lookup_country_code, warn_once, postcodes_dict;
  Obj AddressLabels, AddressModelConfig, AddressRecord, Address, String, PostcodeModel, explainer;
  // AddressModel is the class this module itself creates. It is stored after the class exists and
  // is needed for the super() calls and for own_hook(), which compares methods with it.
  Obj MetaNotExtractedError, AddressModel;
};

State& st(Args& a) { return a.state<State>(); }

// ============================================================================
// Helpers

// A label of the group's AddressLabels record, or None when the group lacks
// that part: an empty text means none, as for a missing label.
Obj label(const Obj& labels, const char* field) {
  Obj v = labels.attr(field);
  return v.truthy() ? v : tr::none();
}

// getattr(o, name, None)
Obj attr_or_none(const Obj& o, const char* name) {
  // An AttributeError alone stands for "absent"; other failures go up to the caller. The pending
  // error must be cleared before None is returned, or a later C API call would run with an
  // exception set.
  PyObject* v = PyObject_GetAttrString(o.get(), name);
  if (v) return Obj::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) tr::throw_error();
  PyErr_Clear();
  return tr::none();
}

// Takes the message as a Python text, so labels and country names outside ASCII survive. Being
// noreturn, it lets a value-returning function end with this call, as am_insert_postcode does.
[[noreturn]] void raise_with(PyObject* cls, const Obj& message) {
  PyErr_SetObject(cls, message.get());
  tr::throw_error();
}

// The body run inside `with cm:`; __exit__ runs however the body ends.
template <class F> void with_context(const Obj& cm, F&& body) {
  // __exit__ is fetched before __enter__ runs, so an object without it fails while nothing has
  // been entered yet.
  Obj exit = cm.attr("__exit__");
  cm.method("__enter__");
  try {
    body();
  } catch (tr::PyError& e) {
    tr::Handling handling(e);
    Obj exc = e.value();
    Obj type = Obj::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
    Obj suppress = exit.call(type, exc, exc.attr("__traceback__"));
    // A true result from __exit__ swallows the exception, as in Python's with statement, and the
    // caller goes on as if the body had ended normally.
    if (suppress.truthy()) return;
    throw;
  } catch (...) {
    // A C++ exception that is no PyError has no Python exception to hand over, so __exit__ gets
    // three nulls, as after a normal end, and the exception then continues upwards.
    exit.call(nullptr, nullptr, nullptr);
    throw;
  }
  exit.call(nullptr, nullptr, nullptr);
}

// The meta's missing-value rate, None while it is unknown.
Obj meta_nan_freq(State& s, const Obj& meta) {
  // MetaNotExtractedError is the one error read as "unknown"; others are rethrown, so a real
  // failure does not pass for a missing rate.
  try {
    return meta.attr("nan_freq");
  } catch (tr::PyError& e) {
    if (!e.matches(s.MetaNotExtractedError)) throw;
    return tr::none();
  }
}

// The configured columns of `params` in its order, and the same mapping
// restricted to them (field name -> column).
struct Columns {
  // Both members come from one pass over params, so they hold the same columns. The order of names
  // becomes the column order of the sampled frame.
  Obj names;   // list of column names
  Obj fields;  // dict field -> column, configured entries only
};
// Entries whose column is None or empty are skipped: {"city": "town", "flat": None} gives names
// ["town"] and fields {"city": "town"}. Params of None give two empty containers.
Columns configured(const Obj& params) {
  Columns c{tr::new_list(), tr::new_dict()};
  if (params.is_none()) return c;
  for (Obj& field : tr::items(params)) {
    Obj column = params.item(field);
    if (!column.truthy()) continue;
    if (PyList_Append(c.names.get(), column.get()) < 0) tr::throw_error();
    c.fields.setitem(field, column);
  }
  return c;
}

// Whether `name` on the instance is still the method this class defines
// (neither a subclass nor the instance replaced it).
bool own_hook(const Obj& self, const Obj& cls, const char* name) {
  // The comparison is by identity on the type: a subclass that overrides the method yields another
  // function object. The instance dictionary is looked at next, because an attribute set on one
  // object hides the class's method.
  Obj type = Obj::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.get())));
  if (!type.attr(name).is(cls.attr(name))) return false;
  PyObject* dict = PyObject_GenericGetDict(self.get(), nullptr);
  // An object without an instance dictionary cannot carry a replacement of its own, so the raised
  // error is dropped and the answer is true.
  if (!dict) {
    PyErr_Clear();
    return true;
  }
  Obj d = Obj::steal(dict);
  return PyDict_GetItemString(d.get(), name) == nullptr;
}

// A separate list, so that am_add_nans can walk the column names while it assigns to the same
// frame.
Obj columns_of(const Obj& df) { return tr::list_of(df.attr("columns")); }

// The bare ":" of an index: the row part of .loc[:, column], and the target that fills a whole
// array at once.
Obj slice_all() { return Obj::checked(PySlice_New(nullptr, nullptr, nullptr)); }

// The (rows, column) key that .loc expects.
Obj pair(const Obj& a, const Obj& b) { return Obj::checked(PyTuple_Pack(2, a.get(), b.get())); }

// callable(**kwargs); kwargs must be a dict with text keys, which is why am_from_dict converts
// other mappings first.
Obj call_with_kwargs(const Obj& callable, const Obj& kwargs) {
  Obj args = Obj::checked(PyTuple_New(0));
  return Obj::checked(PyObject_Call(callable.get(), args.get(), kwargs.get()));
}

// Shared by the constructor and _setup_postcode_model, so that both refuse several locales with
// the same words.
std::string explainer_text(State& s) { return "Cannot learn postcodes with multiple locales. " + s.explainer.str(); }

// ============================================================================
// AddressModel: construction

Obj am_init(Args& a) {
  Obj self = a[0], meta = a[1], config = a[2];
  State& s = st(a);
  // The base constructor comes first: the labels property used below reads _meta, which nothing in
  // this function sets.
  tr::super(s.AddressModel, self).method("__init__", kw("meta", meta));

  self.setattr("locales", tr::none());
  // These two are copies that the steps below may switch off, while config keeps the settings as
  // given. to_dict stores config, so a loaded model goes through the same decisions again.
  self.setattr("learn_postcodes", config.attr("learn_postcodes"));
  self.setattr("sample_addresses", config.attr("sample_addresses"));
  self.setattr("config", config);

  Obj locales = meta.attr("locales");
  // After this, locales is either None or a non-empty list; an empty setting stays None. An exact
  // list is kept as the same object, other iterables are turned into a list.
  if (!locales.is_none() && locales.truthy())
    self.setattr("locales", PyList_CheckExact(locales.get()) ? locales : tr::list_of(locales));

  Obj labels = self.attr("labels");
  Obj country = label(labels, "country");
  Obj postcode = label(labels, "postcode");
  // The locales are kept, not cleared. Provider choice tests the country label first, so they go
  // unused there, but the limit of one locale for learned postcodes below still counts them.
  if (!country.is_none() && self.attr("locales").truthy())
    s.logger.method("warning", "Ignoring locales as country_label is set");
  // Learning postcodes wins over resampling, since am_sample returns resampled addresses without
  // asking the postcode model. The check precedes the one for the postcode label, so with both
  // options set and no such label both end up false and rows are generated field by field.
  if (self.attr("sample_addresses").truthy() && self.attr("learn_postcodes").truthy()) {
    s.logger.method("warning",
                    "sample_addresses and learn_postcodes are both set to True. Setting sample_addresses to False "
                    "and learning postcodes.");
    self.setattr("sample_addresses", tr::boolean(false));
  }
  if (postcode.is_none()) {
    s.logger.method("warning", "No postcodes label provided. `learn_postcodes` set to False.");
    self.setattr("learn_postcodes", tr::boolean(false));
  }
  Obj own_locales = self.attr("locales");
  // A locale list with two entries is refused when postcodes are learned; one entry or none
  // passes.
  if (self.attr("learn_postcodes").truthy() && own_locales.truthy() && own_locales.len() > 1)
    raise_with(PyExc_ValueError, tr::str(explainer_text(s)));

  // Both attributes are set to None before either model is built, so code such as to_dict can read
  // them whether or not the models exist.
  self.setattr("postcode_model", tr::none());
  self.setattr("hidden_model_country", tr::none());
  // The hidden model works on the country child of the group's meta, the same object that am_fit
  // later checks for extraction.
  if (!country.is_none()) self.setattr("hidden_model_country", s.CountryModel.call(meta.item(country)));
  // This comes last because _setup_postcode_model reads the labels, locales and config stored
  // above. The call goes through the instance, so a subclass may supply its own postcode model.
  if (!postcode.is_none() && self.attr("learn_postcodes").truthy())
    self.setattr("postcode_model", self.method("_setup_postcode_model"));
  return {};
}

Obj am_labels(Args& a) {
  Obj self = a[0];
  // Read from the meta at each access, with no copy kept on the model, so a change to the meta's
  // labels shows at once.
  return self.attr("_meta").attr("labels");
}

Obj am_params(Args& a) {
  Obj self = a[0];
  // The mapping from field name to column name, read afresh from the meta; configured() reduces it
  // to the entries in use.
  return self.attr("_meta").attr("params");
}

// ============================================================================
// Fitting

Obj am_fit(Args& a) {
  // The order matters: the meta must have its categories before the base learns, and the
  // whole-address rate is worked out before the hidden models are fitted. Returns the model
  // itself, so calls can be chained.
  Obj self = a[0], df = a[1];
  State& s = st(a);
  Obj meta = self.attr("_meta");
  Obj labels = self.attr("labels");
  try {
    // The value is not used; reading it is the test. It raises MetaNotExtractedError as long as
    // the meta has not been extracted.
    meta.attr("categories");
  } catch (tr::PyError& e) {
    // a group never extracted learns its original addresses here
    if (!e.matches(s.MetaNotExtractedError)) throw;
    meta.method("extract", df);
  }
  {
    // The base learns from the joined column: a raw frame holds the fields
    // only, and the base then sees them joined on a copy.
    Obj frame = df;
    Obj frame_columns = df.attr("columns");
    if (!frame_columns.contains(self.attr("name"))) {
      Obj children = tr::list_of(meta.method("keys"));
      // Starts false for a group without children, so an empty list does not count as "all
      // children present".
      bool all = children.len() > 0;
      for (Obj& c : tr::items(children)) all = all && frame_columns.contains(c);
      if (all) {
        // The copy keeps the joined column that revert_df_from_children adds out of the caller's
        // frame. If some child is absent from the frame, the base gets the frame as it came.
        frame = df.item(children).method("copy");
        meta.method("revert_df_from_children", frame);
      }
    }
    tr::super(s.AddressModel, self).method("fit", kw("df", frame));
  }

  // Runs when neither the meta nor the steps above supplied a rate; a known rate is left alone.
  if (meta_nan_freq(s, meta).is_none()) {
    // The whole address is missing where every one of its fields is; a
    // frame that holds the joined column instead says so directly.
    Columns cols = configured(self.attr("params"));
    if (cols.names.len() == 0) tr::raise(PyExc_StopIteration);
    Obj frame_columns = df.attr("columns");
    Obj present = tr::new_list();
    // Fields configured but absent from the frame are left out, so the rate is judged on the
    // columns at hand.
    for (Obj& c : tr::items(cols.names))
      if (frame_columns.contains(c) && PyList_Append(present.get(), c.get()) < 0) tr::throw_error();
    Obj missing;
    if (present.len() > 0) {
      // A row counts as missing when every present field is empty. A row with a city but no street
      // is not a missing address; such gaps are handled by the per-field rates in _add_nans.
      missing = df.item(present).method("isna").method("all", kw("axis", 1));
    } else if (frame_columns.contains(self.attr("name"))) {
      missing = df.item(self.attr("name")).method("isna");
    } else {
      missing = df.item(cols.names.item(0)).method("isna");  // pandas' KeyError names it
    }
    Py_ssize_t rows = df.len();
    // With 4 rows, one of them wholly empty, the share is 1 / 4 = 0.25. A frame without rows gives
    // 0.0 instead of a division by zero.
    double share = rows > 0 ? static_cast<double>(missing.method("sum").as_ll()) / static_cast<double>(rows) : 0.0;
    meta.setattr("nan_freq", tr::floating(share));
  }

  Obj country = label(labels, "country");
  if (!country.is_none()) {
    Obj hidden = self.attr("hidden_model_country");
    tr::check(hidden.truthy(), "Country model not available");
    // The fit runs inside meta.unfold(df), so the context's __exit__ runs even when the extraction
    // or the fit fails.
    with_context(meta.method("unfold", df), [&] {
      // the country child is learned here when the group was built without extraction
      Obj child = hidden.attr("meta");
      try {
        child.attr("categories");
      } catch (tr::PyError& e) {
        if (!e.matches(s.MetaNotExtractedError)) throw;
        // Indexing with a one-element list gives a frame with one column; the bare label would
        // give a Series.
        child.method("extract", df.item(tr::list_of(Obj::checked(PyTuple_Pack(1, country.get())))));
      }
      hidden.method("fit", df);
    });
    // Copied here because provider lookup and to_dict read it from this model. Until then the
    // class default None stands, which makes generation by country refuse to run.
    self.setattr("_country_to_provider_map", hidden.attr("country_to_provider_map"));
  }

  if (!label(labels, "postcode").is_none() && self.attr("learn_postcodes").truthy()) {
    Obj model = self.attr("postcode_model");
    tr::check(model.truthy(), "Postcode model not available");
    // The postcode model is fitted in a context of its own, opened after the country's has been
    // closed.
    with_context(meta.method("unfold", df), [&] {
      Obj pmeta = model.attr("meta");
      // A postcode learned together with other fields has a grouped meta, which is folded around
      // the fit. The contexts nest, so fold is left before unfold.
      if (tr::isinstance(pmeta, s.GroupedString))
        with_context(pmeta.method("fold", df), [&] { model.method("fit", df); });
      else
        model.method("fit", df);
    });
  }
  return self;
}

// ============================================================================
// Sampling

Obj am_sample(Args& a) {
  // Settles the row count, then takes one of two paths: resampled addresses, or records generated
  // from conditions that the hidden models may extend. Both end with missing values, if asked for,
  // and with the joined column being restored from the fields.
  Obj self = a[0], n = a[1], produce_nans_arg = a[2], conditions = a[3], associations = a[4];
  State& s = st(a);
  bool produce_nans = produce_nans_arg.truthy();

  if (n.is_none() && conditions.is_none()) tr::raise(PyExc_ValueError, "One of n or conditions must be supplied.");
  if (n.is_none()) {
    // The count is settled before preprocessing, because _preprocess_conditions turns a frame that
    // has rows but no columns into None.
    n = tr::integer(conditions.len());
  } else if (!conditions.is_none() && n.as_ll() != static_cast<long long>(conditions.len())) {
    tr::raise(PyExc_ValueError, "Size of conditions DataFrame does not equal n.");
  }
  // Zero is allowed and leads to an empty frame; the generation path below has a branch for it.
  if (n.as_ll() < 0)
    raise_with(PyExc_ValueError, tr::join_text({"Cannot sample a negative number of rows (", n, ")"}));

  // The caller's frame is never written to, and its rows pair with ours by
  // position whatever its index.
  if (!conditions.is_none()) {
    // reset_index returns a new frame. _preprocess_conditions writes into the frame it gets, so
    // this step is what keeps the caller's data unchanged.
    conditions = conditions.method("reset_index", kw("drop", true));
    conditions = self.method("_preprocess_conditions", conditions, kw("produce_nans", produce_nans));
  }
  Obj labels = self.attr("labels");
  Obj meta = self.attr("meta");
  Obj df;

  if (self.attr("sample_addresses").truthy()) {
    if (!conditions.is_none()) s.logger.method("warning", "sample_addresses set to True. conditions will not be used.");
    // The resampled frame comes back split into fields; the missing values are added as a separate
    // step, without conditions, so the whole-address rate applies.
    df = self.method("_sample_from_original_addresses", kw("n", n), kw("produce_nans", produce_nans));
    if (produce_nans) df = self.method("_add_nans", df);
  } else {
    Columns cols = configured(self.attr("params"));
    // The address columns the caller fixed.  With none, the whole-address
    // rate is applied here, so the hidden models add no missing values of
    // their own (the two would compound).
    bool fixed = false;
    if (!conditions.is_none()) {
      Obj given = conditions.attr("columns");
      // One address column among the conditions is enough. Conditions made up of other columns
      // alone are still passed on, but missing values are then added as if there were no
      // conditions.
      for (Obj& c : tr::items(cols.names)) fixed = fixed || given.contains(c);
    }
    // With a rate of 0.2 applied both by a hidden model and here, 1 - 0.8 * 0.8 = 0.36 of the
    // values would be missing. Hence the hidden models add theirs just when the caller fixed a
    // column and the whole-address rate is not applied.
    bool hidden_nans = produce_nans && fixed;
    // Remembers the conditions before drawn postcodes and countries are added to them, since
    // _add_nans must spare what the caller fixed and not what the models drew.
    Obj caller = conditions;

    Obj postcode = label(labels, "postcode");
    // Learned postcodes are drawn when there are no conditions at all. Postcodes given by the
    // caller were already passed through the model in _preprocess_conditions.
    if (conditions.is_none() && !postcode.is_none() && self.attr("learn_postcodes").truthy()) {
      Obj model = self.attr("postcode_model");
      tr::check(model.truthy(), "Postcode model not available");
      // The postcode model is built in the constructor, before fit or loading sets the map, so the
      // current map is handed over before each draw.
      model.setattr("country_to_provider_map", self.attr("_country_to_provider_map"));
      conditions = model.method("sample", kw("n", n), kw("produce_nans", hidden_nans));
      conditions = conditions.method("reset_index", kw("drop", true));
    }
    Obj country = label(labels, "country");
    if (!country.is_none() && (conditions.is_none() || !conditions.attr("columns").contains(country))) {
      Obj hidden = self.attr("hidden_model_country");
      tr::check(hidden.truthy(), "Country model not available");
      // The conditions built so far, which may hold drawn postcodes, go to the country model along
      // with the associations.
      Obj drawn = hidden.method("sample", kw("n", n), kw("produce_nans", hidden_nans), kw("conditions", conditions),
                                kw("associations", associations));
      // pd.concat along axis 1 matches rows by index label. Both frames need the plain 0..n-1
      // index here, or the result would gain rows padded with missing values.
      drawn = drawn.method("reset_index", kw("drop", true));
      Obj parts = tr::new_list();
      if (!conditions.is_none()) parts.method("append", conditions);
      parts.method("append", drawn);
      conditions = s.pd.method("concat", parts, kw("axis", 1));
    }

    Obj records = self.method("generate_address_records", kw("n", n), kw("df_conditions", conditions));
    // A frame built from an empty list has no columns, and selecting the configured ones below
    // would fail. The other branch therefore names the record's fields itself.
    if (records.len() > 0) {
      df = s.pd.attr("DataFrame").call(records);
    } else {
      Obj fields = tr::new_list();
      for (Obj& f : tr::items(s.AddressRecord.attr("__dataclass_fields__"))) fields.method("append", f);
      df = s.pd.attr("DataFrame").call(kw("columns", fields), kw("dtype", "object"));
    }
    // Records are keyed by field name, the result by the user's column names: with {"city":
    // "town"} the column "city" becomes "town". The selection that follows drops unconfigured
    // fields and puts the rest in configured order.
    df = df.method("rename", kw("columns", cols.fields));
    df = df.item(cols.names);
    // Conditions are passed on when they fix an address column; otherwise None selects the
    // whole-address branch of _add_nans.
    if (produce_nans) df = self.method("_add_nans", df, kw("conditions", fixed ? caller : tr::none()));
  }
  // Comes after the missing values, so the joined column agrees with the final fields. It works on
  // df in place.
  meta.method("revert_df_from_children", df);
  return df;
}

Obj am_preprocess_conditions(Args& a) {
  Obj self = a[0], conditions = a[1], produce_nans = a[2];
  // A frame without columns fixes nothing, and None lets am_sample treat it like no conditions at
  // all.
  if (conditions.attr("columns").len() == 0) return tr::none();
  Obj postcode = label(self.attr("labels"), "postcode");
  if (self.attr("learn_postcodes").truthy() && !postcode.is_none() &&
      conditions.attr("columns").contains(postcode)) {
    Obj model = self.attr("postcode_model");
    tr::check(model.truthy(), "Postcode model not available");
    // A one-element list keeps the selection a frame, the form in which the postcode model takes
    // its conditions.
    Obj one = tr::new_list();
    one.method("append", postcode);
    Obj replaced = model.method("sample", kw("conditions", conditions.item(one)), kw("produce_nans", produce_nans));
    // Given postcodes are replaced by what the model samples for them. This writes into the frame
    // passed in, so callers must hand over one they own.
    conditions.attr("loc").setitem(pair(slice_all(), postcode), replaced);
  }
  return conditions;
}

Obj am_check_associations(Args& a) {
  Obj self = a[0], associations = a[1];
  Obj labels = self.attr("labels");
  // These are the raw labels, which may be None; no column name equals None, so an absent label
  // permits nothing.
  Obj country = labels.attr("country"), postcode = labels.attr("postcode");
  Obj own = tr::list_of(configured(self.attr("params")).names);
  Obj cls_name = Obj::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.get()))).attr("__name__");
  for (Obj& rule : tr::items(associations)) {
    for (Obj& column : tr::items(rule.attr("associations"))) {
      // Columns outside this group are passed over, because a rule may join them with address
      // columns. An own column such as the city raises, while country and postcode pass.
      if (!own.contains(column)) continue;
      if (column.eq(country).truthy() || column.eq(postcode).truthy()) continue;
      raise_with(PyExc_ValueError,
                 tr::join_text({"Association being applied to column: ", column, " which is modelled with the model: ",
                                cls_name, ". ", cls_name,
                                " only supports associations for the country and postcode columns."}));
    }
  }
  return {};
}

Obj am_sample_original(Args& a) {
  Obj self = a[0], n = a[1];
  State& s = st(a);
  Obj meta = self.attr("meta");
  Obj categories = tr::list_of(meta.attr("categories"));
  long long count = n.as_ll();
  Obj values = s.np.method("empty", count, kw("dtype", "object"));
  if (count > 0) {
    // Checked for a positive count alone, so a request for zero rows succeeds even if the meta
    // holds no addresses.
    if (categories.len() == 0)
      raise_with(PyExc_ValueError, tr::join_text({"Address meta '", meta.attr("name"),
                                                  "' holds no original addresses to resample"}));
    // uniform draws among the distinct addresses, each as likely as the next
    Obj cats = s.np.method("empty", categories.len(), kw("dtype", "object"));
    // The array has object type, so the addresses stay Python objects instead of becoming
    // fixed-width numpy text.
    cats.setitem(slice_all(), categories);
    // choice draws positions with replacement: with 3 addresses and 5 rows it may give [2, 0, 0,
    // 1, 2]. The draw uses numpy's global random state, whereas the providers are picked with
    // Python's random module.
    values = cats.item(s.np.attr("random").method("choice", categories.len(), kw("size", count)));
  }
  Obj columns = tr::new_dict();
  // The frame starts with the joined column alone; convert_df_for_children then derives the fields
  // from it in place.
  columns.setitem(self.attr("name"), values);
  Obj df = s.pd.attr("DataFrame").call(columns);
  meta.method("convert_df_for_children", df);
  return df;
}

// ============================================================================
// Field generation

Obj am_insert_postcode(Args& a) {
  Obj new_postcode = a[0], address = a[1], regexs = a[2];
  State& s = st(a);
  // A postcode is data: its backslashes must not be read as group references
  // or escapes of a replacement template.
  Obj literal = new_postcode.method("replace", "\\", "\\\\");
  for (Obj& pattern : tr::items(regexs)) {
    // The first pattern found in the address is used and later ones are not tried. re.sub replaces
    // each match of that pattern, not just the first.
    if (!s.re_search.call(pattern, address).is_none()) return s.re_sub.call(pattern, literal, address);
  }
  raise_with(PyExc_ValueError, tr::join_text({"Could not find postcode in address: ", address}));
}

Obj am_generate_field(Args& a) {
  // This is the provider's method name, not the record's field name: for the street it is
  // "street_name".
  Obj field = a[1], provider = a[2];
  State& s = st(a);
  // A locale that lacks the method raises AttributeError, which becomes a warning and a None
  // value, so one unsupported field does not stop the row. Other errors are passed on.
  PyObject* raw = PyObject_GetAttr(provider.get(), field.get());
  if (!raw) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) tr::throw_error();
    PyErr_Clear();
    Obj locales = attr_or_none(provider, "_locales");
    s.warn_once.call(s.logger, tr::join_text({"Field ", field, " not supported in locale ", locales}));
    return tr::none();
  }
  Obj generator = Obj::steal(raw);
  if (generator.is_none()) {
    s.warn_once.call(s.logger, tr::join_text({"Field ", field, " not supported in locale ",
                                              attr_or_none(provider, "_locales")}));
    return tr::none();
  }
  Obj value = generator.call();
  // None is accepted as "no value"; anything else must be text, so a wrong type is reported here
  // and not later in the frame.
  if (!value.is_none() && !PyUnicode_Check(value.get()))
    raise_with(PyExc_TypeError, tr::join_text({"Expected str, got ", tr::str(value.type_name())}));
  return value;
}

// The class attribute is wrapped in functools' cache by exec_address, so repeated calls for the
// same model can return the same provider.
Obj am_default_provider(Args& a) { return st(a).Faker.call("en_GB"); }

Obj am_random_locale_provider(Args& a) {
  Obj self = a[0];
  State& s = st(a);
  // _provider_list is annotated on the class but has no default, so the AttributeError on the
  // first call is the sign that the list has yet to be built.
  PyObject* raw = PyObject_GetAttrString(self.get(), "_provider_list");
  if (raw) return s.random_choice.call(Obj::steal(raw));
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) tr::throw_error();
  PyErr_Clear();
  Obj locales = self.attr("locales");
  // Without locales the default provider is returned and nothing is stored, so locales set later
  // can still take effect.
  if (!locales.truthy()) return self.method("get_default_provider");
  // one provider per locale, made once: creating one takes tens of milliseconds
  Obj providers = tr::new_list();
  for (Obj& locale : tr::items(locales)) providers.method("append", s.Faker.call(locale));
  // Kept on the instance from now on; changing locales after this point does not rebuild the list.
  self.setattr("_provider_list", providers);
  return s.random_choice.call(providers);
}

// Ties together the names one field goes by. The house number, for instance, is stored as
// "house_number" but has the kind "building_number", and the street is made by "street_name".
struct FieldSpec {
  const char* field;       // record field
  const char* label;       // AddressLabels attribute
  const char* kind;        // generation type
  const char* method;      // provider method
};
// The order here is the order in which a row's provider methods are called, so moving an entry
// changes what a seeded run produces. The arrays in am_generate_records are indexed by position in
// this table.
constexpr FieldSpec kFields[] = {
    {"postcode", "postcode", "postcode", "postcode"},
    {"city", "city", "city", "city"},
    {"street", "street", "street", "street_name"},
    {"house_number", "house_number", "building_number", "building_number"},
    {"flat", "flat", "secondary_address", "secondary_address"},
    {"state", "state", "state", "state"},
};

// Whether a row's conditions give the field: under its column name or, as
// the rows are keyed after renaming, under its field name.  A given field is
// not generated only to be overwritten.
bool given(const Obj& row, const Obj& column, const char* field) {
  // Presence of the key decides, not its value: a condition that holds None still counts as given,
  // so the field is not generated.
  int has = PyDict_Contains(row.get(), column.get());
  if (has < 0) tr::throw_error();
  return has || (field != nullptr && PyDict_GetItemString(row.get(), field) != nullptr);
}

// The whole address as one text, from the parts generated for the row.
Obj compose_full_address(const Obj& generated) {
  auto part = [&](const char* key) -> Obj {
    PyObject* v = PyDict_GetItemString(generated.get(), key);  // borrowed
    // Absent, None and empty parts all come back as a null Obj, so the code below has a single
    // test for "no part".
    return (v && PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) > 0) ? Obj::borrow(v) : Obj();
  };
  Obj pieces = tr::new_list();
  Obj number = part("house_number"), street = part("street");
  // A house number without a street is left out. Number "12", street "High Street" and city
  // "Leeds" without a postcode give "12 High Street, Leeds".
  if (!number.null() && !street.null())
    pieces.method("append", tr::join_text({number, " ", street}));
  else if (!street.null())
    pieces.method("append", street);
  for (const char* key : {"city", "postcode"}) {
    Obj p = part(key);
    if (!p.null()) pieces.method("append", p);
  }
  // With no usable part the result is None, not an empty text, so it counts as a missing value.
  if (pieces.len() == 0) return tr::none();
  return Obj::checked(PyUnicode_Join(tr::str(", ").get(), pieces.get()));
}

Obj am_generate_records(Args& a) {
  // Builds one AddressRecord per row: choose a provider, generate the wanted fields, lay the row's
  // own values over them, and keep what params knows. When conditions are given, their rows set
  // the number of records and n is not read.
  Obj self = a[0], n = a[1], df_conditions = a[2];
  State& s = st(a);
  Obj labels = self.attr("labels");
  Obj params = self.attr("params");
  if (!PyDict_Check(params.get())) raise_with(PyExc_TypeError, tr::join_text({"Expected dict, got ", tr::str(params.type_name())}));

  Obj rows;
  if (!df_conditions.is_none()) {
    // The reverse of params: {"city": "town"} becomes {"town": "city"}. After the rename the rows
    // are keyed by field name, which _get_provider_from_conditions relies on when it looks for
    // "country".
    Obj to_field = tr::new_dict();
    for (Obj& field : tr::items(params)) {
      Obj column = params.item(field);
      if (!column.is_none()) to_field.setitem(column, field);
    }
    rows = df_conditions.method("rename", kw("columns", to_field)).method("to_dict", kw("orient", "records"));
    tr::expect_type(rows, &PyList_Type, "the records of the conditions frame");
  } else {
    long long count = n.as_ll();
    rows = tr::new_list();
    // Each row needs a dict of its own; an empty one means nothing is fixed.
    for (long long i = 0; i < count; ++i) rows.method("append", tr::new_dict());
  }

  // Looked up once but through the instance, so replacements by a subclass or on the object are
  // honoured.
  Obj get_provider = self.attr("_get_provider_from_conditions");
  Obj should_generate = self.attr("_should_generate");
  Obj generate_field = self.attr("_generate_field");
  Obj full_address = label(labels, "full_address");
  bool compose = !full_address.is_none() && PyDict_GetItemString(params.get(), "full_address") != nullptr;
  constexpr std::size_t kCount = std::size(kFields);
  std::vector<Obj> field_labels;
  for (const FieldSpec& f : kFields) field_labels.push_back(labels.attr(f.label));
  Obj empty = Obj::checked(PyTuple_New(0));

  // The two per-field hooks run inline unless a subclass or the instance
  // replaces them; inline, each provider's methods are looked up once per
  // call instead of once per row (a Faker attribute lookup is slow).
  bool inline_should = own_hook(self, s.AddressModel, "_should_generate");
  bool inline_field = own_hook(self, s.AddressModel, "_generate_field");
  bool always[kCount];
  for (std::size_t i = 0; i < kCount; ++i) {
    std::string_view kind = kFields[i].kind;
    // With a full address wanted, these four kinds are generated even if the group has no column
    // for them, because they are its parts. The list must stay in step with the one in
    // am_should_generate.
    always[i] = !full_address.is_none() &&
                (kind == "building_number" || kind == "street" || kind == "city" || kind == "postcode");
  }
  // What one provider offers for each entry of kFields, in the same order.
  struct Resolved {
    Obj provider;
    Obj method[kCount];     // the provider method name asked for each field
    Obj generator[kCount];  // its bound method, or None when the locale lacks it
  };
  std::vector<Resolved> resolved;
  auto resolve = [&](const Obj& provider) -> Resolved& {
    // Found by identity with a linear search; the list grows by one entry per distinct provider
    // met, not per row.
    for (Resolved& r : resolved)
      if (r.provider.is(provider)) return r;
    Resolved r;
    r.provider = provider;
    bool has_state = !attr_or_none(provider, "state").is_none();
    for (std::size_t i = 0; i < kCount; ++i) {
      // Providers without a "state" method are asked for "county" instead, and the stored name
      // makes a warning mention the method really tried.
      const char* name = (std::string_view(kFields[i].kind) == "state" && !has_state) ? "county" : kFields[i].method;
      r.method[i] = tr::str(name);
      r.generator[i] = attr_or_none(provider, name);
    }
    resolved.push_back(std::move(r));
    // The reference is good until the next call, since adding an entry may move the vector. The
    // row loop takes it anew for each row and must not keep it longer.
    return resolved.back();
  };

  std::vector<Obj> all_rows = tr::items(rows);
  Obj records = tr::new_list();
  for (std::size_t r = 0; r < all_rows.size(); ++r) {
    Obj row = all_rows[r];
    tr::expect_type(row, &PyDict_Type, "a row of the conditions");
    Obj provider = get_provider.call(row);
    Obj generated = tr::new_dict();
    // Null when _generate_field has been replaced, which sends each field of the row through that
    // hook.
    Resolved* methods = inline_field ? &resolve(provider) : nullptr;
    for (std::size_t i = 0; i < kCount; ++i) {
      const FieldSpec& f = kFields[i];
      bool wanted;
      if (inline_should) {
        // A field outside the always list is generated when its label is set and the row does not
        // give it. Without a label there is no column to fill.
        wanted = always[i] || (field_labels[i].truthy() && !given(row, field_labels[i], f.field));
      } else {
        wanted = should_generate.call(field_labels[i], f.kind, row).truthy();
      }
      if (!wanted) continue;
      if (methods != nullptr) {
        const Obj& generator = methods->generator[i];
        Obj value;
        if (generator.is_none()) {
          s.warn_once.call(s.logger, tr::join_text({"Field ", methods->method[i], " not supported in locale ",
                                                    attr_or_none(provider, "_locales")}));
          // The key is still set, with None, as the hook path does when _generate_field finds no
          // method.
          value = tr::none();
        } else {
          value = generator.call();
          if (!value.is_none() && !PyUnicode_Check(value.get()))
            raise_with(PyExc_TypeError, tr::join_text({"Expected str, got ", tr::str(value.type_name())}));
        }
        generated.setitem(f.field, value);
      } else {
        const char* method = f.method;
        // The same switch to "county" as in resolve(), since a replaced hook receives the method
        // name and not the prepared generator.
        if (std::string_view(f.kind) == "state" && attr_or_none(provider, "state").is_none()) method = "county";
        generated.setitem(f.field, generate_field.call(method, provider));
      }
    }
    // Composed when the row brings no full address of its own, and before the row is merged in.
    if (compose && PyDict_GetItemString(row.get(), "full_address") == nullptr)
      generated.setitem("full_address", compose_full_address(generated));
    // The row's values win over generated ones. This matters for the always kinds, which are
    // generated even where the row gives them.
    if (PyDict_Update(generated.get(), row.get()) < 0) tr::throw_error();
    Obj kept = tr::new_dict();
    for (Obj& name : tr::items(generated)) {
      // Conditions may carry columns that are no address fields, and the record's constructor
      // takes field names as keywords, so other names are dropped first.
      int has = PyDict_Contains(params.get(), name.get());
      if (has < 0) tr::throw_error();
      if (has) kept.setitem(name, generated.item(name));
    }
    Obj record = Obj::checked(PyObject_Call(s.AddressRecord.get(), empty.get(), kept.get()));
    if (PyList_Append(records.get(), record.get()) < 0) tr::throw_error();
    // True for r = 1023, 2047 and so on: once every 1024 rows, so that a long run can be
    // interrupted without a check on each row.
    if ((r & 1023) == 1023) tr::check_interrupt();
  }
  return records;
}

Obj am_provider_from_conditions(Args& a) {
  Obj self = a[0], conditions = a[1];
  State& s = st(a);
  if (!label(self.attr("labels"), "country").is_none()) {
    // The key is the field name, not the column label, because am_generate_records has renamed the
    // rows. am_sample draws a country when the caller gave none.
    tr::check(PyDict_GetItemString(conditions.get(), "country") != nullptr,
              "Country label not in conditions, should be provided or generated by country\n            model");
    Obj map = self.attr("_country_to_provider_map");
    tr::check(!map.is_none(), "Country to provider map not set");
    Obj country = conditions.item("country");
    Obj missing = s.pd.method("isna", country);
    // pd.isna returns an array for list-like values, and the truth of an array can be ambiguous.
    // The type test lets just a plain Python or numpy bool be asked.
    bool is_missing = (PyBool_Check(missing.get()) || tr::isinstance(missing, s.np.attr("bool_"))) && missing.truthy();
    // "<NA>" is the text form of pandas' NA, so a missing country that was turned into text is
    // recognised too. Such a row gets a provider drawn evenly from the map's values.
    if (is_missing || (PyUnicode_Check(country.get()) && PyUnicode_CompareWithASCIIString(country.get(), "<NA>") == 0))
      return s.random_choice.call(tr::list_of(map.method("values")));
    try {
      return map.item(country);
    } catch (tr::PyError& e) {
      // A KeyError means an unknown country and becomes a ValueError that lists the known ones;
      // other errors keep their type.
      if (!e.matches(PyExc_KeyError)) throw;
      tr::Handling handling(e);
      raise_with(PyExc_ValueError,
                 tr::join_text({"No address provider for country ", country.repr_text(),
                                ": the countries with providers are ", tr::list_of(map.method("keys")).repr_text()}));
    }
  }
  // Reached when the group has no country label: configured locales come first, then the default
  // provider.
  if (!self.attr("locales").is_none()) return self.method("get_random_locale_provider");
  return self.method("get_default_provider");
}

Obj am_should_generate(Args& a) {
  Obj self = a[0], label_arg = a[1], generation_type = a[2], conditions = a[3];
  if (label_arg.truthy()) {
    // Translates the kind to the row's key, for example "building_number" to "house_number". An
    // unknown kind leaves it null, and given() then tests the column name alone.
    const char* field = nullptr;
    for (const FieldSpec& f : kFields)
      if (PyUnicode_CompareWithASCIIString(generation_type.get(), f.kind) == 0) field = f.field;
    if (!given(conditions, label_arg, field)) return tr::boolean(true);
  }
  // A field without a label, or one already given, may still be needed as part of a full address.
  // am_generate_records repeats this decision inline, so a change here must be made there as well.
  if (label(self.attr("labels"), "full_address").is_none()) return tr::boolean(false);
  for (const char* kind : {"building_number", "street", "city", "postcode"})
    if (PyUnicode_CompareWithASCIIString(generation_type.get(), kind) == 0) return tr::boolean(true);
  return tr::boolean(false);
}

// ============================================================================
// Missing values

Obj am_add_nans(Args& a) {
  Obj self = a[0], df = a[1], conditions = a[2];
  State& s = st(a);
  Obj meta = self.attr("meta");
  Obj add_nans = self.attr("add_nans");
  // Without conditions whole addresses are blanked first and single fields topped up afterwards.
  // With conditions each column that is not fixed gets its own rate independently.
  if (conditions.is_none()) {
    Obj name = self.attr("name");
    Obj nan_freq = meta_nan_freq(s, meta);
    meta.method("revert_df_from_children", df);
    // Blanking happens on the joined column, and the split on the next line carries it to the
    // fields, so an address goes missing as a whole.
    df.setitem(name, add_nans.call(df.item(name), kw("nan_freq", nan_freq)));
    meta.method("convert_df_for_children", df);
    // An unknown rate leaves nothing to top up from, and at a rate of 1.0 the addresses are
    // already blank.
    if (!nan_freq.is_none() && nan_freq.as_double() < 1.0) {
      Py_ssize_t rows = df.len();
      for (Obj& column : tr::items(configured(self.attr("params")).names)) {
        if (rows == 0) break;
        Obj present = df.item(column).method("notna");
        double share = 1.0 - static_cast<double>(present.method("sum").as_ll()) / static_cast<double>(rows);
        // Top up among the rows that still hold the field, from the share
        // missing now (where whole addresses went), so the field ends at its
        // own learned share; a field rarer than the address stays as it is.
        double target = meta.item(column).attr("nan_freq").as_double();
        // If 0.1 of the rows are blank and the city's own rate is 0.28, the rate among the rest is
        // (0.28 - 0.1) / 0.9 = 0.2, and 0.1 + 0.9 * 0.2 = 0.28. A fully blank column gives 0.0
        // instead of a division by zero.
        double rate = share < 1.0 ? (target - share) / (1.0 - share) : 0.0;
        // Written as a negated test so that a NaN rate is skipped along with zero and negative
        // ones.
        if (!(rate > 0.0)) continue;
        // Selects rows by index label, which needs unique labels; the frames am_sample builds have
        // the default 0..n-1 index.
        Obj index = df.attr("index").item(present.method("to_numpy", kw("dtype", "bool")));
        Obj where = pair(index, column);
        df.attr("loc").setitem(where, add_nans.call(df.attr("loc").item(where), kw("nan_freq", rate)));
      }
    }
  } else {
    Obj fixed = conditions.attr("columns");
    for (Obj& column : tr::items(columns_of(df))) {
      // what the caller fixed stays as given
      if (fixed.contains(column)) continue;
      // A column that already holds missing values, such as a country drawn by the hidden model
      // with its own rate, is left alone so the rate is not applied twice.
      if (df.item(column).method("isna").method("any").truthy()) continue;
      df.setitem(column, add_nans.call(df.item(column), kw("nan_freq", meta.item(column).attr("nan_freq"))));
    }
  }
  // Turns None and NaN into pandas' NA, so missing values have one form. fillna returns a new
  // frame, hence callers must use the result and not the frame they passed.
  return df.method("fillna", s.pd.attr("NA"));
}

// ============================================================================
// Postcode model, dictionary form

Obj am_setup_postcode_model(Args& a) {
  Obj self = a[0];
  State& s = st(a);
  Obj labels = self.attr("labels");
  Obj postcode = label(labels, "postcode");
  if (postcode.is_none())
    tr::raise(PyExc_AttributeError, "Postcode label not provided, cannot setup postcode model.");
  Obj config = self.attr("config");
  long long level = config.attr("postcode_level").as_ll();

  // The keys are field names, and their insertion order (postcode, then the levels, then country)
  // sets the name of the grouped meta below.
  Obj grouped = tr::new_dict();
  grouped.setitem("postcode", labels.attr("postcode"));
  const char* by_level[] = {"state", "city", "street"};
  for (long long i = 0; i < 3; ++i) {
    Obj v = labels.attr(by_level[i]);
    // Level 0 adds the state, 1 also the city and 2 also the street, each if the group has that
    // label. A negative level adds none of them.
    if (level >= i && v.truthy()) grouped.setitem(by_level[i], v);
  }
  Obj country = labels.attr("country");
  if (country.truthy()) grouped.setitem("country", country);

  Obj meta = self.attr("meta");
  Obj nan_freq = meta_nan_freq(s, meta);
  Obj postcode_meta;
  // More than the postcode makes a grouped meta, named for instance "postcode_state_city" at level
  // 1; a postcode alone gets a plain String meta.
  if (grouped.len() > 1) {
    Obj name = Obj::checked(PyUnicode_Join(tr::str("_").get(), tr::list_of(grouped).get()));
    postcode_meta = s.GroupedString.call(kw("name", name), kw("nan_freq", nan_freq), kw("labels", grouped));
  } else {
    postcode_meta = s.String.call(kw("name", labels.attr("postcode").text()), kw("nan_freq", nan_freq));
  }

  Obj locales = self.attr("locales");
  Obj locale = tr::none();
  if (locales.truthy()) {
    std::string message = explainer_text(s);
    // Checked again although the constructor refuses several locales, since this method can be
    // called later, after locales has been changed.
    tr::check(locales.len() == 1, message.c_str());
    locale = locales.item(0);
    tr::get(a.module(), "validate_locale").call(locale);
  }
  // The map is usually still None here, because the constructor runs before fit; am_sample passes
  // the current one on before it draws.
  return s.PostcodeModel.call(kw("meta", postcode_meta), kw("postcode_label", labels.attr("postcode")),
                              kw("country_label", labels.attr("country")), kw("locale", locale),
                              kw("country_to_provider_map", self.attr("_country_to_provider_map")),
                              kw("full_address_label", labels.attr("full_address")),
                              kw("config", config.attr("postcode_model_config")));
}

Obj am_to_dict(Args& a) {
  Obj self = a[0];
  State& s = st(a);
  Obj d = tr::super(s.AddressModel, self).method("to_dict");
  tr::expect_type(d, &PyDict_Type, "the base model's dictionary form");
  Obj add = tr::new_dict();
  // Stores the settings as given, not the adjusted learn_postcodes and sample_addresses
  // attributes; the constructor adjusts them again on loading.
  add.setitem("config", s.asdict.call(self.attr("config")));
  Obj postcode_model = self.attr("postcode_model");
  if (!postcode_model.is_none()) add.setitem("postcode_model", postcode_model.method("to_dict"));
  // the fitted country frequencies, so a loaded model generates by country
  // again; the providers themselves are rebuilt from the countries
  Obj country_model = self.attr("hidden_model_country");
  // A map of None means the country model has not been fitted, and then there are no frequencies
  // to store.
  if (!country_model.is_none() && !self.attr("_country_to_provider_map").is_none())
    add.setitem("country_model", country_model.method("to_dict"));
  d.method("update", add);
  return d;
}

Obj am_from_dict(Args& a) {
  Obj cls = a[0], d = a[1];
  State& s = st(a);
  Obj meta = s.Address.method("from_dict", d.item("meta"));
  PyObject* raw = PyDict_GetItemString(d.get(), "config");  // borrowed
  // A stored form without settings loads with the defaults of AddressModelConfig.
  Obj stored = raw ? Obj::borrow(raw) : tr::new_dict();
  if (!PyDict_CheckExact(stored.get())) {
    // Mirrors Python's rule for **: texts, sequences and other non-mappings are refused, while a
    // mapping that is no exact dict is copied into one.
    if (!PyMapping_Check(stored.get()) || PyUnicode_Check(stored.get()) || PySequence_Check(stored.get()))
      raise_with(PyExc_TypeError, tr::join_text({"argument after ** must be a mapping, not ",
                                                 tr::str(stored.type_name())}));
    stored = tr::builtin("dict").call(stored);
  }
  Obj config = call_with_kwargs(s.AddressModelConfig, stored);
  // The constructor sets up fresh hidden models, so the stored states must be put in after it;
  // done earlier they would be overwritten.
  Obj model = cls.call(kw("meta", meta), kw("config", config));
  PyObject* pm = PyDict_GetItemString(d.get(), "postcode_model");
  if (pm && pm != Py_None) model.setattr("postcode_model", s.PostcodeModel.method("from_dict", Obj::borrow(pm)));
  // the base's fitted state, as the base's own loading restores it
  model.method("_set_state", d);
  PyObject* fitted = PyDict_GetItemString(d.get(), "fitted");
  // Without the key, _fitted stays as _set_state left it.
  if (fitted) {
    int truth = PyObject_IsTrue(fitted);
    if (truth < 0) tr::throw_error();
    model.setattr("_fitted", tr::boolean(truth > 0));
  }
  PyObject* cm = PyDict_GetItemString(d.get(), "country_model");
  Obj hidden = model.attr("hidden_model_country");
  // Needs both the stored entry and a hidden model, which exists when the loaded meta has a
  // country label.
  if (cm && cm != Py_None && !hidden.is_none()) {
    Obj entry = Obj::borrow(cm);
    tr::expect_type(entry, &PyDict_Type, "the stored country model");
    hidden.method("_set_state", entry);
    hidden.setattr("_fitted", tr::boolean(entry.method("get", "fitted", false).truthy()));
    // Taken after the state has been restored, since the map comes from the hidden model. Without
    // this step a loaded model could not generate by country.
    model.setattr("_country_to_provider_map", hidden.attr("country_to_provider_map"));
  }
  return model;
}

// ============================================================================
// Module functions

Obj f_country_names(Args& a) {
  State& s = st(a);
  return s.get_supported_country_names.call(kw("provider_type", s.Provider.attr("ADDRESS")));
}

Obj f_country_codes(Args& a) {
  State& s = st(a);
  return s.get_supported_country_codes.call(kw("provider_type", s.Provider.attr("ADDRESS")));
}

Obj f_locales(Args& a) {
  State& s = st(a);
  return s.valid_locales.call(kw("provider_type", s.Provider.attr("ADDRESS")));
}

Obj postcode_locales(State& s, const Obj& module) {
  // Called through the module, so the result follows whatever all_supported_locales is there at
  // the time of the call.
  Obj supported = tr::get(module, "all_supported_locales").call();
  Obj kept = tr::new_list();
  if (supported.is_none()) return kept;
  Obj bar = tr::str("_");
  for (Obj& locale : tr::items(supported)) {
    // A locale without a country part, such as "fr", cannot be matched with a country's postcodes
    // and is dropped.
    if (!PyUnicode_Check(locale.get()) || !Obj::borrow(locale.get()).contains(bar)) continue;
    Obj parts = Obj::checked(PyUnicode_Split(locale.get(), bar.get(), -1));
    // "en_GB" splits into "en" and "GB", and the second part is looked up among the postcode
    // countries.
    if (s.postcodes_dict.contains(parts.item(1)) && PyList_Append(kept.get(), locale.get()) < 0) tr::throw_error();
  }
  return kept;
}

Obj f_postcode_locales(Args& a) { return postcode_locales(st(a), a.module()); }

Obj f_postcode_country_names(Args& a) {
  State& s = st(a);
  Obj names = tr::get(a.module(), "all_supported_country_names").call();
  Obj kept = tr::new_list();
  if (names.is_none()) return kept;
  for (Obj& name : tr::items(names)) {
    Obj code = s.lookup_country_code.call(name);
    // A name without a country code, or whose code has no postcode data, is left out; the order of
    // the names is kept.
    if (!code.is_none() && s.postcodes_dict.contains(code) && PyList_Append(kept.get(), name.get()) < 0)
      tr::throw_error();
  }
  return kept;
}

Obj f_validate_locale(Args& a) {
  Obj locale = a[0];
  State& s = st(a);
  // a user's setting: refused whatever the interpreter's optimisation flag
  if (!postcode_locales(s, a.module()).contains(locale))
    raise_with(PyExc_ValueError, tr::join_text({"Locale ", locale, " not supported for postcode generation"}));
  return {};
}

// ============================================================================
// Module

void exec_address(const Obj& m, State& s) {
  // The imports come first, as the state below is read back from the module's names; the class
  // follows, since its methods depend on that state.
  Obj logging = tr::import_as(m, "logging", "logging");
  Obj random = tr::import_as(m, "random", "random");
  Obj re = tr::import_as(m, "re", "re");
  tr::from_import(m, "dataclasses", {"asdict"});
  tr::from_import(m, "functools", {"lru_cache"});
  tr::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Pattern", "Union", "cast"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "faker", {"Faker"});
  tr::from_import(m, "tessaly.metadata.rules.association", {"Association"});
  tr::from_import(m, "tessaly.metadata.value.categorical", {"GroupedString"});
  tr::from_import(m, "tessaly.model.models.person", {"CountryModel"});
  tr::from_import(m, "tessaly.util.locale.faker_utils", {"Provider", "valid_locales"});
  tr::from_import(m, "tessaly.util.locale.locale",
                  {"get_supported_country_codes", "get_supported_country_names", "lookup_country_code"});
  tr::from_import(m, "tessaly.util.logging", {"warn_once"});
  tr::from_import(m, "tessaly.util.postcode", {"postcodes_dict"});
  tr::from_import(m, "tessaly.config", {"AddressLabels", "AddressModelConfig", "AddressRecord"});
  tr::from_import(m, "tessaly.metadata.value", {"Address", "String"});
  tr::from_import(m, "tessaly.model.models.histogram", {"DiscreteModel"});
  tr::from_import(m, "tessaly.model.models.postcode", {"POSTCODE_USAGE_EXPLAINER", "PostcodeModel"});
  tr::from_import(m, "tessaly.metadata.exceptions", {"MetaNotExtractedError"});

  s.random_choice = random.attr("choice");
  s.re_search = re.attr("search");
  s.re_sub = re.attr("sub");
  s.asdict = tr::get(m, "asdict");
  s.logger = tr::define(m, "logger", "logging.getLogger('tessaly.model.models.address')");
  s.Faker = tr::get(m, "Faker");
  s.GroupedString = tr::get(m, "GroupedString");
  s.CountryModel = tr::get(m, "CountryModel");
  s.Provider = tr::get(m, "Provider");
  s.valid_locales = tr::get(m, "valid_locales");
  s.get_supported_country_codes = tr::get(m, "get_supported_country_codes");
  s.get_supported_country_names = tr::get(m, "get_supported_country_names");
  s.lookup_country_code = tr::get(m, "lookup_country_code");
  s.warn_once = tr::get(m, "warn_once");
  s.postcodes_dict = tr::get(m, "postcodes_dict");
  s.AddressLabels = tr::get(m, "AddressLabels");
  s.AddressModelConfig = tr::get(m, "AddressModelConfig");
  s.AddressRecord = tr::get(m, "AddressRecord");
  s.Address = tr::get(m, "Address");
  s.String = tr::get(m, "String");
  s.PostcodeModel = tr::get(m, "PostcodeModel");
  s.explainer = tr::get(m, "POSTCODE_USAGE_EXPLAINER");
  s.MetaNotExtractedError = tr::get(m, "MetaNotExtractedError");

  tr::ClassDef c("AddressModel", "DiscreteModel[Address, str]",
                 "Model of an address column group.\n\n"
                 "Addresses are either resampled from the original ones (``sample_addresses``) or generated\n"
                 "field by field from a Faker provider chosen by each row's country, by one of the\n"
                 "configured locales, or by default (en_GB); postcodes may be learned by a hidden postcode\n"
                 "model (``learn_postcodes``).  Missing values follow the learned whole-address and\n"
                 "per-field rates.");
  // The class-level None makes the map readable before fit. _provider_list gets an annotation
  // without a value, because its absence tells am_random_locale_provider to build it.
  c.attr("_country_to_provider_map", "None").annotate("_country_to_provider_map", "Optional[Dict[str, Faker]]");
  c.annotate("_provider_list", "List[Faker]");
  // A parameter's place in a signature is the index its function reads from Args: in sample, n is
  // a[1] and conditions a[3]. Reordering a signature means changing the function as well.
  c.method("__init__", "(self, meta: Address, config: AddressModelConfig = AddressModelConfig())", &am_init);
  c.property("labels", "(self) -> AddressLabels", &am_labels);
  c.property("params", "(self) -> Dict[str, str]", &am_params);
  c.method("fit", "(self, df: pd.DataFrame) -> 'AddressModel'", &am_fit);
  c.method("sample",
           "(self, n: Optional[int] = None, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None, "
           "associations: Optional[List[Association]] = None) -> pd.DataFrame",
           &am_sample);
  c.method("_preprocess_conditions", "(self, conditions: pd.DataFrame, produce_nans: bool = True) -> "
                                     "Optional[pd.DataFrame]",
           &am_preprocess_conditions);
  c.method("check_associations", "(self, associations: List[Association]) -> None", &am_check_associations);
  c.method("_sample_from_original_addresses", "(self, n: int, produce_nans: bool = True) -> pd.DataFrame",
           &am_sample_original);
  // Without self the indexes start at the first parameter, so the new postcode is a[0].
  c.staticmethod("_insert_postcode_into_address",
                 "(new_postcode: str, address: str, postcode_regexs: List[Pattern]) -> str", &am_insert_postcode);
  c.method("_generate_field", "(self, field: str, provider: Faker) -> Optional[str]", &am_generate_field);
  c.method("get_default_provider", "(self) -> Faker", &am_default_provider);
  c.method("get_random_locale_provider", "(self) -> Faker", &am_random_locale_provider);
  c.method("generate_address_records", "(self, n: int, df_conditions: Optional[pd.DataFrame] = None) -> "
                                       "List[AddressRecord]",
           &am_generate_records);
  c.method("_get_provider_from_conditions", "(self, conditions_dict: Dict[str, Any]) -> Faker",
           &am_provider_from_conditions);
  c.method("_should_generate", "(self, label: Optional[str], generation_type: str, conditions: Dict[str, Any]) -> bool",
           &am_should_generate);
  c.method("_add_nans", "(self, df: pd.DataFrame, conditions: Optional[pd.DataFrame] = None) -> pd.DataFrame",
           &am_add_nans);
  c.method("_setup_postcode_model", "(self) -> PostcodeModel", &am_setup_postcode_model);
  c.method("to_dict", "(self) -> Dict[str, object]", &am_to_dict);
  c.classmethod("from_dict", "(cls, d: dict) -> 'AddressModel'", &am_from_dict);
  // Stored before any instance can exist, as the constructor already needs it for super().
  s.AddressModel = c.create(m);

  // The default provider is memoised by functools, keyed by the model: one
  // entry shared by the process.
  Obj cached = tr::get(m, "lru_cache").call(kw("maxsize", 1)).call(s.AddressModel.attr("get_default_provider"));
  // The wrapper replaces the plain method on the finished class. The cache holds a single entry,
  // so a call for a second model evicts the first one's provider, and the model used last is kept
  // alive as the key.
  s.AddressModel.setattr("get_default_provider", cached);

  tr::def(m, "all_supported_country_names", "() -> Dict[str, List[str]]", &f_country_names);
  tr::def(m, "all_supported_country_codes", "() -> Dict[str, List[str]]", &f_country_codes);
  tr::def(m, "all_supported_locales", "() -> List[str]", &f_locales);
  tr::def(m, "all_supported_postcode_locales", "() -> List[str]", &f_postcode_locales);
  tr::def(m, "all_supported_postcode_country_names", "() -> List[str]", &f_postcode_country_names);
  tr::def(m, "validate_locale", "(locale: str) -> None", &f_validate_locale);
}

}  // namespace

TR_MODULE(State, exec_address, "The model of an address column group, and the countries and locales it supports.")
