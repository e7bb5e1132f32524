// Fast date parsing for tessaly.metadata.value.datetime.
//
// A pure C++ matcher for strptime formats over ASCII texts, and the format
// inference loop built on it.  The matcher reproduces what the standard
// library's datetime.strptime does for the directives it implements: the
// format becomes a regular expression matched case-insensitively from the
// start of the text, alternatives tried in the order the standard library
// writes them (with backtracking), the whole text must be consumed by the
// first match found, and the fields must name a real date and time.  Any
// format with another directive, and any text that is not plain ASCII, is
// left to the standard parser through the caller's callback; nothing in this
// header touches a Python object.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessaly::datetime_parse {

// ---------------------------------------------------------------------------
// Formats

enum class Op : std::uint8_t {
    Literal,    // one character, compared without regard to ASCII case
    Blank,      // a run of white space in the format: one or more in the text
    Year4,      // %Y  exactly four digits
    Year2,      // %y  exactly two digits, 00..68 -> 20xx, 69..99 -> 19xx
    Month,      // %m
    MonthName,  // %b
    Day,        // %d
    Hour,       // %H
    Minute,     // %M
    Second,     // %S
    Fraction,   // %f  one to six digits
};

struct Step {
    Op op;
    char ch;  // the character of a Literal
};

struct Pattern {
    std::vector<Step> steps;
    // false when the format holds something this matcher does not implement
    // (another directive, a stray '%', a directive used twice, non-ASCII
    // text); such a format is parsed by the standard parser value by value.
    bool fast = false;
    bool uses_month_name = false;
};

// The white space of Python's \s for ASCII characters.
inline bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline unsigned char lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

inline Pattern compile(std::string_view fmt) {
    Pattern p;
    unsigned seen = 0;  // directives already used: the standard parser refuses repeats
    for (std::size_t i = 0; i < fmt.size();) {
        unsigned char c = static_cast<unsigned char>(fmt[i]);
        if (c >= 0x80) return Pattern{};
        if (is_space(c)) {
            while (i < fmt.size() && is_space(static_cast<unsigned char>(fmt[i]))) ++i;
            p.steps.push_back({Op::Blank, ' '});
            continue;
        }
        if (c != '%') {
            p.steps.push_back({Op::Literal, static_cast<char>(c)});
            ++i;
            continue;
        }
        if (i + 1 >= fmt.size()) return Pattern{};
        char d = fmt[i + 1];
        i += 2;
        Op op;
        switch (d) {
            case 'Y': op = Op::Year4; break;
            case 'y': op = Op::Year2; break;
            case 'm': op = Op::Month; break;
            case 'b': op = Op::MonthName; break;
            case 'd': op = Op::Day; break;
            case 'H': op = Op::Hour; break;
            case 'M': op = Op::Minute; break;
            case 'S': op = Op::Second; break;
            case 'f': op = Op::Fraction; break;
            case '%': p.steps.push_back({Op::Literal, '%'}); continue;
            default: return Pattern{};
        }
        unsigned bit = 1u << static_cast<unsigned>(op);
        if (seen & bit) return Pattern{};
        seen |= bit;
        if (op == Op::MonthName) p.uses_month_name = true;
        p.steps.push_back({op, 0});
    }
    p.fast = true;
    return p;
}

// Month abbreviations as the standard parser sees them: lower-cased, tried
// longest first (equal lengths in calendar order), month = first index of the
// matched name.  Default: the C locale.
struct MonthNames {
    std::array<std::string, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                      "jul", "aug", "sep", "oct", "nov", "dec"};
    std::array<int, 12> order{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    bool usable = true;  // false: some name is empty or not ASCII

    // `given` are the twelve abbreviations in calendar order, as the locale
    // spells them.
    void set(const std::array<std::string, 12>& given) {
        usable = true;
        for (int i = 0; i < 12; ++i) {
            std::string s;
            for (unsigned char c : given[i]) {
                if (c >= 0x80) usable = false;
                s.push_back(static_cast<char>(lower(c)));
            }
            if (s.empty()) usable = false;
            names[i] = std::move(s);
            order[i] = i;
        }
        // stable sort by length, longest first
        for (int i = 1; i < 12; ++i) {
            int v = order[i], j = i - 1;
            while (j >= 0 && names[order[j]].size() < names[v].size()) {
                order[j + 1] = order[j];
                --j;
            }
            order[j + 1] = v;
        }
    }
    int month_of(std::string_view matched_lower) const {
        for (int i = 0; i < 12; ++i)
            if (names[i] == matched_lower) return i + 1;
        return 0;
    }
};

// ---------------------------------------------------------------------------
// Matching

struct Instant {
    int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};

namespace detail {

struct Captures {
    int year4 = -1, year2 = -1, month = -1, month_name = -1, day = -1;
    int hour = -1, minute = -1, second = -1, fraction = -1;
};

inline int dig(const char* s, std::size_t k) { return s[k] - '0'; }

// Candidate lengths of a numeric directive at `pos`, in the order in which
// the standard library's alternation tries them.  Returns the count written.
// Each candidate also carries its value.
struct Cand {
    int len;
    int value;
};

inline int candidates(Op op, const char* s, std::size_t n, std::size_t pos, Cand* out) {
    std::size_t left = n - pos;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(s + pos);
    auto d0 = left >= 1 && is_digit(t[0]);
    auto d1 = left >= 2 && is_digit(t[1]);
    int k = 0;
    switch (op) {
        case Op::Year4:
            if (left >= 4 && d0 && d1 && is_digit(t[2]) && is_digit(t[3]))
                out[k++] = {4, (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0')};
            break;
        case Op::Year2:
            if (d0 && d1) out[k++] = {2, (t[0] - '0') * 10 + (t[1] - '0')};
            break;
        case Op::Month:  // 1[0-2]|0[1-9]|[1-9]
            if (d0 && d1 && t[0] == '1' && t[1] <= '2') out[k++] = {2, 10 + (t[1] - '0')};
            if (d0 && d1 && t[0] == '0' && t[1] >= '1') out[k++] = {2, t[1] - '0'};
            if (d0 && t[0] >= '1') out[k++] = {1, t[0] - '0'};
            break;
        case Op::Day:  // 3[0-1]|[1-2]\d|0[1-9]|[1-9]| [1-9]
            if (d0 && d1 && t[0] == '3' && t[1] <= '1') out[k++] = {2, 30 + (t[1] - '0')};
            if (d0 && d1 && (t[0] == '1' || t[0] == '2')) out[k++] = {2, (t[0] - '0') * 10 + (t[1] - '0')};
            if (d0 && d1 && t[0] == '0' && t[1] >= '1') out[k++] = {2, t[1] - '0'};
            if (d0 && t[0] >= '1') out[k++] = {1, t[0] - '0'};
            if (left >= 2 && t[0] == ' ' && is_digit(t[1]) && t[1] >= '1') out[k++] = {2, t[1] - '0'};
            break;
        case Op::Hour:  // 2[0-3]|[0-1]\d|\d
            if (d0 && d1 && t[0] == '2' && t[1] <= '3') out[k++] = {2, 20 + (t[1] - '0')};
            if (d0 && d1 && t[0] <= '1') out[k++] = {2, (t[0] - '0') * 10 + (t[1] - '0')};
            if (d0) out[k++] = {1, t[0] - '0'};
            break;
        case Op::Minute:  // [0-5]\d|\d
            if (d0 && d1 && t[0] <= '5') out[k++] = {2, (t[0] - '0') * 10 + (t[1] - '0')};
            if (d0) out[k++] = {1, t[0] - '0'};
            break;
        case Op::Second:  // 6[0-1]|[0-5]\d|\d
            if (d0 && d1 && t[0] == '6' && t[1] <= '1') out[k++] = {2, 60 + (t[1] - '0')};
            if (d0 && d1 && t[0] <= '5') out[k++] = {2, (t[0] - '0') * 10 + (t[1] - '0')};
            if (d0) out[k++] = {1, t[0] - '0'};
            break;
        case Op::Fraction: {  // [0-9]{1,6}, greedy
            int run = 0;
            while (run < 6 && static_cast<std::size_t>(run) < left && is_digit(t[run])) ++run;
            for (int len = run; len >= 1; --len) {
                int v = 0;
                for (int j = 0; j < 6; ++j) v = v * 10 + (j < len ? t[j] - '0' : 0);
                out[k++] = {len, v};
            }
            break;
        }
        default:
            break;
    }
    return k;
}

// The first entry candidates() would give, without building the list: the
// greedy path needs nothing more.  Returns the length (0: no candidate).
inline int first_candidate(Op op, const char* s, std::size_t n, std::size_t pos, int& value) {
    const std::size_t left = n - pos;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(s + pos);
    const bool d0 = left >= 1 && is_digit(t[0]);
    const bool d1 = d0 && left >= 2 && is_digit(t[1]);
    const int a = d0 ? t[0] - '0' : 0;
    switch (op) {
        case Op::Year4:
            if (left >= 4 && d1 && is_digit(t[2]) && is_digit(t[3])) {
                value = a * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
                return 4;
            }
            return 0;
        case Op::Year2:
            if (d1) {
                value = a * 10 + (t[1] - '0');
                return 2;
            }
            return 0;
        case Op::Month:
            if (d1 && ((t[0] == '1' && t[1] <= '2') || (t[0] == '0' && t[1] >= '1'))) {
                value = a * 10 + (t[1] - '0');
                return 2;
            }
            if (d0 && t[0] >= '1') {
                value = a;
                return 1;
            }
            return 0;
        case Op::Day:
            if (d1 && ((t[0] == '3' && t[1] <= '1') || t[0] == '1' || t[0] == '2' || (t[0] == '0' && t[1] >= '1'))) {
                value = a * 10 + (t[1] - '0');
                return 2;
            }
            if (d0 && t[0] >= '1') {
                value = a;
                return 1;
            }
            if (left >= 2 && t[0] == ' ' && is_digit(t[1]) && t[1] >= '1') {
                value = t[1] - '0';
                return 2;
            }
            return 0;
        case Op::Hour:
            if (d1 && ((t[0] == '2' && t[1] <= '3') || t[0] <= '1')) {
                value = a * 10 + (t[1] - '0');
                return 2;
            }
            break;
        case Op::Minute:
            if (d1 && t[0] <= '5') {
                value = a * 10 + (t[1] - '0');
                return 2;
            }
            break;
        case Op::Second:
            if (d1 && ((t[0] == '6' && t[1] <= '1') || t[0] <= '5')) {
                value = a * 10 + (t[1] - '0');
                return 2;
            }
            break;
        case Op::Fraction: {
            int run = 0, v = 0;
            while (run < 6 && static_cast<std::size_t>(run) < left && is_digit(t[run])) v = v * 10 + (t[run++] - '0');
            for (int j = run; j < 6; ++j) v *= 10;
            value = v;
            return run;
        }
        default:
            return 0;
    }
    // hour, minute, second: a single digit as the last resort
    if (d0) {
        value = a;
        return 1;
    }
    return 0;
}

inline void store(Captures& c, Op op, int v) {
    switch (op) {
        case Op::Year4: c.year4 = v; break;
        case Op::Year2: c.year2 = v; break;
        case Op::Month: c.month = v; break;
        case Op::MonthName: c.month_name = v; break;
        case Op::Day: c.day = v; break;
        case Op::Hour: c.hour = v; break;
        case Op::Minute: c.minute = v; break;
        case Op::Second: c.second = v; break;
        case Op::Fraction: c.fraction = v; break;
        default: break;
    }
}

// A point to come back to: the step that offered alternatives, where it
// started, the captures before it, and the alternative to try next.
struct Choice {
    std::size_t k;
    std::size_t pos;
    Captures cap;
    int next;
};

// The match that takes the first alternative of every step, without choice
// points.  The preference order tries exactly this path first, so when it
// reaches the last step it is the first match (the common case: a text
// written in the format); false sends the caller to the backtracking match,
// which alone can tell a later alternative from no match at all.
inline bool greedy_match(const Pattern& p, const MonthNames& mn, const char* s, std::size_t n, Captures& cap,
                         std::size_t& end) {
    std::size_t pos = 0;
    const std::size_t n_steps = p.steps.size();
    for (std::size_t k = 0; k < n_steps; ++k) {
        const Step& st = p.steps[k];
        switch (st.op) {
            case Op::Literal:
                if (pos >= n || lower(static_cast<unsigned char>(s[pos])) != lower(static_cast<unsigned char>(st.ch)))
                    return false;
                ++pos;
                break;
            case Op::Blank: {
                std::size_t run = 0;
                while (pos + run < n && is_space(static_cast<unsigned char>(s[pos + run]))) ++run;
                if (run == 0) return false;
                pos += run;
                break;
            }
            case Op::MonthName: {
                bool ok = false;
                for (int oi = 0; oi < 12 && !ok; ++oi) {
                    const std::string& name = mn.names[mn.order[oi]];
                    if (name.size() > n - pos) continue;
                    bool same = true;
                    for (std::size_t j = 0; j < name.size(); ++j)
                        if (lower(static_cast<unsigned char>(s[pos + j])) != static_cast<unsigned char>(name[j])) {
                            same = false;
                            break;
                        }
                    if (!same) continue;
                    cap.month_name = mn.month_of(name);
                    pos += name.size();
                    ok = true;
                }
                if (!ok) return false;
                break;
            }
            default: {
                int value = 0;
                const int len = first_candidate(st.op, s, n, pos, value);
                if (len == 0) return false;
                store(cap, st.op, value);
                pos += static_cast<std::size_t>(len);
                break;
            }
        }
    }
    end = pos;
    return true;
}

// The first match in the standard library's preference order; sets `end` to
// where that match stops.  Like the regular expression, it does not require
// the match to reach the end of the text.
//
// Backtracking keeps its choice points on an explicit stack rather than the
// C stack: a format may hold any number of steps (DATE_FORMATS is the
// user's to replace), and a recursion per step would overflow on a long
// one.  Popping the latest choice point first tries the alternatives in the
// same order as the recursive definition would.  `choices` is scratch space
// the caller keeps between calls.
inline bool match(const Pattern& p, const MonthNames& mn, const char* s, std::size_t n, Captures& cap,
                  std::size_t& end, std::vector<Choice>& choices) {
    choices.clear();
    std::size_t k = 0, pos = 0;
    int alt = 0;  // the alternative of step k to start from
    for (;;) {
        if (k == p.steps.size()) {
            end = pos;
            return true;
        }
        const Step& st = p.steps[k];
        bool ok = false;
        if (st.op == Op::Literal) {
            if (alt == 0 && pos < n &&
                lower(static_cast<unsigned char>(s[pos])) == lower(static_cast<unsigned char>(st.ch))) {
                ++pos;
                ok = true;
            }
        } else if (st.op == Op::Blank) {
            std::size_t run = 0;
            while (pos + run < n && is_space(static_cast<unsigned char>(s[pos + run]))) ++run;
            if (k + 1 == p.steps.size()) {  // nothing follows: the greedy run ends the match
                if (alt == 0 && run > 0) {
                    pos += run;
                    ok = true;
                }
            } else if (static_cast<std::size_t>(alt) < run) {  // the longest run first
                if (static_cast<std::size_t>(alt) + 1 < run) choices.push_back({k, pos, cap, alt + 1});
                pos += run - static_cast<std::size_t>(alt);
                ok = true;
            }
        } else if (st.op == Op::MonthName) {
            for (int oi = alt; oi < 12 && !ok; ++oi) {
                const std::string& name = mn.names[mn.order[oi]];
                if (name.size() > n - pos) continue;
                bool same = true;
                for (std::size_t j = 0; j < name.size(); ++j)
                    if (lower(static_cast<unsigned char>(s[pos + j])) != static_cast<unsigned char>(name[j])) {
                        same = false;
                        break;
                    }
                if (!same) continue;
                if (oi + 1 < 12) choices.push_back({k, pos, cap, oi + 1});
                cap.month_name = mn.month_of(name);
                pos += name.size();
                ok = true;
            }
        } else {
            Cand cands[6];
            const int nc = candidates(st.op, s, n, pos, cands);
            if (alt < nc) {
                if (alt + 1 < nc) choices.push_back({k, pos, cap, alt + 1});
                store(cap, st.op, cands[alt].value);
                pos += static_cast<std::size_t>(cands[alt].len);
                ok = true;
            }
        }
        if (ok) {
            ++k;
            alt = 0;
            continue;
        }
        if (choices.empty()) return false;
        const Choice& c = choices.back();
        k = c.k;
        pos = c.pos;
        cap = c.cap;
        alt = c.next;
        choices.pop_back();
    }
}

inline bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int days_in_month(int y, int m) {
    static constexpr int dim[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && is_leap(y)) ? 29 : dim[m - 1];
}

}  // namespace detail

// The checks that follow a match: the fields must name a date and time that
// datetime accepts (year 1..9999, a day that exists in its month, seconds
// below 60).
inline bool finish(const detail::Captures& cap, Instant& out) {
    Instant r;
    if (cap.year2 >= 0) r.year = cap.year2 <= 68 ? 2000 + cap.year2 : 1900 + cap.year2;
    if (cap.year4 >= 0) r.year = cap.year4;
    if (cap.month >= 0) r.month = cap.month;
    if (cap.month_name >= 0) r.month = cap.month_name;
    if (cap.day >= 0) r.day = cap.day;
    if (cap.hour >= 0) r.hour = cap.hour;
    if (cap.minute >= 0) r.minute = cap.minute;
    if (cap.second >= 0) r.second = cap.second;
    if (cap.fraction >= 0) r.microsecond = cap.fraction;
    if (r.year < 1 || r.month < 1 || r.month > 12) return false;
    if (r.day < 1 || r.day > detail::days_in_month(r.year, r.month)) return false;
    if (r.hour > 23 || r.minute > 59 || r.second > 59) return false;
    out = r;
    return true;
}

// ---------------------------------------------------------------------------
// Fixed layouts
//
// Most texts of a column are written with every field at its full width
// ("2020-01-05 07:08:09"): each step then starts at a position known from the
// format alone, and the text has one length, the layout's width.  For such a
// text the matcher's answer needs no search:
//  * every step consumes at most its full width (a blank run one character
//    when the text holds no other blank next to it, a month name its length
//    when all names have one length), so a match that ends at the end of the
//    text takes every step at full width, in its place;
//  * at full width, each field's first alternative is the one that matches
//    when the field is in range (a month 01..12, an hour 00..23, ...);
// so the text parses exactly when the characters in place are right and the
// fields name a valid date and time, the checks the match ends with anyway
// (a month 13 or an hour 24 fails them as it fails the match).  A Layout
// checks the characters eight at a time; a text of another length, or with
// a character out of place, goes to the full matcher, which alone tells a
// later alternative from no match.
struct Layout {
    static constexpr std::size_t kLoads = 5;  // enough for layouts of 32 characters
    struct Field {
        std::uint32_t pos;
        bool wide;                 // four digits (%Y), else two
        int detail::Captures::*slot;
    };
    std::size_t width = 0;  // the length of every text read this way
    bool usable = false;
    // the text is read in `loads` words of eight characters at these offsets
    // (the last may overlap the one before it); per word, the masks:
    std::size_t loads = 0;
    std::uint32_t offset[kLoads] = {};
    std::uint64_t lit_mask[kLoads] = {};  // 0xff on literal characters and blanks
    std::uint64_t lit_fold[kLoads] = {};  // 0x20 on literal letters
    std::uint64_t lit_want[kLoads] = {};  // the literal (a letter in lower case; a blank as ' ')
    std::uint64_t digits[kLoads] = {};    // 0xff on the digits of numeric fields
    std::vector<Field> fields;
    std::vector<std::uint32_t> names;     // positions of month names
    std::size_t name_len = 0;             // at most 8
    std::uint64_t name_key[12] = {};      // the names (lower case), a character a byte
    bool month_and_name = false;  // %m and %b both: the name wins, the number is checked here

    // For deciding without the fields' values (layout_accepts): the ranges
    // of the two-digit fields, checked on all of a word's pairs of digits at
    // once, and where the values that decide the rest are found.  `pairs`
    // is false when some field's digits do not lie in one word.
    struct Lane {
        std::int8_t word = -1;  // -1: no such field
        std::uint8_t shift = 0;
    };
    bool pairs = false;
    std::uint64_t range_lo[kLoads] = {};   // 0x80 - lowest, on the first digit of a field
    std::uint64_t range_hi[kLoads] = {};   // 0x7f - highest
    std::uint64_t range_bit[kLoads] = {};  // 0x80 on the first digit of a field
    Lane day, month, year2, year_hi, year_lo;  // year_hi/lo: the two halves of %Y
};

// The layout of a pattern; not usable when a field has no single width (a
// fraction, month names of different lengths), when a month name holds a
// blank, when the layout is longer than 32 characters, or when the pattern
// is not fast.
inline Layout layout_of(const Pattern& p, const MonthNames& mn) {
    Layout l;
    if (!p.fast) return l;
    if (p.uses_month_name) {
        if (!mn.usable) return l;
        l.name_len = mn.names[0].size();
        if (l.name_len > 8) return Layout{};
        for (int i = 0; i < 12; ++i) {
            const std::string& name = mn.names[i];
            if (name.size() != l.name_len || name.empty()) return Layout{};
            for (std::size_t j = 0; j < name.size(); ++j) {
                const unsigned char c = static_cast<unsigned char>(name[j]);
                if (is_space(c)) return Layout{};
                l.name_key[i] |= std::uint64_t{c} << (8 * j);
            }
        }
    }
    struct Placed {
        Op op;
        char ch;
        std::size_t pos;
    };
    std::vector<Placed> placed;
    std::size_t pos = 0;
    bool month = false;
    for (const Step& st : p.steps) {
        std::size_t w = 2;
        switch (st.op) {
            case Op::Literal:
            case Op::Blank: w = 1; break;
            case Op::Year4: w = 4; break;
            case Op::MonthName: w = l.name_len; break;
            case Op::Fraction: return Layout{};
            case Op::Month: month = true; break;
            default: break;
        }
        placed.push_back({st.op, st.ch, pos});
        pos += w;
        if (pos > 32) return Layout{};
    }
    l.width = pos;
    l.month_and_name = month && p.uses_month_name;
    if (l.width == 0) return Layout{};
    // The words: each starts where the one before it ends, or a character
    // earlier when a field's pair of digits would be split, and the last
    // ends at the end of the text (overlapping the one before it).
    std::vector<char> pair_start(l.width + 1, 0);
    for (const Placed& pl : placed) {
        if (pl.op == Op::Year4) {
            pair_start[pl.pos] = pair_start[pl.pos + 2] = 1;
        } else if (pl.op != Op::Literal && pl.op != Op::Blank && pl.op != Op::MonthName) {
            pair_start[pl.pos] = 1;
        }
    }
    for (std::size_t at = 0;;) {
        const std::size_t off = l.width <= 8 ? 0 : std::min(at, l.width - 8);
        if (l.loads == Layout::kLoads) return Layout{};
        l.offset[l.loads++] = static_cast<std::uint32_t>(off);
        const std::size_t end = off + 8;
        if (end >= l.width) break;
        at = pair_start[end - 1] ? end - 1 : end;
    }
    auto set = [&](std::uint64_t* mask, std::size_t at, std::uint64_t byte) {
        for (std::size_t k = 0; k < l.loads; ++k)
            if (at >= l.offset[k] && at < l.offset[k] + 8) mask[k] |= byte << (8 * (at - l.offset[k]));
    };
    for (const Placed& pl : placed) {
        switch (pl.op) {
            case Op::Literal: {
                const unsigned char c = static_cast<unsigned char>(pl.ch);
                const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                set(l.lit_mask, pl.pos, 0xff);
                if (letter) set(l.lit_fold, pl.pos, 0x20);
                set(l.lit_want, pl.pos, lower(c));
                break;
            }
            case Op::Blank:  // the plain space; any other blank goes to the matcher
                set(l.lit_mask, pl.pos, 0xff);
                set(l.lit_want, pl.pos, ' ');
                break;
            case Op::MonthName:
                l.names.push_back(static_cast<std::uint32_t>(pl.pos));
                break;
            default: {
                const bool wide = pl.op == Op::Year4;
                for (std::size_t k = 0; k < (wide ? 4u : 2u); ++k) set(l.digits, pl.pos + k, 0xff);
                int detail::Captures::*slot = nullptr;
                switch (pl.op) {
                    case Op::Year4: slot = &detail::Captures::year4; break;
                    case Op::Year2: slot = &detail::Captures::year2; break;
                    case Op::Month: slot = &detail::Captures::month; break;
                    case Op::Day: slot = &detail::Captures::day; break;
                    case Op::Hour: slot = &detail::Captures::hour; break;
                    case Op::Minute: slot = &detail::Captures::minute; break;
                    case Op::Second: slot = &detail::Captures::second; break;
                    default: return Layout{};
                }
                l.fields.push_back({static_cast<std::uint32_t>(pl.pos), wide, slot});
                break;
            }
        }
    }
    l.usable = true;

    // the pairs: each field's digits inside one word (the first that holds
    // them), its range set on the first digit's lane
    l.pairs = true;
    auto lane_of = [&](std::size_t at) -> Layout::Lane {
        for (std::size_t k = 0; k < l.loads; ++k)
            if (at >= l.offset[k] && at + 1 < l.offset[k] + 8)
                return {static_cast<std::int8_t>(k), static_cast<std::uint8_t>(8 * (at - l.offset[k]))};
        return {};
    };
    for (const Placed& pl : placed) {
        int lo = 0, hi = 99;
        switch (pl.op) {
            case Op::Year4: {
                l.year_hi = lane_of(pl.pos);
                l.year_lo = lane_of(pl.pos + 2);
                if (l.year_hi.word < 0 || l.year_lo.word < 0) l.pairs = false;
                continue;
            }
            case Op::Year2: break;
            case Op::Month: lo = 1; hi = 12; break;
            case Op::Day: lo = 1; hi = 31; break;
            case Op::Hour: hi = 23; break;
            case Op::Minute:
            case Op::Second: hi = 59; break;
            default: continue;
        }
        const Layout::Lane lane = lane_of(pl.pos);
        if (lane.word < 0) {
            l.pairs = false;
            continue;
        }
        if (pl.op == Op::Day) l.day = lane;
        if (pl.op == Op::Month) l.month = lane;
        if (pl.op == Op::Year2) l.year2 = lane;
        const std::size_t k = static_cast<std::size_t>(lane.word);
        l.range_lo[k] |= static_cast<std::uint64_t>(0x80 - lo) << lane.shift;
        l.range_hi[k] |= static_cast<std::uint64_t>(0x7f - hi) << lane.shift;
        l.range_bit[k] |= std::uint64_t{0x80} << lane.shift;
    }
    return l;
}

namespace detail {

// The month of a name at `c` (l.name_len characters), 0 when none matches:
// equal lengths leave the calendar order as the order of trial.
inline int month_at(const Layout& l, const unsigned char* c) {
    std::uint64_t key = 0;
    for (std::size_t j = 0; j < l.name_len; ++j) key |= std::uint64_t{lower(c[j])} << (8 * j);
    // the first name that matches, chosen without a branch per name: which
    // one matches varies from text to text
    int month = 0;
    for (int i = 11; i >= 0; --i) month = l.name_key[i] == key ? i + 1 : month;
    return month;
}

// The fields of a text of exactly l.width characters read in the layout;
// false as soon as a character is out of place.  The ranges are left to
// finish().
inline bool layout_match(const Layout& l, const char* s, std::size_t n, Captures& cap) {
    constexpr std::uint64_t hi = 0xf0f0f0f0f0f0f0f0ull, six = 0x0606060606060606ull,
                            zero = 0x3030303030303030ull;
    std::uint64_t bad = 0;
    for (std::size_t k = 0; k < l.loads; ++k) {
        std::uint64_t x = 0;
        if (n >= 8)
            std::memcpy(&x, s + l.offset[k], 8);
        else
            std::memcpy(&x, s, n);  // zeros past the end, where the masks are zero too
        bad |= ((x | l.lit_fold[k]) & l.lit_mask[k]) ^ l.lit_want[k];
        // a digit minus '0' is 0..9: no bit in the high half, none after adding 6
        const std::uint64_t d = (x ^ zero) & l.digits[k];
        bad |= (d | (d + (six & l.digits[k]))) & hi;
    }
    if (bad != 0) return false;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(s);
    for (std::uint32_t at : l.names) {
        const int month = month_at(l, t + at);
        if (month == 0) return false;
        cap.month_name = month;
    }
    for (const Layout::Field& f : l.fields) {
        const unsigned char* c = t + f.pos;
        int v = (c[0] - '0') * 10 + (c[1] - '0');
        if (f.wide) v = v * 100 + (c[2] - '0') * 10 + (c[3] - '0');
        cap.*f.slot = v;
    }
    // the name sets the month; the number must still have matched
    if (l.month_and_name && (cap.month < 1 || cap.month > 12)) return false;
    return true;
}

}  // namespace detail

// Whether a text of exactly l.width characters parses in the layout, decided
// without reading the fields one by one: true, with `fits` cleared when its
// instant is outside the nanosecond range, only when parse() accepts the text
// and finds that instant; false when it cannot tell (the caller asks parse(),
// which then decides).  The two-digit fields are checked on whole words: each
// byte of d holds a digit's value, and d * 10 + (d >> 8) holds in every byte
// the number the digit starts together with the next one.
namespace detail {

// The word checks of layout_accepts for a layout of `Loads` words (a count
// the compiler can unroll); the pairs of digits go to `pair`.
template <std::size_t Loads>
inline std::uint64_t check_words(const Layout& l, const char* s, std::size_t n, std::uint64_t* pair) {
    constexpr std::uint64_t hi = 0xf0f0f0f0f0f0f0f0ull, six = 0x0606060606060606ull,
                            zero = 0x3030303030303030ull;
    std::uint64_t bad = 0;
    for (std::size_t k = 0; k < Loads; ++k) {
        std::uint64_t x = 0;
        if (Loads > 1 || n >= 8)  // a layout of several words is longer than one
            std::memcpy(&x, s + l.offset[k], 8);
        else
            std::memcpy(&x, s, n);
        bad |= ((x | l.lit_fold[k]) & l.lit_mask[k]) ^ l.lit_want[k];
        const std::uint64_t d = (x ^ zero) & l.digits[k];
        bad |= (d | (d + (six & l.digits[k]))) & hi;
        // digits 0..9 give pairs 0..99: no byte carries into the next one,
        // neither here nor in the range sums below
        const std::uint64_t p = d * 10 + (d >> 8);
        pair[k] = p;
        bad |= ~(p + l.range_lo[k]) & l.range_bit[k];  // below the lowest
        bad |= (p + l.range_hi[k]) & l.range_bit[k];   // above the highest
    }
    return bad;
}

}  // namespace detail

inline bool layout_accepts(const Layout& l, const char* s, std::size_t n, bool& fits) {
    if (!l.pairs) return false;
    std::uint64_t pair[Layout::kLoads];
    std::uint64_t bad = 0;
    switch (l.loads) {
        case 1: bad = detail::check_words<1>(l, s, n, pair); break;
        case 2: bad = detail::check_words<2>(l, s, n, pair); break;
        case 3: bad = detail::check_words<3>(l, s, n, pair); break;
        case 4: bad = detail::check_words<4>(l, s, n, pair); break;
        case 5: bad = detail::check_words<5>(l, s, n, pair); break;
        default: return false;
    }
    if (bad != 0) return false;
    auto value = [&](Layout::Lane lane) {
        return static_cast<int>((pair[static_cast<std::size_t>(lane.word)] >> lane.shift) & 0xff);
    };
    int month = l.month.word >= 0 ? value(l.month) : 1;
    if (!l.names.empty()) {
        const unsigned char* t = reinterpret_cast<const unsigned char*>(s);
        for (std::uint32_t at : l.names) {
            month = detail::month_at(l, t + at);
            if (month == 0) return false;
        }
    }
    int year = 1900;
    if (l.year2.word >= 0) {
        const int y = value(l.year2);
        year = y <= 68 ? 2000 + y : 1900 + y;
    }
    if (l.year_hi.word >= 0) year = value(l.year_hi) * 100 + value(l.year_lo);
    if (year < 1) return false;
    if (l.day.word >= 0) {
        const int day = value(l.day);
        if (day > 28 && day > detail::days_in_month(year, month)) return false;
    }
    if (year <= 1677 || year >= 2262) {
        if (year == 1677 || year == 2262) return false;  // the instant decides: parse() reads it
        fits = false;
    }
    return true;
}

// Parses one ASCII text; true when it matches the whole text and names a
// date and time that datetime accepts.
// `scratch` holds the choice points; a caller parsing many texts passes the
// same one so that matching allocates once.  `layout` is the pattern's
// fixed layout (tried first when usable and the text has its width).
inline bool parse(const Pattern& p, const Layout& layout, const MonthNames& mn, std::string_view text,
                  Instant& out, std::vector<detail::Choice>& scratch) {
    detail::Captures cap;
    if (layout.usable && text.size() == layout.width &&
        detail::layout_match(layout, text.data(), text.size(), cap))
        return finish(cap, out);
    cap = detail::Captures{};
    std::size_t end = 0;
    if (!detail::greedy_match(p, mn, text.data(), text.size(), cap, end)) {
        cap = detail::Captures{};
        if (!detail::match(p, mn, text.data(), text.size(), cap, end, scratch)) return false;
    }
    if (end != text.size()) return false;
    return finish(cap, out);
}

inline bool parse(const Pattern& p, const MonthNames& mn, std::string_view text, Instant& out,
                  std::vector<detail::Choice>& scratch) {
    return parse(p, Layout{}, mn, text, out, scratch);
}

inline bool parse(const Pattern& p, const MonthNames& mn, std::string_view text, Instant& out) {
    std::vector<detail::Choice> scratch;
    return parse(p, mn, text, out, scratch);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
inline std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

inline std::int64_t epoch_microseconds(const Instant& t) {
    std::int64_t days = days_from_civil(t.year, t.month, t.day);
    return ((days * 24 + t.hour) * 60 + t.minute) * 60'000'000LL + t.second * 1'000'000LL + t.microsecond;
}

inline std::int64_t epoch_nanoseconds(const Instant& t) { return epoch_microseconds(t) * 1000; }

// Whether a nanosecond date-time series can hold the instant: the range
// excludes the smallest int64, which stands for NaT.
inline bool fits_nanoseconds(const Instant& t) {
    constexpr std::int64_t lo = -9'223'372'036'854'775LL;  // ceil((INT64_MIN + 1) / 1000)
    constexpr std::int64_t hi = 9'223'372'036'854'775LL;   // floor(INT64_MAX / 1000)
    if (t.year < 1677 || t.year > 2262) return false;
    if (t.year > 1677 && t.year < 2262) return true;  // whole years inside the range
    std::int64_t us = epoch_microseconds(t);
    return us >= lo && us <= hi;
}

// The text form of a datetime: "YYYY-MM-DD HH:MM:SS" and ".ffffff" when the
// microsecond is not zero.
inline std::string text_form(const Instant& t) {
    char buf[32];
    auto put = [&](int pos, int v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            buf[pos + i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    };
    put(0, t.year, 4);
    buf[4] = '-';
    put(5, t.month, 2);
    buf[7] = '-';
    put(8, t.day, 2);
    buf[10] = ' ';
    put(11, t.hour, 2);
    buf[13] = ':';
    put(14, t.minute, 2);
    buf[16] = ':';
    put(17, t.second, 2);
    int len = 19;
    if (t.microsecond != 0) {
        buf[19] = '.';
        put(20, t.microsecond, 6);
        len = 26;
    }
    return std::string(buf, static_cast<std::size_t>(len));
}

// ---------------------------------------------------------------------------
// Format inference over a column

// What the standard parser made of one value it was handed.
enum class Slow : std::uint8_t { Parsed, ValueError, TypeError, Raised };

// The working values of an inference.  A cell is an ASCII text the matcher
// reads itself, or a value that only the caller can parse (non-ASCII text,
// a value that is not text); such a cell names its row for the callback.
struct Column {
    struct Cell {
        const char* data;  // nullptr for a cell the caller parses
        std::size_t size;
        std::size_t row;
    };
    std::vector<Cell> cells;
    std::vector<std::string> owned;  // texts written by a carry-over
};

enum class Outcome : std::uint8_t { Found, NotFound, Raised };

// Tries `formats` in order on the column, as the inference does: a format
// wins when every value parses under it and every parsed instant fits a
// nanosecond series.  A format under which some value fails (ValueError) is
// passed over; a TypeError from the standard parser ends the search with no
// format; any other error is the caller's (Raised, its error left set).  When
// every value parses but some instant does not fit, the column is replaced by
// the text forms of the parsed instants and the search goes on with them.
//
// `patterns` are the compiled formats, in order (a format that is not text
// compiles to a Pattern that is not fast).  SlowFn:
//   Slow (const Column::Cell& cell, std::size_t format_index, Instant& out)
// parses one cell with the standard parser: the cell's text when it has one,
// else the text form of the caller's value in row `cell.row`.  TickFn() is
// called every few thousand cells so that a long search can be stopped (it
// may throw).
//
// Which format wins depends only on the order of the formats; within one
// format, the order of the cells matters only where the standard parser is
// called (its errors and side effects come in row order).  So a column that
// the matcher reads alone first tries each format on the cells that refused
// earlier formats: columns of one layout share their telling values (a day
// past 12, a month name), and a wrong format then fails on its first cell
// instead of after a long run of values that fit it as well.
template <class SlowFn, class TickFn>
Outcome infer(const std::vector<Pattern>& patterns, const MonthNames& months, Column& col, SlowFn&& slow,
              TickFn&& tick, std::size_t& found) {
    constexpr std::size_t kTickEvery = 1 << 14;
    constexpr std::size_t kProbes = 8;
    std::vector<Instant> parsed;
    std::vector<Instant> slow_parsed;  // instants of the cells the caller parsed, in cell order
    std::vector<detail::Choice> scratch;
    std::vector<std::size_t> probes;  // cells that refused a format, latest last
    bool all_text = true;             // every cell is read by the matcher
    for (const Column::Cell& cell : col.cells)
        if (cell.data == nullptr) {
            all_text = false;
            break;
        }
    std::size_t work = 0;
    auto count = [&](std::size_t cells) {
        work += cells;
        if (work >= kTickEvery) {
            work = 0;
            tick();
        }
    };
    for (std::size_t fi = 0; fi < patterns.size(); ++fi) {
        const Pattern& p = patterns[fi];
        const bool fast = p.fast && (!p.uses_month_name || months.usable);
        const Layout layout = fast ? layout_of(p, months) : Layout{};
        count(1);
        if (fast && all_text) {
            bool refused = false;
            for (std::size_t j : probes) {
                Instant t;
                const Column::Cell& cell = col.cells[j];
                if (!parse(p, layout, months, std::string_view(cell.data, cell.size), t, scratch)) {
                    refused = true;
                    break;
                }
            }
            if (refused) continue;
        }
        bool fits = true;
        bool failed = false;
        slow_parsed.clear();
        std::size_t since = 0;
        for (std::size_t j = 0; j < col.cells.size(); ++j) {
            const Column::Cell& cell = col.cells[j];
            if (++since == kTickEvery) {
                count(since);
                since = 0;
            }
            Instant t;
            if (cell.data != nullptr && fast) {
                if (!parse(p, layout, months, std::string_view(cell.data, cell.size), t, scratch)) {
                    failed = true;
                    if (all_text) {
                        if (probes.size() == kProbes) probes.erase(probes.begin());
                        probes.push_back(j);
                    }
                    break;
                }
            } else {
                Slow r = slow(cell, fi, t);
                if (r == Slow::ValueError) {
                    failed = true;
                    break;
                }
                if (r == Slow::TypeError) return Outcome::NotFound;
                if (r == Slow::Raised) return Outcome::Raised;
                slow_parsed.push_back(t);
            }
            if (fits && !fits_nanoseconds(t)) fits = false;
        }
        count(since);
        if (failed) continue;
        if (fits) {
            found = fi;
            return Outcome::Found;
        }
        // carry-over: the later formats read the text forms of these instants
        // (the fast cells are parsed again rather than kept on every pass)
        parsed.clear();
        parsed.reserve(col.cells.size());
        std::size_t next_slow = 0;
        for (const Column::Cell& cell : col.cells) {
            Instant t;
            if (cell.data != nullptr && fast)
                parse(p, layout, months, std::string_view(cell.data, cell.size), t, scratch);
            else
                t = slow_parsed[next_slow++];
            parsed.push_back(t);
        }
        count(col.cells.size());
        std::vector<std::string> texts;
        texts.reserve(parsed.size());
        for (const Instant& t : parsed) texts.push_back(text_form(t));
        col.owned = std::move(texts);
        for (std::size_t j = 0; j < col.cells.size(); ++j)
            col.cells[j] = {col.owned[j].data(), col.owned[j].size(), col.cells[j].row};
        // the carried-over texts are new values: what refused the old ones
        // tells nothing about them
        all_text = true;
        probes.clear();
    }
    return Outcome::NotFound;
}

template <class SlowFn>
Outcome infer(const std::vector<Pattern>& patterns, const MonthNames& months, Column& col, SlowFn&& slow,
              std::size_t& found) {
    return infer(patterns, months, col, slow, [] {}, found);
}

// ---------------------------------------------------------------------------
// Inference in one pass over the values

// What the caller's reader makes of the value in one row: a text the
// matcher reads (`data`, `size` set), a missing value the inference drops, or
// a value only the standard parser can read.
enum class Read : std::uint8_t { Text, Missing, Other };

enum class Pass : std::uint8_t { Found, NotFound, Undecided };

// The inference of infer() for a column whose values are all ASCII texts or
// missing, walked value by value instead of format by format, so that each
// value is read once in the common case (a column in one format) rather than
// once per format tried.  The candidate is the first format that every value
// so far parses under; a value it refuses moves it on to the next format
// that parses this value, the values that refused earlier candidates, and
// then every value before it.  The winner is the candidate after the last
// value: exactly the format infer() finds, since a format is passed over
// only when some value refuses it.
//
// Undecided, with nothing left changed, where only infer() can decide: a
// value the reader cannot give as text, a format the matcher does not
// implement that a value would have to be tried under, a winner one of
// whose instants does not fit a nanosecond series (the carry-over), or when
// Stop() says to give up (it is asked every few thousand values).
//   Read ReadFn(std::size_t row, const char*& data, std::size_t& size)
//   bool StopFn()
//
// `known` keeps the layouts of the patterns worked out so far: a caller
// reading many columns under the same patterns and month names passes the
// same one, and each layout is worked out once.

// Signs are the characters other than ASCII letters, digits and blanks.
inline bool is_sign(unsigned char c) {
    return !is_space(c) && !is_digit(c) && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// What every text a pattern reads has: at least `shortest` characters, the
// first of them one of `first` (every step reads at least one character).
// A text without both is refused before any matching, which tells most
// texts that are no dates at all ("A-17") from most formats at once.
struct Prefilter {
    std::size_t shortest = 0;
    std::array<bool, 256> first{};
    // When `signed_`: the signs of the format's literals in order.  No
    // directive reads a sign (digits, blanks and month names of letters only),
    // so a text the format reads holds exactly these signs, in this order.
    bool signed_ = false;
    std::string signs;
    // `text_signs`: the signs of the text in order (signs_of)
    bool refuses(const char* s, std::size_t n, std::string_view text_signs) const {
        if (n < shortest || (n > 0 && shortest > 0 && !first[static_cast<unsigned char>(s[0])])) return true;
        return signed_ && text_signs != signs;
    }
};

inline void signs_of(const char* s, std::size_t n, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (is_sign(static_cast<unsigned char>(s[i]))) out.push_back(s[i]);
}

inline Prefilter prefilter_of(const Pattern& p, const MonthNames& mn) {
    Prefilter f;
    std::size_t name_len = std::string::npos;
    for (const std::string& name : mn.names) name_len = std::min(name_len, name.size());
    for (const Step& st : p.steps) {
        switch (st.op) {
            case Op::Year4: f.shortest += 4; break;
            case Op::Year2: f.shortest += 2; break;
            case Op::MonthName: f.shortest += name_len; break;
            default: f.shortest += 1; break;
        }
    }
    if (p.steps.empty()) return f;
    f.signed_ = true;
    for (const Step& st : p.steps) {
        if (st.op == Op::Literal && is_sign(static_cast<unsigned char>(st.ch))) f.signs.push_back(st.ch);
        if (st.op == Op::MonthName)
            for (const std::string& name : mn.names)
                for (char c : name)
                    if (is_sign(static_cast<unsigned char>(c))) f.signed_ = false;
    }
    const Step& head = p.steps.front();
    auto allow = [&f](unsigned char c) {
        f.first[c] = true;
        if (c >= 'a' && c <= 'z') f.first[c - 32] = true;
        if (c >= 'A' && c <= 'Z') f.first[c + 32] = true;
    };
    switch (head.op) {
        case Op::Literal: allow(static_cast<unsigned char>(head.ch)); break;
        case Op::Blank:
            for (int c = 0; c < 128; ++c)
                if (is_space(static_cast<unsigned char>(c))) f.first[c] = true;
            break;
        case Op::MonthName:
            for (const std::string& name : mn.names)
                if (!name.empty()) allow(static_cast<unsigned char>(name[0]));
            break;
        case Op::Day:
            f.first[' '] = true;  // " 5": the blank-padded day
            [[fallthrough]];
        default:
            for (unsigned char c = '0'; c <= '9'; ++c) f.first[c] = true;
            break;
    }
    return f;
}

struct Layouts {
    std::vector<Layout> of;
    std::vector<Prefilter> filters;
    std::vector<char> laid;  // of[f] and filters[f] worked out
    std::vector<detail::Choice> scratch;
    // Per sign sequence of a text: in order, the formats that might read a
    // text with those signs (the others' prefilters refuse it), and those
    // the matcher cannot try, where the search has to stop.  Worked out the
    // first time a text of those signs is refused; past kSignSequences
    // sequences, anew each time into `unkept`.
    static constexpr std::size_t kSignSequences = 1024;
    std::unordered_map<std::string, std::vector<std::size_t>> by_signs;
    std::vector<std::size_t> unkept;
};

template <class ReadFn, class StopFn>
Pass infer_in_one_pass(const std::vector<Pattern>& patterns, const MonthNames& months, std::size_t rows,
                       ReadFn&& read, StopFn&& stop, std::size_t& found, Layouts& known) {
    constexpr std::size_t kPollEvery = 1 << 14;
    constexpr std::size_t kProbes = 8;
    if (patterns.empty()) return Pass::NotFound;
    if (known.of.size() != patterns.size()) {
        known.of.assign(patterns.size(), Layout{});
        known.filters.assign(patterns.size(), Prefilter{});
        known.laid.assign(patterns.size(), 0);
    }
    std::vector<Layout>& layouts = known.of;
    auto usable = [&](std::size_t f) -> bool {
        const Pattern& p = patterns[f];
        if (!p.fast || (p.uses_month_name && !months.usable)) return false;
        if (!known.laid[f]) {
            layouts[f] = layout_of(p, months);
            known.filters[f] = prefilter_of(p, months);
            known.laid[f] = 1;
        }
        return true;
    };
    std::vector<detail::Choice>& scratch = known.scratch;
    auto formats_for = [&](const std::string& signs) -> const std::vector<std::size_t>& {
        if (auto kept = known.by_signs.find(signs); kept != known.by_signs.end()) return kept->second;
        std::vector<std::size_t>& formats =
            known.by_signs.size() < Layouts::kSignSequences ? known.by_signs[signs] : known.unkept;
        formats.clear();
        for (std::size_t f = 0; f < patterns.size(); ++f)
            if (!usable(f) || !known.filters[f].signed_ || known.filters[f].signs == signs) formats.push_back(f);
        return formats;
    };
    std::size_t work = 0;
    bool stopped = false;
    auto tick = [&] {
        if (++work == kPollEvery) {
            work = 0;
            if (stop()) stopped = true;
        }
        return !stopped;
    };
    // the signs of the text last asked about: a refused text is tried under
    // many formats in turn
    const char* signed_text = nullptr;
    std::size_t signed_size = 0;
    std::string text_signs;
    // whether row k, a text, parses under format f; `fits` is cleared by an
    // instant out of the nanosecond range
    auto parses = [&](std::size_t f, const char* data, std::size_t size, bool& fits) {
        const Layout& l = layouts[f];
        if (l.usable && size == l.width && layout_accepts(l, data, size, fits)) return true;
        if (data != signed_text || size != signed_size) {
            signs_of(data, size, text_signs);
            signed_text = data;
            signed_size = size;
        }
        if (known.filters[f].refuses(data, size, text_signs)) return false;
        Instant t;
        if (!parse(patterns[f], layouts[f], months, std::string_view(data, size), t, scratch)) return false;
        if (fits && !fits_nanoseconds(t)) fits = false;
        return true;
    };

    std::size_t cand = 0;
    bool cand_ready = false;  // usable(cand) checked
    bool fits = true;
    struct Probe {
        const char* data;
        std::size_t size;
    };
    std::vector<Probe> probes;  // texts that refused a candidate, latest last
    for (std::size_t j = 0; j < rows; ++j) {
        if (!tick()) return Pass::Undecided;
        const char* data = nullptr;
        std::size_t size = 0;
        const Read r = read(j, data, size);
        if (r == Read::Missing) continue;
        if (r == Read::Other) return Pass::Undecided;
        if (!cand_ready) {
            if (!usable(cand)) return Pass::Undecided;
            cand_ready = true;
        }
        if (parses(cand, data, size, fits)) continue;
        // the candidate is refused: find the next format under which this
        // value, the earlier refusers and every value before it parse; only
        // the formats that might read a text of its signs are tried
        if (probes.size() == kProbes) probes.erase(probes.begin());
        probes.push_back({data, size});
        if (data != signed_text || size != signed_size) {
            signs_of(data, size, text_signs);
            signed_text = data;
            signed_size = size;
        }
        const std::vector<std::size_t>& tried = formats_for(text_signs);
        bool moved = false;
        for (auto at = std::upper_bound(tried.begin(), tried.end(), cand); at != tried.end() && !moved; ++at) {
            const std::size_t f = *at;
            if (!usable(f)) return Pass::Undecided;
            bool ok = true, f_fits = true;
            for (const Probe& probe : probes) {
                if (!parses(f, probe.data, probe.size, f_fits)) {
                    ok = false;
                    break;
                }
            }
            if (!ok) continue;
            f_fits = true;
            for (std::size_t k = 0; k <= j && ok; ++k) {
                if (!tick()) return Pass::Undecided;
                const char* d = nullptr;
                std::size_t n = 0;
                if (read(k, d, n) != Read::Text) continue;
                if (!parses(f, d, n, f_fits)) {
                    ok = false;
                    if (probes.size() == kProbes) probes.erase(probes.begin());
                    probes.push_back({d, n});
                }
            }
            if (!ok) continue;
            cand = f;
            fits = f_fits;
            moved = true;
        }
        if (!moved) return Pass::NotFound;
    }
    if (!fits) return Pass::Undecided;
    found = cand;
    return Pass::Found;
}

template <class ReadFn, class StopFn>
Pass infer_in_one_pass(const std::vector<Pattern>& patterns, const MonthNames& months, std::size_t rows,
                       ReadFn&& read, StopFn&& stop, std::size_t& found) {
    Layouts known;
    return infer_in_one_pass(patterns, months, rows, read, stop, found, known);
}

}  // namespace tessaly::datetime_parse
