#include "validation/rules.hpp"

#include <charconv>
#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "validation/patterns.hpp"

namespace talq {
namespace {

using validation::FixedPattern;

std::optional<TALQValidationError> failure(std::string_view message, std::string_view code) {
  return TALQValidationError::make("value", message, code);
}

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An optional single sign, then ASCII digits and nothing else, within the
// signed 64-bit range; anything else reads as no integer at all.
std::optional<std::int64_t> read_int64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_ascii_digits(text)) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);  // two's complement: -2^63 included
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// An unsigned 32-bit decimal group of ASCII digits.
std::optional<std::uint32_t> read_uint32(std::string_view text) {
  if (!all_ascii_digits(text)) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Whether anything but Unicode White_Space is in `text`. Scanning from the
// front finds the first other character, so trimming the back is not needed.
bool has_non_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;  // ICU's decoding macro works with any index type
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (!is_white_space(c)) return true;  // an ill-formed byte (c < 0) counts as content
  }
  return false;
}

std::optional<TALQValidationError> pattern_rule(FixedPattern pattern, std::string_view value,
                                                std::string_view message, std::string_view code) {
  if (validation::matches(pattern, value)) return std::nullopt;
  return failure(message, code);
}

}  // namespace

std::optional<TALQValidationError> UuidRule::validate(std::string_view value) const {
  return pattern_rule(FixedPattern::Uuid, value, "Invalid UUID format", "UUID");
}

std::optional<TALQValidationError> EmailRule::validate(std::string_view value) const {
  return pattern_rule(FixedPattern::Email, value, "Invalid email format", "EMAIL");
}

std::optional<TALQValidationError> Base64Rule::validate(std::string_view value) const {
  return pattern_rule(FixedPattern::Base64, value, "Invalid Base64 format", "BASE64");
}

std::optional<TALQValidationError> NumericRule::validate(std::string_view value) const {
  return pattern_rule(FixedPattern::Numeric, value, "Value must be a valid number", "NUMERIC");
}

std::optional<TALQValidationError> AlphanumericRule::validate(std::string_view value) const {
  return pattern_rule(FixedPattern::Alphanumeric, value, "Value must contain only alphanumeric characters",
                      "ALPHANUMERIC");
}

std::optional<TALQValidationError> RangeRule::validate(std::string_view value) const {
  const auto number = read_int64(value);
  if (!number || (*number >= min_ && *number <= max_)) return std::nullopt;
  return failure(fmt::format("Value must be between {} and {}", min_, max_), "RANGE");
}

std::optional<TALQValidationError> MaxValueRule::validate(std::string_view value) const {
  const auto number = read_int64(value);
  if (!number || *number <= max_) return std::nullopt;
  return failure(fmt::format("Value must be at most {}", max_), "MAX_VALUE");
}

std::optional<TALQValidationError> MinValueRule::validate(std::string_view value) const {
  const auto number = read_int64(value);
  if (!number || *number >= min_) return std::nullopt;
  return failure(fmt::format("Value must be at least {}", min_), "MIN_VALUE");
}

std::optional<TALQValidationError> ContainsRule::validate(std::string_view value) const {
  if (value.find(substring_) != std::string_view::npos) return std::nullopt;
  return failure(fmt::format("Value must contain '{}'", substring_), "CONTAINS");
}

std::optional<TALQValidationError> NotEmptyRule::validate(std::string_view value) const {
  if (has_non_white_space(value)) return std::nullopt;
  return failure("Value cannot be empty", "NOT_EMPTY");
}

std::optional<TALQValidationError> IpAddressRule::validate(std::string_view value) const {
  if (!validation::matches(FixedPattern::Ip, value)) return failure("Invalid IP address format", "IP_ADDRESS");
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t dot = std::min(value.find('.', start), value.size());
    const auto group = read_uint32(value.substr(start, dot - start));
    if (group && *group > 255) return failure("IP address octet out of range", "IP_ADDRESS_RANGE");
    start = dot + 1;
  }
  return std::nullopt;
}

std::optional<TALQValidationError> MaxLengthRule::validate(std::string_view value) const {
  if (value.size() <= max_) return std::nullopt;
  return failure(fmt::format("Value must be at most {} characters", max_), "MAX_LENGTH");
}

std::optional<TALQValidationError> MinLengthRule::validate(std::string_view value) const {
  if (value.size() >= min_) return std::nullopt;
  return failure(fmt::format("Value must be at least {} characters", min_), "MIN_LENGTH");
}

}  // namespace talq
