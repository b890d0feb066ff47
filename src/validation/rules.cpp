/*
 * Implements the string rules of the validation component. Each rule's check() examines one value
 * and, when it fails, appends a single Error-severity finding for the given field to a
 * caller-owned result through add_error; otherwise it leaves the result untouched. Format rules
 * defer to the fixed, anchored RE2 patterns; the numeric bounds parse a signed 64-bit integer and
 * ignore text that is not one; the IP rule pairs its pattern with a per-octet bound; length rules
 * compare byte counts. Messages of parameterised rules are formatted once at construction, and
 * validate() wraps check() for a single value.
 */
#include "validation/rules.hpp"

#include <charconv>
#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "validation/internal/patterns.hpp"

namespace talq {
namespace {

bool all_ascii_digits(std::string_view text) {
  // Rejecting empty text here means a lone sign or an empty string never reaches from_chars.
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
  // Parsed unsigned so that the magnitude of -2^63 fits; a magnitude above 2^64-1 makes from_chars
  // fail with result_out_of_range, and the text reads as no integer.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // For "-9223372036854775808" the magnitude is kMax + 1 and is accepted; one more is rejected.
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

// Negative code points, which U8_NEXT yields for ill-formed bytes, are kept away from ICU and
// count as not white space.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Whether anything but Unicode White_Space is in `text`. Scanning from the
// front finds the first other character, so trimming the back is not needed.
bool has_non_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;  // ICU's decoding macro works with any index type
  while (i < length) {
    // ASCII answered without ICU: its White_Space is TAB..CR and SPACE.
    if (s[i] < 0x80) {
      if (s[i] != ' ' && (s[i] < '\t' || s[i] > '\r')) return true;
      ++i;
      continue;
    }
    UChar32 c;
    // Decodes one UTF-8 character at i and advances i past it, or past at least one byte when the
    // input is ill-formed.
    U8_NEXT(s, i, length, c);
    if (!is_white_space(c)) return true;  // an ill-formed byte (c < 0) counts as content
  }
  return false;
}

void pattern_rule(FixedPattern pattern, std::string_view value, std::string_view field, TALQValidationResult& result,
                  std::string_view message, std::string_view code) {
  // Fixed patterns are anchored at both ends, so the whole value must match: "abc1" passes
  // Alphanumeric, while "abc-1" fails.
  if (!matches(pattern, value)) result.add_error(field, message, code);
}

}  // namespace

// Runs check() against a scratch result under the field name "value" and returns only the first
// error; each rule here adds at most one.
std::optional<TALQValidationError> TALQValidationRule::validate(std::string_view value) const {
  TALQValidationResult result;
  check(value, "value", result);
  if (result.is_valid()) return std::nullopt;
  return result.errors().front();
}

void UuidRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  pattern_rule(FixedPattern::Uuid, value, field, result, "Invalid UUID format", "UUID");
}

void EmailRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  pattern_rule(FixedPattern::Email, value, field, result, "Invalid email format", "EMAIL");
}

// The pattern allows zero characters before the padding, so an empty value passes.
void Base64Rule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  pattern_rule(FixedPattern::Base64, value, field, result, "Invalid Base64 format", "BASE64");
}

// \p{Nd} admits decimal digits of any script; there is no exponent and no leading plus, so "-1.5"
// passes while "+1" and "1e3" fail.
void NumericRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  pattern_rule(FixedPattern::Numeric, value, field, result, "Value must be a valid number", "NUMERIC");
}

void AlphanumericRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  pattern_rule(FixedPattern::Alphanumeric, value, field, result, "Value must contain only alphanumeric characters",
               "ALPHANUMERIC");
}

RangeRule::RangeRule(std::int64_t min, std::int64_t max)
    : min_(min), max_(max), message_(fmt::format("Value must be between {} and {}", min, max)) {}

void RangeRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  const auto number = read_int64(value);
  // A value that is not a plain 64-bit integer ("12.5", "abc", "") adds no error; the bounds are
  // inclusive, so with min 1 and max 10 both "1" and "10" pass.
  if (number && (*number < min_ || *number > max_)) result.add_error(field, message_, "RANGE");
}

MaxValueRule::MaxValueRule(std::int64_t max) : max_(max), message_(fmt::format("Value must be at most {}", max)) {}

void MaxValueRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  const auto number = read_int64(value);
  if (number && *number > max_) result.add_error(field, message_, "MAX_VALUE");
}

MinValueRule::MinValueRule(std::int64_t min) : min_(min), message_(fmt::format("Value must be at least {}", min)) {}

void MinValueRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  const auto number = read_int64(value);
  if (number && *number < min_) result.add_error(field, message_, "MIN_VALUE");
}

ContainsRule::ContainsRule(std::string substring)
    : substring_(std::move(substring)), message_(fmt::format("Value must contain '{}'", substring_)) {}

void ContainsRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  // A byte-wise search: an empty substring is found at position 0, so it never adds an error.
  if (value.find(substring_) == std::string_view::npos) result.add_error(field, message_, "CONTAINS");
}

void NotEmptyRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  // A value made only of spaces, tabs or other Unicode White_Space counts as empty, as does "".
  if (!has_non_white_space(value)) result.add_error(field, "Value cannot be empty", "NOT_EMPTY");
}

void IpAddressRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  if (!matches(FixedPattern::Ip, value)) {
    result.add_error(field, "Invalid IP address format", "IP_ADDRESS");
    return;
  }
  // Walks the dot-separated groups; when no dot remains, dot is clamped to size(), so start passes
  // size() and the loop ends after the last group.
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t dot = std::min(value.find('.', start), value.size());
    const auto group = read_uint32(value.substr(start, dot - start));
    if (group && *group > 255) {
      result.add_error(field, "IP address octet out of range", "IP_ADDRESS_RANGE");
      return;
    }
    start = dot + 1;
  }
}

MaxLengthRule::MaxLengthRule(std::uint64_t max) : max_(max), message_(message(max)) {}

std::string MaxLengthRule::message(std::uint64_t max) {
  return fmt::format("Value must be at most {} characters", max);
}

void MaxLengthRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  // size() counts UTF-8 bytes, so "héllo" has length 6.
  if (value.size() > max_) result.add_error(field, message_, "MAX_LENGTH");
}

MinLengthRule::MinLengthRule(std::uint64_t min) : min_(min), message_(message(min)) {}

std::string MinLengthRule::message(std::uint64_t min) {
  return fmt::format("Value must be at least {} characters", min);
}

void MinLengthRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  // Counts bytes like MaxLengthRule: with min 3, "ab" fails, and so does the two-byte "é" (2 < 3).
  if (value.size() < min_) result.add_error(field, message_, "MIN_LENGTH");
}

}  // namespace talq
