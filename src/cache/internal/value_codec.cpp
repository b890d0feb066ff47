#include "cache/internal/value_codec.hpp"

#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace talq {

namespace {

struct Scan {
  bool special;  // a control character, '"' or '\\': something to escape
  bool ascii;
};

// Sixteen bytes a step: the shared escaper and reader go byte by byte
// (about 3 and 10 ns a byte here), and so does a plain byte loop at -O2,
// while most cached texts need neither escaping nor decoding. SSE2 where the
// target has it (every x86-64), sixteen bytes a step; bytes left over (and
// every byte elsewhere) one at a time.
Scan scan(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  bool special = false;
  unsigned high_bits = 0;
#if defined(__SSE2__)
  if (end - p >= 16) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1f);
    __m128i found = _mm_setzero_si128();
    __m128i high = _mm_setzero_si128();
    for (; end - p >= 16; p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      high = _mm_or_si128(high, bytes);
      found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, quote));
      found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, backslash));
      // bytes <= 0x1f (unsigned): their minimum with 0x1f is themselves.
      found = _mm_or_si128(found, _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes));
    }
    special = _mm_movemask_epi8(found) != 0;
    high_bits = _mm_movemask_epi8(high) != 0 ? 0x80 : 0;
  }
#endif
  for (; p != end; ++p) {
    const unsigned char byte = *p;
    special = special || byte < 0x20 || byte == '"' || byte == '\\';
    high_bits |= byte;
  }
  return {special, (high_bits & 0x80) == 0};
}

// The text inside `stored` when it is a quoted string with nothing to
// decode: no escape, no control character, no white space around, valid
// UTF-8, which is how the encoder writes every such text.
std::optional<std::string_view> plain_string(std::string_view stored) {
  if (stored.size() < 2 || stored.front() != '"' || stored.back() != '"') return std::nullopt;
  const std::string_view inner = stored.substr(1, stored.size() - 2);
  const Scan found = scan(inner);
  if (found.special || (!found.ascii && !is_valid_utf8(inner))) return std::nullopt;
  return inner;
}

}  // namespace

std::expected<std::string, std::string> encode_cache_value(std::string_view text) {
  // The shared escaper would write U+FFFD for bytes that are not UTF-8; a
  // value must come back as it was given, so such text is refused instead.
  const Scan found = scan(text);
  if (!found.ascii && !is_valid_utf8(text)) return std::unexpected(std::string("text is not valid UTF-8"));
  std::string out;
  out.reserve(text.size() + 2);
  if (found.special) {
    append_json_string(out, text);
  } else {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  }
  return out;
}

std::expected<std::string, std::string> decode_cache_value(std::string_view stored) {
  if (const auto plain = plain_string(stored)) return std::string(*plain);
  auto value = parse_json(stored);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string", value->type_name()));
  return std::move(value->get_ref<std::string&>());
}

}  // namespace talq
