// association_kernel.hpp: the row loops of tessaly.metadata.rules.association.
//
// Plain C++ over raw column buffers; nothing here touches a Python object, so
// the module can run these loops on numpy buffers it has already validated.
//
//  * fill_binding_mask: one pass over the rows that reads every column's codes
//    (integers of any width mapped through a value table, codes, missing-value
//    indicators), stores them where a caller wants them kept, and marks one
//    cell per row: in a byte map of the padded shape while that is small, else
//    in the zero-filled int32 mask itself (rows outside the categories skipped).
//    An int64 column may instead be told whether it already holds its codes.
//  * distinct_pairs: the distinct (a, b) code pairs of two columns in order of
//    first appearance, from which both directions of the binding dictionary
//    of that column pair are read.
//  * parse_allowance / unit_multiplier: the memory allowance text.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessaly::association {

// One column as the mask kernel reads it.  Every kind yields one code per
// row: on an association axis 1..length for the categories and 0 for a value
// outside them (such rows mark nothing); on a missing-value axis 0 for a
// present value and 1 for a missing one.
struct CodeColumn {
    enum class Kind : std::uint8_t {
        codes,      // category codes already; anything outside 1..length reads as 0
        lookup,     // integers mapped through table[v - lo] for v in [lo, hi], 0 otherwise
        indicator,  // 0 present, anything else missing
    };
    Kind kind = Kind::codes;
    const void* data = nullptr;  // first element, rows contiguous
    int width = 8;               // bytes per element: 1, 2, 4 or 8
    bool is_signed = true;
    std::int64_t lo = 0, hi = -1;           // lookup: the table's value range
    const std::int64_t* table = nullptr;    // lookup: hi - lo + 1 codes
    std::int64_t length = 0;                // association axis: number of categories
    std::int64_t* out = nullptr;            // when set, each row's code is stored here too
    // When set (an int64 lookup column only), the pass ORs value ^ code of
    // every row into it: it stays 0 exactly when every row already holds its
    // own code, so the codes need not be stored anywhere.
    std::uint64_t* differs = nullptr;
};

// Whether `width` is an element width a lookup column may have.
inline bool readable_width(std::ptrdiff_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

// Whether the pass can read `col`: a lookup column of any readable width, a
// code column of int64, an indicator column of bytes; only an int64 lookup
// column is compared with its codes.
inline bool readable(const CodeColumn& col) {
    if (col.differs && !(col.kind == CodeColumn::Kind::lookup && col.width == 8 && col.is_signed)) return false;
    switch (col.kind) {
        case CodeColumn::Kind::lookup: return readable_width(col.width);
        case CodeColumn::Kind::codes: return col.width == 8 && col.is_signed;
        case CodeColumn::Kind::indicator: return col.width == 1;
    }
    return false;
}

namespace detail {

// A column made ready for the pass.  A lookup table gains one trailing 0,
// which every value outside [lo, hi] is sent to without a branch, and its
// codes are clamped to the axis once, so no table can send a row outside the
// mask.
struct Prepared {
    const CodeColumn* col = nullptr;
    std::vector<std::int64_t> table;
    std::uint64_t lo = 0;    // lo as the unsigned offset subtracted from each value
    std::uint64_t span = 0;  // hi - lo; the entry after it is the trailing 0
    // int64 values read through `table` (a lookup over int64, or codes with a
    // table of themselves): the form the row-by-row pass takes
    bool wide_table = false;
};

inline Prepared prepare(const CodeColumn& col) {
    Prepared p;
    p.col = &col;
    if (col.kind == CodeColumn::Kind::codes && col.length > 0) {
        // codes 1..length read as themselves, through a table like any other
        p.wide_table = true;
        p.lo = 1;
        p.span = static_cast<std::uint64_t>(col.length) - 1;
        p.table.resize(static_cast<std::size_t>(col.length) + 1);
        for (std::int64_t i = 0; i < col.length; ++i) p.table[static_cast<std::size_t>(i)] = i + 1;
        p.table.back() = 0;
        return p;
    }
    if (col.kind != CodeColumn::Kind::lookup) return p;
    p.wide_table = col.width == 8 && col.is_signed;
    p.lo = static_cast<std::uint64_t>(col.lo);
    p.span = static_cast<std::uint64_t>(col.hi) - static_cast<std::uint64_t>(col.lo);  // wraps to ~0 when empty
    const std::size_t n = col.hi >= col.lo ? static_cast<std::size_t>(p.span) + 1 : 0;
    if (n == 0) p.span = 0;  // nothing in range: the table is the trailing 0 alone, which every value reads
    p.table.assign(n + 1, 0);
    const auto len = static_cast<std::uint64_t>(col.length);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t code = col.table[i];
        p.table[i] = static_cast<std::uint64_t>(code) - 1 < len ? code : 0;
    }
    return p;
}

// Calls f(r, code) for the rows [start, start + count) of a lookup column of
// elements T.  The subtraction is unsigned: for every value of any width or
// sign the result is at most `span` exactly when lo <= value <= hi.
template <class T, class F>
inline void lookup_rows(const Prepared& p, std::ptrdiff_t start, std::ptrdiff_t count, F f) {
    const T* values = static_cast<const T*>(p.col->data) + start;
    const std::int64_t* table = p.table.data();
    const std::uint64_t lo = p.lo, span = p.span;
    const std::uint64_t outside = p.table.size() - 1;
    for (std::ptrdiff_t r = 0; r < count; ++r) {
        const T raw = values[r];
        std::uint64_t u;
        if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8)
            u = raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? ~std::uint64_t{0}
                                                                                            : raw - lo;
        else
            u = static_cast<std::uint64_t>(static_cast<std::int64_t>(raw)) - lo;
        f(r, table[u <= span ? u : outside]);
    }
}

// Calls f(r, code) for the rows [start, start + count) of a column.
template <class F>
inline void for_each_code(const Prepared& p, std::ptrdiff_t start, std::ptrdiff_t count, F f) {
    const CodeColumn& col = *p.col;
    switch (col.kind) {
        case CodeColumn::Kind::indicator: {
            const auto* values = static_cast<const std::uint8_t*>(col.data) + start;
            for (std::ptrdiff_t r = 0; r < count; ++r) f(r, std::int64_t{values[r] != 0});
            return;
        }
        case CodeColumn::Kind::codes: {
            const auto* values = static_cast<const std::int64_t*>(col.data) + start;
            const auto len = static_cast<std::uint64_t>(col.length);
            for (std::ptrdiff_t r = 0; r < count; ++r) {
                const std::int64_t code = values[r];
                // "code < 1 or code > length" as one unsigned test
                f(r, static_cast<std::uint64_t>(code) - 1 < len ? code : std::int64_t{0});
            }
            return;
        }
        case CodeColumn::Kind::lookup:
            switch (col.width * (col.is_signed ? 1 : -1)) {
                case 1: return lookup_rows<std::int8_t>(p, start, count, f);
                case 2: return lookup_rows<std::int16_t>(p, start, count, f);
                case 4: return lookup_rows<std::int32_t>(p, start, count, f);
                case 8: return lookup_rows<std::int64_t>(p, start, count, f);
                case -1: return lookup_rows<std::uint8_t>(p, start, count, f);
                case -2: return lookup_rows<std::uint16_t>(p, start, count, f);
                case -4: return lookup_rows<std::uint32_t>(p, start, count, f);
                case -8: return lookup_rows<std::uint64_t>(p, start, count, f);
                default: return;
            }
    }
}

constexpr std::ptrdiff_t kInterruptRows = std::ptrdiff_t{1} << 20;

}  // namespace detail

// Stores the codes of `col` (whose `out` must be set, and which must be
// readable) for `n_rows` rows.
template <class Interrupt>
void store_codes(const CodeColumn& col, std::ptrdiff_t n_rows, Interrupt interrupt) {
    const detail::Prepared p = detail::prepare(col);
    constexpr std::ptrdiff_t block = std::ptrdiff_t{1} << 16;
    std::int64_t* out = col.out;
    for (std::ptrdiff_t start = 0; start < n_rows; start += block) {
        if (start > 0 && start % detail::kInterruptRows == 0) interrupt();
        std::int64_t* o = out + start;
        detail::for_each_code(p, start, std::min(block, n_rows - start),
                              [o](std::ptrdiff_t r, std::int64_t c) { o[r] = c; });
    }
}

namespace detail {

// Which columns of the row-by-row pass store their codes: none, all, or
// some (each as it asks).
enum class Storing { none, all, some };

// The pass over the padded map for N columns that are all int64 read through
// their tables, row by row: each row's offset stays in a register and marks
// its cell at once.  Codes are stored as `S` says; a column that stores none
// is compared with its codes on the way, for those that ask.
template <std::size_t N, Storing S, class Interrupt>
void mark_rows(const std::vector<Prepared>& prepared, const std::vector<std::int64_t>& stride,
               std::ptrdiff_t n_rows, std::uint8_t* map, Interrupt interrupt) {
    const std::int64_t* values[N];
    const std::int64_t* table[N];
    std::int64_t* out[N];
    std::uint64_t lo[N], span[N], outside[N];
    std::uint64_t differs[N] = {};
    std::int64_t s[N];
    for (std::size_t k = 0; k < N; ++k) {
        const Prepared& p = prepared[k];
        values[k] = static_cast<const std::int64_t*>(p.col->data);
        table[k] = p.table.data();
        out[k] = p.col->out;
        lo[k] = p.lo;
        span[k] = p.span;
        outside[k] = p.table.size() - 1;
        s[k] = stride[k];
    }
    for (std::ptrdiff_t start = 0; start < n_rows; start += kInterruptRows) {
        if (start > 0) interrupt();
        const std::ptrdiff_t end = std::min(n_rows, start + kInterruptRows);
        for (std::ptrdiff_t r = start; r < end; ++r) {
            std::int64_t offset = 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 4
#endif
            for (std::size_t k = 0; k < N; ++k) {
                const std::int64_t v = values[k][r];
                const std::uint64_t u = static_cast<std::uint64_t>(v) - lo[k];
                const std::int64_t c = table[k][u <= span[k] ? u : outside[k]];
                if constexpr (S == Storing::all) {
                    out[k][r] = c;
                } else if constexpr (S == Storing::none) {
                    differs[k] |= static_cast<std::uint64_t>(v ^ c);
                } else {
                    if (out[k])
                        out[k][r] = c;
                    else
                        differs[k] |= static_cast<std::uint64_t>(v ^ c);
                }
                offset += c * s[k];
            }
            map[offset] = 1;
        }
    }
    if constexpr (S != Storing::all)
        for (std::size_t k = 0; k < N; ++k)
            if (prepared[k].col->differs) *prepared[k].col->differs |= differs[k];
}

// mark_rows for the columns at hand, or false when they are not of its form
// (one to four int64 columns through tables, none both storing its codes and
// compared with them).
template <class Interrupt>
bool mark_rows_of(const std::vector<Prepared>& prepared, const std::vector<std::int64_t>& stride,
                  std::ptrdiff_t n_rows, std::uint8_t* map, Interrupt interrupt) {
    const std::size_t n = prepared.size();
    if (n == 0 || n > 4) return false;
    std::size_t storing = 0;
    for (const Prepared& p : prepared) {
        if (!p.wide_table || (p.col->out && p.col->differs)) return false;
        storing += p.col->out != nullptr;
    }
    const int mode = storing == 0 ? 0 : storing == n ? 1 : 2;
    switch (static_cast<int>(n) * 3 + mode) {
        case 3: mark_rows<1, Storing::none>(prepared, stride, n_rows, map, interrupt); return true;
        case 4: mark_rows<1, Storing::all>(prepared, stride, n_rows, map, interrupt); return true;
        case 6: mark_rows<2, Storing::none>(prepared, stride, n_rows, map, interrupt); return true;
        case 7: mark_rows<2, Storing::all>(prepared, stride, n_rows, map, interrupt); return true;
        case 8: mark_rows<2, Storing::some>(prepared, stride, n_rows, map, interrupt); return true;
        case 9: mark_rows<3, Storing::none>(prepared, stride, n_rows, map, interrupt); return true;
        case 10: mark_rows<3, Storing::all>(prepared, stride, n_rows, map, interrupt); return true;
        case 11: mark_rows<3, Storing::some>(prepared, stride, n_rows, map, interrupt); return true;
        case 12: mark_rows<4, Storing::none>(prepared, stride, n_rows, map, interrupt); return true;
        case 13: mark_rows<4, Storing::all>(prepared, stride, n_rows, map, interrupt); return true;
        case 14: mark_rows<4, Storing::some>(prepared, stride, n_rows, map, interrupt); return true;
        default: return false;
    }
}

}  // namespace detail

// Cells of the padded mask (one extra slot, for "no category", on every
// association axis) up to which fill_binding_mask marks a byte map of that
// padded shape: every row then marks one byte without a test, and the map
// stays in cache.  Beyond it rows are marked in the mask itself.
constexpr std::int64_t kPaddedCellLimit = std::int64_t{1} << 20;

// Marks in `mask` (C order, shape = the columns' lengths, indicators of
// length 2) every cell that some row shows, in one pass over the rows that
// also stores each column's codes where the column asks for them.  `mask`
// must be zero-filled and hold the product of the lengths; every column must
// be readable and hold `n_rows` elements.  Rows are taken in blocks, so the
// per-column work is a tight loop over a small offset buffer.  `interrupt` is
// called between blocks now and then (it may throw to stop the pass).
template <class Interrupt>
void fill_binding_mask(const std::vector<CodeColumn>& columns, std::ptrdiff_t n_rows, std::int32_t* mask,
                       Interrupt interrupt) {
    const std::size_t n_axes = columns.size();
    auto is_indicator = [&](std::size_t k) { return columns[k].kind == CodeColumn::Kind::indicator; };
    auto axis_length = [&](std::size_t k) { return is_indicator(k) ? std::int64_t{2} : columns[k].length; };
    // An empty axis leaves no cell; otherwise the product is the size of the
    // mask the caller holds, so it fits.
    std::int64_t mask_cells = 1;
    for (std::size_t k = 0; k < n_axes; ++k)
        if (axis_length(k) <= 0) mask_cells = 0;
    for (std::size_t k = 0; k < n_axes && mask_cells > 0; ++k) mask_cells *= axis_length(k);
    // The padded shape's size, stopping at the limit (its product may not fit).
    std::int64_t padded_cells = 1;
    for (std::size_t k = 0; k < n_axes && padded_cells <= kPaddedCellLimit; ++k) {
        const std::int64_t len = is_indicator(k) ? 2 : columns[k].length + 1;
        padded_cells = len > kPaddedCellLimit ? kPaddedCellLimit + 1 : padded_cells * len;
    }
    const bool padded = mask_cells > 0 && padded_cells <= kPaddedCellLimit;
    // Without a cell to mark (an empty axis) the pass only stores codes, and
    // no stride is needed (nor would the products fit).
    const bool marking = n_axes > 0 && mask_cells > 0;

    // Strides: of the padded shape (code k goes in as is) or of the mask
    // itself (association code k goes in as k - 1).
    std::vector<std::int64_t> stride(n_axes, 1);
    for (std::size_t k = n_axes; marking && k-- > 1;) {
        const std::int64_t len = padded ? (is_indicator(k) ? 2 : columns[k].length + 1) : axis_length(k);
        stride[k - 1] = stride[k] * len;
    }
    std::vector<detail::Prepared> prepared;
    prepared.reserve(n_axes);
    for (const CodeColumn& col : columns) prepared.push_back(detail::prepare(col));
    std::vector<std::uint8_t> seen(padded ? static_cast<std::size_t>(padded_cells) : 0, 0);

    constexpr std::ptrdiff_t block = 2048;
    std::int64_t offset[block];
    const bool by_rows = padded && detail::mark_rows_of(prepared, stride, n_rows, seen.data(), interrupt);
    for (std::ptrdiff_t start = 0; !by_rows && start < n_rows; start += block) {
        if (start > 0 && start % detail::kInterruptRows == 0) interrupt();
        const std::ptrdiff_t count = std::min(block, n_rows - start);
        if (!padded) std::fill(offset, offset + count, std::int64_t{0});
        std::int64_t* off = offset;
        for (std::size_t k = 0; k < n_axes; ++k) {
            const detail::Prepared& p = prepared[k];
            std::int64_t* o = columns[k].out ? columns[k].out + start : nullptr;
            const std::int64_t s = stride[k];
            if (columns[k].differs) {
                // value ^ code of this block's rows, in a pass of its own over
                // them (they are in cache for the marking that follows)
                std::uint64_t d = 0;
                const auto* v = static_cast<const std::int64_t*>(columns[k].data) + start;
                detail::for_each_code(p, start, count, [&d, v](std::ptrdiff_t r, std::int64_t c) {
                    d |= static_cast<std::uint64_t>(v[r] ^ c);
                });
                *columns[k].differs |= d;
            }
            if (!marking) {
                if (o)
                    detail::for_each_code(p, start, count,
                                          [o](std::ptrdiff_t r, std::int64_t c) { o[r] = c; });
            } else if (padded) {
                // The first column sets the offsets, the last one marks its
                // cell straight away: no pass over the offsets of its own.
                std::uint8_t* map = seen.data();
                const bool first = k == 0, last = k + 1 == n_axes;
                auto run = [&](auto step) {
                    if (o)
                        detail::for_each_code(p, start, count, [o, step](std::ptrdiff_t r, std::int64_t c) {
                            o[r] = c;
                            step(r, c);
                        });
                    else
                        detail::for_each_code(p, start, count, step);
                };
                if (first && last)
                    run([map, s](std::ptrdiff_t, std::int64_t c) { map[c * s] = 1; });
                else if (first)
                    run([off, s](std::ptrdiff_t r, std::int64_t c) { off[r] = c * s; });
                else if (last)
                    run([off, map, s](std::ptrdiff_t r, std::int64_t c) { map[off[r] + c * s] = 1; });
                else
                    run([off, s](std::ptrdiff_t r, std::int64_t c) { off[r] += c * s; });
            } else if (is_indicator(k)) {
                detail::for_each_code(p, start, count, [off, s](std::ptrdiff_t r, std::int64_t c) {
                    off[r] = off[r] < 0 ? -1 : off[r] + c * s;
                });
            } else {
                // a row outside the categories is set apart by a negative offset
                auto mark = [off, s](std::ptrdiff_t r, std::int64_t c) {
                    off[r] = (c == 0 || off[r] < 0) ? -1 : off[r] + (c - 1) * s;
                };
                if (o)
                    detail::for_each_code(p, start, count, [o, mark](std::ptrdiff_t r, std::int64_t c) {
                        o[r] = c;
                        mark(r, c);
                    });
                else
                    detail::for_each_code(p, start, count, mark);
            }
        }
        if (!marking || padded) continue;
        for (std::ptrdiff_t r = 0; r < count; ++r)
            if (offset[r] >= 0) mask[offset[r]] = 1;
    }
    if (n_axes == 0) {
        // one cell, shown by any row
        if (n_rows > 0) mask[0] = 1;
        return;
    }
    if (!padded) return;

    // The padded map's cells whose association codes are all at least 1, in
    // C order, are the mask's cells in C order: walk the mask's index with an
    // odometer over the outer axes and copy runs along the last one.
    const std::size_t last = n_axes - 1;
    const std::int64_t last_len = axis_length(last);
    auto shift = [&](std::size_t k) { return is_indicator(k) ? std::int64_t{0} : std::int64_t{1}; };
    std::vector<std::int64_t> index(n_axes, 0);
    std::int64_t at = 0;
    for (;;) {
        std::int64_t base = shift(last);
        for (std::size_t k = 0; k < last; ++k) base += (index[k] + shift(k)) * stride[k];
        for (std::int64_t i = 0; i < last_len; ++i) mask[at + i] = seen[static_cast<std::size_t>(base + i)];
        at += last_len;
        std::size_t k = last;
        for (;;) {
            if (k == 0) return;
            --k;
            if (++index[k] < axis_length(k)) break;
            index[k] = 0;
        }
    }
}

// The distinct pairs (a[row], b[row]) in order of first appearance.  Codes
// are 0..n_a-1 and 0..n_b-1 (positions among each column's distinct values);
// a row holding a code outside that range is skipped.  A dense seen-table is
// used while it is small beside the row count, a hash set otherwise.
inline std::vector<std::pair<std::int64_t, std::int64_t>> distinct_pairs(
    const std::int64_t* a, const std::int64_t* b, std::ptrdiff_t n_rows, std::int64_t n_a,
    std::int64_t n_b) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    if (n_rows <= 0 || n_a <= 0 || n_b <= 0) return out;
    auto in_range = [](std::int64_t v, std::int64_t n) {
        return static_cast<std::uint64_t>(v) < static_cast<std::uint64_t>(n);
    };
    const std::int64_t dense_limit =
        std::min<std::int64_t>(std::int64_t{1} << 26, std::max<std::int64_t>(std::int64_t{1} << 16, 8 * n_rows));
    if (n_a <= dense_limit / n_b) {
        std::vector<std::uint8_t> seen(static_cast<std::size_t>(n_a * n_b), 0);
        for (std::ptrdiff_t r = 0; r < n_rows; ++r) {
            if (!in_range(a[r], n_a) || !in_range(b[r], n_b)) continue;
            const std::int64_t key = a[r] * n_b + b[r];
            if (!seen[key]) {
                seen[key] = 1;
                out.emplace_back(a[r], b[r]);
            }
        }
    } else {
        // n_a * n_b may exceed 2^63 here, so the key is the pair itself.
        struct PairHash {
            std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
                const std::uint64_t h = static_cast<std::uint64_t>(p.first) * 0x9E3779B97F4A7C15ULL;
                return static_cast<std::size_t>(h ^ (static_cast<std::uint64_t>(p.second) + (h >> 29)));
            }
        };
        std::unordered_set<std::pair<std::int64_t, std::int64_t>, PairHash> seen;
        for (std::ptrdiff_t r = 0; r < n_rows; ++r) {
            if (!in_range(a[r], n_a) || !in_range(b[r], n_b)) continue;
            const std::pair<std::int64_t, std::int64_t> key{a[r], b[r]};
            if (seen.insert(key).second) out.push_back(key);
        }
    }
    return out;
}

// Multiplier of a lower-cased allowance unit, or nothing for an unknown one.
inline std::optional<double> unit_multiplier(std::string_view unit) {
    struct Entry {
        std::string_view name;
        double factor;
    };
    static constexpr Entry table[] = {
        {"kib", 1024.0},
        {"mib", 1048576.0},
        {"gib", 1073741824.0},
        {"tib", 1099511627776.0},
        {"kb", 1e3},
        {"mb", 1e6},
        {"gb", 1e9},
        {"tb", 1e12},
        {"b", 1.0},
    };
    for (const Entry& e : table)
        if (e.name == unit) return e.factor;
    return std::nullopt;
}

// Bytes of an allowance given as number and unit, or nothing when the product
// is not a finite positive figure (zero, negative, overflowed to infinity or
// NaN): an allowance like that would leave the memory guard silently off.
inline std::optional<double> allowance_bytes(double number, std::string_view unit) {
    const std::optional<double> factor = unit_multiplier(unit);
    if (!factor) return std::nullopt;
    const double bytes = *factor * number;
    if (!std::isfinite(bytes) || !(bytes > 0.0)) return std::nullopt;
    return bytes;
}

// Parses an allowance text given as code points.  The text is cut where a
// run of white space (possibly empty) follows a decimal digit or "." and is
// followed by one of b, k, m, g, t in either case; there must be exactly one
// such cut.  The left piece must be a plain decimal number (sign, digits with
// an optional point, optional exponent, surrounding white space; no "nan",
// "inf" or "_"), the right piece, lower-cased, a known unit.  `is_space` and
// `decimal_value` (-1 for a non-digit) let the caller apply the host's
// notion of white space and digits, so that non-ASCII digits are read as
// the host's own number parser reads them.
template <class IsSpace, class DecimalValue>
std::optional<double> parse_allowance(const std::u32string_view text, IsSpace is_space,
                                      DecimalValue decimal_value) {
    auto is_digit = [&](char32_t c) { return decimal_value(c) >= 0; };
    auto is_unit_letter = [](char32_t c) {
        switch (c) {
            case U'b': case U'k': case U'm': case U'g': case U't':
            case U'B': case U'K': case U'M': case U'G': case U'T':
                return true;
            default:
                return false;
        }
    };
    const std::size_t n = text.size();
    std::size_t cut = 0, unit_start = 0, cuts = 0;
    for (std::size_t p = 1; p <= n; ++p) {
        const char32_t before = text[p - 1];
        if (!(is_digit(before) || before == U'.')) continue;
        std::size_t q = p;
        while (q < n && is_space(text[q])) ++q;
        if (q < n && is_unit_letter(text[q])) {
            if (++cuts > 1) return std::nullopt;
            cut = p;
            unit_start = q;
        }
    }
    if (cuts != 1) return std::nullopt;

    // The unit: only ASCII can match a table entry, so ASCII lower-casing is
    // enough (the first letter is ASCII by construction of the cut).
    std::string unit;
    for (std::size_t i = unit_start; i < n; ++i) {
        const char32_t c = text[i];
        if (c >= 0x80) return std::nullopt;
        unit.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c));
    }

    // The number, normalised to ASCII for from_chars (locale independent).
    std::size_t lo = 0, hi = cut;
    while (lo < hi && is_space(text[lo])) ++lo;
    while (hi > lo && is_space(text[hi - 1])) --hi;
    std::string ascii;
    bool negative = false;
    std::size_t i = lo;
    if (i < hi && (text[i] == U'+' || text[i] == U'-')) negative = text[i++] == U'-';
    std::size_t int_digits = 0, frac_digits = 0;
    for (; i < hi && is_digit(text[i]); ++i, ++int_digits)
        ascii.push_back(static_cast<char>('0' + decimal_value(text[i])));
    if (i < hi && text[i] == U'.') {
        ascii.push_back('.');
        for (++i; i < hi && is_digit(text[i]); ++i, ++frac_digits)
            ascii.push_back(static_cast<char>('0' + decimal_value(text[i])));
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < hi && (text[i] == U'e' || text[i] == U'E')) {
        ascii.push_back('e');
        ++i;
        if (i < hi && (text[i] == U'+' || text[i] == U'-')) ascii.push_back(static_cast<char>(text[i++]));
        std::size_t exp_digits = 0;
        for (; i < hi && is_digit(text[i]); ++i, ++exp_digits)
            ascii.push_back(static_cast<char>('0' + decimal_value(text[i])));
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != hi) return std::nullopt;
    double number = 0.0;
    const auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), number);
    // Out of range means overflow to infinity or underflow to zero: neither
    // is a usable allowance.
    if (res.ec != std::errc{} || res.ptr != ascii.data() + ascii.size()) return std::nullopt;
    return allowance_bytes(negative ? -number : number, unit);
}

}  // namespace tessaly::association
