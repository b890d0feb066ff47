#include "cache/internal/value_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace talq {

namespace {

// Most cached texts are JSON documents: a quote every few bytes. The shared
// escaper and reader go byte by byte (about 3 and 10 ns a byte here, the
// reader through a DOM), so both directions copy the runs between escapes
// sixteen bytes a step instead: SSE2 where the target has it (every x86-64),
// a byte loop elsewhere and for the last bytes of a text.

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

// A byte a JSON string cannot hold as it stands: a control character, quote
// or backslash.
constexpr bool is_special(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The bytes escaping adds beyond the byte itself: one for the two-character
// forms, five for \u00XX.
constexpr std::size_t escape_extra(unsigned char byte) {
  switch (byte) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r': return 1;
    default: return byte < 0x20 ? 5 : 0;
  }
}

#if defined(__SSE2__)
__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Lanes of the control characters (bytes <= 0x1f unsigned: their minimum
// with 0x1f is themselves).
__m128i control_lanes(__m128i bytes) { return _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes); }

__m128i special_lanes(__m128i bytes) {
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return _mm_or_si128(_mm_or_si128(quote, backslash), control_lanes(bytes));
}

void store16(char* p, __m128i bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes); }

unsigned special_mask(__m128i bytes) { return static_cast<unsigned>(_mm_movemask_epi8(special_lanes(bytes))); }

unsigned high_mask(__m128i bytes) { return static_cast<unsigned>(_mm_movemask_epi8(bytes)); }
#endif

// Copies the bytes from `in` up to the first special one (or `end`) to `out`
// and returns their number; ORs into `high` a nonzero value when a byte it
// read is 0x80 or above. Writes whole blocks of sixteen, so up to fifteen
// bytes past the run: `out` needs room for end - in bytes. For the last
// bytes of a text: before them, the callers walk each block's special bytes
// without a new load per escape.
std::size_t copy_plain_run(const char* in, const char* end, char* out, unsigned& high) {
  const char* p = in;
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = load16(p);
    store16(out + (p - in), bytes);
    high |= high_mask(bytes);
    if (const unsigned mask = special_mask(bytes); mask != 0) {
      return static_cast<std::size_t>(p - in) + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
#endif
  for (; p != end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (is_special(byte)) break;
    high |= byte >> 7;
    out[p - in] = *p;
  }
  return static_cast<std::size_t>(p - in);
}

// --- Encoding ----------------------------------------------------------------

struct Measure {
  std::size_t encoded_size;  // the JSON string's, quotes included
  bool ascii;
};

Measure measure(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t extra = 0;
  unsigned high = 0;
#if defined(__SSE2__)
  if (end - p >= 16) {
    const __m128i zero = _mm_setzero_si128();
    __m128i seen = zero;
    while (end - p >= 16) {
      // Special bytes counted per lane, summed before a lane can overflow.
      __m128i counts = zero;
      const char* const stop = p + 16 * std::min<std::ptrdiff_t>((end - p) / 16, 255);
      for (; p != stop; p += 16) {
        const __m128i bytes = load16(p);
        seen = _mm_or_si128(seen, bytes);
        counts = _mm_sub_epi8(counts, special_lanes(bytes));
        // A control character may take \u00XX: four bytes more.
        for (auto controls = static_cast<unsigned>(_mm_movemask_epi8(control_lanes(bytes))); controls != 0;
             controls &= controls - 1) {
          extra += escape_extra(static_cast<unsigned char>(p[std::countr_zero(controls)])) - 1;
        }
      }
      const __m128i sums = _mm_sad_epu8(counts, zero);
      extra += static_cast<std::size_t>(_mm_extract_epi16(sums, 0) + _mm_extract_epi16(sums, 4));
    }
    high = static_cast<unsigned>(_mm_movemask_epi8(seen));
  }
#endif
  for (; p != end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    extra += escape_extra(byte);
    high |= byte >> 7;
  }
  return {text.size() + 2 + extra, high == 0};
}

// The two-character escapes the encoder writes: the byte, then the letter
// after the backslash. The decoder also takes "\/" for '/'.
constexpr std::pair<char, char> kTwoCharacterEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                                                          {'\n', 'n'}, {'\f', 'f'},  {'\r', 'r'}};

// The letter of each two-character escape, by the byte it stands for; zero
// for the bytes written as \u00XX (and for the bytes that need no escape).
constexpr auto kEscapeLetters = [] {
  std::array<char, 256> table{};
  for (const auto& [byte, letter] : kTwoCharacterEscapes) table[static_cast<unsigned char>(byte)] = letter;
  return table;
}();

// Writes the escape of a special byte.
char* write_escape(unsigned char byte, char* out) {
  out[0] = '\\';
  if (const char letter = kEscapeLetters[byte]; letter != 0) {
    out[1] = letter;
    return out + 2;
  }
  std::memcpy(out + 1, "u00", 3);
  out[4] = kHex[byte >> 4];
  out[5] = kHex[byte & 0xf];
  return out + 6;
}

// Writes the escaped form of [in, end) to `out` (its measured size) and
// returns the end of what it wrote. Each escape makes the output longer, so
// the room left at `out` is never less than the input left.
char* write_escaped(const char* in, const char* end, char* out) {
#if defined(__SSE2__)
  // A block at a time while another whole block follows it: the run before
  // each special byte is copied with one sixteen-byte load from where it
  // starts, which may reach into the next block. The next position comes
  // from the block's mask, not from a load, so escapes a few bytes apart
  // do not wait on each other.
  for (; end - in >= 32; in += 16) {
    const __m128i bytes = load16(in);
    unsigned mask = special_mask(bytes);
    if (mask == 0) {
      store16(out, bytes);
      out += 16;
      continue;
    }
    unsigned from = 0;  // the first byte of the block not yet written
    do {
      const auto at = static_cast<unsigned>(std::countr_zero(mask));
      store16(out, load16(in + from));
      out = write_escape(static_cast<unsigned char>(in[at]), out + (at - from));
      from = at + 1;
      mask &= mask - 1;
    } while (mask != 0);
    store16(out, load16(in + from));
    out += 16 - from;
  }
#endif
  unsigned high = 0;  // checked by the caller already
  for (;;) {
    const std::size_t run = copy_plain_run(in, end, out, high);
    in += run;
    out += run;
    if (in == end) return out;
    out = write_escape(static_cast<unsigned char>(*in++), out);
  }
}

// --- Decoding ----------------------------------------------------------------

constexpr bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The UTF-16 code unit of the four hex digits at `p`, or -1.
std::int32_t hex4(const char* p) {
  std::int32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = ascii_hex_digit(p[i]);
    if (digit < 0) return -1;
    unit = (unit << 4) | digit;
  }
  return unit;
}

// The byte each two-character escape stands for, by its second character;
// zero for \u and for characters that make no escape.
constexpr auto kShortEscapes = [] {
  std::array<char, 256> table{};
  for (const auto& [byte, letter] : kTwoCharacterEscapes) table[static_cast<unsigned char>(letter)] = byte;
  table['/'] = '/';
  return table;
}();

struct Unescaped {
  std::size_t taken;  // bytes of the escape; 0 when it is none
  char* out;          // the end of what it wrote
};

// Decodes the escape at `p` (a backslash, before `end`) to `out`; none for
// an escape JSON does not have, a lone surrogate or a cut. Writes fewer
// bytes than it takes.
Unescaped decode_escape(const char* p, const char* end, char* out) {
  if (end - p < 2) return {0, out};
  if (const char byte = kShortEscapes[static_cast<unsigned char>(p[1])]; byte != 0) {
    *out = byte;
    return {2, out + 1};
  }
  if (p[1] != 'u' || end - p < 6) return {0, out};
  const std::int32_t unit = hex4(p + 2);
  if (unit < 0) return {0, out};
  if (unit < 0xD800 || unit > 0xDFFF) return {6, write_utf8(static_cast<std::uint32_t>(unit), out)};
  // Only a high surrogate followed by a low one makes a character.
  if (unit >= 0xDC00 || end - p < 12 || p[6] != '\\' || p[7] != 'u') return {0, out};
  const std::int32_t low = hex4(p + 8);
  if (low < 0xDC00 || low > 0xDFFF) return {0, out};
  const auto cp =
      0x10000 + (static_cast<std::uint32_t>(unit - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
  return {12, write_utf8(cp, out)};
}

// Decodes `stored`, one JSON string with JSON white space around it, into
// `out` (room for stored.size() bytes: no escape decodes to more bytes than
// it takes, and the quotes take some) and returns the decoded size; kFailed
// for anything else, which the full reader then words. The runs between
// escapes are checked for UTF-8 as the whole output: escapes decode to whole
// characters, so a sequence split by an escape stays invalid.
std::size_t decode_string(std::string_view stored, char* const out) {
  const char* p = stored.data();
  const char* const end = p + stored.size();
  while (p != end && is_json_space(*p)) ++p;
  if (p == end || *p != '"') return kFailed;
  ++p;
  char* dst = out;
  unsigned high = 0;
#if defined(__SSE2__)
  // As write_escaped: a block at a time while another follows, each run
  // copied with one load from where it starts. The closing quote or a raw
  // control character ends this loop; the one below reads it.
  __m128i seen = _mm_setzero_si128();
  for (bool open = true; open && end - p >= 32;) {
    const __m128i bytes = load16(p);
    seen = _mm_or_si128(seen, bytes);
    unsigned mask = special_mask(bytes);
    if (mask == 0) {
      store16(dst, bytes);
      dst += 16;
      p += 16;
      continue;
    }
    // The byte after each backslash that starts an escape is no special
    // byte of its own (the quote of \"): off the mask, so a two-character
    // escape costs one step. The block starts outside any escape, so each
    // backslash starts one unless it follows one that does.
    const auto backslashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
    unsigned escaped = backslashes << 1;
    if ((backslashes & escaped) != 0) {
      escaped = 0;
      for (unsigned starts = backslashes; starts != 0; starts &= starts - 1) {
        const unsigned start = static_cast<unsigned>(std::countr_zero(starts));
        escaped |= 2u << start;
        starts &= ~(2u << start);
      }
    }
    mask &= ~escaped;
    unsigned from = 0;  // the first byte of the block not yet read
    do {
      const auto at = static_cast<unsigned>(std::countr_zero(mask));
      store16(dst, load16(p + from));
      dst += at - from;
      if (p[at] != '\\') {
        from = at;
        open = false;
        break;
      }
      // The two-character escapes inline (p[at + 1] is in bounds: a block
      // follows); the others end at most 12 bytes on, past the block maybe.
      if (const char byte = kShortEscapes[static_cast<unsigned char>(p[at + 1])]; byte != 0) {
        *dst++ = byte;
        from = at + 2;
        mask &= mask - 1;
      } else {
        // \u: the second half of a surrogate pair starts with a backslash.
        const Unescaped escape = decode_escape(p + at, end, dst);
        if (escape.taken == 0) return kFailed;
        dst = escape.out;
        from = at + static_cast<unsigned>(escape.taken);
        mask &= ~0u << from;
      }
    } while (mask != 0);
    p += from;
  }
  high = high_mask(seen);
#endif
  for (;;) {
    const std::size_t run = copy_plain_run(p, end, dst, high);
    p += run;
    dst += run;
    if (p == end) return kFailed;  // no closing quote
    if (*p == '"') break;
    if (*p != '\\') return kFailed;  // a raw control character
    const Unescaped escape = decode_escape(p, end, dst);
    if (escape.taken == 0) return kFailed;
    dst = escape.out;
    p += escape.taken;
  }
  ++p;  // the closing quote
  while (p != end && is_json_space(*p)) ++p;
  if (p != end) return kFailed;
  const auto size = static_cast<std::size_t>(dst - out);
  if (high != 0 && !is_valid_utf8(std::string_view(out, size))) return kFailed;
  return size;
}

}  // namespace

std::expected<std::string, std::string> encode_cache_value(std::string_view text) {
  // The shared escaper would write U+FFFD for bytes that are not UTF-8; a
  // value must come back as it was given, so such text is refused instead.
  const Measure measured = measure(text);
  if (!measured.ascii && !is_valid_utf8(text)) return std::unexpected(std::string("text is not valid UTF-8"));
  std::string out;
  // The operation's own size argument is not used: libstdc++ 12 passes the
  // capacity it grew to, which may exceed the size asked for.
  const std::size_t size = measured.encoded_size;
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    buf[0] = '"';
    if (size == text.size() + 2) {
      std::memcpy(buf + 1, text.data(), text.size());
    } else {
      write_escaped(text.data(), text.data() + text.size(), buf + 1);
    }
    buf[size - 1] = '"';
    return size;
  });
  return out;
}

std::expected<std::string, std::string> decode_cache_value(std::string_view stored) {
  std::string out;
  std::size_t size = kFailed;
  out.resize_and_overwrite(stored.size(), [&](char* buf, std::size_t) {
    size = decode_string(stored, buf);
    return size == kFailed ? 0 : size;
  });
  if (size != kFailed) {
    // A text of \u escapes decodes to a sixth of its size at most.
    if (out.size() < out.capacity() / 2) out.shrink_to_fit();
    return out;
  }
  // Whatever the fast road declines, the full reader decides: its result is
  // the same where both accept, and it words every error.
  auto value = parse_json(stored);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string", value->type_name()));
  return std::move(value->get_ref<std::string&>());
}

}  // namespace talq
