// tessaly.common.cadmere: the privacy budget of differentially private
// training and the callback that enforces it.
//
//   get_privacy_budget  ε spent after a number of steps of the
//                       Poisson-subsampled Gaussian mechanism
//   CadmereCallback     publishes ε on the model after every batch and stops
//                       training before the budget would be exceeded
//
// The Rényi accountant is reached through the module attribute `tfpr`, an
// adapter offering compute_rdp and get_privacy_spent over dp-accounting; it is
// None when dp-accounting cannot be imported, and only the budget computation
// needs it.
#include <string>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj np, RdpAccountantAdapter, CadmereCallback;
};

State& st(Args& a) { return a.state<State>(); }

constexpr const char* kNoLibrary =
    "tensorflow_privacy is not installed. Please install tessaly with 'pip install tessaly[dp]' to get access to "
    "differential privacy features.";

// The one-step RDP curves kept per (q, noise multiplier, orders).  A training
// run asks for the same curve after every batch; the curve is costly (seconds
// for the fractional orders) while scaling it by the step count is not.
constexpr Py_ssize_t kCachedCurves = 64;

[[noreturn]] void bad_type(const char* name, const char* expected, const Obj& got) {
  Obj msg = Obj::checked(PyUnicode_FromFormat("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                                              name, expected, got.type_name()));
  PyErr_SetObject(PyExc_TypeError, msg.get());
  tr::throw_error();
}

// ============================================================================
// The accountant adapter
Obj adapter_init(Args& a) {
  Obj self = a[0], dp_accounting = a[1];
  self.setattr("_dp", dp_accounting);
  self.setattr("_one_step", tr::new_dict());
  return {};
}

Obj adapter_compute_rdp(Args& a) {
  Obj self = a[0], q = a[1], noise_multiplier = a[2], steps = a[3], orders = a[4];
  Obj dp = self.attr("_dp");
  Obj order_list = tr::list_of(orders);
  auto compose = [&](const Obj& count) {
    Obj event = dp.method("PoissonSampledDpEvent", q, dp.method("GaussianDpEvent", noise_multiplier));
    Obj accountant = dp.attr("rdp").method("RdpAccountant", kw("orders", order_list));
    accountant.method("compose", event, kw("count", count));
    return accountant.attr("rdp");
  };
  int sign = PyObject_RichCompareBool(steps.get(), tr::integer(0).get(), Py_GT);
  if (sign < 0) tr::throw_error();
  if (!sign) {
    if (steps.eq(tr::integer(0)).truthy()) return st(a).np.method("zeros", tr::integer(order_list.len()));
    return compose(steps);  // the accountant's own refusal of a negative count
  }
  Obj cache = self.attr("_one_step");
  if (!PyDict_Check(cache.get())) tr::raise(PyExc_TypeError, "the accountant's curve cache is no dict");
  Obj order_tuple = Obj::checked(PySequence_Tuple(order_list.get()));
  Obj key = Obj::checked(PyTuple_Pack(3, q.get(), noise_multiplier.get(), order_tuple.get()));
  Obj curve = Obj::borrow(PyDict_GetItemWithError(cache.get(), key.get()));
  if (curve.null()) {
    if (PyErr_Occurred()) tr::throw_error();
    curve = compose(tr::integer(1));
    if (PyDict_Size(cache.get()) >= kCachedCurves) PyDict_Clear(cache.get());
    if (PyDict_SetItem(cache.get(), key.get(), curve.get()) < 0) tr::throw_error();
  }
  // composing `steps` identical events multiplies the one-step curve
  return tr::mul(curve, steps);
}

Obj adapter_get_privacy_spent(Args& a) {
  Obj self = a[0], orders = a[1], rdp = a[2], target_delta = a[3];
  Obj spent = self.attr("_dp").attr("rdp").method("compute_epsilon", orders, rdp, target_delta);
  Obj eps = spent.item(0), order = spent.item(1);
  return Obj::checked(PyTuple_Pack(3, eps.get(), target_delta.get(), order.get()));
}

// ============================================================================
// get_privacy_budget
Obj rdp_orders() {
  Obj orders = tr::new_list();
  for (int x = 1; x < 100; ++x) {
    Obj o = tr::floating(x / 10.0 + 1.0);
    if (PyList_Append(orders.get(), o.get()) < 0) tr::throw_error();
  }
  for (int x = 12; x < 512; ++x) {
    Obj o = tr::integer(x);
    if (PyList_Append(orders.get(), o.get()) < 0) tr::throw_error();
  }
  return orders;
}

Obj get_privacy_budget(Args& a) {
  Obj noise_multiplier = a[0], steps = a[1], batch_size = a[2], data_size = a[3], delta = a[4];
  double noise = PyFloat_AsDouble(noise_multiplier.get());
  if (noise == -1.0 && PyErr_Occurred()) tr::throw_error();
  const char* names[3] = {"steps", "batch_size", "data_size"};
  Obj ints[3] = {steps, batch_size, data_size};
  for (int i = 0; i < 3; ++i)
    if (!tr::exact(ints[i], &PyLong_Type)) bad_type(names[i], "int", ints[i]);
  if (!delta.is_none() && !tr::exact(delta, &PyFloat_Type)) bad_type("delta", "float", delta);

  Obj tfpr = tr::get(a.module(), "tfpr");
  if (tfpr.is_none()) tr::raise(PyExc_ValueError, kNoLibrary);
  if (!delta.truthy()) delta = tr::truediv(tr::integer(1), tr::mul(tr::integer(10), data_size));
  Obj q = tr::truediv(batch_size, data_size);
  Obj one = tr::floating(1.0);
  if (one.lt(q).truthy()) q = one;
  Obj orders = rdp_orders();
  Obj rdp = tfpr.method("compute_rdp", kw("q", q), kw("noise_multiplier", noise), kw("steps", steps),
                        kw("orders", orders));
  Obj spent = tfpr.method("get_privacy_spent", orders, rdp, kw("target_delta", delta));
  // a plain float, whatever scalar type the accountant answers with
  return Obj::checked(PyNumber_Float(spent.item(0).get()));
}

// ============================================================================
// CadmereCallback
Obj callback_init(Args& a) {
  Obj self = a[0], epsilon = a[1], noise_multiplier = a[2], delta = a[3], batch_size = a[4], data_size = a[5],
      verbose = a[6];
  // The base's constructor is not run: Keras hands the model over before the
  // first hook.
  self.setattr("max_desired_epsilon", epsilon);
  self.setattr("noise_multiplier", noise_multiplier);
  self.setattr("delta", delta);
  self.setattr("batch_size", batch_size);
  self.setattr("data_size", data_size);
  self.setattr("steps", tr::integer(0));
  self.setattr("_verbose", tr::boolean(verbose.truthy()));
  return {};
}

Obj budget_after(const Obj& module, const Obj& self, const Obj& steps) {
  // looked up at call time, so a replaced module function is honoured
  Obj budget = tr::get(module, "get_privacy_budget");
  return budget.call(self.attr("noise_multiplier"), steps, self.attr("batch_size"), self.attr("data_size"),
                     self.attr("delta"));
}

void print_text(const Obj& line) {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (!out || out == Py_None) tr::raise(PyExc_RuntimeError, "lost sys.stdout");
  Obj::borrow(out).method("write", line);
}

Obj callback_on_train_batch_end(Args& a) {
  Obj self = a[0];
  Obj steps = tr::add(self.attr("steps"), tr::integer(1));
  self.setattr("steps", steps);
  Obj current = Obj::checked(PyNumber_Float(budget_after(a.module(), self, steps).get()));
  Obj model = self.attr("model");
  model.setattr("epsilon", current);
  Obj target = self.attr("max_desired_epsilon");
  // Training stops at the target, and also one step early when the next step
  // would take the budget past it: a model never leaves training above its
  // budget (the first step aside, which nothing can refuse).
  bool stop = current.compare(target, Py_GE).truthy();
  if (!stop) {
    Obj next = budget_after(a.module(), self, tr::add(steps, tr::integer(1)));
    stop = next.gt(target).truthy();
  }
  bool verbose = self.attr("_verbose").truthy();
  if (stop) {
    model.setattr("stop_training", tr::boolean(true));
    if (verbose) print_text(tr::str("Exceeded differential privacy budget, finishing training. "));
  } else if (verbose) {
    Obj spec = tr::str(".3f");
    Obj cur = Obj::checked(PyObject_Format(current.get(), spec.get()));
    Obj tgt = Obj::checked(PyObject_Format(target.get(), spec.get()));
    Obj line = Obj::checked(PyUnicode_FromFormat("epsilon: %U < %U ", cur.get(), tgt.get()));
    print_text(line);
  }
  return {};
}

// ============================================================================
void exec_cadmere(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Optional"});
  tr::import_as(m, "tensorflow", "tf");
  s.np = tr::import("numpy");

  {
    tr::ClassDef c("_RdpAccountantAdapter", "",
                   "The Rényi accountant of the Poisson-subsampled Gaussian mechanism, over dp-accounting.");
    c.method("__init__", "(self, dp_accounting)", &adapter_init);
    c.method("compute_rdp", "(self, q, noise_multiplier, steps, orders)", &adapter_compute_rdp);
    c.method("get_privacy_spent", "(self, orders, rdp, target_delta=None)", &adapter_get_privacy_spent);
    s.RdpAccountantAdapter = c.create(m);
  }
  Obj tfpr = tr::none();
  try {
    Obj dp = tr::import("dp_accounting");
    tr::import("dp_accounting.rdp");
    tfpr = s.RdpAccountantAdapter.call(dp);
  } catch (tr::PyError& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  tr::set(m, "tfpr", tfpr);

  tr::def(m, "get_privacy_budget",
          "(noise_multiplier: float, steps: int, batch_size: int, data_size: int, delta: Optional[float] = None) "
          "-> float",
          &get_privacy_budget,
          {.doc = "Computes the privacy budget spent by differentially private training.\n\n"
                  "Args:\n"
                  "    noise_multiplier: ratio of the standard deviation of the Gaussian noise to the\n"
                  "        l2-sensitivity of the function to which it is added.\n"
                  "    steps: number of training steps.\n"
                  "    batch_size: number of samples in a batch.\n"
                  "    data_size: number of samples in the full data set.\n"
                  "    delta: the delta of (epsilon, delta)-differential privacy; 1 / (10 * data_size) when\n"
                  "        not given.\n\n"
                  "Returns:\n"
                  "    The epsilon spent, as a float.",
           .unchecked = "noise_multiplier, steps, batch_size, data_size, delta"});
  {
    tr::ClassDef c("CadmereCallback", "tf.keras.callbacks.Callback",
                   "Publishes the privacy budget spent on the trained model as `epsilon` after every batch and "
                   "stops training before it exceeds `epsilon`.\n\n"
                   "Args:\n"
                   "    epsilon: the target budget.\n"
                   "    noise_multiplier: noise multiplier of the private optimizer.\n"
                   "    delta: the delta of (epsilon, delta)-differential privacy, or None.\n"
                   "    batch_size: number of samples in a batch.\n"
                   "    data_size: number of samples in the full data set.\n"
                   "    verbose: whether to print the budget after every batch.");
    c.method("__init__", "(self, epsilon, noise_multiplier, delta, batch_size, data_size, verbose=True)",
             &callback_init);
    c.method("on_train_batch_end", "(self, batch, logs=None)", &callback_on_train_batch_end);
    s.CadmereCallback = c.create(m);
  }
}

}  // namespace

TR_MODULE(State, exec_cadmere, "Privacy budget of differentially private training and its training callback.")
