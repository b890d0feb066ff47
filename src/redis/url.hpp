// Redis server addresses: the redis:// URL form and its parsed fields.
//
// The accepted form is redis://[[user]:password@]host[:port][/db]. User and
// password may be percent-encoded; the host is a name, an IPv4 address or an
// IPv6 address in brackets; the port defaults to 6379 and the database to 0.
// Everything else is refused, TLS (rediss://) included: there is no TLS
// support, and a request for it must never be downgraded to plain TCP.
//
// Error texts never contain the URL itself, so a password cannot leak through
// them; mask_url_password() gives the form that may be logged. Pure functions,
// callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace talq {

inline constexpr std::uint16_t kDefaultRedisPort = 6379;
// Longer texts are refused before parsing: a URL is a setting, not data.
inline constexpr std::size_t kMaxRedisUrlLength = 4096;

struct RedisConnectionInfo {
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = kDefaultRedisPort;
  std::string username;                 // empty: the server's default user
  std::optional<std::string> password;  // absent: no AUTH
  std::int64_t db = 0;

  // "host:port" ("[::1]:6379" for IPv6), for messages.
  std::string address() const;
};

// The RedisError carries the client's text, e.g. "invalid Redis URL: missing host".
TALQResult<RedisConnectionInfo> parse_redis_url(std::string_view url);

// The text with the password of its user information replaced by "***":
// "redis://user:***@host:6379/0". Works on any text, also one that does not
// parse: everything between the first ':' after the scheme and the last '@'
// is masked, so an unencoded '@' or '/' in a password still stays hidden.
std::string mask_url_password(std::string_view url);

}  // namespace talq
