// JSON documents into dotted keys. Objects are visited in ascending byte order
// of their keys (the DOM's map order), arrays in order.
#include <cstdint>
#include <string>

#include "config/flatten.hpp"

namespace talq {
namespace {

using json = nlohmann::json;

std::string scalar_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(value.get<json::number_integer_t>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<json::number_unsigned_t>());
    case json::value_t::number_float:
      return float_text(value.get<double>(), FloatLayout::JsonSignedExponent);
    case json::value_t::string:
      return value.get_ref<const json::string_t&>();
    default:
      return {};  // binary values cannot come from JSON text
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

}  // namespace

bool flatten_json(std::string_view text, TALQConfig::Map& out, FlattenBudget& budget) {
  // A configuration file may start with a byte-order mark.
  auto root = parse_json(text, {.allow_byte_order_mark = true});
  if (!root) return false;
  std::string prefix;
  return flatten(*root, prefix, out, budget);
}

bool flatten_json(std::string_view text, TALQConfig::Map& out) {
  FlattenBudget unbounded(SIZE_MAX);
  return flatten_json(text, out, unbounded);
}

}  // namespace talq
