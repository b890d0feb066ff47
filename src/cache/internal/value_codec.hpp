// The cache value encoding: every value the cache manager stores is the JSON
// string of the caller's text (RFC 8259).
//
// Encoding escapes '"' and '\\', writes \b \t \n \f \r for those five
// controls and \u00XX (lower-case hex) for the other characters below U+0020;
// everything else, U+007F, '/' and non-ASCII included, stays as its UTF-8
// bytes. Decoding accepts exactly one JSON string with optional JSON white
// space around it, all escapes included (a surrogate pair makes one
// character; a lone surrogate is refused). Anything else, another JSON value,
// trailing text, an empty text, a raw control character, invalid UTF-8,
// fails with the shared JSON reader's message (or "invalid type: number,
// expected a string"). Both sides give exactly what the shared JSON escaper
// and reader of base/json_text.hpp give (append_json_string, parse_json),
// errors included: each copies the runs between escapes a block at a time,
// and whatever the decoder's fast road does not accept goes to the shared
// reader, which words the error. Pure; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talq {

// Fails only for a text that is not valid UTF-8.
std::expected<std::string, std::string> encode_cache_value(std::string_view text);
std::expected<std::string, std::string> decode_cache_value(std::string_view stored);

}  // namespace talq
