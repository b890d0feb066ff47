#include "cache/value_codec.hpp"

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace talq {

std::expected<std::string, std::string> encode_cache_value(std::string_view text) {
  // The shared escaper would write U+FFFD for bytes that are not UTF-8; a
  // value must come back as it was given, so such text is refused instead.
  if (!is_valid_utf8(text)) return std::unexpected(std::string("text is not valid UTF-8"));
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

std::expected<std::string, std::string> decode_cache_value(std::string_view stored) {
  auto value = parse_json(stored);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", value->type_name()));
  return std::move(value->get_ref<std::string&>());
}

}  // namespace talq
