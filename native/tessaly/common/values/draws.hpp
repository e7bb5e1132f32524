// Random draws of generation on plain buffers: a fast generator of 64-bit
// words, standard normal numbers by the ziggurat method, and categorical
// codes from rows of logits.  Everything here is plain C++ that runs without
// Python's lock.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace draws {

// A small generator (wyrand): one 64-bit state, a step and a 128-bit product
// per word.  Seeded through splitmix64, so that nearby seeds give unrelated
// streams.
class Words {
 public:
  explicit Words(uint64_t seed) {
    uint64_t z = seed + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    state_ = z ^ (z >> 31);
  }
  uint64_t next() {
    state_ += kStep;
    __uint128_t m = static_cast<__uint128_t>(state_) * (state_ ^ 0xe7037ed1a0b428dbULL);
    return static_cast<uint64_t>(m >> 64) ^ static_cast<uint64_t>(m);
  }
  // the state `n` words further on: the state is a counter, so this is the
  // generator as it stands after `n` calls of next()
  void skip(uint64_t n) { state_ += n * kStep; }
  // uniform in (0, 1), 24 bits
  float open_unit() { return (static_cast<float>(next() >> 40) + 0.5f) * 0x1p-24f; }
  // uniform in [0, n), n < 2**32
  uint64_t below(uint64_t n) { return ((next() >> 32) * n) >> 32; }

 private:
  static constexpr uint64_t kStep = 0xa0761d6478bd642fULL;
  uint64_t state_;
};

// Standard normal numbers by Marsaglia and Tsang's ziggurat of 128 layers.
// The layer comes from other bits of the word than the value, so the two are
// independent.
class Normal {
 public:
  Normal() {
    const double m1 = 2147483648.0, vn = 9.91256303526217e-3;
    double dn = kR, tn = dn;
    const double q = vn / std::exp(-0.5 * dn * dn);
    kn_[0] = static_cast<uint32_t>((dn / q) * m1);
    kn_[1] = 0;
    wn_[0] = static_cast<float>(q / m1);
    wn_[127] = static_cast<float>(dn / m1);
    fn_[0] = 1.0f;
    fn_[127] = static_cast<float>(std::exp(-0.5 * dn * dn));
    for (int i = 126; i >= 1; --i) {
      dn = std::sqrt(-2.0 * std::log(vn / dn + std::exp(-0.5 * dn * dn)));
      kn_[i + 1] = static_cast<uint32_t>((dn / tn) * m1);
      tn = dn;
      fn_[i] = static_cast<float>(std::exp(-0.5 * dn * dn));
      wn_[i] = static_cast<float>(dn / m1);
    }
  }

  float operator()(Words& words) const {
    const uint64_t w = words.next();
    const int32_t hz = static_cast<int32_t>(static_cast<uint32_t>(w));
    const unsigned iz = static_cast<unsigned>(w >> 57);
    const uint32_t magnitude = hz < 0 ? 0u - static_cast<uint32_t>(hz) : static_cast<uint32_t>(hz);
    if (__builtin_expect(magnitude < kn_[iz], 1)) return static_cast<float>(hz) * wn_[iz];
    return slow(words, hz, iz);
  }

 private:
  __attribute__((noinline)) float slow(Words& words, int32_t hz, unsigned iz) const {
    for (bool first = true;; first = false) {
      if (!first) {
        const uint64_t w = words.next();
        hz = static_cast<int32_t>(static_cast<uint32_t>(w));
        iz = static_cast<unsigned>(w >> 57);
      }
      const uint32_t magnitude = hz < 0 ? 0u - static_cast<uint32_t>(hz) : static_cast<uint32_t>(hz);
      const float x = static_cast<float>(hz) * wn_[iz];
      if (magnitude < kn_[iz]) return x;
      if (iz == 0) {  // the tail beyond kR
        float tail, y;
        do {
          tail = -std::log(words.open_unit()) / static_cast<float>(kR);
          y = -std::log(words.open_unit());
        } while (y + y < tail * tail);
        return hz > 0 ? static_cast<float>(kR) + tail : -static_cast<float>(kR) - tail;
      }
      if (fn_[iz] + words.open_unit() * (fn_[iz - 1] - fn_[iz]) < std::exp(-0.5f * x * x)) return x;
    }
  }

  static constexpr double kR = 3.442619855899;
  uint32_t kn_[128];
  float wn_[128], fn_[128];
};

inline const Normal& normal() {
  static const Normal table;
  return table;
}

// `count` rows of `width` latent codes: each row picks one of `rows` rows of
// (means, deviations) uniformly and adds deviation times a standard normal
// number to each mean.
inline void latent(float* out, long long count, const float* means, const float* deviations, long long rows,
                   long long width, uint64_t seed) {
  Words words(seed);
  const Normal& n = normal();
  for (long long r = 0; r < count; ++r) {
    const long long picked = static_cast<long long>(words.below(static_cast<uint64_t>(rows)));
    const float* m = means + picked * width;
    const float* d = deviations + picked * width;
    float* z = out + r * width;
    for (long long j = 0; j < width; ++j) z[j] = m[j] + d[j] * n(words);
  }
}

// Vectors of four float lanes, or of eight inside functions built for AVX2.
// Everything below is inlined into those functions, so the eight lanes'
// passing convention never matters (the compiler warns about it at the end
// of the unit, so the warning is off for all of it).
#pragma GCC diagnostic ignored "-Wpsabi"

template <int Lanes>
struct Vec;
template <>
struct Vec<4> {
  typedef float F __attribute__((vector_size(16)));
  typedef int32_t I __attribute__((vector_size(16)));
};
template <>
struct Vec<8> {
  typedef float F __attribute__((vector_size(32)));
  typedef int32_t I __attribute__((vector_size(32)));
};

// exp(x) for x <= 0 to float precision (exp(-80) and below give exp(-80):
// no subnormal numbers, which the processor handles slowly), a vector of
// lanes at a time: 2**n by the exponent bits times a polynomial on the rest.
// The same operations in the same order on every width, so that a wider
// vector gives the same numbers lane by lane.
template <class F, class I>
[[gnu::always_inline]] inline F exp_nonpositive(F x) {
  x = x > -80.0f ? x : -80.0f;
  const F n = (x * 1.44269504f + 12582912.0f) - 12582912.0f;  // rounded to the nearest whole
  const F r = x - n * 0.693359375f + n * 2.12194440e-4f;
  F p = r * 1.9875691500e-4f + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const F y = p * r * r + r + 1.0f;
  const I bits = (__builtin_convertvector(n, I) + 127) << 23;
  F scale;
  __builtin_memcpy(&scale, &bits, sizeof scale);
  return y * scale;
}

// Rows are drawn a chunk at a time, so that a value's columns of the chunk
// stay in the cache while they are read several times.
constexpr long long kChunk = 1024;

template <class V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void store(float* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// One code per row and value from a block of logits, one row of `rows`
// logits per column: value i owns the columns first[i] .. first[i] +
// counts[i] - 1, and column c stands for code codes[c].  The code is drawn
// with probability proportional to exp(logit), by one uniform number per row
// and value against the running sums of the exponentials (shifted by the
// row's largest logit of the value).  `out` holds the codes value by value,
// (values, rows); or it holds those of a whole block, (values, total), of
// which the logits are the rows offset .. offset + rows - 1 (`out` then
// points at the codes of the whole block's first row): the codes of those
// rows come out as one draw of the whole block gives them there.  The whole
// block is drawn chunk by chunk, one uniform number per row and value, value
// by value within a chunk; the generator is a counter, so a piece starts at
// each chunk's numbers where the whole draw would reach them.  `scratch`
// holds (widest + 2) * kChunk floats, widest the most columns of a value.
// Every width of vector draws the same codes.
template <int Lanes>
[[gnu::always_inline]] inline void codes_of_width(int64_t* out, const float* logits, long long rows,
                                                  const int32_t* first, const int32_t* counts,
                                                  const int64_t* code_of, long long values, uint64_t seed,
                                                  long long total, long long offset, float* scratch) {
  using F = typename Vec<Lanes>::F;
  using I = typename Vec<Lanes>::I;
  const Words stream(seed);
  float* peak = scratch;
  float* threshold = scratch + kChunk;
  float* weights = scratch + 2 * kChunk;  // one row of kChunk per column of the value
  for (long long start = 0; start < rows;) {
    // the piece's rows of the whole block's chunk from row `whole`, the chunk's `length` rows
    const long long row = offset + start, whole = row / kChunk * kChunk;
    const long long length = std::min(kChunk, total - whole);
    const long long m = std::min(whole + kChunk, offset + rows) - row;
    const long long padded = (m + Lanes - 1) / Lanes * Lanes;
    for (long long i = 0; i < values; ++i) {
      const int n = counts[i];
      const float* l = logits + first[i] * rows + start;
      // the value's columns of the chunk, padded to whole vectors
      for (int k = 0; k < n; ++k) {
        std::copy_n(l + k * rows, m, weights + k * kChunk);
        std::fill(weights + k * kChunk + m, weights + k * kChunk + padded, 0.0f);
      }
      for (long long r = 0; r < padded; r += Lanes) {
        F top = load<F>(weights + r);
        for (int k = 1; k < n; ++k) {
          const F v = load<F>(weights + k * kChunk + r);
          top = v > top ? v : top;
        }
        F sum = {};
        for (int k = 0; k < n; ++k) {
          const F w = exp_nonpositive<F, I>(load<F>(weights + k * kChunk + r) - top);
          store(weights + k * kChunk + r, w);
          sum += w;
        }
        store(peak + r, sum);
      }
      Words words = stream;
      words.skip(static_cast<uint64_t>(whole * values + i * length + row - whole));
      for (long long r = 0; r < m; ++r) threshold[r] = words.open_unit() * peak[r];
      int64_t* drawn = out + i * total + row;
      for (long long r = 0; r < padded; r += Lanes) {
        // the first code whose running sum passes the threshold; the last
        // where rounding puts the threshold at the total
        const F t = load<F>(threshold + r);
        F running = {};
        I k = {};
        for (int j = 0; j < n - 1; ++j) {
          running += load<F>(weights + j * kChunk + r);
          k -= running <= t;  // true is -1
        }
        for (int lane = 0; lane < Lanes && r + lane < m; ++lane) drawn[r + lane] = code_of[first[i] + k[lane]];
      }
    }
    start += m;
  }
}

__attribute__((target("avx2"))) inline void codes_avx2(int64_t* out, const float* logits, long long rows,
                                                       const int32_t* first, const int32_t* counts,
                                                       const int64_t* code_of, long long values, uint64_t seed,
                                                       long long total, long long offset, float* scratch) {
  codes_of_width<8>(out, logits, rows, first, counts, code_of, values, seed, total, offset, scratch);
}

inline bool has_avx2() { return __builtin_cpu_supports("avx2"); }

// The draw of codes_of_width, eight lanes at a time where the processor has
// AVX2, else four (`lanes` 4 takes four on any processor, 8 needs AVX2).
// `scratch` as there, its chunks padded to eight lanes.
inline void codes(int64_t* out, const float* logits, long long rows, const int32_t* first, const int32_t* counts,
                  const int64_t* code_of, long long values, uint64_t seed, long long total, long long offset,
                  float* scratch, int lanes = 0) {
  if (lanes != 4 && has_avx2()) {
    codes_avx2(out, logits, rows, first, counts, code_of, values, seed, total, offset, scratch);
  } else {
    codes_of_width<4>(out, logits, rows, first, counts, code_of, values, seed, total, offset, scratch);
  }
}

}  // namespace draws
