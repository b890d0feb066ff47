/*
 * Formats a double by first taking the shortest round-trip digits and their decimal exponent from
 * std::to_chars in scientific form, then laying those digits out. Plain notation places the
 * decimal point by the exponent, and scientific notation writes one leading digit and an "e"
 * exponent. append_float handles NaN and the infinities first, then picks between the two
 * notations from the layout and the exponent; float_text returns the same text as a new string.
 */
#include "base/float_text.hpp"

#include <charconv>
#include <cmath>

namespace talq {
namespace {

// value = d1.d2d3... x 10^exponent, with the shortest digits that round-trip.
// Zero reads as "0" with exponent 0.
struct Digits {
  bool negative = false;
  char digits[24];
  int count = 0;
  int exponent = 0;
};

Digits shortest_digits(double value) {
  char buffer[40];
  // With no precision given, to_chars in scientific form writes the shortest digits that
  // round-trip; for example, 1234.5 becomes "1.2345e+03".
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
  ++p;  // 'e'; from_chars takes no leading '+'
  const bool negative_exponent = *p == '-';
  ++p;
  int exponent = 0;
  // A "+03" exponent is read as 3 and "-05" as 5, then negated.
  std::from_chars(p, result.ptr, exponent);
  d.exponent = negative_exponent ? -exponent : exponent;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

void append_plain(std::string& out, const Digits& d, bool point_for_whole) {
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  // 1234.5 has digits 12345 and exponent 3, so the point goes after 4 digits: "1234.5". For 0.0001
  // (digit 1, exponent -4) point is -3, giving "0." plus three zeros plus "1".
  const int point = d.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= d.count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - d.count), '0');
    if (point_for_whole) out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
}

void append_scientific(std::string& out, const Digits& d, bool signed_exponent) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  // With a sign required, 1e16 is written "1e+16"; a negative exponent already carries its '-'.
  if (signed_exponent && d.exponent >= 0) out += '+';
  char exponent[8];
  const auto r = std::to_chars(exponent, exponent + sizeof exponent, d.exponent);
  out.append(exponent, r.ptr);
}

}  // namespace

void append_float(std::string& out, double value, FloatLayout layout) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  const Digits d = shortest_digits(value);
  if (d.negative) out += '-';
  switch (layout) {
    case FloatLayout::Plain: append_plain(out, d, false); return;
    case FloatLayout::Debug:
      // Debug switches to scientific notation below exponent -4 or from 16 upward: 5e-5 has
      // exponent -5 and is written "5e-5".
      if (value != 0 && (d.exponent < -4 || d.exponent >= 16)) {
        append_scientific(out, d, false);
      } else {
        append_plain(out, d, true);
      }
      return;
    case FloatLayout::Json:
    case FloatLayout::JsonSignedExponent:
      // 1e-5 (exponent -5) stays plain as "0.00001", while 1e-6 becomes "1e-6".
      if (d.exponent < -5 || d.exponent > 15) {
        append_scientific(out, d, layout == FloatLayout::JsonSignedExponent);
      } else {
        append_plain(out, d, true);
      }
      return;
  }
}

std::string float_text(double value, FloatLayout layout) {
  std::string out;
  append_float(out, value, layout);
  return out;
}

}  // namespace talq
