// Text forms of numbers stored by the document readers.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "config/flatten.hpp"

namespace talq {
namespace {

// The shortest round-trip digits of a finite double, read as
// d1.d2d3... x 10^exponent.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading zeros except for zero itself ("0")
  // The power of ten of the first digit: 1234.5 gives digits "12345" and exponent 3.
  int exponent = 0;
};

ShortestDigits shortest_digits(double value) {
  char buffer[64];
  // Scientific format without a precision yields the shortest round-trip digits; a finite double's
  // form is far shorter than 64 characters.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  ShortestDigits out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view exponent = text.substr(e + 1);
  // std::from_chars for integers rejects a leading '+', which to_chars writes for non-negative
  // exponents.
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), out.exponent);
  return out;
}

// Plain decimal notation of d1.d2... x 10^exponent; a whole value gets ".0"
// only when `point_for_whole` is set.
void append_plain(std::string& out, const ShortestDigits& d, bool point_for_whole) {
  const int n = static_cast<int>(d.digits.size());
  // 0.00123 has digits "123" and exponent -3: "0." plus two zeros plus "123".
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent >= n - 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent - (n - 1)), '0');
    if (point_for_whole) out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
  }
}

}  // namespace

std::string json_float_text(double value) {
  const ShortestDigits d = shortest_digits(value);
  std::string out;
  if (d.negative) out += '-';
  // Outside this range the form is scientific with a signed exponent: 1e20 becomes "1e+20" and
  // 1.5e-7 becomes "1.5e-7"; zero has exponent 0 and becomes "0.0".
  if (d.exponent >= -5 && d.exponent <= 15) {
    append_plain(out, d, true);
    return out;
  }
  out += d.digits.front();
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  out += std::to_string(std::abs(d.exponent));
  return out;
}

std::string toml_float_text(double value) {
  // NaN and infinities are answered first because shortest_digits handles only finite values;
  // finite ones are always plain, so 3.0 becomes "3" and 1e20 spells out all 21 digits.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const ShortestDigits d = shortest_digits(value);
  std::string out;
  if (d.negative) out += '-';
  append_plain(out, d, false);
  return out;
}

void append_index_key(std::string& prefix, std::size_t index) {
  // 24 bytes hold the 20 decimal digits of any 64-bit index; the dot is added even to an empty
  // prefix, so a top-level element becomes ".0".
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, index);
  prefix += '.';
  prefix.append(buffer, result.ptr);
}

void append_member_key(std::string& prefix, std::string_view key) {
  if (!prefix.empty()) prefix += '.';
  prefix += key;
}

}  // namespace talq
