// tessaly.complex.ploven: several tables linked by primary and foreign keys.
//
//   PlovenSynthesizer(Synthesizer)   one single-table synthesizer per table,
//                                    learned and generated parents first
//   PrimaryKey                       the key link of one parent key column:
//                                    k-means clusters of the parents' latent
//                                    means, id -> code and code -> ids maps
//   ForeignKey                       a link from a parent key column meta to a
//                                    child foreign-key column meta
//
// A child never learns parent ids.  Each of its foreign-key columns is learned
// as the cluster code of the parent row it points to; after generation every
// code is replaced by the id of a generated parent row of that cluster.
//
// Per-row work (the catmap, the code chooser) runs on numpy buffers or as
// whole-column numpy operations; Python objects are touched outside the loops.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <vector>

#include "tessaly_runtime.hpp"

using tr::Args;
using tr::kw;
using tr::Obj;

namespace {

struct State {
  Obj PlovenSynthesizer, PrimaryKey, ForeignKey;
};

State& st(Args& a) { return a.state<State>(); }

// module globals are read at call time (tr::global)
constexpr auto& g = tr::global;


void append(const Obj& list, const Obj& item) {
  if (PyList_Append(list.get(), item.get()) < 0) tr::throw_error();
}

// list.index-free membership by identity: key links compare by identity.
bool holds_identical(const Obj& list, const Obj& item) {
  for (const Obj& x : tr::items(list))
    if (x.is(item)) return true;
  return false;
}

long long as_ll(const Obj& o) { return Obj::checked(PyNumber_Index(o.get())).as_ll(); }

Obj slice(Py_ssize_t start, Py_ssize_t stop) {
  Obj s = tr::integer(start), e = tr::integer(stop);
  return Obj::checked(PySlice_New(s.get(), e.get(), nullptr));
}
Obj all_rows() { return Obj::checked(PySlice_New(nullptr, nullptr, nullptr)); }

// A 2-D float64 C-contiguous copy (or view) of `x`.
Obj as_matrix(const Args& a, const Obj& x) {
  Obj np = g(a, "np");
  Obj m = np.method("ascontiguousarray", x, kw("dtype", np.attr("float64")));
  if (as_ll(m.attr("ndim")) != 2) tr::raise(PyExc_ValueError, "features must be a two-dimensional array");
  return m;
}

// frame[col] = value.  pandas takes a frame whose reference count is that
// low for a temporary of a chained assignment and warns; a frame held by C
// code has no Python frame referring to it, so a second reference is held.
void set_column(const Obj& frame, const Obj& col, const Obj& value) {
  Obj held = frame;
  held.setitem(col, value);
}

std::pair<Py_ssize_t, Py_ssize_t> shape2(const Obj& m) {
  Obj shape = m.attr("shape");
  return {static_cast<Py_ssize_t>(as_ll(shape.item(0))), static_cast<Py_ssize_t>(as_ll(shape.item(1)))};
}

// ---------------------------------------------------------------------------
// PrimaryKey

Obj pk_init(Args& a) {
  Obj self = a[0], pk = a[1], fks = a[2], codes = a[3];
  self.setattr("_pk", pk);
  self.setattr("_fks", fks);
  Py_ssize_t n = pk.attr("categories").len();
  long long c = codes.as_ll();
  self.setattr("codes", tr::integer(c < n ? c : n));
  self.setattr("catmap", tr::new_dict());
  self.setattr("whiten_scales", tr::none());
  return {};
}

Obj pk_add_foreign_key(Args& a) {
  Obj self = a[0], fk = a[1];
  append(self.attr("_fks"), fk);
  return {};
}

Obj pk_primary_key(Args& a) { return a[0].attr("_pk").attr("name"); }
Obj pk_primary_meta(Args& a) { return a[0].attr("_pk"); }
Obj pk_foreign_metas(Args& a) { return a[0].attr("_fks"); }

Obj pk_foreign_keys(Args& a) {
  Obj out = tr::new_list();
  for (const Obj& m : tr::items(a[0].attr("_fks"))) append(out, m.attr("name"));
  return out;
}

Obj pk_repr(Args& a) {
  Obj self = a[0];
  Obj fks = self.attr("foreign_keys");
  return tr::join_text({"PrimaryKey(", self.attr("primary_key"), "<->[", fks, "])"});
}

// features / whiten_scales, column by column.
Obj whiten(const Args& a, const Obj& self, const Obj& features) {
  return tr::truediv(as_matrix(a, features), self.attr("whiten_scales"));
}

// The nearest centre of every row, as an int64 array (first result of vq).
Obj nearest_codes(const Args& a, const Obj& whitened, const Obj& book) {
  Obj result = g(a, "cluster").method("vq", whitened, book);
  return result.item(0);
}

Obj pk_cluster(Args& a) {
  Obj self = a[0], features = a[1], labels = a[2];
  Obj np = g(a, "np");
  Obj x = as_matrix(a, features);
  Obj std_ = x.method("std", kw("axis", 0));
  // a constant latent dimension keeps its raw values
  Obj zero = std_.eq(tr::floating(0.0));
  std_.setitem(zero, 1.0);
  self.setattr("whiten_scales", std_);
  Obj whitened = whiten(a, self, x);
  Obj book = g(a, "cluster").method("kmeans", whitened, self.attr("codes")).item(0);
  self.setattr("_book", book);
  Obj row_codes = nearest_codes(a, whitened, book);
  self.setattr("codes", tr::integer(book.len()));
  // id -> code, the last row of a repeated id wins (dict of zip does that)
  Obj zipped = tr::builtin("zip").call(labels, row_codes);
  self.setattr("map", tr::builtin("dict").call(zipped));
  return {};
}

Obj pk_learn_catmap(Args& a) {
  Obj self = a[0], features = a[1], labels = a[2];
  Obj catmap = tr::new_dict();
  self.setattr("catmap", catmap);
  if (self.attr("whiten_scales").is_none())
    tr::raise(PyExc_ValueError, "Tried to learn the category map without calling cluster().");
  Obj book = self.attr("_book");
  Obj whitened = whiten(a, self, features);
  Obj row_codes = nearest_codes(a, whitened, book);
  Obj np = g(a, "np");
  Obj codes64 = np.method("ascontiguousarray", row_codes, kw("dtype", np.attr("int64")));
  std::vector<Obj> ids = tr::items(labels);
  Py_ssize_t n_codes = codes64.len();
  Py_ssize_t n = std::min<Py_ssize_t>(n_codes, static_cast<Py_ssize_t>(ids.size()));
  Py_ssize_t centres = book.len();
  // one list per code, keys inserted in the order of their first row; the
  // key is the routine's own scalar for that row
  std::vector<Obj> lists(static_cast<size_t>(centres));
  tr::Buffer buf(codes64, PyBUF_C_CONTIGUOUS);
  const int64_t* code = buf.rows<int64_t>(n_codes, "row codes of unexpected length");
  for (Py_ssize_t i = 0; i < n; ++i) {
    int64_t c = code[i];
    if (c < 0 || c >= centres) tr::raise(PyExc_ValueError, "row code outside the codebook");
    Obj& list = lists[static_cast<size_t>(c)];
    if (list.null()) {
      list = tr::new_list();
      Obj key = Obj::checked(PySequence_GetItem(row_codes.get(), i));
      catmap.setitem(key, list);
    }
    append(list, ids[static_cast<size_t>(i)]);
  }
  return {};
}

Obj pk_sample_clusters(Args& a) {
  Obj self = a[0], max_tries_obj = a[1];
  Obj book = self.attr("_book");
  Obj np = g(a, "np");
  Obj rng = np.attr("random").method("default_rng");
  Obj centres = as_matrix(a, book);
  auto [N, d] = shape2(centres);
  long long max_tries = as_ll(max_tries_obj);
  Obj out = np.method("zeros", Obj::checked(Py_BuildValue("(nn)", N, d)));
  std::vector<double> radius(static_cast<size_t>(N));
  {
    tr::Buffer cb(centres, PyBUF_C_CONTIGUOUS);
    const double* c = cb.rows<double>(N * d, "codebook of unexpected size");
    for (Py_ssize_t i = 0; i < N; ++i) {
      double nearest = std::numeric_limits<double>::infinity();
      for (Py_ssize_t j = 0; j < N; ++j) {
        if (i == j) continue;
        double s = 0.0;
        for (Py_ssize_t k = 0; k < d; ++k) {
          double diff = c[i * d + k] - c[j * d + k];
          s += diff * diff;
        }
        nearest = std::min(nearest, std::sqrt(s));
      }
      // A lone centre has no neighbour: its sample is the centre itself
      // (an infinite radius would decode to non-finite latent values).
      radius[static_cast<size_t>(i)] = std::isfinite(nearest) ? 0.5 * nearest : 0.0;
    }
  }
  for (Py_ssize_t k = 0; k < N; ++k) {
    double r = radius[static_cast<size_t>(k)];
    bool accepted = false;
    std::vector<double> z(static_cast<size_t>(d), 0.0);
    // draws come in blocks; the first accepted one in draw order is taken, so
    // the result is that of one draw at a time
    long long left = max_tries;
    while (left > 0 && !accepted) {
      long long block = left < 256 ? left : 256;
      left -= block;
      Obj draws = np.method("ascontiguousarray",
                            rng.method("normal", kw("scale", 0.25 * r),
                                       kw("size", Obj::checked(Py_BuildValue("(Ln)", block, d)))));
      tr::Buffer db(draws, PyBUF_C_CONTIGUOUS);
      const double* v = db.rows<double>(block * d, "draws of unexpected size");
      for (long long t = 0; t < block && !accepted; ++t) {
        double s = 0.0;
        for (Py_ssize_t i = 0; i < d; ++i) s += v[t * d + i] * v[t * d + i];
        if (std::sqrt(s) <= r) {
          accepted = true;
          for (Py_ssize_t i = 0; i < d; ++i) z[static_cast<size_t>(i)] = v[t * d + i];
        }
      }
    }
    if (!accepted) {
      Obj dir = np.method("ascontiguousarray", rng.method("normal", kw("size", d)));
      tr::Buffer vb(dir, PyBUF_C_CONTIGUOUS);
      const double* v = vb.rows<double>(d, "draws of unexpected size");
      double s = 0.0;
      for (Py_ssize_t i = 0; i < d; ++i) s += v[i] * v[i];
      double norm = std::sqrt(s);
      for (Py_ssize_t i = 0; i < d; ++i) z[static_cast<size_t>(i)] = norm > 0 ? 0.5 * r * v[i] / norm : 0.0;
    }
    tr::Buffer cb(centres, PyBUF_C_CONTIGUOUS);
    tr::Buffer ob(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    const double* c = cb.rows<double>(N * d, "codebook of unexpected size");
    double* o = ob.rows<double>(N * d, "output of unexpected size");
    for (Py_ssize_t i = 0; i < d; ++i) o[k * d + i] = c[k * d + i] + z[static_cast<size_t>(i)];
  }
  return tr::mul(out, self.attr("whiten_scales"));
}

// ---------------------------------------------------------------------------
// ForeignKey

Obj fk_init(Args& a) {
  Obj self = a[0], pk = a[1], fk = a[2];
  self.setattr("_pk", pk);
  self.setattr("_fk", fk);
  return {};
}
Obj fk_primary_key(Args& a) { return a[0].attr("_pk").attr("name"); }
Obj fk_primary_meta(Args& a) { return a[0].attr("_pk"); }
Obj fk_foreign_key(Args& a) { return a[0].attr("_fk").attr("name"); }
Obj fk_foreign_meta(Args& a) { return a[0].attr("_fk"); }
Obj fk_repr(Args& a) {
  Obj self = a[0];
  return tr::join_text({"ForeignKey(", self.attr("primary_key"), "<->", self.attr("foreign_key"), ")"});
}

// ---------------------------------------------------------------------------
// PlovenSynthesizer: construction and table rounds

// The key links of a parent table, one per key column that a foreign key
// names, in the order of the first foreign key naming each.
Obj key_links(const Obj& self, const Obj& table) {
  Obj links = self.attr("_key_links");
  PyObject* v = PyDict_GetItemWithError(links.get(), table.get());  // borrowed
  if (!v) {
    if (PyErr_Occurred()) tr::throw_error();
    return tr::new_list();
  }
  return Obj::borrow(v);
}

// The foreign-key metas of `link` that belong to table `name`.
std::vector<Obj> own_foreign_metas(const Obj& link, const Obj& name) {
  std::vector<Obj> out;
  for (const Obj& m : tr::items(link.attr("foreign_metas")))
    if (m.attr("df_name").eq(name).truthy()) out.push_back(m);
  return out;
}

Obj code_meta(const Args& a, const Obj& name, long long codes) {
  Obj np = g(a, "np"), Integer = g(a, "Integer");
  Obj cats = np.method("arange", codes, kw("dtype", np.attr("int64")));
  Obj unit_name = tr::join_text({"diff_", name});
  Obj unit = Integer.call(unit_name, kw("categories", np.method("array", Obj::checked(Py_BuildValue("[ii]", 0, 1)),
                                                                kw("dtype", np.attr("int64")))));
  return Integer.call(name, kw("categories", cats), kw("unit_meta", unit), kw("nan_freq", 0.0));
}

// The engine of a child table learns its rows given the parent cluster that
// its code columns name: tens of codes, each tied to its own values of the
// other columns.  Under a light KL weight the codes' regions of the latent
// space lie apart, and draws from the prior between them decode to values of
// one code under another; a deeper stack keeps each code's values apart.  On
// 200 parents / 800 children with corr(child y, parent x) 0.995 (50 codes,
// 2 000 steps) a weight of 0.1 and 2 layers gave 0.86-0.88, 0.3 and 3 layers
// 0.92-0.93 (4 layers no better for a quarter more time per generated row);
// with more noise in y (real 0.81) 0.79-0.81, where a weight of 1 overshot to
// 0.92 and 2 lost the codes altogether.  A heavier weight or a deeper stack
// of the caller's stays; a residual network keeps its shape.
constexpr double kChildBeta = 0.3;
constexpr long long kChildLayers = 3;

Obj child_engine_config(const Args& a, const Obj& config) {
  Obj changes = tr::new_dict();
  if (config.attr("beta").as_double() < kChildBeta) changes.setitem("beta", tr::floating(kChildBeta));
  Obj layers = config.attr("num_layers");
  if (layers.truthy() && as_ll(layers) < kChildLayers) changes.setitem("num_layers", tr::integer(kChildLayers));
  if (!changes.truthy()) return config;
  Obj args = Obj::checked(PyTuple_Pack(1, config.get()));
  return Obj::checked(PyObject_Call(g(a, "dataclasses").attr("replace").get(), args.get(), changes.get()));
}

// How many clusters a parent key's rows are grouped into.  A child learns
// its rows given its parent's cluster, so it keeps of the parent only what a
// cluster holds in common: of a middle table of 800 rows in 50 clusters the
// grandchild kept corr(grandchild z, middle y) 0.87-0.90 against 0.994 real,
// in 100 clusters (8 rows each) 0.92-0.96.  Small parents keep 50 clusters,
// so a child still sees each code often enough to learn it; large ones stop
// at 100, which bounds the k-means work and the child's code categories.
constexpr long long kRowsPerCluster = 8, kMinClusters = 50, kMaxClusters = 100;

long long cluster_count(const Obj& primary_meta) {
  long long ids = static_cast<long long>(primary_meta.attr("categories").len());
  return std::clamp(ids / kRowsPerCluster, kMinClusters, kMaxClusters);
}

void compute_rounds(const Obj& self) {
  Obj dependencies = self.attr("dependencies");
  Obj order = tr::new_list();
  std::vector<Obj> unsorted = tr::items(self.attr("df_metas"));
  std::vector<Obj> rest;
  for (const Obj& name : unsorted) {
    if (dependencies.contains(name)) rest.push_back(name);
    else append(order, name);
  }
  Obj rounds = tr::new_list();
  append(rounds, tr::list_of(order));
  while (!rest.empty()) {
    std::vector<Obj> to_move, stay;
    for (const Obj& name : rest) {
      bool ready = true;
      for (const Obj& parent : tr::items(dependencies.item(name)))
        if (!order.contains(parent)) { ready = false; break; }
      (ready ? to_move : stay).push_back(name);
    }
    if (to_move.empty()) tr::raise(PyExc_ValueError, "Encountered circular dependency in foreign keys.");
    Obj round = tr::new_list();
    for (const Obj& name : to_move) {
      append(round, name);
      append(order, name);
    }
    append(rounds, round);
    rest = std::move(stay);
  }
  self.setattr("order", order);
  self.setattr("rounds", rounds);
}

Obj ploven_init(Args& a) {
  Obj self = a[0], df_metas = a[1], foreign_keys = a[2], type_overrides = a[3], config = a[4];
  if (config.is_none()) config = g(a, "PlurionConfig").call();
  if (!type_overrides.truthy()) type_overrides = tr::new_list();
  Obj dependencies = tr::new_dict();
  self.setattr("dependencies", dependencies);
  self.setattr("foreign_keys", foreign_keys);
  Obj copies = tr::new_dict();
  for (const Obj& name : tr::items(df_metas)) copies.setitem(name, df_metas.item(name).method("copy"));
  for (const Obj& name : tr::items(copies)) {
    Obj copy = copies.item(name);
    copy.setattr("primary_key", tr::none());
    copy.setattr("foreign_keys", tr::new_list());
    for (const Obj& child : tr::items(copy.attr("children"))) child.setattr("df_name", name);
  }
  self.setattr("df_metas", copies);
  self.setattr("_child_counts", tr::new_dict());
  Obj links_by_table = tr::new_dict();
  self.setattr("_key_links", links_by_table);
  Obj PrimaryKey = st(a).PrimaryKey;

  for (const Obj& fk : tr::items(foreign_keys)) {
    Obj primary_meta = fk.attr("primary_meta"), foreign_meta = fk.attr("foreign_meta");
    Obj parent = primary_meta.attr("df_name"), child = foreign_meta.attr("df_name");
    Obj parent_copy = copies.item(parent);
    // One link per key column of the parent: a foreign key naming another
    // key column of the same table must not be coded with the first one's
    // clusters and ids.
    Obj links = key_links(self, parent);
    Obj link;
    Obj key_name = primary_meta.attr("name");
    for (const Obj& l : tr::items(links))
      if (l.attr("primary_key").eq(key_name).truthy()) { link = l; break; }
    if (link.null()) {
      link = PrimaryKey.call(primary_meta, tr::new_list(), tr::integer(cluster_count(primary_meta)));
      append(links, link);
      links_by_table.setitem(parent, links);
      if (parent_copy.attr("primary_key").is_none()) parent_copy.setattr("primary_key", link);
    }
    link.method("add_foreign_key", foreign_meta);
    Obj child_copy = copies.item(child);
    Obj child_links = child_copy.attr("foreign_keys");
    if (!holds_identical(child_links, link)) append(child_links, link);
    if (!dependencies.contains(child)) {
      Obj parents = tr::new_list();
      append(parents, parent);
      dependencies.setitem(child, parents);
    } else {
      Obj parents = dependencies.item(child);
      if (!parents.contains(parent)) append(parents, parent);
    }
    Obj fk_name = fk.attr("foreign_key");
    child_copy.setitem(fk_name, code_meta(a, fk_name, as_ll(link.attr("codes"))));
  }

  Obj synthesizers = tr::new_dict();
  Obj Plurion = g(a, "PlurionSynthesizer"), DeepCategorical = g(a, "DeepCategorical");
  Obj child_config = child_engine_config(a, config);
  for (const Obj& name : tr::items(copies)) {
    Obj copy = copies.item(name);
    Obj overrides = tr::new_list();
    Obj overridden = tr::new_list();
    for (const Obj& o : tr::items(type_overrides))
      if (copy.contains(o.attr("name"))) {
        append(overrides, o);
        append(overridden, o.attr("name"));
      }
    // A code column names a parent cluster: its values are labels, not
    // magnitudes, and the child's other columns must be learned given them,
    // so the engine learns it as a category whatever the number of codes.
    for (const Obj& link : tr::items(copy.attr("foreign_keys")))
      for (const Obj& m : own_foreign_metas(link, name)) {
        Obj col = m.attr("name");
        if (overridden.contains(col)) continue;
        append(overrides, DeepCategorical.call(copy.item(col)));
        append(overridden, col);
      }
    Obj own = copy.attr("foreign_keys").truthy() ? child_config : config;
    synthesizers.setitem(name, Plurion.call(copy, kw("type_overrides", overrides), kw("config", own)));
  }
  self.setattr("_synthesizers", synthesizers);
  compute_rounds(self);
  return {};
}

// ---------------------------------------------------------------------------
// PlovenSynthesizer: learning and generation

// The latent means of `frame` under `synth`, one row per table row.
Obj latent_features(const Args& a, const Obj& synth, const Obj& frame) {
  Obj encoded = synth.method("_encode", frame);
  long long L = as_ll(synth.attr("config").attr("latent_size"));
  Obj key = Obj::checked(PyTuple_Pack(2, all_rows().get(), slice(0, static_cast<Py_ssize_t>(L)).get()));
  Obj np = g(a, "np");
  return np.method("array", encoded.attr("iloc").item(key).method("to_numpy"), kw("dtype", np.attr("float64")));
}

// The key of a child column's learned counts: (table, column).
Obj count_key(const Obj& table, const Obj& col) { return Obj::checked(PyTuple_Pack(2, table.get(), col.get())); }

// The children per parent row that a child column shows in the training
// tables: an int64 array over the parent's rows, 0 for a row no child names.
Obj learned_child_counts(const Args& a, const Obj& link, const Obj& parent_frame, const Obj& child_ids) {
  Obj np = g(a, "np");
  Obj ids = parent_frame.item(link.attr("primary_key"));
  Obj counts = child_ids.method("value_counts").method("reindex", ids, kw("fill_value", 0));
  return np.method("ascontiguousarray", counts.method("to_numpy"), kw("dtype", np.attr("int64")));
}

Obj ploven_learn(Args& a) {
  Obj self = a[0], dfs = a[1], num_iterations = a[2];
  Obj work = tr::builtin("dict").call(dfs);
  Obj copies = self.attr("df_metas"), synths = self.attr("_synthesizers");
  Obj child_counts = tr::new_dict();
  self.setattr("_child_counts", child_counts);
  for (const Obj& round : tr::items(self.attr("rounds"))) {
    for (const Obj& name : tr::items(round)) {
      Obj copy = copies.item(name);
      Obj child_links = copy.attr("foreign_keys");
      Obj frame = work.item(name);
      if (child_links.truthy()) {
        Obj mapped = frame.method("copy");
        for (const Obj& link : tr::items(child_links)) {
          Obj id_to_code = link.attr("map");
          Obj parent_frame = work.item(link.attr("primary_meta").attr("df_name"));
          for (const Obj& m : own_foreign_metas(link, name)) {
            Obj col = m.attr("name");
            child_counts.setitem(count_key(name, col),
                                 learned_child_counts(a, link, parent_frame, mapped.item(col)));
            set_column(mapped, col, mapped.item(col).method("map", id_to_code));
          }
        }
        work.setitem(name, mapped);
        frame = mapped;
      }
      Obj synth = synths.item(name);
      synth.method("learn", frame, kw("num_iterations", num_iterations));
      Obj links = key_links(self, name);
      if (links.truthy()) {
        Obj features = latent_features(a, synth, frame);
        for (const Obj& link : tr::items(links)) link.method("cluster", features, frame.item(link.attr("primary_key")));
      }
    }
  }
  return {};
}

// Swaps of counts between clusters that bring every cluster's counts nearer
// to the children generated with its code.  `got` holds the counts of each
// cluster, sorted; `gap` the children of each cluster less its counts' sum.
// A swap between a cluster short of room (gap > 0) and one with room to
// spare (gap < 0) moves d = a - b of room, a count a of the latter for a
// count b of the former; it spares min(d, t, t + h - d) children a move to
// another cluster (t and h the smaller and the larger of the two gaps'
// sizes).  A few passes of the best swap per pair of clusters.
constexpr int kSwapPasses = 4;

void balance_counts(std::vector<std::vector<int64_t>>& got, std::vector<int64_t>& gap) {
  size_t K = got.size();
  for (int pass = 0; pass < kSwapPasses; ++pass) {
    bool moved = false;
    for (size_t j = 0; j < K; ++j) {
      for (size_t k = 0; k < K && gap[j] > 0; ++k) {
        if (gap[k] >= 0) continue;
        int64_t t = std::min(gap[j], -gap[k]), h = std::max(gap[j], -gap[k]);
        const std::vector<int64_t>& short_of = got[j];
        const std::vector<int64_t>& spare = got[k];
        int64_t best = 0, best_a = 0, best_b = 0;
        for (size_t ia = 0; ia < spare.size() && best < t; ++ia) {
          int64_t a = spare[ia];
          if (ia > 0 && a == spare[ia - 1]) continue;
          // the counts of `short_of` on either side of a - t
          auto at = std::lower_bound(short_of.begin(), short_of.end(), a - t);
          for (int side = 0; side < 2; ++side) {
            if (side == 1) {
              if (at == short_of.begin()) break;
              --at;
            } else if (at == short_of.end()) {
              continue;
            }
            int64_t d = a - *at;
            if (d <= 0) continue;
            int64_t gain = std::min({d, t, t + h - d});
            if (gain > best) best = gain, best_a = a, best_b = *at;
          }
        }
        if (best <= 0) continue;
        auto swap_in = [](std::vector<int64_t>& v, int64_t out, int64_t in) {
          v.erase(std::lower_bound(v.begin(), v.end(), out));
          v.insert(std::lower_bound(v.begin(), v.end(), in), in);
        };
        swap_in(got[k], best_a, best_b);
        swap_in(got[j], best_b, best_a);
        gap[j] -= best_a - best_b;
        gap[k] += best_a - best_b;
        moved = true;
      }
    }
    if (!moved) break;
  }
}

// Replaces every code of `codes` by the id of a generated parent row of that
// code.  A code the catmap lacks (a missing value, a code above the
// codebook's last) first becomes a uniformly chosen known code.
//
// How many children each generated parent row gets follows the training
// tables (`learned`, from learned_child_counts): the generated rows take
// evenly spaced quantiles of the real counts (each real count once when the
// numbers of rows agree), scaled to the children generated and rounded by
// largest remainders.  Which row takes which count follows the child
// engine: the counts go largest first, each to the cluster with the most
// children left per row still without a count, and swaps between clusters
// (balance_counts) bring every cluster's counts near the children generated
// with its code.  A cluster's children fill its rows' counts and may go one
// above each; those beyond go to the nearest clusters (by centre) with
// counts left unfilled, and rows of a cluster with fewer children than
// counts take one less in turn.  So no row gets more than one child above
// its count, and the counts keep the real spread whatever the sampling noise
// of either engine in the sizes of the clusters.  Within a cluster the
// counts and the children are dealt in random order.  Without learned counts
// every row counts the same.  Draws use numpy's global generator.
Obj choose_ids(const Args& a, const Obj& link, const Obj& codes, const Obj& learned) {
  Obj np = g(a, "np"), pd = g(a, "pd");
  Obj catmap = link.attr("catmap");
  std::vector<Obj> keys = tr::items(catmap);
  if (keys.empty()) tr::raise(PyExc_ValueError, "The parent table has no generated rows to refer to.");
  size_t K = keys.size();
  Obj key_list = tr::new_list(), flat = tr::new_list();
  std::vector<int64_t> offsets, lengths, key_code;
  for (const Obj& k : keys) {
    append(key_list, k);
    key_code.push_back(static_cast<int64_t>(as_ll(k)));
    Obj ids = catmap.item(k);
    offsets.push_back(static_cast<int64_t>(flat.len()));
    for (const Obj& id : tr::items(ids)) append(flat, id);
    Py_ssize_t count = ids.len();
    if (count == 0)
      tr::raise(PyExc_ValueError, tr::join_text({"Cluster code ", k, " of the parent key ", link.attr("primary_key"),
                                                 " holds no generated parent row."}));
    lengths.push_back(static_cast<int64_t>(count));
  }
  Py_ssize_t n = codes.len();
  Py_ssize_t slots = flat.len();
  Obj which = np.method("ascontiguousarray",
                        pd.attr("Index").call(key_list).method("get_indexer", codes.method("to_numpy")),
                        kw("dtype", np.attr("int64")));
  Obj fallback = np.method("ascontiguousarray",
                           np.attr("random").method("randint", 0, static_cast<long long>(K), kw("size", n)),
                           kw("dtype", np.attr("int64")));
  // two uniforms per generated parent row (the orders of its cluster's rows
  // for the counts and for one more or one less), one per child (the dealing
  // order)
  Obj u = np.method("ascontiguousarray", np.attr("random").method("random", kw("size", 2 * slots + n)));

  // the real counts, sorted
  std::vector<int64_t> real;
  if (!learned.null() && !learned.is_none()) {
    Obj counts = np.method("ascontiguousarray", learned, kw("dtype", np.attr("int64")));
    tr::Buffer nb(counts, PyBUF_C_CONTIGUOUS);
    Py_ssize_t m = nb.count<int64_t>();
    const int64_t* v = nb.rows<int64_t>(m, "learned counts of unexpected length");
    real.reserve(static_cast<size_t>(m));
    for (Py_ssize_t i = 0; i < m; ++i) real.push_back(std::max<int64_t>(v[i], 0));
    std::sort(real.begin(), real.end());
  }
  // distances between the clusters' centres, nearest first, in the latent
  // space itself: whitening would give the dimensions the engine leaves
  // unused as much say as those that carry the rows
  std::vector<std::vector<size_t>> nearest(K);
  {
    Obj book = as_matrix(a, tr::mul(link.attr("_book"), link.attr("whiten_scales")));
    auto [rows, d] = shape2(book);
    tr::Buffer bb(book, PyBUF_C_CONTIGUOUS);
    const double* c = bb.rows<double>(rows * d, "codebook of unexpected size");
    std::vector<double> dist(K);
    for (size_t k = 0; k < K; ++k) {
      for (size_t j = 0; j < K; ++j) {
        double s2 = 0.0;
        int64_t x = key_code[k], y = key_code[j];
        if (x >= 0 && y >= 0 && x < rows && y < rows)
          for (Py_ssize_t t = 0; t < d; ++t) {
            double diff = c[x * d + t] - c[y * d + t];
            s2 += diff * diff;
          }
        dist[j] = s2;
      }
      nearest[k].resize(K);
      for (size_t j = 0; j < K; ++j) nearest[k][j] = j;
      std::stable_sort(nearest[k].begin(), nearest[k].end(), [&](size_t x, size_t y) { return dist[x] < dist[y]; });
    }
  }

  Obj pick = np.method("empty", n, kw("dtype", np.attr("int64")));
  {
    tr::Buffer wb(which, PyBUF_C_CONTIGUOUS), fb(fallback, PyBUF_C_CONTIGUOUS), ub(u, PyBUF_C_CONTIGUOUS);
    tr::Buffer pb(pick, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    const int64_t* w = wb.rows<int64_t>(n, "codes of unexpected length");
    const int64_t* f = fb.rows<int64_t>(n, "draws of unexpected length");
    const double* r = ub.rows<double>(2 * slots + n, "draws of unexpected length");
    const double* adjust = r + slots;
    const double* deal = r + 2 * slots;
    int64_t* p = pb.rows<int64_t>(n, "output of unexpected length");

    // the share of every generated parent row: a quantile of the real counts
    size_t S = static_cast<size_t>(slots);
    std::vector<double> share(S, 1.0);
    double total = static_cast<double>(slots);
    if (!real.empty()) {
      total = 0.0;
      double rc = static_cast<double>(real.size());
      for (size_t i = 0; i < S; ++i) {
        size_t at = std::min(real.size() - 1,
                             static_cast<size_t>((static_cast<double>(i) + 0.5) * rc / static_cast<double>(slots)));
        share[i] = static_cast<double>(real[at]);
        total += share[i];
      }
      if (total <= 0.0) {
        std::fill(share.begin(), share.end(), 1.0);
        total = static_cast<double>(slots);
      }
    }
    // whole counts adding up to n: the floors, then one more for the largest
    // remainders
    std::vector<int64_t> counts(S);
    std::vector<double> rest(S);
    std::vector<size_t> by_rest(S);
    int64_t given = 0;
    for (size_t i = 0; i < S; ++i) {
      double t = share[i] * static_cast<double>(n) / total;
      counts[i] = static_cast<int64_t>(std::floor(t));
      rest[i] = t - std::floor(t);
      given += counts[i];
      by_rest[i] = i;
    }
    std::stable_sort(by_rest.begin(), by_rest.end(), [&](size_t x, size_t y) { return rest[x] > rest[y]; });
    for (size_t j = 0; given < n; j = (j + 1) % S, ++given) ++counts[by_rest[j]];
    std::sort(counts.begin(), counts.end(), std::greater<int64_t>());

    // the cluster of every child, and the children each cluster asks for
    std::vector<size_t> cluster_of(static_cast<size_t>(n));
    std::vector<int64_t> asked(K, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
      size_t k = static_cast<size_t>(w[i] >= 0 ? w[i] : f[i]);
      cluster_of[static_cast<size_t>(i)] = k;
      ++asked[k];
    }
    // counts largest first, each to the cluster with the most children left
    // per row without a count; then swaps between clusters
    std::vector<std::vector<int64_t>> got(K);
    {
      std::vector<double> need(asked.begin(), asked.end());
      std::vector<int64_t> open(lengths);
      std::priority_queue<std::pair<double, size_t>> neediest;
      for (size_t k = 0; k < K; ++k) neediest.emplace(need[k] / static_cast<double>(open[k]), k);
      for (int64_t c : counts) {
        size_t k = neediest.top().second;
        neediest.pop();
        got[k].push_back(c);
        need[k] -= static_cast<double>(c);
        if (--open[k] > 0) neediest.emplace(need[k] / static_cast<double>(open[k]), k);
      }
    }
    std::vector<int64_t> room(K, 0), gap(K);
    for (size_t k = 0; k < K; ++k) {
      std::sort(got[k].begin(), got[k].end());
      for (int64_t c : got[k]) room[k] += c;
      gap[k] = asked[k] - room[k];
    }
    balance_counts(got, gap);
    // a cluster's counts go to its rows in random order
    std::vector<int64_t> slot_count(S, 0), order;
    auto random_order = [&](int64_t off, int64_t len, const double* by) {
      order.resize(static_cast<size_t>(len));
      for (int64_t j = 0; j < len; ++j) order[static_cast<size_t>(j)] = j;
      std::sort(order.begin(), order.end(), [&](int64_t x, int64_t y) { return by[off + x] < by[off + y]; });
    };
    for (size_t k = 0; k < K; ++k) {
      random_order(offsets[k], lengths[k], r);
      room[k] = 0;
      for (int64_t j = 0; j < lengths[k]; ++j) {
        int64_t c = got[k][static_cast<size_t>(j)];
        slot_count[static_cast<size_t>(offsets[k] + order[static_cast<size_t>(j)])] = c;
        room[k] += c;
      }
    }
    // A cluster keeps its own children up to one more than its counts per
    // row: moving a child to another cluster loses what it holds of its
    // parent's, one more child on a row barely widens the spread.  The rest
    // go to the nearest clusters with room left; the rooms add up to n, so
    // while children are left some cluster has room.
    std::vector<std::vector<Py_ssize_t>> members(K), surplus(K);
    for (Py_ssize_t i = 0; i < n; ++i) {
      size_t k = cluster_of[static_cast<size_t>(i)];
      (static_cast<int64_t>(members[k].size()) < room[k] + lengths[k] ? members : surplus)[k].push_back(i);
    }
    for (size_t k = 0; k < K; ++k)
      for (Py_ssize_t i : surplus[k])
        for (size_t j : nearest[k])
          if (static_cast<int64_t>(members[j].size()) < room[j]) {
            members[j].push_back(i);
            break;
          }
    // within a cluster: the rows' counts, one more or one less on rows in
    // random order until they add up to its children, dealt to them in
    // random order
    std::vector<int64_t> dealt;
    for (size_t k = 0; k < K; ++k) {
      const std::vector<Py_ssize_t>& rows = members[k];
      int64_t m = static_cast<int64_t>(rows.size()), len = lengths[k], off = offsets[k];
      int64_t* c = slot_count.data() + off;
      random_order(off, len, adjust);
      for (int64_t sum = room[k], j = 0; sum != m; j = (j + 1) % len) {
        int64_t at = order[static_cast<size_t>(j)];
        if (sum < m) ++c[at], ++sum;
        else if (c[at] > 0) --c[at], --sum;
      }
      dealt.clear();
      for (int64_t j = 0; j < len; ++j)
        for (int64_t t = 0; t < c[j]; ++t) dealt.push_back(off + j);
      for (int64_t i = m - 1; i > 0; --i) {
        int64_t j = std::min(i, static_cast<int64_t>(deal[rows[static_cast<size_t>(i)]] * static_cast<double>(i + 1)));
        std::swap(dealt[static_cast<size_t>(i)], dealt[static_cast<size_t>(j)]);
      }
      for (int64_t i = 0; i < m; ++i) p[rows[static_cast<size_t>(i)]] = dealt[static_cast<size_t>(i)];
    }
  }
  Obj id_values = pd.attr("Series").call(flat).method("to_numpy");
  return pd.attr("Series").call(id_values.item(pick), kw("index", codes.attr("index")), kw("name", codes.attr("name")));
}

// A cluster that no generated parent row reached (the seeds of a link with a
// smaller codebook may not all fit in the table) gets the generated row
// nearest to its centre, so that every code still names a parent row.
void complete_catmap(const Args& a, const Obj& link, const Obj& features, const Obj& labels) {
  Obj catmap = link.attr("catmap");
  Py_ssize_t codes = static_cast<Py_ssize_t>(as_ll(link.attr("codes")));
  if (catmap.len() >= codes) return;
  Obj np = g(a, "np");
  Obj whitened = whiten(a, link, features);
  Obj book = as_matrix(a, link.attr("_book"));
  Obj ids = labels.method("to_numpy");
  for (Py_ssize_t k = 0; k < codes; ++k) {
    Obj code = tr::integer(k);
    if (catmap.contains(code)) continue;
    Obj offsets = tr::sub(whitened, book.item(k));
    Obj nearest = np.method("argmin", np.attr("linalg").method("norm", offsets, kw("axis", 1)));
    Obj one = tr::new_list();
    append(one, ids.item(nearest));
    catmap.setitem(code, one);
  }
}

Obj ploven_synthesize(Args& a) {
  Obj self = a[0], num_rows = a[1], produce_nans = a[2];
  Obj pd = g(a, "pd"), np = g(a, "np");
  Obj copies = self.attr("df_metas"), synths = self.attr("_synthesizers");
  // the children per parent row that learn saw; a synthesizer restored
  // without them shares children out evenly
  Obj child_counts = PyObject_HasAttrString(self.get(), "_child_counts") ? self.attr("_child_counts") : tr::new_dict();
  Obj results = tr::new_dict();
  for (const Obj& round : tr::items(self.attr("rounds"))) {
    for (const Obj& name : tr::items(round)) {
      Obj copy = copies.item(name);
      Obj synth = synths.item(name);
      Obj links = key_links(self, name);
      Obj count = num_rows.item(name);
      Obj frame;
      if (links.truthy()) {
        // Every link clusters the same rows, so the table needs the rows of
        // its largest codebook, never more than it has rows.
        long long needed = 0;
        for (const Obj& link : tr::items(links)) needed = std::max(needed, as_ll(link.attr("codes")));
        if (tr::exact(count, &PyLong_Type) && count.as_ll() < needed)
          tr::raise(PyExc_ValueError, tr::join_text({"Number of rows to synthesize for table ", name,
                                                     " must be at least (", tr::integer(needed), ")."}));
        // one seed row per cluster, the largest codebook's first: the seeds
        // of the other links take the rows that are left
        std::vector<Obj> by_size = tr::items(links);
        std::stable_sort(by_size.begin(), by_size.end(),
                         [](const Obj& x, const Obj& y) { return as_ll(x.attr("codes")) > as_ll(y.attr("codes")); });
        Obj parts = tr::new_list();
        for (const Obj& link : by_size) append(parts, link.method("sample_clusters"));
        Obj samples = np.method("vstack", parts);
        if (tr::exact(count, &PyLong_Type) && samples.len() > count.as_ll())
          samples = samples.item(slice(0, static_cast<Py_ssize_t>(count.as_ll())));
        auto [K, L] = shape2(samples);
        Obj decoded = synth.attr("_engine").method("decode", samples.method("reshape", -1, 1, L));
        Obj seed = pd.attr("DataFrame").method("from_dict", decoded);
        seed = synth.attr("_df_transformer")
                   .method("inverse_transform", seed, kw("produce_nans", produce_nans), kw("inplace", true));
        seed = synth.method("_shallow_synthesize", seed, kw("produce_nans", produce_nans));
        frame = synth.method("synthesize", count, kw("produce_nans", produce_nans));
        Obj key_cols = tr::new_list();
        for (const Obj& link : tr::items(links)) append(key_cols, link.attr("primary_key"));
        // rows labelled 0..K-1 (label slices include their end)
        Obj last_seed = Obj::checked(PySlice_New(nullptr, tr::integer(K - 1).get(), nullptr));
        for (const Obj& col : tr::items(frame.attr("columns"))) {
          if (key_cols.contains(col)) continue;
          Obj target = Obj::checked(PyTuple_Pack(2, last_seed.get(), col.get()));
          frame.attr("loc").setitem(target, seed.item(col).method("to_numpy"));
        }
        Obj features = latent_features(a, synth, frame);
        features.setitem(slice(0, K), samples);
        for (const Obj& link : tr::items(links)) {
          Obj labels = frame.item(link.attr("primary_key"));
          link.method("learn_catmap", features, labels);
          complete_catmap(a, link, features, labels);
        }
      } else {
        frame = synth.method("synthesize", count, kw("produce_nans", produce_nans));
      }
      results.setitem(name, frame);
      for (const Obj& link : tr::items(copy.attr("foreign_keys")))
        for (const Obj& m : own_foreign_metas(link, name)) {
          Obj col = m.attr("name");
          PyObject* learned = PyDict_GetItemWithError(child_counts.get(), count_key(name, col).get());  // borrowed
          if (!learned && PyErr_Occurred()) tr::throw_error();
          set_column(frame, col, choose_ids(a, link, frame.item(col), learned ? Obj::borrow(learned) : tr::none()));
        }
    }
  }
  Obj out = tr::new_dict();
  for (const Obj& name : tr::items(copies)) out.setitem(name, results.item(name));
  return out;
}

// ---------------------------------------------------------------------------
// Module

// Help texts of the entry points.
constexpr const char* kLearnDoc =
    "Learn every table, parents before the tables whose foreign keys name them.\n\n"
    "Each table is learned by a single-table synthesizer of its own; a child's foreign keys are\n"
    "learned as the clusters of the parent rows they name.\n\n"
    "Args:\n"
    "    dfs: The tables by name, the names of the metadata given to the constructor.\n"
    "    num_iterations: Training steps per table; None learns each until its loss stops falling.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Example:\n"
    "    >>> synth = PlovenSynthesizer(metas, [ForeignKey(metas['customers']['id'], metas['orders']['customer_id'])])\n"
    "    >>> synth.learn({'customers': customers, 'orders': orders})";

constexpr const char* kSynthesizeDoc =
    "Generate every table, parents first: the generated foreign keys name generated parent rows.\n\n"
    "Args:\n"
    "    num_rows: The number of rows to generate per table name.\n"
    "    produce_nans: Generate missing values as often as the tables held them. Defaults to True.\n\n"
    "Returns:\n"
    "    The generated tables by name.\n\n"
    "Example:\n"
    "    >>> synth.learn({'customers': customers, 'orders': orders})\n"
    "    >>> out = synth.synthesize({'customers': 100, 'orders': 400})";

void exec_ploven(const Obj& m, State& s) {
  tr::from_import(m, "typing", {"Dict", "List", "Optional", "Union"});
  tr::import_as(m, "numpy", "np");
  tr::import_as(m, "pandas", "pd");
  tr::import_as(m, "dataclasses", "dataclasses");
  tr::import_as(m, "scipy.cluster.vq", "cluster");
  tr::from_import(m, "tessaly.common.synthesizer", {"Synthesizer"});
  tr::from_import(m, "tessaly.config", {"PlurionConfig"});
  tr::from_import(m, "tessaly.metadata", {"DataFrameMeta", "Nominal"});
  tr::from_import(m, "tessaly.metadata.value", {"Integer"});
  tr::from_import(m, "tessaly.model", {"ContinuousModel", "DeepCategorical", "DiscreteModel"});
  tr::from_import(m, "tessaly.complex", {"PlurionSynthesizer"});

  tr::ClassDef p("PlovenSynthesizer", "Synthesizer",
                 "Learns and generates several tables linked by primary and foreign keys, parents first.");
  p.method("__init__",
           "(self, df_metas: Dict[str, DataFrameMeta], foreign_keys: List['ForeignKey'], "
           "type_overrides: Optional[List[Union[ContinuousModel, DiscreteModel]]] = None, "
           "config: Optional[PlurionConfig] = None)",
           &ploven_init, tr::Opts{.unchecked = "config"});
  p.method("learn", "(self, dfs: Dict[str, pd.DataFrame], num_iterations: Optional[int] = None) -> None",
           &ploven_learn, tr::Opts{.doc = kLearnDoc});
  p.method("synthesize", "(self, num_rows: Dict[str, int], produce_nans: bool = True) -> Dict[str, pd.DataFrame]",
           &ploven_synthesize, tr::Opts{.doc = kSynthesizeDoc, .unchecked = "produce_nans, return"});
  s.PlovenSynthesizer = p.create(m);

  tr::ClassDef k("PrimaryKey", "", "The key link of one parent key column and the clusters of its rows.");
  k.method("__init__", "(self, pk: Nominal, fks: List[Nominal], codes: int = 50)", &pk_init);
  k.method("add_foreign_key", "(self, fk: Nominal) -> None", &pk_add_foreign_key);
  k.property("primary_key", "(self) -> str", &pk_primary_key, nullptr, nullptr, tr::Opts{.unchecked = "return"});
  k.property("primary_meta", "(self) -> Nominal", &pk_primary_meta);
  k.property("foreign_keys", "(self) -> List[str]", &pk_foreign_keys, nullptr, nullptr,
             tr::Opts{.unchecked = "return"});
  k.property("foreign_metas", "(self) -> List[Nominal]", &pk_foreign_metas, nullptr, nullptr,
             tr::Opts{.unchecked = "return"});
  k.method("cluster", "(self, features, labels) -> None", &pk_cluster);
  k.method("learn_catmap", "(self, features, labels) -> None", &pk_learn_catmap);
  k.method("sample_clusters", "(self, max_tries=10000) -> np.ndarray", &pk_sample_clusters);
  k.method("__repr__", "(self) -> str", &pk_repr, tr::Opts{.unchecked = "return"});
  s.PrimaryKey = k.create(m);

  tr::ClassDef f("ForeignKey", "", "A link from a parent's key column to a child's foreign-key column.");
  f.method("__init__", "(self, pk: Nominal, fk: Nominal, codes: int = 50)", &fk_init);
  f.property("primary_key", "(self) -> str", &fk_primary_key, nullptr, nullptr, tr::Opts{.unchecked = "return"});
  f.property("primary_meta", "(self) -> Nominal", &fk_primary_meta);
  f.property("foreign_key", "(self) -> str", &fk_foreign_key, nullptr, nullptr, tr::Opts{.unchecked = "return"});
  f.property("foreign_meta", "(self) -> Nominal", &fk_foreign_meta);
  f.method("__repr__", "(self) -> str", &fk_repr, tr::Opts{.unchecked = "return"});
  s.ForeignKey = f.create(m);
}

}  // namespace

TR_MODULE(State, exec_ploven, "Several tables linked by primary and foreign keys.")
