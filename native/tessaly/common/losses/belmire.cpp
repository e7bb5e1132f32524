// tessaly.common.losses.belmire: the cross-table loss, an optional training
// loss over pairs of categorical columns.
//
//   belmire_loss                 mean over the pairs of the per-pair loss
//   _compute_pair_belmire_loss   cross-entropy of the predicted joint
//                                distribution of two columns against the
//                                observed cell, per row
//   BelmireLoss                  binds a choice of pairs for the engine
//
// Everything is built from TensorFlow operations with no branch on tensor
// values, so the loss traces inside tf.function.
#include <string>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// Computes a per-row training loss that scores how well the predicted categories of two columns
// match the observed pair, averaged over a set of column pairs. A `BelmireLoss` object only
// remembers the pairs and forwards each call to `belmire_loss`, which picks the categorical
// columns, settles the pairs and averages what `_compute_pair_belmire_loss` returns for each. When
// nothing can be paired, a zero loss with the same batch length is returned instead. Calls between
// these functions go through the module's names, while the module state keeps TensorFlow and the
// class used to recognise categorical columns.
struct State {
  Obj tf, CategoricalValue, BelmireLoss;
};

State& st(Args& a) { return a.state<State>(); }

// a, b = x, with Python's errors for what does not unpack into two values
std::pair<Obj, Obj> unpack2(const Obj& x) {
  // At most three items are ever fetched, so even an endless iterator is rejected promptly.
  Obj it = Obj::steal(PyObject_GetIter(x.get()));
  if (it.null()) {
    // Only a TypeError is reworded as an unpacking error; anything else raised while getting the
    // iterator passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) tr::throw_error();
    PyErr_Clear();
    Obj msg = Obj::checked(PyUnicode_FromFormat("cannot unpack non-iterable %s object", x.type_name()));
    PyErr_SetObject(PyExc_TypeError, msg.get());
    tr::throw_error();
  }
  Obj got[2];
  for (int i = 0; i < 2; ++i) {
    got[i] = Obj::steal(PyIter_Next(it.get()));
    if (got[i].null()) {
      // A null item means either exhaustion or a failure inside the iterator, and only the pending
      // error tells them apart. Without this test a real failure would be reported as too few
      // values.
      if (PyErr_Occurred()) tr::throw_error();
      Obj msg = Obj::checked(PyUnicode_FromFormat("not enough values to unpack (expected 2, got %d)", i));
      PyErr_SetObject(PyExc_ValueError, msg.get());
      tr::throw_error();
    }
  }
  // A third fetch must come back empty. The error check that follows catches an iterator that
  // failed here rather than ended.
  Obj extra = Obj::steal(PyIter_Next(it.get()));
  if (!extra.null()) tr::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (PyErr_Occurred()) tr::throw_error();
  return {got[0], got[1]};
}

Obj tuple_of(std::initializer_list<Obj> items) {
  Obj t = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  // `PyTuple_SET_ITEM` takes over a reference, so a copy is made and released into the slot; the
  // caller's object keeps its own.
  for (const Obj& o : items) PyTuple_SET_ITEM(t.get(), i++, Obj(o).release());
  return t;
}

void append(const Obj& list, const Obj& item) {
  // The list takes its own reference, so the caller can go on using the item.
  if (PyList_Append(list.get(), item.get()) < 0) tr::throw_error();
}

// tf.zeros((batch,), tf.float32), the batch taken from the first input
Obj zero_loss(const Obj& tf, const Obj& input_dict) {
  // At least one input column is needed here, since the batch length has no other source.
  Obj first = tr::list_of(input_dict.method("values")).item(0);
  // The length is read with `tf.shape` as a tensor, so it also works in a traced graph whose batch
  // dimension is unknown.
  Obj batch_size = tf.method("shape", first).item(0);
  return tf.method("zeros", tuple_of({batch_size}), kw("dtype", tf.attr("float32")));
}

// ============================================================================
Obj compute_pair(Args& a) {
  Obj input1 = a[0], input2 = a[1], output1 = a[2], output2 = a[3], value1 = a[4], value2 = a[5];
  Obj tf = st(a).tf;
  Obj num_cats1 = value1.attr("num_categories_with_nan"), num_cats2 = value2.attr("num_categories_with_nan");
  // Folds (batch, 1, k) into (batch, k). The -1 leaves the batch length to be inferred, so k must
  // equal the width of the column's logits.
  Obj output1_flat = tf.method("reshape", output1, tuple_of({tr::integer(-1), num_cats1}));
  Obj output2_flat = tf.method("reshape", output2, tuple_of({tr::integer(-1), num_cats2}));
  Obj nn = tf.attr("nn");
  Obj pred_prob1 = nn.method("softmax", output1_flat, kw("axis", -1));
  Obj pred_prob2 = nn.method("softmax", output2_flat, kw("axis", -1));
  // An outer product per row, which treats the two columns as independent within a row. With p1 =
  // [0.7, 0.3] and p2 = [0.6, 0.4] the joint is [[0.42, 0.28], [0.18, 0.12]], which sums to 1.
  Obj pred_joint = tf.method("einsum", "bi,bj->bij", pred_prob1, pred_prob2);

  // Naming the axis keeps the batch dimension when the batch holds a single row; a last dimension
  // other than 1 is an error.
  Obj input1_flat = tf.method("squeeze", input1, kw("axis", -1));
  Obj input2_flat = tf.method("squeeze", input2, kw("axis", -1));
  Obj float32 = tf.attr("float32");
  // A code outside 0..k-1 encodes as all zeros, so such a row contributes a loss of zero rather
  // than an error.
  Obj input1_onehot = tf.method("one_hot", input1_flat, kw("depth", num_cats1), kw("dtype", float32));
  Obj input2_onehot = tf.method("one_hot", input2_flat, kw("depth", num_cats2), kw("dtype", float32));
  // For codes in range, each row holds a single 1, at [code1, code2].
  Obj empirical_joint = tf.method("einsum", "bi,bj->bij", input1_onehot, input2_onehot);

  // The small constant keeps the logarithm finite when a probability underflows to zero, which
  // caps a row's loss near 18.42.
  Obj log_pred_joint = tf.attr("math").method("log", tr::add(pred_joint, tr::floating(1e-08)));
  Obj axes = tr::new_list();
  append(axes, tr::integer(1));
  append(axes, tr::integer(2));
  // Summing over both category axes, but not the batch axis, picks out the observed cell. With the
  // joint above and codes (0, 1) that is log(0.28), so the row's loss is about 1.27.
  Obj summed = tf.method("reduce_sum", tr::mul(empirical_joint, log_pred_joint), kw("axis", axes));
  return Obj::checked(PyNumber_Negative(summed.get()));
}

Obj belmire_loss(Args& a) {
  Obj input_dict = a[0], output_dict = a[1], df_value = a[2], column_pairs = a[3];
  State& s = st(a);
  Obj categorical_cols = tr::new_list();
  for (const Obj& pair : tr::items(df_value.method("items"))) {
    auto [name, value] = unpack2(pair);
    if (tr::isinstance(value, s.CategoricalValue)) append(categorical_cols, name);
  }
  // This returns before `column_pairs` is looked at, so a malformed pair goes unnoticed when fewer
  // than two columns are categorical.
  if (categorical_cols.len() < 2) return zero_loss(s.tf, input_dict);

  Obj pairs = tr::new_list();
  if (column_pairs.is_none()) {
    Py_ssize_t n = categorical_cols.len();
    // Starting j after i takes each unordered pair once and never pairs a column with itself:
    // three columns give (0,1), (0,2) and (1,2).
    for (Py_ssize_t i = 0; i < n; ++i)
      for (Py_ssize_t j = i + 1; j < n; ++j)
        append(pairs, tuple_of({categorical_cols.item(tr::integer(i)), categorical_cols.item(tr::integer(j))}));
  } else {
    // a snapshot of the caller's list, so a list changed meanwhile cannot move under the walk
    for (const Obj& element : tr::items(column_pairs)) {
      // Unpacking comes before the filter, so an element that is not a pair raises instead of
      // being dropped.
      auto [c1, c2] = unpack2(element);
      // Pairs are kept as given, without removing duplicates; a pair listed twice counts twice in
      // the mean.
      if (categorical_cols.contains(c1) && categorical_cols.contains(c2)) append(pairs, tuple_of({c1, c2}));
    }
  }
  // Past this point there is at least one pair, so the total is set and the final division is not
  // by zero.
  if (pairs.len() == 0) return zero_loss(s.tf, input_dict);

  // Fetched by its module name instead of calling `compute_pair` directly, so a function put in
  // its place takes effect.
  Obj pair_loss_fn = tr::get(a.module(), "_compute_pair_belmire_loss");
  Obj total_loss;
  for (const Obj& pair : tr::items(pairs)) {
    Obj col1 = pair.item(tr::integer(0)), col2 = pair.item(tr::integer(1));
    // Columns are looked up by name, so both dictionaries must contain every column of the kept
    // pairs.
    Obj pair_loss = pair_loss_fn.call(input_dict.item(col1), input_dict.item(col2), output_dict.item(col1),
                                      output_dict.item(col2), df_value.item(col1), df_value.item(col2));
    // The first pair's loss starts the sum, so no zero tensor of matching shape has to be built.
    total_loss = total_loss.null() ? pair_loss : tr::add(total_loss, pair_loss);
  }
  // The divisor counts the kept pairs, not those requested: three requested with one dropped, and
  // row losses 1.2 and 0.8, give 1.0.
  return tr::truediv(total_loss, tr::integer(pairs.len()));
}

// ============================================================================
// BelmireLoss
Obj loss_init(Args& a) {
  Obj self = a[0], column_pairs = a[1];
  // The object is stored without validation; its contents are first checked when a loss is
  // computed.
  self.setattr("column_pairs", column_pairs);
  return {};
}

Obj loss_call(Args& a) {
  Obj self = a[0], input_dict = a[1], output_dict = a[2], df_value = a[3];
  // looked up at call time, so a replaced module function is honoured
  return tr::get(a.module(), "belmire_loss").call(input_dict, output_dict, df_value, self.attr("column_pairs"));
}

void exec_belmire(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Dict", "List", "Optional", "Tuple"});
  s.tf = tr::import_as(m, "tensorflow", "tf");
  tr::from_import(m, "tessaly.common.values", {"CategoricalValue", "Lumbrel"});
  // Held in the state for the `isinstance` test, so rebinding the module's name later does not
  // change which columns count as categorical.
  s.CategoricalValue = tr::get(m, "CategoricalValue");

  tr::def(m, "belmire_loss",
          "(input_dict: Dict[str, tf.Tensor], output_dict: Dict[str, tf.Tensor], df_value: Lumbrel, "
          "column_pairs: Optional[List[Tuple[str, str]]] = None) -> tf.Tensor",
          &belmire_loss,
          {.doc = "Cross-table loss: the mean over pairs of categorical columns of the cross-entropy of the\n"
                  "predicted joint distribution of each pair against the observed pair of categories.\n\n"
                  "Args:\n"
                  "    input_dict: column name to the batch's category codes, shape (batch, 1).\n"
                  "    output_dict: column name to the engine's logits, shape (batch, 1, k).\n"
                  "    df_value: the engine's Lumbrel; its order fixes the order of the categorical columns.\n"
                  "    column_pairs: the pairs of column names to use; None for every pair of categorical\n"
                  "        columns. Pairs naming a column that is not categorical are dropped.\n\n"
                  "Returns:\n"
                  "    A float32 tensor of shape (batch,): zeros with fewer than two categorical columns or\n"
                  "    no usable pair."});
  // `belmire_loss` finds the function by this exact name, so the two strings must change together.
  tr::def(m, "_compute_pair_belmire_loss",
          "(input1: tf.Tensor, input2: tf.Tensor, output1: tf.Tensor, output2: tf.Tensor, "
          "value1: CategoricalValue, value2: CategoricalValue) -> tf.Tensor",
          &compute_pair,
          {.doc = "Cross-table loss of one pair of categorical columns.\n\n"
                  "Args:\n"
                  "    input1, input2: the true category codes of the two columns, shape (batch, 1).\n"
                  "    output1, output2: the logits of the two columns, batch * k values each.\n"
                  "    value1, value2: the two columns' categorical values (their num_categories_with_nan).\n\n"
                  "Returns:\n"
                  "    Per row, -log(p1[code1] * p2[code2] + 1e-08), shape (batch,)."});

  tr::ClassDef c("BelmireLoss", "",
                 "A cross-table loss to hand to the synthesizer's learn as `custom_loss_fn`.\n\n"
                 "Example:\n"
                 "    synthesizer.learn(df, custom_loss_fn=BelmireLoss([(\"gender\", \"relationship\")]),\n"
                 "                      custom_loss_weight=0.5)\n\n"
                 "Args:\n"
                 "    column_pairs: the pairs of categorical column names; None for every pair.");
  c.method("__init__", "(self, column_pairs: Optional[List[Tuple[str, str]]] = None)", &loss_init,
           {.doc = "Keeps the pairs of column names (None for every pair of categorical columns)."});
  c.method("__call__",
           "(self, input_dict: Dict[str, tf.Tensor], output_dict: Dict[str, tf.Tensor], df_value: Lumbrel) "
           "-> tf.Tensor",
           &loss_call,
           {.doc = "The cross-table loss of a batch over the kept pairs.\n\n"
                   "Args:\n"
                   "    input_dict: column name to the batch's category codes.\n"
                   "    output_dict: column name to the engine's logits.\n"
                   "    df_value: the engine's Lumbrel.\n\n"
                   "Returns:\n"
                   "    A float32 tensor of shape (batch,)."});
  s.BelmireLoss = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_belmire,
          "The cross-table loss: pushes the engine to reproduce the joint distribution of pairs of categorical "
          "columns.")
