// tessaly.common.generative.mock: MockSynthesizer, a synthesizer that learns
// nothing and generates rows by resampling the rows it was given.
#include <string>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

// Defines a synthesizer class whose rows come from a pool, the `_df` attribute, which its three
// methods share. Construction fills the pool with one placeholder row, learning swaps in the
// preprocessed training frame, and synthesis draws from whichever pool is current and
// post-processes the draw. Synthesis therefore works before learning too, but then repeats the
// placeholder row. Module state holds numpy, pandas and the finished class, which the constructor
// needs to reach its base.
struct State {
  Obj np, pd, MockSynthesizer;
};

State& st(Args& a) { return a.state<State>(); }

Obj mock_init(Args& a) {
  Obj self = a[0], df_meta = a[1], kwargs = a[2];
  State& s = st(a);
  // super().__init__(name="mock_synthesizer", **kwargs): a caller's own
  // `name` is a keyword given twice.
  Obj name_key = tr::str("name");
  // The result is three-way: 1 for present, 0 for absent and -1 with a Python error set, so the
  // failure is tested before the value is used as a flag.
  int has_name = PyDict_Contains(kwargs.get(), name_key.get());
  if (has_name < 0) tr::throw_error();
  Obj base_init = tr::super(s.MockSynthesizer, self).attr("__init__");
  if (has_name) {
    Obj msg = Obj::checked(PyUnicode_FromFormat("%S() got multiple values for keyword argument 'name'",
                                                base_init.attr("__qualname__").get()));
    PyErr_SetObject(PyExc_TypeError, msg.get());
    tr::throw_error();
  }
  // The name is added to a copy, so the dictionary received as `kwargs` stays unchanged.
  Obj keywords = Obj::checked(PyDict_Copy(kwargs.get()));
  keywords.setitem("name", "mock_synthesizer");
  Obj no_args = Obj::checked(PyTuple_New(0));
  Obj::checked(PyObject_Call(base_init.get(), no_args.get(), keywords.get()));

  self.setattr("df_meta", df_meta);
  // the unlearned pool: one row of 1.0 in every column of the meta
  Obj columns = tr::new_dict();
  // Each array has length 1, so columns `a` and `b` give a frame with the single row (1.0, 1.0).
  for (const Obj& name : tr::items(df_meta.attr("columns"))) columns.setitem(name, s.np.method("ones", 1));
  self.setattr("_df", s.pd.method("DataFrame", columns));
  return {};
}

Obj mock_learn(Args& a) {
  Obj self = a[0], df_train = a[1];
  // the pool is replaced only once preprocessing succeeded
  self.setattr("_df", self.method("preprocess", df_train));
  return {};
}

Obj mock_synthesize(Args& a) {
  Obj self = a[0], num_rows = a[1], produce_nans = a[2];
  // Zero is refused along with negative counts, before the pool is touched.
  if (num_rows.compare(tr::integer(0), Py_LE).truthy()) {
    Obj msg = Obj::checked(PyUnicode_FromFormat("num_rows must be greater than zero, not %S.", num_rows.get()));
    PyErr_SetObject(PyExc_ValueError, msg.get());
    tr::throw_error();
  }
  // Drawing with replacement lets `num_rows` exceed the pool size: 5 rows from the one-row
  // starting pool are five copies of it.
  Obj samples = self.attr("_df").method("sample", num_rows, kw("replace", true));
  // The pool is held in preprocessed form, so conversion back comes after the draw.
  Obj df_synthetic = self.method("postprocess", samples);
  // Filling follows the drawn order, not the training order. The forward pass leaves leading gaps
  // for the backward one: [NaN, 1, NaN] becomes [NaN, 1, 1], then [1, 1, 1]. A column with no
  // value in the draw stays missing.
  if (!produce_nans.truthy()) df_synthetic = df_synthetic.method("ffill").method("bfill");
  return df_synthetic;
}

void exec_mock(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Callable", "Optional"});
  s.np = tr::import_as(m, "numpy", "np");
  s.pd = tr::import_as(m, "pandas", "pd");
  tr::from_import(m, "tessaly.metadata.data_frame_meta", {"DataFrameMeta"});
  tr::from_import(m, "tessaly.common.synthesizer", {"Synthesizer"});

  tr::ClassDef c("MockSynthesizer", "Synthesizer",
                 "Mock synthesizer for testing purposes.\n\n"
                 "It does not learn: it generates data by resampling rows of the given data frame, with "
                 "replacement.\n\n"
                 "Args:\n"
                 "    df_meta: the metadata of the table.\n"
                 "    **kwargs: passed on to the synthesizer base.");
  c.method("__init__", "(self, df_meta: DataFrameMeta, **kwargs)", &mock_init);
  c.method("learn",
           "(self, df_train: pd.DataFrame, num_iterations: Optional[int], "
           "callback: Callable[[object, int, dict], bool] = None, callback_freq: int = 0) -> None",
           &mock_learn,
           {.doc = "Keeps the preprocessed training frame as the pool of rows to draw from.\n\n"
                   "Args:\n"
                   "    df_train: the training frame.\n"
                   "    num_iterations: accepted and not used.\n"
                   "    callback: accepted and never called.\n"
                   "    callback_freq: accepted and not used."});
  c.method("synthesize",
           "(self, num_rows: int, produce_nans: bool = True, progress_callback: Callable[[int], None] = None) "
           "-> pd.DataFrame",
           &mock_synthesize,
           {.doc = "Draws `num_rows` rows from the pool at random, with replacement.\n\n"
                   "Args:\n"
                   "    num_rows: the number of rows, greater than zero.\n"
                   "    produce_nans: when false, missing values are filled from the rows above, then below.\n"
                   "    progress_callback: accepted and never called.\n\n"
                   "Returns:\n"
                   "    The drawn rows, post-processed."});
  // `mock_init` passes this stored class to `super`, so it must be set before an instance is made.
  s.MockSynthesizer = c.create(m);
}

}  // namespace

TR_MODULE(State, exec_mock, "A mock synthesizer that resamples the rows it was given.")
