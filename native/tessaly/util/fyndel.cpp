// tessaly.util.fyndel: the built-in example table (100 borrowers, five columns).
// `csv_string` holds the table as CSV text; `get_fyndel()` parses it afresh on
// every call, so callers get independent frames.
#include "tessaly_runtime.hpp"

#include "fyndel_csv.hpp"

using tr::Args;
using tr::Obj;

namespace {

struct State {};

// The module's names are looked up at call time, as a Python function would.
Obj get_fyndel(Args& a) {
  Obj globals = Obj::borrow(PyModule_GetDict(a.module().get()));
  auto lookup = [&](const char* name) {
    Obj value = Obj::borrow(PyDict_GetItemString(globals.get(), name));
    if (value.null()) {
      PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
      tr::throw_error();
    }
    return value;
  };
  Obj pd = lookup("pd"), string_io = lookup("StringIO"), text = lookup("csv_string");
  // pandas' default float parser can miss the written double by one unit in
  // the last place ("0.006799093000000001" read as 0.006799093); the text is
  // written in shortest round-trip form, so it is read back exactly.
  return pd.method("read_csv", string_io.call(text), tr::kw("index_col", 0),
                   tr::kw("float_precision", "round_trip"));
}

void exec_fyndel(const Obj& m, State&) {
  tr::from_import(m, "io", {"StringIO"});
  tr::import_as(m, "pandas", "pd");
  tr::def(m, "get_fyndel", "()", &get_fyndel);
  m.setattr("csv_string", Obj::checked(PyUnicode_FromString(kFyndelCsv)));
}

}  // namespace

TR_MODULE(State, exec_fyndel, nullptr)
