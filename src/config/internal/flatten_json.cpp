// JSON documents into dotted keys. Objects are visited in ascending byte order
// of their keys (the DOM's map order), arrays in order. Most documents are
// walked on a token tape; those the tape reader declines, on the DOM.
#include <cstdint>
#include <string>

#include "base/json_tape.hpp"
#include "config/internal/flatten.hpp"

namespace talq {
namespace {

using json = nlohmann::json;

std::string scalar_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return {};
    case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(value.get<json::number_integer_t>());
    case json::value_t::number_unsigned: return std::to_string(value.get<json::number_unsigned_t>());
    case json::value_t::number_float: return float_text(value.get<double>(), FloatLayout::JsonSignedExponent);
    case json::value_t::string: return value.get_ref<const json::string_t&>();
    default: return {};  // binary values cannot come from JSON text
  }
}

// Depth is bounded by the reader's limit. False once the budget is spent.
bool flatten(const json& node, std::string& prefix, TALQConfig::Map& out, FlattenBudget& budget) {
  const std::size_t mark = prefix.size();
  if (node.is_object()) {
    for (const auto& [key, child] : node.get_ref<const json::object_t&>()) {
      append_member_key(prefix, key);
      if (!flatten(child, prefix, out, budget)) return false;
      prefix.resize(mark);
    }
  } else if (node.is_array()) {
    std::size_t index = 0;
    for (const json& child : node) {
      append_index_key(prefix, index++);
      if (!flatten(child, prefix, out, budget)) return false;
      prefix.resize(mark);
    }
  } else {
    std::string value = scalar_text(node);
    if (!budget.take(prefix.size() + value.size())) return false;
    out.insert_or_assign(prefix, std::move(value));
  }
  return true;
}

std::string scalar_text(const JsonToken& token) {
  switch (token.kind) {
    case JsonToken::Kind::Null: return {};
    case JsonToken::Kind::False: return "false";
    case JsonToken::Kind::True: return "true";
    case JsonToken::Kind::Integer: return std::to_string(token.integer);
    case JsonToken::Kind::Unsigned: return std::to_string(token.unsigned_);
    case JsonToken::Kind::Float: return float_text(token.number, FloatLayout::JsonSignedExponent);
    case JsonToken::Kind::String: return std::string(token.text);
    default: return {};
  }
}

// The same walk over a tape. False once the budget is spent.
bool flatten(const JsonTape& tape, std::uint32_t index, std::string& prefix, TALQConfig::Map& out,
             FlattenBudget& budget) {
  const JsonToken& token = tape.tokens()[index];
  const std::size_t mark = prefix.size();
  if (token.kind == JsonToken::Kind::Object) {
    for (const std::uint32_t key : tape.sorted_members(index)) {
      append_member_key(prefix, tape.tokens()[key].text);
      if (!flatten(tape, key + 1, prefix, out, budget)) return false;
      prefix.resize(mark);
    }
  } else if (token.kind == JsonToken::Kind::Array) {
    std::size_t position = 0;
    for (std::uint32_t i = index + 1; i < token.end; i = tape.next(i)) {
      append_index_key(prefix, position++);
      if (!flatten(tape, i, prefix, out, budget)) return false;
      prefix.resize(mark);
    }
  } else {
    std::string value = scalar_text(token);
    if (!budget.take(prefix.size() + value.size())) return false;
    out.insert_or_assign(prefix, std::move(value));
  }
  return true;
}

}  // namespace

bool flatten_json(std::string_view text, TALQConfig::Map& out, FlattenBudget& budget) {
  // A configuration file may start with a byte-order mark.
  std::string prefix;
  if (auto tape = JsonTape::read(text, /*allow_byte_order_mark=*/true)) return flatten(*tape, 0, prefix, out, budget);
  auto root = parse_json(text, {.allow_byte_order_mark = true});
  if (!root) return false;
  return flatten(*root, prefix, out, budget);
}

bool flatten_json(std::string_view text, TALQConfig::Map& out) {
  FlattenBudget unbounded(SIZE_MAX);
  return flatten_json(text, out, unbounded);
}

}  // namespace talq
