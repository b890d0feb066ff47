// JSON text: the one reader (nlohmann's parser behind a depth limit) and the
// one writer of the system's JSON forms, with the one string escaper that
// log lines, files and frames share. Objects are nlohmann's std::map, so
// keys come out in byte order. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talq {

// Deepest nesting of collections any document reader accepts (JSON, YAML,
// TOML): a hostile document then costs a bounded stack.
inline constexpr std::size_t kMaxNesting = 128;

struct JsonReadOptions {
  // JSON text does not allow a leading byte-order mark; configuration files
  // written by some editors carry one.
  bool allow_byte_order_mark = false;
};

// Parses exactly one JSON value (white space around it allowed; no comments;
// text after the value, a NUL byte included, is an error; so is a number
// beyond the double range). Nesting deeper than kMaxNesting is refused; the
// last of repeated keys
// wins; integers in the 64-bit signed or unsigned range stay integers, every
// other number is a double. The error is the reader's text, quoting at most
// a short excerpt of the input (text_excerpt).
std::expected<nlohmann::json, std::string> parse_json(std::string_view text, JsonReadOptions options = {});

// The system's pretty JSON form: two-space indentation, one member or element
// per line, keys in ascending byte order, "{}"/"[]" when empty, no trailing
// line feed; doubles in FloatLayout::Json ("1.0", "1e16"), non-finite ones as
// null. Fails for a string that is not valid UTF-8 and for binary and
// discarded values; the error is the writer's text.
std::expected<std::string, std::string> render_json(const nlohmann::json& value);

// parse_json, then render_json, as one step: the form a JSON text takes in a
// file. Most texts go by a token tape (json_tape.hpp) without a tree; the
// result and the error are the same either way.
std::expected<std::string, std::string> pretty_json(std::string_view text, JsonReadOptions options = {});

// A JSON string with the standard escapes (two-character forms for quote,
// backslash, \b \f \n \r \t; \u00xx for other control characters). Bytes
// that are not UTF-8 become U+FFFD, so this never fails; writers that must
// refuse such text check is_valid_utf8 first.
void append_json_string(std::string& out, std::string_view text);

// The index of the first byte at or after `from` that append_json_string
// does not copy as it stands (a control character, quote, backslash or any
// byte from 0x80 on), or text.size(). Scans eight bytes at a time: the
// escaper and the measures of escaped texts skip plain runs with it.
std::size_t end_of_plain_json(std::string_view text, std::size_t from);

// The reader's error texts quote at most a short excerpt of the input
// (text_excerpt) in any form, a number overflow's too, and are valid UTF-8
// (a token the lexer stopped inside a character is decoded lossily); no
// text is longer than kMaxReaderErrorBytes and the ellipsis that marks a
// cut. bound_reader_error applies that
// to a message; reader_error_text to the parser's exception, without its
// bracketed id. Every SAX reader over nlohmann's parser words its parse
// errors with reader_error_text.
inline constexpr std::size_t kMaxReaderErrorBytes = 240;
std::string bound_reader_error(std::string_view message);
std::string reader_error_text(const nlohmann::detail::exception& ex);

// nlohmann's parser takes a NUL byte between tokens for the end of the
// input, so a value followed by one parses, though no raw NUL is valid
// anywhere in JSON text. Every reader over nlohmann's parser (parse_json, and
// the SAX readers of components) calls this after a successful parse: the
// reader's error for the first NUL byte in `text`, or empty when it has none.
std::string nul_byte_error(std::string_view text);

}  // namespace talq
