// The UTF-8 check every text boundary of the system uses, the one decoding
// step, and the cut that shortens a text without splitting a character.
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
