/*
 * Splits host-and-port text into views of the caller's text, without copying, and checks the
 * pieces. split_host_port finds the parts. parse_port and is_host_name_text each judge one part,
 * so a caller applies only the checks its form needs.
 */
#include "base/net/host_port.hpp"

#include <charconv>

namespace talq::net {

std::expected<HostPortText, HostPortError> split_host_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortError::UnclosedBracket);
    // From "[::1]:80", close is 4, so the host is "::1" and the port "80". "[::1]:" gives an empty
    // port, which parse_port refuses.
    HostPortText split{text.substr(1, close - 1), std::nullopt, true};
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(HostPortError::TextAfterBracket);
      split.port = after.substr(1);
    }
    return split;
  }
  // The split is at the last colon, so "a:b:80" gives host "a:b" and port "80". A trailing colon
  // gives an empty port rather than none.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return HostPortText{text, std::nullopt, false};
  return HostPortText{text.substr(0, colon), text.substr(colon + 1), false};
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The port is parsed into 32 bits and compared with 65535 afterwards. Leading zeros pass ("0080"
  // is 80), and a text too long even for 32 bits makes from_chars report an error.
  std::uint32_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool is_host_name_text(std::string_view host) {
  for (char c : host) {
    const bool name_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!name_char) return false;
  }
  // An empty host passes, since no character fails.
  return true;
}

}  // namespace talq::net
