#include "redis/redis_url.hpp"

#include <charconv>

#include "base/ascii.hpp"

namespace talq::redis {
namespace {

TALQError url_error(std::string_view reason) { return TALQError::RedisError(fmt::format("invalid Redis URL: {}", reason)); }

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

bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_ipv6_char(char c) { return hex_value(c) >= 0 || c == ':' || c == '.'; }

template <typename T>
bool parse_decimal(std::string_view digits, T& out) {
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

std::string RedisConnectionInfo::address() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

TALQResult<RedisConnectionInfo> parse_redis_url(std::string_view url) {
  if (url.size() > kMaxRedisUrlLength) return fail(url_error(fmt::format("longer than {} bytes", kMaxRedisUrlLength)));
  if (url.find('\0') != std::string_view::npos) return fail(url_error("contains a NUL byte"));

  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail(url_error("expected redis://host[:port][/db]"));
  const std::string_view scheme = url.substr(0, scheme_end);
  if (ascii_iequals(scheme, "rediss")) return fail(url_error("TLS (rediss://) is not supported"));
  if (!ascii_iequals(scheme, "redis")) {
    return fail(url_error("unsupported scheme (only redis:// is supported)"));
  }

  std::string_view rest = url.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return fail(url_error("query and fragment parts are not supported"));
  }

  RedisConnectionInfo info;

  // The user information ends at the last '@', so a password with an
  // unencoded '@' still parses as the user meant.
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const std::size_t colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return fail(url_error("bad percent-encoding in the user name"));
    info.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percent_decode(userinfo.substr(colon + 1));
      if (!password) return fail(url_error("bad percent-encoding in the password"));
      info.password = std::move(*password);
    }
  }

  const std::size_t slash = rest.find('/');
  const std::string_view host_port = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!host_port.empty() && host_port.front() == '[') {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return fail(url_error("unclosed '[' in the host"));
    host = host_port.substr(1, close - 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(url_error("unexpected text after the host"));
      port_text = after.substr(1);
      has_port = true;
    }
    if (host.empty() || host.find(':') == std::string_view::npos) return fail(url_error("invalid IPv6 address"));
    for (char c : host) {
      if (!is_ipv6_char(c)) return fail(url_error("invalid IPv6 address"));
    }
  } else {
    const std::size_t colon = host_port.find(':');
    host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = host_port.substr(colon + 1);
      has_port = true;
    }
    for (char c : host) {
      if (!is_host_name_char(c)) return fail(url_error("invalid character in the host"));
    }
  }
  if (host.empty()) return fail(url_error("missing host"));
  // A DNS name has at most 253 characters.
  if (host.size() > 253) return fail(url_error("host name too long"));
  info.host = std::string(host);

  if (has_port) {
    std::uint32_t port = 0;
    if (!parse_decimal(port_text, port) || port == 0 || port > 65535) return fail(url_error("invalid port"));
    info.port = static_cast<std::uint16_t>(port);
  }

  if (!path.empty()) {
    std::int64_t db = 0;
    if (!parse_decimal(path, db)) return fail(url_error("invalid database number"));
    info.db = db;
  }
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

}  // namespace talq::redis
