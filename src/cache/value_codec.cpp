#include "cache/value_codec.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace talq {

namespace {

struct Scan {
  bool special;  // a control character, '"' or '\\': something to escape
  bool ascii;
};

// Branch-free over the whole text, so the compiler can use vector code: the
// shared escaper and reader go byte by byte (about 3 and 10 ns a byte here),
// while most cached texts need neither escaping nor decoding.
Scan scan(std::string_view text) {
  unsigned special = 0;
  unsigned high_bits = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    special |= static_cast<unsigned>(byte < 0x20) | static_cast<unsigned>(byte == '"') |
               static_cast<unsigned>(byte == '\\');
    high_bits |= byte;
  }
  return {special != 0, (high_bits & 0x80) == 0};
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
  if (!value->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", value->type_name()));
  return std::move(value->get_ref<std::string&>());
}

}  // namespace talq
