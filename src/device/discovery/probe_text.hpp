// The text rules of the system probe: line splitting, white-space trimming,
// strict number parsing, and the two platform reads it needs (a whole file
// as UTF-8 text, a directory listing); lossy decoding is base's utf8_lossy.
// Pure functions apart from the reads; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talq {

// Splits at "\n", dropping a "\r" right before it; a final "\n" yields no
// empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// Removes leading and trailing Unicode white space. `text` must be UTF-8.
std::string_view trim(std::string_view text);

// Fields separated by runs of Unicode white space, empty fields dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Decimal digits with an optional leading "+", at most 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// One decimal floating-point number (optional sign, digits with optional
// fraction and exponent) or inf, infinity, nan in any case, optionally
// signed; nothing else, surrounding white space included. Values beyond the
// range become infinite or zero.
std::optional<double> parse_float(std::string_view text);

// Far above any /proc or /sys file the probe reads: /proc/cpuinfo takes
// about 1.5 KiB per logical CPU.
inline constexpr std::size_t kMaxProbeFileBytes = 16 << 20;

// A whole regular file of at most kMaxProbeFileBytes as UTF-8 text, or the
// failure's message ("No such file or directory (os error 2)", "not a
// regular file (a FIFO)", "File too large (os error 27)", "stream did not
// contain valid UTF-8"). A FIFO or a device is refused unread, never waited
// on or read without end.
std::expected<std::string, std::string> read_text_file(const std::string& path);

struct DirEntry {
  bool ok = false;   // false when the listing reported an error here
  std::string name;  // raw bytes of the entry's name
  std::string path;  // "{directory}/{name}"
};

// The entries of `directory` in the order the system lists them, without
// "." and ".."; nullopt when it cannot be listed.
std::optional<std::vector<DirEntry>> list_directory(const std::string& directory);

}  // namespace talq
