#include "base/utf8.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace talq {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    // ASCII fast path, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= need; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += need + 1;
  }
  return true;
}

Utf8Step utf8_step(std::string_view text, std::size_t i) {
  // ICU's decoder counts in 32 bits: it only ever sees a window of one
  // character, so the text may be of any size.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data()) + i;
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - i, 4));
  std::int32_t size = 0;
  UChar32 c;
  U8_NEXT(bytes, size, window, c);
  return {c, static_cast<std::size_t>(size)};
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // text[end] is the first byte left out. When it continues a sequence, the
  // character it belongs to would be cut: leave that character out whole.
  std::size_t end = max_bytes;
  std::size_t lead = end;
  while (lead > 0 && end - lead < 3 && continues(lead)) --lead;
  if (lead != end && static_cast<unsigned char>(text[lead]) >= 0xC0) end = lead;
  return text.substr(0, end);
}

std::string text_excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(utf8_prefix(text, max_bytes));
  out += "\xE2\x80\xA6";  // …
  return out;
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t run = 0;  // start of the valid bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(text, i);
    if (step.code_point < 0) {
      out.append(text.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = i + step.size;
    }
    i += step.size;
  }
  out.append(text.substr(run));
  return out;
}

}  // namespace talq
