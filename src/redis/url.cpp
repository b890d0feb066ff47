#include "redis/url.hpp"

#include <charconv>

#include "base/ascii.hpp"
#include "base/net/host_port.hpp"

namespace talq {
namespace {

TALQError url_error(std::string_view reason) {
  return TALQError::RedisError(fmt::format("invalid Redis URL: {}", reason));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

template <typename T>
bool parse_decimal(std::string_view digits, T& out) {
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// What follows "redis://", once the URL as a whole is acceptable.
TALQResult<std::string_view> strip_scheme(std::string_view url) {
  if (url.size() > kMaxRedisUrlLength) return fail(url_error(fmt::format("longer than {} bytes", kMaxRedisUrlLength)));
  if (url.find('\0') != std::string_view::npos) return fail(url_error("contains a NUL byte"));

  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail(url_error("expected redis://host[:port][/db]"));
  const std::string_view scheme = url.substr(0, scheme_end);
  if (ascii_iequals(scheme, "rediss")) return fail(url_error("TLS (rediss://) is not supported"));
  if (!ascii_iequals(scheme, "redis")) {
    return fail(url_error("unsupported scheme (only redis:// is supported)"));
  }

  const std::string_view rest = url.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return fail(url_error("query and fragment parts are not supported"));
  }
  return rest;
}

TALQResult<> parse_userinfo(std::string_view userinfo, RedisConnectionInfo& info) {
  const std::size_t colon = userinfo.find(':');
  auto user = percent_decode(userinfo.substr(0, colon));
  if (!user) return fail(url_error("bad percent-encoding in the user name"));
  info.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = percent_decode(userinfo.substr(colon + 1));
    if (!password) return fail(url_error("bad percent-encoding in the password"));
    info.password = std::move(*password);
  }
  return {};
}

// Host and port as the text has them; the host is checked here, the port by
// the caller.
TALQResult<net::HostPortText> split_host(std::string_view host_port) {
  auto split = net::split_host_port(host_port);
  if (!split) {
    return fail(url_error(split.error() == net::HostPortError::UnclosedBracket ? "unclosed '[' in the host"
                                                                               : "unexpected text after the host"));
  }
  if (split->bracketed) {
    if (split->host.empty() || split->host.find(':') == std::string_view::npos) {
      return fail(url_error("invalid IPv6 address"));
    }
    for (char c : split->host) {
      if (hex_value(c) < 0 && c != ':' && c != '.') return fail(url_error("invalid IPv6 address"));
    }
  } else if (!net::is_host_name_text(split->host)) {
    return fail(url_error("invalid character in the host"));
  }
  return *split;
}

// Host, port and database into `info`.
TALQResult<> parse_location(std::string_view location, RedisConnectionInfo& info) {
  const std::size_t slash = location.find('/');
  auto split = split_host(location.substr(0, slash));
  if (!split) return fail(std::move(split.error()));
  if (split->host.empty()) return fail(url_error("missing host"));
  if (split->host.size() > net::kMaxHostNameLength) return fail(url_error("host name too long"));
  info.host = std::string(split->host);

  if (split->port) {
    const auto port = net::parse_port(*split->port);
    if (!port || *port == 0) return fail(url_error("invalid port"));
    info.port = *port;
  }

  const std::string_view path = slash == std::string_view::npos ? std::string_view() : location.substr(slash + 1);
  if (!path.empty()) {
    std::int64_t db = 0;
    if (!parse_decimal(path, db)) return fail(url_error("invalid database number"));
    info.db = db;
  }
  return {};
}

}  // namespace

std::string RedisConnectionInfo::address() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

TALQResult<RedisConnectionInfo> parse_redis_url(std::string_view url) {
  auto rest = strip_scheme(url);
  if (!rest) return fail(std::move(rest.error()));
  RedisConnectionInfo info;
  // The user information ends at the last '@', so a password with an
  // unencoded '@' still parses as the user meant.
  std::string_view location = *rest;
  if (const std::size_t at = location.rfind('@'); at != std::string_view::npos) {
    if (auto user = parse_userinfo(location.substr(0, at), info); !user) return fail(std::move(user.error()));
    location = location.substr(at + 1);
  }
  if (auto located = parse_location(location, info); !located) return fail(std::move(located.error()));
  return info;
}

std::string mask_url_password(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, colon + 1));
  out.append("***");
  out.append(url.substr(at));
  return out;
}

}  // namespace talq
