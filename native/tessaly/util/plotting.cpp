// tessaly.util.plotting: axes_grid, a titled grid of axes inside one figure cell.
//
// The cell's own axes is switched off and subdivided; each column gets a
// heading (an axes that spans the column and carries only its title), each
// row a y-axis label on its first axes.  Axes of one row can share their y
// scale with the row's first axes; below the first row every axes shares its
// x scale with the top axes of its column.
#include <vector>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {};

// sgs[row, col] with `None` standing for the whole-range slice ':'
Obj cell(const Obj& sgs, const Obj& row, const Obj& col) {
  Obj key = Obj::checked(PyTuple_Pack(2, row.get(), col.get()));
  return sgs.item(key);
}

Obj all() { return Obj::checked(PySlice_New(nullptr, nullptr, nullptr)); }

Obj to_list(const std::vector<Obj>& items) {
  Obj out = tr::new_list();
  for (const Obj& o : items)
    if (PyList_Append(out.get(), o.get()) < 0) tr::throw_error();
  return out;
}

Obj axes_grid(Args& a) {
  Obj ax = a[0], col_titles = a[1], row_titles = a[2];
  bool sharey = a[3].truthy();
  Obj kwargs = a[4];
  const Py_ssize_t cols = col_titles.len(), rows = row_titles.len();
  // An empty title list is refused before the caller's axes is touched,
  // also when Python runs with -O.
  if (cols == 0 || rows == 0) tr::raise(PyExc_AssertionError);

  ax.method("set_axis_off");
  Obj sgs = Obj::checked(PyObject_Call(ax.method("get_subplotspec").attr("subgridspec").get(),
                                       Obj::checked(Py_BuildValue("(nn)", rows, cols)).get(),
                                       Obj::checked(PyDict_Copy(kwargs.get())).get()));
  Obj fig = ax.attr("figure");
  // The titles are read by index each time: a list may change while
  // matplotlib runs, and an item is only held while it is in use.
  auto col_title = [&](Py_ssize_t c) { return col_titles.item(tr::integer(c)); };
  auto row_title = [&](Py_ssize_t r) { return row_titles.item(tr::integer(r)); };

  std::vector<Obj> col_axes;
  Obj first = fig.method("add_subplot", cell(sgs, all(), tr::integer(0)));
  first.method("set_title", col_title(0));
  col_axes.push_back(first);
  Obj sy = sharey ? first : tr::none();
  for (Py_ssize_t c = 1; c < cols; ++c) {
    Obj axc = fig.method("add_subplot", cell(sgs, all(), tr::integer(c)), kw("sharey", sy));
    axc.method("set_title", col_title(c));
    col_axes.push_back(axc);
  }

  if (rows == 1) {
    first.method("set_ylabel", row_title(0));
    return to_list(col_axes);
  }
  for (const Obj& axc : col_axes) axc.method("set_axis_off");

  if (cols == 1) {
    std::vector<Obj> out;
    Obj top = fig.method("add_subplot", cell(sgs, tr::integer(0), tr::integer(0)));
    top.method("set_ylabel", row_title(0));
    out.push_back(top);
    for (Py_ssize_t r = 1; r < rows; ++r) {
      Obj axr = fig.method("add_subplot", cell(sgs, tr::integer(r), tr::integer(0)), kw("sharex", top));
      axr.method("set_ylabel", row_title(r));
      out.push_back(axr);
    }
    return to_list(out);
  }

  Obj result = tr::new_list();
  std::vector<Obj> top_row;
  Obj origin = fig.method("add_subplot", cell(sgs, tr::integer(0), tr::integer(0)));
  origin.method("set_ylabel", row_title(0));
  top_row.push_back(origin);
  sy = sharey ? origin : tr::none();
  for (Py_ssize_t c = 1; c < cols; ++c)
    top_row.push_back(fig.method("add_subplot", cell(sgs, tr::integer(0), tr::integer(c)), kw("sharey", sy)));
  result.method("append", to_list(top_row));
  for (Py_ssize_t r = 1; r < rows; ++r) {
    std::vector<Obj> row;
    Obj lead = fig.method("add_subplot", cell(sgs, tr::integer(r), tr::integer(0)), kw("sharex", top_row[0]));
    lead.method("set_ylabel", row_title(r));
    row.push_back(lead);
    sy = sharey ? lead : tr::none();
    for (Py_ssize_t c = 1; c < cols; ++c)
      row.push_back(fig.method("add_subplot", cell(sgs, tr::integer(r), tr::integer(c)), kw("sharex", top_row[c]),
                               kw("sharey", sy)));
    result.method("append", to_list(row));
  }
  return result;
}

void exec_plotting(const Obj& m, State&) {
  tr::from_import(m, "typing", {"List", "Union"});
  tr::import_as(m, "matplotlib", "mpl");
  tr::from_import(m, "matplotlib.axes", {"Axes", "SubplotBase"});
  tr::def(m, "axes_grid",
          "(ax: Union[Axes, SubplotBase], col_titles: List[str], row_titles: List[str], sharey: bool = True, "
          "**kwargs)",
          &axes_grid,
          tr::Opts{.doc = "Split the figure cell of `ax` into a titled grid of axes.\n\n"
                          "Args:\n"
                          "    ax: Axes whose subplot cell is subdivided; it is switched off.\n"
                          "    col_titles: One title per grid column.\n"
                          "    row_titles: One y-axis label per grid row.\n"
                          "    sharey: Axes of one row share the y scale of the row's first axes.\n"
                          "    **kwargs: Passed to `subgridspec` of the cell: wspace, hspace, height_ratios,\n"
                          "        width_ratios.\n\n"
                          "Returns:\n"
                          "    A flat list of axes for one row or one column, else a list of row lists."});
}

}  // namespace

TR_MODULE(State, exec_plotting, nullptr)
