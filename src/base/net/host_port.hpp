// "host:port" text, split and checked the one way every client of the
// system reads it: a host name, an IPv4 address or a bracketed IPv6 address,
// then an optional ":port". Callers give each failure their own words (a
// URL parser and a health check report them differently) and add what their
// form requires, such as a port. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace talq::net {

// A DNS name has at most 253 characters.
inline constexpr std::size_t kMaxHostNameLength = 253;

struct HostPortText {
  std::string_view host;                 // without the brackets of an IPv6 address
  std::optional<std::string_view> port;  // the text after ':', when there is one
  bool bracketed = false;
};

enum class HostPortError : std::uint8_t {
  UnclosedBracket,   // "[::1"
  TextAfterBracket,  // "[::1]x": neither the end nor ":port"
};

// "[v6]" or "[v6]:port"; otherwise the host ends at the last ':', so an
// unbracketed text keeps its other colons in the host (an IPv6 address for
// a caller that accepts one).
std::expected<HostPortText, HostPortError> split_host_port(std::string_view text);

// A port of ASCII digits, at most 65535 (0 included); none for anything else
// ("+1", " 1", "", "65536").
std::optional<std::uint16_t> parse_port(std::string_view digits);

// Whether every character may stand in a host name: ASCII letters, digits,
// '-', '.' and '_' (nothing a resolver would read as anything else).
bool is_host_name_text(std::string_view host);

}  // namespace talq::net
