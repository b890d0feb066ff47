// TALQJWTManager issues and checks JSON Web Tokens signed with HS256, in the
// compact serialisation, carrying the claims record JWTClaims.
//
// A manager holds one shared secret (never returned, logged or shown in an
// error) and one token lifetime, both fixed at construction; it has no
// mutable state, so any number of threads may issue and validate through one
// manager at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/internal/hmac_sha256.hpp"
#include "base/env.hpp"
#include "base/error.hpp"

namespace talq {

struct JWTClaims {
  std::string sub;
  std::uint64_t exp = 0;  // Unix seconds
  std::uint64_t iat = 0;  // Unix seconds
  std::vector<std::string> roles;
  std::vector<std::string> permissions;

  friend bool operator==(const JWTClaims&, const JWTClaims&) = default;
};

class TALQJWTManager {
 public:
  // Leeway on `exp`: a token is accepted up to this long after it expired.
  static constexpr std::uint64_t kExpiryLeewaySecs = 60;

  // The wall clock comes from `env` (tests give a fake one).
  TALQJWTManager(std::string secret, std::uint64_t expiry_secs, std::shared_ptr<const Env> env = Env::standard());

  // A token for `subject` with exp = now + expiry_secs. Errors (Other):
  // "System time error: ..." when the clock reads before the Unix epoch,
  // "JWT encoding failed: ..." when exp would not fit in 64 bits.
  TALQResult<std::string> generate_token(std::string_view subject, std::vector<std::string> roles,
                                         std::vector<std::string> permissions) const;

  // The claims of a well-formed HS256 token signed with this secret whose
  // exp is at most 60 seconds past. Every failure is Other("JWT decoding
  // failed: {reason}").
  TALQResult<JWTClaims> validate_token(std::string_view token) const;

  std::uint64_t expiry_secs() const { return expiry_secs_; }

 private:
  std::string secret_;
  HmacSha256Key key_;
  std::uint64_t expiry_secs_;
  std::shared_ptr<const Env> env_;
};

// The claims as the compact JSON object {"sub","exp","iat","roles",
// "permissions"}, in that order. Fails only for text that is not UTF-8.
std::expected<std::string, std::string> write_claims(const JWTClaims& claims);

// Reads a claims payload: one JSON object with all five members, none twice,
// of the right types (exp and iat integers from 0 to 2^64-1); other members
// are skipped. The error names the missing, repeated or mistyped member.
std::expected<JWTClaims, std::string> read_claims(std::string_view json_text);

// Reads a token header: a JSON object whose `alg` text is returned; other
// members are skipped.
std::expected<std::string, std::string> read_header_alg(std::string_view json_text);
}  // namespace talq
