/*
 * Text helpers for probing the system: split and trim lines and fields on Unicode whitespace,
 * parse unsigned and floating-point numbers strictly, read a size-capped UTF-8 file, and list a
 * directory. The splitters return views into the caller's text, so the text must outlive the
 * result. The parsers accept only the whole input, returning nullopt instead of a partial value.
 */
#include "device/discovery/probe_text.hpp"

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"

namespace talq {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The exponent of the leading significant digit, for deciding whether an
// out-of-range decimal overflows or underflows. `digits` is the mantissa
// ("12.5"), `exponent` the saturated value after 'e'.
long long leading_exponent(std::string_view digits, long long exponent) {
  // Digits left of the point are the integer part; the first nonzero digit's place sets the
  // magnitude. E.g. "12.5" with exponent 3 has its first nonzero digit in the tens place, giving 1
  // + 3 = 4.
  const std::size_t point = digits.find('.');
  const std::size_t int_len = point == std::string_view::npos ? digits.size() : point;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '.' || digits[i] == '0') continue;
    const long long position =
        i < int_len ? static_cast<long long>(int_len - i) - 1 : -static_cast<long long>(i - int_len);
    return position + exponent;
  }
  // A mantissa of only zeros has no leading digit; 0 is returned, which the caller reads as
  // underflow.
  return 0;
}

}  // namespace

// "a\r\nb\n" gives ["a", "b"]: a final newline adds no empty line, and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    // A carriage return is stripped only before '\n'; an unterminated last line keeps its '\r'.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view trim(std::string_view text) {
  // ICU's macros take byte pointers and 32-bit offsets, so text is assumed shorter than 2^31
  // bytes.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // A malformed byte gives a negative c and stops trimming, so invalid UTF-8 is never cut away.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // Stepping back is bounded by begin, so the end scan never re-enters the trimmed front.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> fields;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  // -1 means no field is open; whitespace runs and leading or trailing space yield no empty
  // fields, e.g. "  a  b " gives ["a", "b"].
  std::int32_t field_start = -1;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // A malformed sequence counts as non-space and becomes part of a field.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && field_start >= 0) {
      fields.push_back(text.substr(static_cast<std::size_t>(field_start), static_cast<std::size_t>(at - field_start)));
      field_start = -1;
    } else if (!space && field_start < 0) {
      field_start = at;
    }
  }
  if (field_start >= 0) fields.push_back(text.substr(static_cast<std::size_t>(field_start)));
  return fields;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // Only '+' is accepted as a sign; the digit check below rejects '-', spaces and a lone "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value over 2^64-1, e.g. "18446744073709551616", is out of range and gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign is removed before the grammar check and applied at the end, so NaN and infinity may
  // carry one too.
  const double sign = negative ? -1.0 : 1.0;
  if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) return sign * HUGE_VAL;
  if (ascii_iequals(text, "nan")) return sign * std::numeric_limits<double>::quiet_NaN();

  // digits [ "." digits ] [ ("e" | "E") [sign] digits ], at least one mantissa digit.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  const std::string_view mantissa = text.substr(0, i);
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (!is_digit(text[i])) return std::nullopt;
      // Accumulation stops once the exponent reaches a billion, so huge exponents saturate instead
      // of overflowing.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  // Anything after the exponent, or after the mantissa when no exponent follows, rejects the whole
  // text.
  if (i != text.size()) return std::nullopt;

  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // E.g. "1e400" has leading exponent 400 and becomes infinity; "1e-400" has -400 and becomes 0.
    value = leading_exponent(mantissa, exponent) > 0 ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return sign * value;
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  // The C library would stop at a NUL: such a path names no file of ours.
  if (path.find('\0') != std::string::npos) return std::unexpected(os_error_text(ENOENT));
  // The read is capped at kMaxProbeFileBytes, and a file that is not regular fails with a readable
  // text.
  auto text = read_regular_file(path, kMaxProbeFileBytes);
  if (!text) return std::unexpected(file_read_failure_text(text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::optional<std::vector<DirEntry>> list_directory(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error; resetting errno first is the only way to
    // tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // A failing read ends the listing with one error entry.
      if (errno != 0) entries.push_back(DirEntry{});
      break;
    }
    const std::string_view name = entry->d_name;
    // The self and parent entries are skipped, so only real children are listed.
    if (name == "." || name == "..") continue;
    std::string path = directory;
    // Adds a separator only when the directory lacks a trailing one, so "/sys" and "/sys/" give
    // the same paths.
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    entries.push_back(DirEntry{true, std::string(name), std::move(path)});
  }
  ::closedir(dir);
  return entries;
}

}  // namespace talq
