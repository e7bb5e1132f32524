// sanitizer_kernel.hpp: the row matching of tessaly.privacy.sanitizer.
//
// Plain C++ over raw int64 label columns; nothing here touches a Python
// object.  Every compared column arrives as one array of labels holding the
// original rows first and the generated rows after them, labelled so that
// two cells are equal exactly when their labels are (the module factorizes
// both frames' binned columns together).
//
// mark_unseen: for one combination of columns, hashes the original rows'
// projections once into an open-addressing table and probes every generated
// row that is not yet marked; a row whose projection is absent is marked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaly::sanitizer {

class RowTable {
 public:
  RowTable(const std::vector<const std::int64_t*>& columns, const std::vector<std::size_t>& pick)
      : columns_(columns), pick_(pick) {}

  std::uint64_t hash(std::ptrdiff_t row) const {
    std::uint64_t h = 0x243f6a8885a308d3ull;
    for (std::size_t c : pick_) {
      h ^= static_cast<std::uint64_t>(columns_[c][row]);
      h *= 0x9e3779b97f4a7c15ull;
      h ^= h >> 29;
    }
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 32);
  }

  bool same(std::ptrdiff_t a, std::ptrdiff_t b) const {
    for (std::size_t c : pick_)
      if (columns_[c][a] != columns_[c][b]) return false;
    return true;
  }

  // Enters the rows [0, n): the distinct projections among them.
  void build(std::ptrdiff_t n) {
    std::size_t capacity = 16;
    while (capacity < static_cast<std::size_t>(n) * 2) capacity <<= 1;
    mask_ = capacity - 1;
    rows_.assign(capacity, -1);
    hashes_.assign(capacity, 0);
    for (std::ptrdiff_t r = 0; r < n; ++r) {
      const std::uint64_t h = hash(r);
      std::size_t i = h & mask_;
      for (;; i = (i + 1) & mask_) {
        if (rows_[i] < 0) {
          rows_[i] = r;
          hashes_[i] = h;
          break;
        }
        if (hashes_[i] == h && same(rows_[i], r)) break;
      }
    }
  }

  bool contains(std::ptrdiff_t row) const {
    const std::uint64_t h = hash(row);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (rows_[i] < 0) return false;
      if (hashes_[i] == h && same(rows_[i], row)) return true;
    }
  }

 private:
  const std::vector<const std::int64_t*>& columns_;
  const std::vector<std::size_t>& pick_;
  std::size_t mask_ = 0;
  std::vector<std::ptrdiff_t> rows_;
  std::vector<std::uint64_t> hashes_;
};

// keep[i] |= (generated row i's projection on `pick` is no original row's),
// for the generated rows i in [0, n_synth), stored at n_orig + i.
inline void mark_unseen(const std::vector<const std::int64_t*>& columns, const std::vector<std::size_t>& pick,
                        std::ptrdiff_t n_orig, std::ptrdiff_t n_synth, std::uint8_t* keep) {
  if (n_orig == 0) {
    for (std::ptrdiff_t i = 0; i < n_synth; ++i) keep[i] = 1;
    return;
  }
  RowTable table(columns, pick);
  table.build(n_orig);
  for (std::ptrdiff_t i = 0; i < n_synth; ++i)
    if (!keep[i] && !table.contains(n_orig + i)) keep[i] = 1;
}

}  // namespace tessaly::sanitizer
