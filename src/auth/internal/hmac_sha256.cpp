#include "auth/internal/hmac_sha256.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace talq {

HmacSha256Key::HmacSha256Key(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (ctx == nullptr) return;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A null key pointer would mean "keep the previous key": pass a real one
  // even for the empty key.
  static const unsigned char kNoBytes[1] = {0};
  const auto* bytes = key.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx, bytes, key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return;
  }
  keyed_ = ctx;
}

namespace {

// Contexts kept for reuse; more threads than this at once just copy anew.
constexpr std::size_t kMaxPooled = 16;

}  // namespace

HmacSha256Key::~HmacSha256Key() {
  for (EVP_MAC_CTX* ctx : pool_) EVP_MAC_CTX_free(ctx);
  EVP_MAC_CTX_free(keyed_);
}

EVP_MAC_CTX* HmacSha256Key::take() const {
  std::lock_guard lock(pool_mutex_);
  if (!pool_.empty()) {
    EVP_MAC_CTX* ctx = pool_.back();
    pool_.pop_back();
    return ctx;
  }
  return keyed_ == nullptr ? nullptr : EVP_MAC_CTX_dup(keyed_);
}

void HmacSha256Key::give_back(EVP_MAC_CTX* ctx) const {
  {
    std::lock_guard lock(pool_mutex_);
    if (pool_.size() < kMaxPooled) {
      pool_.push_back(ctx);
      return;
    }
  }
  EVP_MAC_CTX_free(ctx);
}

std::optional<Sha256Digest> HmacSha256Key::sign(std::string_view message) const {
  EVP_MAC_CTX* ctx = take();
  if (ctx == nullptr) return std::nullopt;
  Sha256Digest digest{};
  std::size_t length = 0;
  // A null key restarts the MAC with the key the context already holds.
  const bool ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
                  EVP_MAC_final(ctx, digest.data(), &length, digest.size()) == 1 && length == digest.size();
  if (!ok) {
    EVP_MAC_CTX_free(ctx);
    return std::nullopt;
  }
  give_back(ctx);
  return digest;
}

bool HmacSha256Key::verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kSha256Size) return false;
  const auto expected = sign(message);
  return expected && CRYPTO_memcmp(expected->data(), signature.data(), kSha256Size) == 0;
}

}  // namespace talq
