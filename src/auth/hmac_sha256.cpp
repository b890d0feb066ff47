/*
 * Keys an HMAC-SHA256 context once with OpenSSL and reuses it. The constructor builds the keyed
 * context, sign works on a fresh copy for each message so the keyed original is never consumed,
 * and verify compares in constant time. If any step of keying fails, keyed_ stays null, and then
 * every sign returns nothing and every verify returns false.
 */
#include "auth/hmac_sha256.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace talq::auth {

HmacSha256Key::HmacSha256Key(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (ctx == nullptr) return;
  // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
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

HmacSha256Key::~HmacSha256Key() { EVP_MAC_CTX_free(keyed_); }

std::optional<Sha256Digest> HmacSha256Key::sign(std::string_view message) const {
  if (keyed_ == nullptr) return std::nullopt;
  // Working on a duplicate leaves keyed_ untouched, since finalising a context uses it up; this
  // lets one key sign any number of messages.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_);
  if (ctx == nullptr) return std::nullopt;
  Sha256Digest digest{};
  std::size_t length = 0;
  const bool ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
                  EVP_MAC_final(ctx, digest.data(), &length, digest.size()) == 1 && length == digest.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return digest;
}

bool HmacSha256Key::verify(std::string_view message, std::string_view signature) const {
  // Checking the length first means CRYPTO_memcmp never reads past the end of a short signature.
  if (signature.size() != kSha256Size) return false;
  const auto expected = sign(message);
  // CRYPTO_memcmp takes the same time wherever the first differing byte is.
  return expected && CRYPTO_memcmp(expected->data(), signature.data(), kSha256Size) == 0;
}

}  // namespace talq::auth
