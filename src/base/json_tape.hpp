// JsonTape: a JSON text read into one flat array of tokens, for the readers
// that only walk a document once (the pretty form of a file, the flattening
// of a configuration file) and need no tree of their own: no node is
// allocated, and a string without escapes stays a view into the text.
//
// The tape reader is the fast road, not a second definition of JSON: it
// accepts only text the full reader (parse_json) accepts, with the same
// values, and declines everything else, including every error, any number it
// cannot convert exactly, nesting past kMaxNesting and a NUL byte. Callers
// then take the full reader's road, which words the error. Pure; safe from
// any thread. A tape refers to the text it was read from (and to its own
// storage for unescaped strings): keep the text alive while the tape is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talq {

struct JsonToken {
  enum class Kind : std::uint8_t { Null, False, True, Integer, Unsigned, Float, String, Array, Object };

  Kind kind;
  // Array and Object: the number of elements or members, and the index one
  // past the container's last token. An object's members are a String token
  // (the key) followed by the value's tokens.
  std::uint32_t count = 0;
  std::uint32_t end = 0;
  union {
    std::int64_t integer;     // Integer (negative values)
    std::uint64_t unsigned_;  // Unsigned (non-negative values)
    double number;            // Float
  };
  std::string_view text;  // String: the decoded text
};

class JsonTape {
 public:
  JsonTape() = default;
  // Moves only: a moved deque keeps its strings where they are, so the
  // tokens' views stay valid; a copy's tokens would still view the
  // original's unescaped texts.
  JsonTape(const JsonTape&) = delete;
  JsonTape& operator=(const JsonTape&) = delete;
  JsonTape(JsonTape&&) = default;
  JsonTape& operator=(JsonTape&&) = default;

  // The tokens in document order; the value is the first token.
  std::span<const JsonToken> tokens() const { return tokens_; }

  // The tape of `text` (one JSON value, white space around it; a leading
  // byte-order mark when allowed), or nullopt when the fast reader declines.
  static std::optional<JsonTape> read(std::string_view text, bool allow_byte_order_mark);

  // The members of the object at `index` in ascending byte order of their
  // keys, the last of repeated keys only: the index of each key token.
  std::vector<std::uint32_t> sorted_members(std::uint32_t index) const;

  // The index of the token after the value at `index`.
  std::uint32_t next(std::uint32_t index) const;

 private:
  friend class JsonTapeReader;
  std::vector<JsonToken> tokens_;
  std::deque<std::string> unescaped_;  // texts of strings that held escapes
};

}  // namespace talq
