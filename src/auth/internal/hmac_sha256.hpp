// An HMAC-SHA-256 key on OpenSSL, prepared once: signing resets a keyed
// context taken from a small pool instead of deriving the key again (with
// OpenSSL 3 a fresh or copied context costs more than the MAC itself).
// sign() and verify() may run on any number of threads at once; the key is
// never shown.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

struct evp_mac_ctx_st;

namespace talq {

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
  // A keyed context for one computation: from the pool, else a copy of
  // keyed_. Null when the crypto library refuses.
  evp_mac_ctx_st* take() const;
  void give_back(evp_mac_ctx_st* ctx) const;

  evp_mac_ctx_st* keyed_ = nullptr;  // null when preparing the key failed; only ever copied
  mutable std::mutex pool_mutex_;
  mutable std::vector<evp_mac_ctx_st*> pool_;
};

}  // namespace talq
