// SipHash-1-3: a keyed 64-bit hash of a byte string. With a random key per
// table, callers cannot choose keys that collide, so a hash table fed with
// outside keys keeps its constant-time lookups. Pure; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace talq {

class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}

  std::uint64_t operator()(std::string_view data) const {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0_;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1_;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0_;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k1_;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();
    const std::size_t whole = size & ~static_cast<std::size_t>(7);
    for (std::size_t i = 0; i < whole; i += 8) {
      std::uint64_t m;
      std::memcpy(&m, p + i, 8);  // little-endian targets only
      v3 ^= m;
      round(v0, v1, v2, v3);
      v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
    for (std::size_t i = whole; i < size; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
    v3 ^= last;
    round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  std::uint64_t k0_;
  std::uint64_t k1_;
};

}  // namespace talq
