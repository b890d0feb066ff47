// An HMAC-SHA-256 key on OpenSSL, prepared once so that signing a message
// only copies the keyed state. sign() may run on any number of threads at
// once; the key is never shown.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

struct evp_mac_ctx_st;

namespace talq::auth {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<unsigned char, kSha256Size>;

class HmacSha256Key {
 public:
  // Every byte of `key` is key material (an empty key is allowed).
  explicit HmacSha256Key(std::string_view key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  // Nothing when the crypto library refuses (a provider without HMAC).
  std::optional<Sha256Digest> sign(std::string_view message) const;

  // Whether `signature` is the MAC of `message`, compared in constant time.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  evp_mac_ctx_st* keyed_ = nullptr;  // null when preparing the key failed
};

}  // namespace talq::auth
