#include "redis/reply.hpp"

#include "base/utf8.hpp"

namespace talq {
namespace {

TALQError unexpected(std::string_view expected, RedisReplyType got) {
  return TALQError::RedisError(fmt::format("unexpected reply: expected {}, got {}", expected, reply_type_name(got)));
}

TALQError not_utf8() { return TALQError::RedisError("unexpected reply: text is not valid UTF-8"); }

}  // namespace

std::string_view reply_type_name(RedisReplyType type) {
  switch (type) {
    case RedisReplyType::Nil: return "nil";
    case RedisReplyType::Status: return "status";
    case RedisReplyType::Error: return "error";
    case RedisReplyType::Integer: return "integer";
    case RedisReplyType::String: return "string";
    case RedisReplyType::Array: return "array";
  }
  return "unknown";
}

TALQResult<std::optional<std::string>> RedisReply::into_optional_bytes() && {
  if (type == RedisReplyType::Nil) return std::optional<std::string>();
  if (type != RedisReplyType::String && type != RedisReplyType::Status) return fail(unexpected("string", type));
  return std::optional<std::string>(std::move(str));
}

TALQResult<std::optional<std::string>> RedisReply::into_optional_text() && {
  if (type == RedisReplyType::String || type == RedisReplyType::Status) {
    if (!is_valid_utf8(str)) return fail(not_utf8());
  }
  return std::move(*this).into_optional_bytes();
}

TALQResult<bool> RedisReply::to_bool() const {
  if (type != RedisReplyType::Integer) return fail(unexpected("integer", type));
  return integer != 0;
}

TALQResult<std::uint64_t> RedisReply::to_u64() const {
  if (type != RedisReplyType::Integer) return fail(unexpected("integer", type));
  if (integer < 0) return fail(TALQError::RedisError("unexpected reply: negative integer"));
  return static_cast<std::uint64_t>(integer);
}

TALQResult<std::vector<std::string>> RedisReply::into_text_list() && {
  if (type == RedisReplyType::Nil) return std::vector<std::string>();
  if (type != RedisReplyType::Array) return fail(unexpected("array", type));
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (RedisReply& element : elements) {
    if (element.type != RedisReplyType::String) return fail(unexpected("array of strings", element.type));
    if (!is_valid_utf8(element.str)) return fail(not_utf8());
    out.push_back(std::move(element.str));
  }
  return out;
}

}  // namespace talq
