// One reply of a Redis server (RESP2), and the typed readings that callers
// rely on: text, bytes, a truth value from an integer, an unsigned integer,
// a list of texts.
//
// A reply is a plain value that owns its bytes; the conversions fail with a
// RedisError whose text says what was expected and what came. An error reply
// never reaches a caller as a RedisReply: the connection turns it into a
// failure carrying the server's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace talq {

enum class RedisReplyType : std::uint8_t { Nil, Status, Error, Integer, String, Array };

// "nil", "status", "error", "integer", "string", "array".
std::string_view reply_type_name(RedisReplyType type);

struct RedisReply {
  RedisReplyType type = RedisReplyType::Nil;
  long long integer = 0;             // Integer
  std::string str;                   // Status, Error, String: raw bytes
  std::vector<RedisReply> elements;  // Array

  bool is_nil() const { return type == RedisReplyType::Nil; }

  // A bulk string or status that is valid UTF-8; nil gives no value.
  TALQResult<std::optional<std::string>> into_optional_text() &&;
  // A bulk string or status as raw bytes; nil gives no value.
  TALQResult<std::optional<std::string>> into_optional_bytes() &&;
  // An integer reply: non-zero is true.
  TALQResult<bool> to_bool() const;
  // A non-negative integer reply.
  TALQResult<std::uint64_t> to_u64() const;
  // An array of bulk strings, each valid UTF-8; a nil array is empty.
  TALQResult<std::vector<std::string>> into_text_list() &&;
};

}  // namespace talq
