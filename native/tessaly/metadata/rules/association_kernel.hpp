// association_kernel.hpp: the row loops of tessaly.metadata.rules.association.
//
// Plain C++ over raw column buffers; nothing here touches a Python object, so
// the module can run these loops on numpy buffers it has already validated.
//
//  * fill_binding_mask: one pass over the rows, one cell write per row, into a
//    zero-filled int32 mask that already has its final shape (no slot for
//    unknown values: rows holding one are skipped instead).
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

// One column of codes as the mask kernel reads it.
struct CodeColumn {
    enum class Kind : std::uint8_t { i64, i32, u8 };
    const char* data = nullptr;  // first element
    std::ptrdiff_t stride = 0;   // bytes between rows
    Kind kind = Kind::i64;
    // Association axis: codes are 1..length for the categories and 0 (or
    // anything out of range) for a value outside them; such rows mark nothing.
    // Missing-value axis (is_indicator): 0 present, anything else missing.
    std::int64_t length = 0;
    bool is_indicator = false;

    std::int64_t at(std::ptrdiff_t row) const {
        const char* p = data + row * stride;
        switch (kind) {
            case Kind::i64: {
                std::int64_t v;
                std::memcpy(&v, p, sizeof v);
                return v;
            }
            case Kind::i32: {
                std::int32_t v;
                std::memcpy(&v, p, sizeof v);
                return v;
            }
            case Kind::u8:
                return static_cast<unsigned char>(*p);
        }
        return 0;
    }
};

// codes[r] = table[values[r] - lo] for values within [lo, hi], 0 otherwise,
// for an integer column of `itemsize` bytes per value.  A value is compared
// with the bounds before any subtraction, so no width or sign can overflow.
template <class T>
void lookup_codes_as(const T* values, std::ptrdiff_t n_rows, std::int64_t lo, std::int64_t hi,
                     const std::int64_t* table, std::int64_t* codes) {
    for (std::ptrdiff_t r = 0; r < n_rows; ++r) {
        const T raw = values[r];
        std::int64_t v;
        if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
            if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                codes[r] = 0;
                continue;
            }
        }
        v = static_cast<std::int64_t>(raw);
        codes[r] = (v >= lo && v <= hi) ? table[v - lo] : 0;
    }
}

inline void lookup_codes(const void* values, std::ptrdiff_t itemsize, bool is_signed, std::ptrdiff_t n_rows,
                         std::int64_t lo, std::int64_t hi, const std::int64_t* table, std::int64_t* codes) {
    switch (itemsize * (is_signed ? 1 : -1)) {
        case 1: return lookup_codes_as(static_cast<const std::int8_t*>(values), n_rows, lo, hi, table, codes);
        case 2: return lookup_codes_as(static_cast<const std::int16_t*>(values), n_rows, lo, hi, table, codes);
        case 4: return lookup_codes_as(static_cast<const std::int32_t*>(values), n_rows, lo, hi, table, codes);
        case 8: return lookup_codes_as(static_cast<const std::int64_t*>(values), n_rows, lo, hi, table, codes);
        case -1: return lookup_codes_as(static_cast<const std::uint8_t*>(values), n_rows, lo, hi, table, codes);
        case -2: return lookup_codes_as(static_cast<const std::uint16_t*>(values), n_rows, lo, hi, table, codes);
        case -4: return lookup_codes_as(static_cast<const std::uint32_t*>(values), n_rows, lo, hi, table, codes);
        case -8: return lookup_codes_as(static_cast<const std::uint64_t*>(values), n_rows, lo, hi, table, codes);
        default: return;
    }
}

// Marks in `mask` (C order, shape = the columns' lengths, indicators of
// length 2) every cell that some row shows.  `mask` must be zero-filled and
// hold the product of the lengths.  Rows are taken in blocks so that the
// per-axis work is a tight loop over a small offset buffer.
inline void fill_binding_mask(const std::vector<CodeColumn>& columns, std::ptrdiff_t n_rows,
                              std::int32_t* mask) {
    const std::size_t n_axes = columns.size();
    std::vector<std::int64_t> axis_stride(n_axes, 1);
    for (std::size_t k = n_axes; k-- > 1;) {
        const std::int64_t len = columns[k].is_indicator ? 2 : columns[k].length;
        axis_stride[k - 1] = axis_stride[k] * len;
    }
    constexpr std::ptrdiff_t block = 2048;
    std::int64_t offset[block];
    for (std::ptrdiff_t start = 0; start < n_rows; start += block) {
        const std::ptrdiff_t count = std::min(block, n_rows - start);
        std::fill(offset, offset + count, std::int64_t{0});
        for (std::size_t k = 0; k < n_axes; ++k) {
            const CodeColumn& col = columns[k];
            const std::int64_t s = axis_stride[k];
            if (col.is_indicator) {
                for (std::ptrdiff_t r = 0; r < count; ++r)
                    if (offset[r] >= 0 && col.at(start + r) != 0) offset[r] += s;
            } else {
                const std::int64_t len = col.length;
                for (std::ptrdiff_t r = 0; r < count; ++r) {
                    const std::int64_t code = col.at(start + r);
                    // Unsigned compare folds "code < 1" and "code > len" into one test.
                    if (static_cast<std::uint64_t>(code - 1) >= static_cast<std::uint64_t>(len))
                        offset[r] = -1;
                    else if (offset[r] >= 0)
                        offset[r] += (code - 1) * s;
                }
            }
        }
        for (std::ptrdiff_t r = 0; r < count; ++r)
            if (offset[r] >= 0) mask[offset[r]] = 1;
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
