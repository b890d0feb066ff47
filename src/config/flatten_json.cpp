// JSON documents into dotted keys. Objects are visited in ascending byte order
// of their keys (the DOM's map order), arrays in order.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "config/flatten.hpp"

namespace talq {
namespace {

using json = nlohmann::json;

// The library's DOM builder behind a nesting limit: a document deeper than
// kMaxConfigNesting stops the parse, as does a number beyond the double range
// (the reader would otherwise hand out an infinity).
class LimitedDomBuilder {
 public:
  explicit LimitedDomBuilder(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return std::isfinite(value) && dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return ++depth_ <= kMaxConfigNesting && dom_.start_object(size); }
  bool key(json::string_t& value) { return dom_.key(value); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return ++depth_ <= kMaxConfigNesting && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
};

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
      return json_float_text(value.get<double>());
    case json::value_t::string:
      return value.get_ref<const json::string_t&>();
    default:
      return {};  // binary values cannot come from JSON text
  }
}

// Depth is bounded by the builder's limit.
void flatten(const json& node, std::string& prefix, TALQConfig::Map& out) {
  const std::size_t mark = prefix.size();
  if (node.is_object()) {
    for (const auto& [key, child] : node.get_ref<const json::object_t&>()) {
      append_member_key(prefix, key);
      flatten(child, prefix, out);
      prefix.resize(mark);
    }
  } else if (node.is_array()) {
    std::size_t index = 0;
    for (const json& child : node) {
      append_index_key(prefix, index++);
      flatten(child, prefix, out);
      prefix.resize(mark);
    }
  } else {
    out.insert_or_assign(prefix, scalar_text(node));
  }
}

}  // namespace

bool flatten_json(std::string_view text, TALQConfig::Map& out) {
  json root;
  LimitedDomBuilder builder(root);
  if (!json::sax_parse(text, &builder)) return false;
  std::string prefix;
  flatten(root, prefix, out);
  return true;
}

}  // namespace talq
