/*
 * Implements TALQConfig's lookups and the text rules behind its typed getters. Each typed getter
 * finds the raw stored text and hands it to a parse function. Each parse function first passes the
 * text through trim_unicode_whitespace, which settles ASCII bytes from a table of ICU answers and
 * decodes non-ASCII characters one at a time. Float texts have their sign and the inf and nan
 * words handled first, are then checked by is_decimal_number, and are converted with
 * std::from_chars, with the C-locale strtof_l or strtod_l taking over when that conversion fails.
 */
#include "config/config.hpp"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include <unicode/uchar.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace talq {

// --- Store ------------------------------------------------------------------

const std::string* TALQConfig::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> TALQConfig::get_str(std::string_view key) const {
  if (const std::string* value = find(key)) return *value;
  return std::nullopt;
}

std::optional<bool> TALQConfig::get_bool(std::string_view key) const {
  const std::string* value = find(key);
  // A missing key and a value of the wrong form both give nullopt, so the two cannot be told apart
  // here.
  return value ? parse_bool_text(*value) : std::nullopt;
}

std::optional<float> TALQConfig::get_f32(std::string_view key) const {
  const std::string* value = find(key);
  return value ? parse_f32_text(*value) : std::nullopt;
}

std::optional<double> TALQConfig::get_f64(std::string_view key) const {
  const std::string* value = find(key);
  return value ? parse_f64_text(*value) : std::nullopt;
}

std::optional<std::uint64_t> TALQConfig::get_u64(std::string_view key) const {
  const std::string* value = find(key);
  return value ? parse_u64_text(*value) : std::nullopt;
}

std::vector<std::string> TALQConfig::keys() const {
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& [key, value] : values_) out.push_back(key);
  return out;
}

std::vector<std::string> TALQConfig::values() const {
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& [key, value] : values_) out.push_back(value);
  return out;
}

// --- Value texts --------------------------------------------------------------

namespace {

// Negative code points are refused before the ICU lookup is made.
bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// ICU's answers for the ASCII range, taken once: most values are ASCII, and a
// table read is far cheaper than a property lookup.
const std::array<bool, 128>& ascii_white_space() {
  // A function-local static is initialized once, even with concurrent first calls, so the 128 ICU
  // lookups run only on the first trim.
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> out{};
    for (UChar32 c = 0; c < 128; ++c) out[static_cast<std::size_t>(c)] = u_isUWhiteSpace(c) != 0;
    return out;
  }();
  return table;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i - from;
}

// Digits with an optional point and an optional exponent, nothing else.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  const std::size_t int_digits = count_digits(text, i);
  i += int_digits;
  std::size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    frac_digits = count_digits(text, i + 1);
    i += 1 + frac_digits;
  }
  // ".5" and "5." pass, since digits on either side of the point suffice; "." and the empty text
  // fail here. The sign was already removed by the caller.
  if (int_digits + frac_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exp_digits = count_digits(text, i);
    // "1e" and "1e+" fail here, while "1e+5" goes on.
    if (exp_digits == 0) return false;
    i += exp_digits;
  }
  // Any leftover character, as in "1x" or a second point, makes the text fail.
  return i == text.size();
}

locale_t c_numeric_locale() {
  // The locale is created once for the whole process, so the conversion reads '.' as the decimal
  // point whatever locale the process has set.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The nearest value of type T to a validated unsigned decimal text. Past the
// type's range the result is an infinity (overflow) or zero (underflow), as
// the C library's correctly rounded conversion gives them.
template <typename T>
T convert_decimal(std::string_view digits) {
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // For a text such as 1e400 read as a double, from_chars reports result_out_of_range. The
  // C-library call below then gives the infinity or zero that from_chars refused.
  if (ec == std::errc() && end == digits.data() + digits.size()) return value;
  // strtof_l and strtod_l need a NUL-terminated text, which a string_view does not guarantee.
  const std::string copy(digits);
  if constexpr (std::is_same_v<T, float>) {
    return strtof_l(copy.c_str(), nullptr, c_numeric_locale());
  } else {
    return strtod_l(copy.c_str(), nullptr, c_numeric_locale());
  }
}

template <typename T>
std::optional<T> parse_float_text(std::string_view raw) {
  std::string_view text = trim_unicode_whitespace(raw);
  bool negative = false;
  // Only one sign is taken, before the words are compared, so "-inf" and "+nan" parse while "--1"
  // is refused.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  T value;
  if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) {
    value = std::numeric_limits<T>::infinity();
  } else if (ascii_iequals(text, "nan")) {
    value = std::numeric_limits<T>::quiet_NaN();
  } else if (is_decimal_number(text)) {
    value = convert_decimal<T>(text);
  } else {
    return std::nullopt;
  }
  // The sign is applied after conversion, so "-0" gives negative zero.
  return negative ? -value : value;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto& ascii = ascii_white_space();
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) {
      if (!ascii[lead]) break;
      text.remove_prefix(1);
      continue;
    }
    const Utf8Step step = utf8_step(text, 0);
    // Any non-ASCII character without the White_Space property ends the leading trim.
    if (!is_white_space(step.code_point)) break;
    text.remove_prefix(step.size);
  }
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80) {
      if (!ascii[last]) break;
      text.remove_suffix(1);
      continue;
    }
    // Back up to the lead byte of the last character (White_Space characters
    // take at most three bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Step step = utf8_step(text, start);
    // A character that does not end exactly at the end of the text, such as a stray continuation
    // byte, ends the trailing trim.
    if (start + step.size != text.size() || !is_white_space(step.code_point)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::optional<bool> parse_bool_text(std::string_view raw) {
  const std::string_view text = trim_unicode_whitespace(raw);
  // The comparison ignores ASCII letter case, so "TRUE" and " Yes " match; an empty or all-space
  // text matches neither list.
  for (std::string_view word : {"1", "on", "yes", "true"}) {
    if (ascii_iequals(text, word)) return true;
  }
  for (std::string_view word : {"0", "no", "off", "false"}) {
    if (ascii_iequals(text, word)) return false;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64_text(std::string_view raw) {
  std::string_view text = trim_unicode_whitespace(raw);
  // Only '+' is stripped, so "-1" fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || count_digits(text, 0) != text.size()) return std::nullopt;
  std::uint64_t value = 0;
  // After the digit check, overflow is the only failure left: "18446744073709551616" gives
  // result_out_of_range and so nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_f64_text(std::string_view text) { return parse_float_text<double>(text); }

std::optional<float> parse_f32_text(std::string_view text) { return parse_float_text<float>(text); }

}  // namespace talq
