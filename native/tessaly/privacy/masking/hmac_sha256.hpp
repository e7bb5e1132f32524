// hmac_sha256.hpp: SHA-256 (FIPS 180-4) and HMAC (RFC 2104) over it.
//
// Self-contained so the module needs no system crypto library.  The HMAC
// state keeps the inner and outer pads already compressed for one key, so
// hashing many short messages under the same key costs two compressions of
// the message blocks plus one of the outer block each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessaly::crypto {

// Streaming hash: update takes the message in pieces of whatever size, and finish pads it and
// writes the digest. The members are plain values, so copying an object forks a half-done hash,
// which HmacSha256 relies on. finish leaves the padded state behind; call reset before hashing
// another message.
class Sha256 {
 public:
  Sha256() { reset(); }

  void reset() {
    h_ = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    buffered_ = 0;
    total_ = 0;
  }

  void update(const unsigned char* data, std::size_t n) {
    total_ += n;
    if (buffered_) {
      // Tops up a partly filled block first. With 60 bytes held and 10 arriving, take is 4, the
      // block is compressed, and the other 6 are buffered below.
      const std::size_t take = n < 64 - buffered_ ? n : 64 - buffered_;
      std::memcpy(block_ + buffered_, data, take);
      buffered_ += take;
      data += take;
      n -= take;
      if (buffered_ < 64) return;
      compress(block_);
      buffered_ = 0;
    }
    // Whole blocks are compressed straight from the caller's memory; only a tail under 64 bytes is
    // copied.
    for (; n >= 64; data += 64, n -= 64) compress(data);
    if (n) {
      std::memcpy(block_, data, n);
      buffered_ = n;
    }
  }

  void finish(unsigned char out[32]) {
    // the length in bits is taken modulo 2^64, as the standard defines it
    const std::uint64_t bits = total_ * 8u;
    const unsigned char one = 0x80;
    // update also adds the padding to total_, so the bit count has to be read before this call.
    update(&one, 1);
    const unsigned char zero[64] = {};
    // Zeros run until 8 bytes of a block remain for the length. A 55-byte message holds 56 after
    // the marker and needs none; a 56-byte one holds 57 and needs 63, spilling into a second
    // block.
    update(zero, buffered_ <= 56 ? 56 - buffered_ : 120 - buffered_);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(len, 8);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(h_[i] >> (24 - 8 * j));
  }

 private:
  // n must be 1 to 31, since a shift by 32 is undefined.
  static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  // Reads exactly 64 bytes at p, which needs no alignment because words are assembled byte by
  // byte, high byte first.
  void compress(const unsigned char* p) {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
        0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
        0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
        0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
        0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
        0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
        0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
        0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's old value before that neighbour is
      // overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }

  std::array<std::uint32_t, 8> h_;
  unsigned char block_[64];
  // Below 64 whenever update returns.
  std::size_t buffered_;
  std::uint64_t total_;
};

class HmacSha256 {
 public:
  // A key over 64 bytes is replaced by its 32-byte digest; shorter ones are zero-filled to 64. An
  // empty key skips memcpy, as its pointer may be null.
  HmacSha256(const unsigned char* key, std::size_t n) {
    unsigned char k[64] = {};
    if (n > 64) {
      Sha256 kh;
      kh.update(key, n);
      kh.finish(k);
    } else if (n) {
      std::memcpy(k, key, n);
    }
    unsigned char pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    inner_.update(pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
    outer_.update(pad, 64);
  }

  void digest(const unsigned char* msg, std::size_t n, unsigned char out[32]) const {
    // Working on copies keeps the keyed states intact, so one object serves many messages.
    Sha256 in = inner_;
    in.update(msg, n);
    unsigned char ih[32];
    in.finish(ih);
    Sha256 out_h = outer_;
    out_h.update(ih, 32);
    out_h.finish(out);
  }

  // 64 lowercase hexadecimal characters
  void hexdigest(const unsigned char* msg, std::size_t n, char out[64]) const {
    static constexpr char hex[] = "0123456789abcdef";
    unsigned char d[32];
    digest(msg, n, d);
    for (int i = 0; i < 32; ++i) {
      // High nibble first: 0xa7 gives 'a' then '7'. No terminating null is written.
      out[2 * i] = hex[d[i] >> 4];
      out[2 * i + 1] = hex[d[i] & 15];
    }
  }

 private:
  Sha256 inner_, outer_;
};

}  // namespace tessaly::crypto
