// The UTF-8 check every text boundary of the system uses, the one decoding
// and encoding step, and the cut that shortens a text without splitting a
// character.
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talq {

// True when `text` is valid UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// One decoding step at byte `i` (< text.size()) of a text of any size: the
// code point there and the bytes it takes, or a negative code point for
// bytes that are not UTF-8, which then take the length of their longest
// ill-formed start (at least one byte): the unit a lossy decoder replaces by
// one U+FFFD.
struct Utf8Step {
  std::int32_t code_point;
  std::size_t size;
};
Utf8Step utf8_step(std::string_view text, std::size_t i);

// Writes code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8 at
// `out`, one to four bytes, and returns the end of what it wrote. Inline: the
// JSON readers call it for every \u escape.
inline char* write_utf8(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence (bytes that are not UTF-8 count one each).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// What an error message may quote of outside input: the text itself when it
// has at most `max_bytes` bytes, else its utf8_prefix followed by "…". A
// parse error must never repeat the rest of a file (it can be megabytes and
// hold secrets).
inline constexpr std::size_t kExcerptBytes = 32;
std::string text_excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);

// `text` with each ill-formed unit (utf8_step's) replaced by U+FFFD, as a
// lossy decoder reads it: what an error text that quotes outside bytes
// becomes before it leaves the core.
std::string utf8_lossy(std::string_view text);

}  // namespace talq
