// tessaly.common.values.lumbrel: the engine value of a whole table.
//
//   Lumbrel (Value, Mapping[str, Value])
//
// The container of the engine values of every column the engine learns, and
// a read-only mapping from column name to value.  It joins the values' parts
// of the learned input embedding, splits the output embedding into one slice
// per value, lets the engine-side association rules produce the outputs of
// the columns they bind, and returns each value's loss under "<column>-loss".
// Every operation visits the values in the order of the dictionary it was
// built from, so the output embedding is split exactly as the input was
// joined.  The contents never change after construction.
#include "tessaly_runtime.hpp"
#include "draws.hpp"
#include "values_support.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// Python objects looked up once, while exec_lumbrel runs, and reached through st() afterwards.
// Lumbrel is filled last, because the class has to be created first.
struct State {
  Obj np, tf, Value, DateValue, Lumbrel, output_association_tensors, tensorflow_name_scoped;
};

State& st(Args& a) { return a.state<State>(); }

// The contained values with their names, in container order.  The pairs are
// owned: a value's own Python code runs between the visits and must not be
// able to pull an entry from under the loop.
std::vector<std::pair<Obj, Obj>> entries(const Obj& self) {
  // Iterating the dictionary gives its keys in insertion order, so each value is fetched by its
  // key. Callers may rely on the position in the result: entry i here is slice i of the split
  // output.
  Obj values = self.attr("_values");
  std::vector<std::pair<Obj, Obj>> out;
  for (const Obj& key : tr::items(values)) out.emplace_back(key, values.item(key));
  return out;
}

void append(const Obj& list, const Obj& item) {
  if (PyList_Append(list.get(), item.get()) < 0) tr::throw_error();
}

// The sum of one width over the values; each must answer with an int.
Obj total_width(const Obj& self, const char* method) {
  // A contained value may itself be a Lumbrel, whose width method leads back here, so each nesting
  // level takes one guard.
  values_support::RecursionGuard guard(" in a Lumbrel width");
  long long total = 0;
  for (auto& [name, value] : entries(self)) {
    Obj w = value.method(method);
    // The exact check also refuses subclasses of int, so a True is reported under its column
    // instead of counting as width 1.
    if (!PyLong_CheckExact(w.get())) {
      Obj msg = tr::add(tr::add(tr::str(std::string(method) + " of the value for column "), name.method("__repr__")),
                        tr::str(std::string(" must be an int, got ") + w.type_name()));
      PyErr_SetObject(PyExc_TypeError, msg.get());
      tr::throw_error();
    }
    total += w.as_ll();
  }
  // Widths 3, 0 and 5 give 8, the length of the last axis of the joined embedding.
  return tr::integer(total);
}

// The engine output split into one slice per value, widths in container order.
Obj split_output(State& s, const Obj& y, const std::vector<std::pair<Obj, Obj>>& values) {
  // With widths 3, 0 and 5, the last axis of y must have length 8 and is cut into 0..2, an empty
  // slice and 3..7. Values of width 0 keep their empty slice, so a position means the same in the
  // slices and in the values. Callers return early for an empty container, so the sizes are not
  // empty here.
  Obj sizes = tr::new_list();
  for (auto& [name, value] : values) append(sizes, value.method("learned_output_size"));
  Obj slices = s.tf.method("split", kw("value", y), kw("num_or_size_splits", sizes), kw("axis", -1));
  Obj list = tr::list_of(slices);
  // The callers index the slices by value position, so a differing count is refused before any
  // value receives a slice.
  if (list.len() != static_cast<Py_ssize_t>(values.size()))
    tr::raise(PyExc_ValueError, "tf.split returned " + std::to_string(list.len()) + " slices for " +
                                    std::to_string(values.size()) + " values");
  return list;
}

// ============================================================================
// Lumbrel
Obj lumbrel_init(Args& a) {
  Obj self = a[0], name = a[1], values = a[2];
  State& s = st(a);
  // A new dictionary of the same value objects, keys checked as keyword
  // names would be.  It is set before the layer base runs, which leaves it.
  self.setattr("_values", values_support::mapping_as_kwargs(values));
  // This runs Value's constructor, which names the Keras layer after the class and the column and
  // then stores the plain name in _name.
  tr::super(s.Lumbrel, self).method("__init__", kw("name", name));
  self.setattr("identifier_value", tr::none());
  // Read by output_tensors whenever an identifier is given: a container that
  // nobody labelled makes no identifier entry instead of failing.
  self.setattr("identifier_label", tr::none());
  return {};
}

// Together with __iter__ and __len__ this is what the Mapping base needs to supply keys, items,
// values and get.
Obj lumbrel_getitem(Args& a) { return a[0].attr("_values").item(a[1]); }

Obj lumbrel_iter(Args& a) { return Obj::checked(PyObject_GetIter(a[0].attr("_values").get())); }

Obj lumbrel_len(Args& a) { return tr::integer(a[0].attr("_values").len()); }

Obj lumbrel_hash(Args& a) {
  values_support::RecursionGuard guard(" while hashing a Lumbrel");
  Obj values = tr::new_list();
  for (auto& [name, value] : entries(a[0])) append(values, value);
  // A list cannot be hashed, so the values go into a tuple, whose hash calls each value's own
  // __hash__ and depends on their order. The column names take no part.
  Obj t = Obj::checked(PyList_AsTuple(values.get()));
  Py_hash_t h = PyObject_Hash(t.get());
  // PyObject_Hash reports a failure, such as an unhashable value, as -1 with a Python error set;
  // that error is passed on.
  if (h == -1 && PyErr_Occurred()) tr::throw_error();
  return Obj::checked(PyLong_FromSsize_t(h));
}

Obj lumbrel_eq(Args& a) {
  values_support::RecursionGuard guard(" while comparing Lumbrels");
  Obj self = a[0], other = a[1];
  // Anything that is not a container is not equal, and gets its own say.
  if (!tr::isinstance(other, st(a).Lumbrel)) return Obj::borrow(Py_NotImplemented);
  // The whole instance dictionaries are compared, so the name, the identifier label and the
  // attributes set by the layer base count as well as the values. A nested container comes back to
  // this method through its own comparison, hence the guard.
  return self.attr("__dict__").eq(other.attr("__dict__"));
}

Obj lumbrel_add(Args& a) {
  Obj self = a[0], other = a[1];
  // Both sides are copied into new dictionaries, so neither operand changes, but the value objects
  // themselves are shared with the result. For a name on both sides the right value wins and keeps
  // the left position: {a: 1, b: 2} plus {b: 3, c: 4} gives a: 1, b: 3, c: 4. That order also
  // decides how the embeddings are joined and split.
  Obj copy = values_support::mapping_as_kwargs(self.attr("_values"));
  Obj theirs = values_support::mapping_as_kwargs(other.attr("_values"));
  if (PyDict_Update(copy.get(), theirs.get()) < 0) tr::throw_error();
  // The name comes from the left operand. The constructor resets identifier_label to None, so a
  // label set on either operand has to be set again on the sum.
  return st(a).Lumbrel.call(kw("name", self.attr("name")), kw("values", copy));
}

// The operands trade places: this container gives the name and the leading positions, while the
// other one's value wins for a shared name.
Obj lumbrel_radd(Args& a) { return a[0].method("__add__", a[1]); }

Obj lumbrel_repr(Args& a) {
  Obj self = a[0];
  Obj cls_name = self.attr("__class__").attr("__name__");
  // The name goes in through str, without quotes, as in Lumbrel(name=orders).
  return tr::add(tr::add(tr::add(cls_name, tr::str("(name=")), Obj::checked(PyObject_Str(self.attr("name").get()))), tr::str(")"));
}

Obj lumbrel_columns(Args& a) {
  values_support::RecursionGuard guard(" in Lumbrel.columns");
  // One value may answer with several columns, and a nested container with all of its own. The
  // result is one flat list, with duplicates kept.
  Obj out = tr::new_list();
  for (auto& [name, value] : entries(a[0]))
    for (const Obj& column : tr::items(value.method("columns"))) append(out, column);
  return out;
}

Obj lumbrel_learned_input_size(Args& a) { return total_width(a[0], "learned_input_size"); }

Obj lumbrel_learned_output_size(Args& a) { return total_width(a[0], "learned_output_size"); }

Obj lumbrel_input_tensors(Args& a) {
  values_support::RecursionGuard guard(" in Lumbrel.input_tensors");
  Obj d = tr::new_dict();
  // The values' dictionaries are merged into one, and a key given twice keeps the later tensor.
  // The base value gives one entry, under its column name, which is the key unify_inputs looks up
  // again.
  for (auto& [name, value] : entries(a[0])) d.method("update", value.method("input_tensors"));
  return d;
}

Obj lumbrel_pass_inputs_to_y(Args& a) {
  values_support::RecursionGuard guard(" in Lumbrel.pass_inputs_to_y");
  Obj self = a[0], inputs = a[1];
  Obj parts = tr::new_list();
  // Each value reads the input stored under its own name, so a missing column fails here. The
  // parts are joined in container order, as split_output expects to cut them.
  for (auto& [name, value] : entries(self)) append(parts, value.method("pass_x_to_y", inputs.item(name)));
  return st(a).tf.method("concat", parts, kw("axis", -1));
}

Obj lumbrel_metrics(Args& a) {
  values_support::RecursionGuard guard(" in Lumbrel.metrics");
  Obj out = tr::new_list();
  for (auto& [name, value] : entries(a[0])) append(out, value.attr("loss_metric"));
  return out;
}

Obj lumbrel_unify_inputs(Args& a) {
  values_support::RecursionGuard guard(" in Lumbrel.unify_inputs");
  Obj self = a[0], inputs = a[1];
  State& s = st(a);
  Obj width = self.method("learned_input_size");
  // This covers an empty container as well as one whose values all have width 0. A total above
  // zero means that at least one value adds a block below, so concat is not handed an empty list.
  if (width.as_ll() == 0) {
    // one row whatever the batch: there is nothing to join
    return s.tf.method("zeros", Obj::checked(Py_BuildValue("(ii)", 1, 0)));
  }
  Obj blocks = tr::new_list();
  for (auto& [name, value] : entries(self)) {
    if (tr::isinstance(value, s.DateValue)) {
      // A date value needs five inputs: its own, and those of its hour, dow, day and month parts,
      // each stored under the name of that part. Leaving out any one of the five fails at the
      // lookup.
      Obj x = inputs.item(name);
      Obj x_hour = inputs.item(value.attr("hour").attr("name"));
      Obj x_dow = inputs.item(value.attr("dow").attr("name"));
      Obj x_day = inputs.item(value.attr("day").attr("name"));
      Obj x_month = inputs.item(value.attr("month").attr("name"));
      append(blocks, value.method("unify_inputs", kw("x", x), kw("x_hour", x_hour), kw("x_dow", x_dow),
                                  kw("x_day", x_day), kw("x_month", x_month)));
    } else if (value.method("learned_input_size").gt(tr::integer(0)).truthy()) {
      // Values of width 0 are passed over: their input is not even looked up, and unify_inputs is
      // not called on them. The base Value relies on this, as its width is 0 and its unify_inputs
      // raises NotImplementedError.
      append(blocks, value.method("unify_inputs", kw("xs", inputs.item(name))));
    }
  }
  // Blocks of widths 3 and 5 become one block of width 8, in container order, matching
  // learned_input_size.
  return s.tf.method("concat", kw("values", blocks), kw("axis", -1));
}

Obj lumbrel_output_tensors(Args& a) {
  values_support::RecursionGuard guard(" in Lumbrel.output_tensors");
  Obj self = a[0], y = a[1], identifier = a[2], sample = a[3], association_rules = a[4];
  State& s = st(a);
  Obj result = tr::new_dict();
  auto values = entries(self);
  // An empty container answers with an empty dictionary even when an identifier is given, and
  // split_output is not called without sizes.
  if (values.empty()) return result;
  Obj slices = split_output(s, y, values);
  Obj by_name = tr::new_dict();
  // Rules draw from what each value would draw from itself: a categorical
  // value hands over its sampling logits (one per code, unseen codes barred).
  for (std::size_t i = 0; i < values.size(); ++i) {
    Obj slice = slices.item(Py_ssize_t(i));
    const Obj& value = values[i].second;
    // A value without sampling_logits hands the rules its raw slice.
    by_name.setitem(values[i].first, value.hasattr("sampling_logits") ? value.method("sampling_logits", slice) : slice);
  }

  // The rules run before the values' own outputs, because the last loop leaves out names that
  // already have a result. When two rules produce the same name, the later one stays.
  if (!association_rules.is_none()) {
    for (const Obj& rule : tr::items(association_rules))
      result.method("update", s.output_association_tensors.call(rule, by_name));
  }
  if (!identifier.is_none()) {
    Obj label = self.attr("identifier_label");
    // The identifier replaces a rule's output stored under the same label, and a column named like
    // the label is then skipped below. The one-element tuple is stored as it is, without passing
    // through any value.
    if (!label.is_none()) result.setitem(label, values_support::tuple1(identifier));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Obj& name = values[i].first;
    if (result.contains(name)) continue;  // an association rule produced it
    // The value receives its raw slice, not the sampling logits kept in by_name, which are meant
    // for the rules. The index still counts skipped columns, so the remaining slices stay with
    // their values.
    result.setitem(name, values[i].second.method("output_tensors", slices.item(Py_ssize_t(i)), kw("sample", sample)));
  }
  return result;
}

Obj lumbrel_loss(Args& a) {
  values_support::RecursionGuard guard(" in Lumbrel.loss");
  Obj self = a[0], y = a[1], inputs = a[2];
  State& s = st(a);
  Obj result = tr::new_dict();
  auto values = entries(self);
  // As in output_tensors, an empty container returns before the split.
  if (values.empty()) return result;
  Obj slices = split_output(s, y, values);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Obj& name = values[i].first;
    // Each value gets its slice of the output and the input under its own name. Values of width 0
    // are called too, with an empty slice; the base Value answers with a constant 0.0.
    Obj loss = values[i].second.method("loss", kw("y", slices.item(Py_ssize_t(i))), kw("xs", inputs.item(name)));
    // The loss of a column named price is stored as price-loss. The suffix is added as a Python
    // string, so any column name works.
    result.setitem(tr::add(name, tr::str("-loss")), loss);
  }
  return result;
}

Obj lumbrel_compute_output_signature(Args& a) {
  Obj self = a[0], input_signature = a[1];
  State& s = st(a);
  // The signature may be a single spec or a nested structure such as a dictionary of specs. Only
  // the first one after flattening is read, for its leading dimension.
  Obj flat = tr::list_of(s.tf.attr("nest").method("flatten", input_signature));
  if (flat.len() == 0) tr::raise(PyExc_ValueError, "compute_output_signature needs at least one input signature");
  Obj batch = flat.item(0).attr("shape").item(0);
  // A first input of shape (None,) and a learned input width of 8 give (None, 8). PyTuple_Pack
  // takes its own references, so the temporary width may be released when the statement ends.
  Obj shape = Obj::checked(PyTuple_Pack(2, batch.get(), self.method("learned_input_size").get()));
  return s.tf.attr("TensorSpec").call(kw("shape", shape), kw("dtype", s.tf.attr("float32")));
}

Obj lumbrel_get_config(Args& a) {
  values_support::RecursionGuard guard(" in Lumbrel.get_config");
  Obj self = a[0];
  // Value's get_config gives just the column name, not the longer name of the Keras layer; the
  // values are added to it below.
  Obj config = tr::super(st(a).Lumbrel, self).method("get_config");
  Obj values = tr::new_dict();
  for (auto& [name, value] : entries(self)) {
    // Each entry has the class_name and config keys by which from_config_and_class finds the class
    // and rebuilds the value. Weights are not part of it; to_dict stores them separately. A nested
    // container repeats this one level down.
    Obj entry = tr::new_dict();
    entry.setitem("class_name", value.attr("__class__").attr("__name__"));
    entry.setitem("config", value.method("get_config"));
    values.setitem(name, entry);
  }
  Obj add = tr::new_dict();
  add.setitem("values", values);
  config.method("update", add);
  return config;
}

Obj lumbrel_from_config(Args& a) {
  values_support::RecursionGuard guard(" while rebuilding a nested Lumbrel");
  Obj cls = a[0], d = a[1];
  State& s = st(a);
  // The copy lets the values entry be replaced without changing the caller's dictionary. Its other
  // entries reach the constructor as keyword arguments, so a key the constructor does not know is
  // refused there.
  Obj kwargs = values_support::mapping_as_kwargs(d);
  Obj values = tr::new_dict();
  for (const Obj& pair : tr::items(d.item("values").method("items"))) {
    Obj name = pair.item(0), entry = pair.item(1);
    // The stored class name is looked up among the subclasses of Value. A nested Lumbrel leads
    // back to this method, which is why the guard is taken. Setting the entries in stored order
    // keeps the layout of the embeddings.
    values.setitem(name, cls.method("from_config_and_class", entry));
  }
  kwargs.setitem("values", values);
  // The result is a Lumbrel whichever class the method was called on; cls only serves the lookup
  // above.
  return values_support::call_args(s.Lumbrel, Obj(), kwargs);
}

// A C-contiguous numpy array of `dtype` holding `x` (x itself when it is one).
Obj contiguous(Args& a, const Obj& x, const char* dtype) {
  // The kernels read raw memory, so the element type and layout must be exact; float64 input is
  // rounded to float32 here. A scalar comes back as an array of one element.
  return st(a).np.attr("ascontiguousarray").call(x, kw("dtype", dtype));
}

uint64_t seed_of(const Obj& seed) {
  // The seed is taken modulo 2^64, so -1 becomes 18446744073709551615 and 2^64 + 3 becomes 3. The
  // largest value is also what a failed conversion returns, so only PyErr_Occurred tells the two
  // apart.
  const unsigned long long v = PyLong_AsUnsignedLongLongMask(seed.get());
  if (PyErr_Occurred()) tr::throw_error();
  return v;
}

// Python's lock released for a kernel that runs no Python code.
class WithoutLock {
 public:
  // The lock is given up here and taken back in the destructor, also when the kernel throws. While
  // such an object lives, no Python object may be created, used or released.
  WithoutLock() : saved_(PyEval_SaveThread()) {}
  ~WithoutLock() { PyEval_RestoreThread(saved_); }
  WithoutLock(const WithoutLock&) = delete;
  WithoutLock& operator=(const WithoutLock&) = delete;

 private:
  PyThreadState* saved_;
};

Obj draw_latent_fn(Args& a) {
  const long long count = a[0].as_ll();
  if (count < 0) tr::raise(PyExc_ValueError, "count must not be negative");
  Obj means = contiguous(a, a[2], "float32"), deviations = contiguous(a, a[3], "float32");
  Obj shape = means.attr("shape");
  // Only means is tested for two dimensions; the equal shape then settles it for deviations.
  if (means.attr("ndim").as_ll() != 2 || !shape.eq(deviations.attr("shape")).truthy())
    tr::raise(PyExc_ValueError, "means and deviations must be matrices of one shape");
  const long long rows = shape.item(Py_ssize_t(0)).as_ll(), width = shape.item(Py_ssize_t(1)).as_ll();
  // With no rows there is nothing to pick from, even for a count of 0. The largest accepted number
  // of rows is 4294967295.
  if (rows == 0 || rows >= (1LL << 32)) tr::raise(PyExc_ValueError, "means must have at least one row");
  const uint64_t seed = seed_of(a[1]);
  // The new array is not initialised, so the kernel has to write all count * width elements.
  Obj out = st(a).np.attr("empty").call(Obj::checked(Py_BuildValue("(LL)", count, width)), kw("dtype", "float32"));
  // The buffers are opened before the lock is released and closed after it is taken back, since
  // both steps call Python. In between they keep the arrays' memory in place for the raw pointers.
  tr::Buffer mb(means, PyBUF_C_CONTIGUOUS), db(deviations, PyBUF_C_CONTIGUOUS),
      ob(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  {
    WithoutLock unlocked;
    draws::latent(ob.data<float>(), count, mb.data<float>(), db.data<float>(), rows, width, seed);
  }
  return out;
}

Obj draw_codes_fn(Args& a) {
  Obj logits = contiguous(a, a[0], "float32"), first = contiguous(a, a[1], "int32"),
      counts = contiguous(a, a[2], "int32"), code_of = contiguous(a, a[3], "int64");
  if (logits.attr("ndim").as_ll() != 2) tr::raise(PyExc_ValueError, "logits must be a matrix");
  Obj shape = logits.attr("shape");
  // The logits are stored with the logit columns on the first axis and the drawn rows on the
  // second.
  const long long columns = shape.item(Py_ssize_t(0)).as_ll(), rows = shape.item(Py_ssize_t(1)).as_ll();
  const long long values = first.len();
  tr::Buffer lb(logits, PyBUF_C_CONTIGUOUS), fb(first, PyBUF_C_CONTIGUOUS), cb(counts, PyBUF_C_CONTIGUOUS),
      kb(code_of, PyBUF_C_CONTIGUOUS);
  const int32_t* f = fb.data<int32_t>();
  const int32_t* c = cb.rows<int32_t>(values, "first and counts must have one entry per value");
  // A column needs both a logit and a code, so the shorter of the two sets the limit. With 10
  // logit columns and 8 codes the limit is 8: a value with first 5 and count 3 fits, one with
  // first 6 and count 3 does not.
  const long long coded = std::min(columns, static_cast<long long>(kb.count<int64_t>()));
  int widest = 0;
  for (long long i = 0; i < values; ++i) {
    // The count is widened before the addition, so two large int32 numbers cannot overflow and
    // slip under the limit.
    if (c[i] < 1 || f[i] < 0 || f[i] + static_cast<long long>(c[i]) > coded)
      tr::raise(PyExc_ValueError, "every value needs at least one column, within the logits and codes");
    widest = std::max(widest, c[i]);
  }
  const uint64_t seed = seed_of(a[4]);
  Obj out = a[5];
  long long offset = a[6].as_ll();
  if (out.is_none()) {
    // A new array holds exactly the drawn rows, so only offset 0 makes sense without out.
    if (offset != 0) tr::raise(PyExc_ValueError, "an offset needs the codes array it lies in");
    out = st(a).np.attr("empty").call(Obj::checked(Py_BuildValue("(LL)", values, rows)), kw("dtype", "int64"));
  } else if (!tr::isinstance(out, st(a).np.attr("ndarray")) || !out.attr("dtype").eq(tr::str("int64")).truthy() ||
             out.attr("ndim").as_ll() != 2 || !out.attr("flags").attr("c_contiguous").truthy() ||
             !out.attr("flags").attr("writeable").truthy()) {
    // The codes are written into the caller's own memory, so an unsuitable array is refused
    // instead of converted: a converted copy would take the codes and leave the caller's array
    // unchanged.
    tr::raise(PyExc_ValueError, "out must be a writable C-contiguous int64 matrix");
  }
  Obj out_shape = out.attr("shape");
  const long long total = out_shape.item(Py_ssize_t(1)).as_ll();
  // The rows must lie wholly inside out: with 100 columns and 40 rows, offset 60 fits and offset
  // 61 is refused. The kernel receives the total and the offset as well, to place this part within
  // the whole draw.
  if (out_shape.item(Py_ssize_t(0)).as_ll() != values || offset < 0 || offset + rows > total)
    tr::raise(PyExc_ValueError, tr::join_text({"the codes of rows ", tr::integer(offset), " to ",
                                               tr::integer(offset + rows), " lie outside out (",
                                               tr::integer(values), " values of ", tr::integer(total), " rows)"}));
  const long long lanes = a[7].as_ll();
  if (lanes != 0 && lanes != 4 && lanes != 8) tr::raise(PyExc_ValueError, "lanes must be 0, 4 or 8");
  // Asking for 8 lanes on a processor without AVX2 would run instructions it does not have, so the
  // request fails here.
  if (lanes == 8 && !draws::has_avx2()) tr::raise(PyExc_ValueError, "8 lanes need a processor with AVX2");
  tr::Buffer ob(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  // One work area serves all values, so it is sized for the widest: a widest value of 5 columns
  // takes 7 * kChunk floats. It is allocated before the lock is released, where a failure needs no
  // lock handling.
  std::vector<float> scratch(static_cast<size_t>((widest + 2) * draws::kChunk));
  {
    WithoutLock unlocked;
    draws::codes(ob.data<int64_t>(), lb.data<float>(), rows, f, c, kb.data<int64_t>(), values, seed, total, offset,
                 scratch.data(), static_cast<int>(lanes));
  }
  return out;
}

void exec_lumbrel(const Obj& m, State& s) {
  // The imported names are also the ones in which the base list and the signatures below are
  // written, so they come before the class definition.
  tr::from_import(m, "typing", {"Any", "Dict", "List", "Mapping", "Optional", "Sequence"});
  s.np = tr::import_as(m, "numpy", "np");
  s.tf = tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "tessaly.common.module", {"tensorflow_name_scoped"});
  tr::from_import(m, "tessaly.common.values.associated_categorical", {"output_association_tensors"});
  tr::from_import(m, "tessaly.common.values.date", {"DateValue"});
  tr::from_import(m, "tessaly.common.values.value", {"Value"});
  tr::from_import(m, "tessaly.metadata.rules", {"Association"});
  s.tensorflow_name_scoped = tr::get(m, "tensorflow_name_scoped");
  s.output_association_tensors = tr::get(m, "output_association_tensors");
  s.DateValue = tr::get(m, "DateValue");
  s.Value = tr::get(m, "Value");
  const Obj& deco = s.tensorflow_name_scoped;

  tr::ClassDef c("Lumbrel", "Value, Mapping[str, Value]",
                 "The engine value of a table: the container of its columns' values, in one fixed order.");
  c.method("__init__", "(self, name: str, values: Dict[str, Value])", &lumbrel_init);
  c.method("__getitem__", "(self, k: str) -> Value", &lumbrel_getitem);
  c.method("__iter__", "(self)", &lumbrel_iter);
  c.method("__len__", "(self) -> int", &lumbrel_len);
  // A class that defines __eq__ without __hash__ becomes unhashable in Python, so the two are
  // declared together.
  c.method("__hash__", "(self) -> int", &lumbrel_hash);
  c.method("__eq__", "(self, other) -> bool", &lumbrel_eq);
  c.method("__add__", "(self, other: 'Lumbrel') -> 'Lumbrel'", &lumbrel_add);
  c.method("__radd__", "(self, other) -> 'Lumbrel'", &lumbrel_radd);
  c.method("__repr__", "(self) -> str", &lumbrel_repr);
  c.method("columns", "(self) -> List[str]", &lumbrel_columns);
  c.method("learned_input_size", "(self) -> int", &lumbrel_learned_input_size);
  c.method("learned_output_size", "(self) -> int", &lumbrel_learned_output_size);
  c.method("input_tensors", "(self) -> Dict[str, tf.Tensor]", &lumbrel_input_tensors);
  c.method("pass_inputs_to_y", "(self, inputs: Dict[str, tf.Tensor]) -> tf.Tensor", &lumbrel_pass_inputs_to_y);
  c.property("metrics", "(self) -> List[tf.keras.metrics.Metric]", &lumbrel_metrics);
  values_support::scoped_method(c, m, deco, "Lumbrel.unify_inputs", "unify_inputs",
                                "(self, inputs: Dict[str, tf.Tensor]) -> tf.Tensor", &lumbrel_unify_inputs);
  values_support::scoped_method(c, m, deco, "Lumbrel.output_tensors", "output_tensors",
                                "(self, y: tf.Tensor, identifier: Optional[tf.Tensor] = None, sample: bool = True, "
                                "association_rules: Optional[Sequence[Association]] = None) -> Dict[str, Any]",
                                &lumbrel_output_tensors);
  values_support::scoped_method(c, m, deco, "Lumbrel.loss", "loss",
                                "(self, y: tf.Tensor, inputs: Dict[str, tf.Tensor]) -> Dict[str, tf.Tensor]",
                                &lumbrel_loss);
  c.method("compute_output_signature", "(self, input_signature)", &lumbrel_compute_output_signature);
  c.method("get_config", "(self) -> Dict[str, Any]", &lumbrel_get_config);
  c.classmethod("from_config", "(cls, d) -> 'Lumbrel'", &lumbrel_from_config);
  // The methods read this handle for super calls, type checks and new containers, so it must be
  // set before any of them runs.
  s.Lumbrel = c.create(m);
  tr::def(m, "_draw_latent", "(count: int, seed: int, means, deviations)", &draw_latent_fn,
          tr::Opts{.doc = "(count, width) float32 latent codes: each row the mean plus the deviation times a\n"
                          "standard normal number of a row of (means, deviations) picked uniformly."});
  // The function reads its arguments by position, with out, offset and lanes as a[5], a[6] and
  // a[7]. A change to the order here must be made there too.
  tr::def(m, "_draw_codes", "(logits, first, counts, codes, seed: int, out=None, offset: int = 0, lanes: int = 0)",
          &draw_codes_fn,
          tr::Opts{.doc = "(values, rows) int64 codes drawn from (columns, rows) logits: value i from its\n"
                          "columns first[i] .. first[i] + counts[i] - 1, column c standing for code codes[c].\n"
                          "Given `out`, (values, total) int64, the codes go into its columns offset ..\n"
                          "offset + rows - 1, as one draw of all its columns draws them there, and `out`\n"
                          "is returned.  `lanes` 4 or 8 takes that vector width (8 needs AVX2); 0 the\n"
                          "widest the processor has.  Every width draws the same codes."});
}

}  // namespace

TR_MODULE(State, exec_lumbrel, "The engine value of a whole table: Lumbrel.")
