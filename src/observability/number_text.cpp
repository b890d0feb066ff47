#include "observability/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace talq {
namespace {

// The shortest round-trip digits of a finite, non-zero value and the decimal
// exponent of its first digit: value = d1.d2d3... x 10^exponent.
struct Digits {
  bool negative = false;
  char digits[24];
  int count = 0;
  int exponent = 0;
};

Digits shortest_digits(double value) {
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  Digits d;
  const char* p = buffer;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < result.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // p points at 'e'; std::from_chars does not take a leading '+'.
  ++p;
  const bool negative_exponent = *p == '-';
  ++p;
  int exponent = 0;
  std::from_chars(p, result.ptr, exponent);
  d.exponent = negative_exponent ? -exponent : exponent;
  // Drop trailing zeros (to_chars already gives the shortest form, but a
  // whole number such as 100 comes out as 1e+02 anyway).
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

bool append_special(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}

void append_plain(std::string& out, const Digits& d, bool force_fraction) {
  if (d.negative) out += '-';
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  const int point = d.exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= d.count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - d.count), '0');
    if (force_fraction) out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
}

}  // namespace

void append_plain_number(std::string& out, double value) {
  if (append_special(out, value)) return;
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  append_plain(out, shortest_digits(value), false);
}

void append_debug_number(std::string& out, double value) {
  if (append_special(out, value)) return;
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const Digits d = shortest_digits(value);
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    append_plain(out, d, true);
    return;
  }
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  char exponent[8];
  const auto r = std::to_chars(exponent, exponent + sizeof exponent, d.exponent);
  out.append(exponent, r.ptr);
}

}  // namespace talq
