#include "validation/schema_validator.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/float_text.hpp"
#include "base/json_text.hpp"

namespace talq {
namespace {

using json = nlohmann::json;

// Same JSON kind and value; an integer never equals a floating-point number
// (1 is not 1.0).
bool json_equal(const json& a, const json& b) {
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();  // signed or unsigned
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    const bool a_unsigned = a.is_number_unsigned(), b_unsigned = b.is_number_unsigned();
    if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
    const json& s = a_unsigned ? b : a;
    const json& u = a_unsigned ? a : b;
    const auto signed_value = s.get<std::int64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case json::value_t::number_float: return a.get<double>() == b.get<double>();
    case json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array: {
      const auto& x = a.get_ref<const json::array_t&>();
      const auto& y = b.get_ref<const json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      const auto& x = a.get_ref<const json::object_t&>();
      const auto& y = b.get_ref<const json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {  // both in key order
        if (i->first != j->first || !json_equal(i->second, j->second)) return false;
      }
      return true;
    }
    default: return false;
  }
}

bool is_int64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
  return value.is_number_integer();
}

bool matches_type(std::string_view type, const json& document, bool& known) {
  known = true;
  if (type == "string") return document.is_string();
  if (type == "number") return document.is_number();
  if (type == "integer") return is_int64(document);
  if (type == "boolean") return document.is_boolean();
  if (type == "array") return document.is_array();
  if (type == "object") return document.is_object();
  known = false;
  return true;
}

// The compact text of a value: no white space, object members in key order,
// strings with the standard escapes, floats in the JSON layout ("1000.0").
void append_compact(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out.append("null"); return;
    case json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case json::value_t::number_integer: out.append(std::to_string(value.get<std::int64_t>())); return;
    case json::value_t::number_unsigned: out.append(std::to_string(value.get<std::uint64_t>())); return;
    case json::value_t::number_float: append_float(out, value.get<double>(), FloatLayout::Json); return;
    case json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_compact(out, member);
      }
      out.push_back('}');
      return;
    }
    default: out.append("null"); return;  // binary and discarded values never come out of the reader
  }
}

std::string compact_text(const json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// At most kExcerpt bytes of outside text quoted in a finding (whole UTF-8
// characters), with "..." when cut.
constexpr std::size_t kExcerpt = 40;

std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerpt) return std::string(text);
  std::size_t cut = kExcerpt;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...", text.substr(0, cut));
}

// The reader's error ends with the token it was reading ("last read:
// '...'"), which for an unterminated string is the rest of the document:
// keep a short excerpt of it.
std::string short_reason(std::string_view reason) {
  constexpr std::string_view kMarker = "; last read: '";
  const auto at = reason.find(kMarker);
  if (at == std::string_view::npos) return std::string(reason);
  std::string_view token = reason.substr(at + kMarker.size());
  if (token.ends_with('\'')) token.remove_suffix(1);
  if (token.size() <= kExcerpt) return std::string(reason);
  return fmt::format("{}{}{}'", reason.substr(0, at), kMarker, excerpt(token));
}

// RE2's reason reads "{what is wrong}: {the part of the pattern at fault}",
// and that part may be the whole pattern: keep a short excerpt of it.
std::string short_pattern_reason(std::string_view reason) {
  const auto at = reason.find(": ");
  if (at == std::string_view::npos) return std::string(reason);
  return fmt::format("{}{}", reason.substr(0, at + 2), excerpt(reason.substr(at + 2)));
}

// minLength and maxLength take a non-negative integer only.
std::optional<std::uint64_t> length_bound(const json& schema, const char* keyword) {
  const auto it = schema.find(keyword);
  if (it == schema.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

TALQSchemaValidator::TALQSchemaValidator(std::string_view schema_text) {
  auto parsed = parse_json(schema_text);
  if (!parsed) {
    schema_error_ = std::move(parsed.error());
    return;
  }
  const json& schema = *parsed;
  if (!schema.is_object()) return;
  checks_ = true;
  if (const auto it = schema.find("type"); it != schema.end() && it->is_string()) {
    type_ = it->get<std::string>();
  }
  if (const auto it = schema.find("required"); it != schema.end() && it->is_array()) {
    required_.emplace();
    for (const json& key : *it) {
      if (key.is_string()) required_->push_back(key.get<std::string>());
    }
  }
  min_length_ = length_bound(schema, "minLength");
  max_length_ = length_bound(schema, "maxLength");
  if (const auto it = schema.find("pattern"); it != schema.end() && it->is_string()) {
    auto compiled = validation::CompiledPattern::compile(it->get_ref<const std::string&>());
    if (compiled) {
      pattern_.emplace(std::move(*compiled));
    } else {
      pattern_error_ = short_pattern_reason(compiled.error());
    }
  }
  if (const auto it = schema.find("enum"); it != schema.end() && it->is_array()) enum_ = *it;
}

TALQValidationResult TALQSchemaValidator::validate_json(std::string_view document_text) const {
  TALQValidationResult result;
  if (!schema_error_.empty()) {
    result.add_error("root", fmt::format("Schema is not valid JSON: {}", short_reason(schema_error_)), "INVALID_SCHEMA");
  }
  auto parsed = parse_json(document_text);
  if (!parsed) {
    result.add_error("root", fmt::format("Document is not valid JSON: {}", short_reason(parsed.error())), "INVALID_JSON");
  }
  if (!result.is_valid() || !checks_) return result;
  const json& document = *parsed;

  if (type_) {
    bool known = false;
    if (!matches_type(*type_, document, known) && known) {
      result.add_error("root", fmt::format("Expected {}, got {}", *type_, compact_text(document)), "TYPE_MISMATCH");
    }
  }

  if (required_ && document.is_object()) {
    for (const std::string& name : *required_) {
      if (!document.contains(name)) result.add_error(name, "Field is required", "REQUIRED");
    }
  }

  if (document.is_string()) {
    const std::size_t length = document.get_ref<const std::string&>().size();
    if (min_length_ && length < *min_length_) {
      result.add_error("root", fmt::format("String must be at least {} characters", *min_length_), "MIN_LENGTH");
    }
    if (max_length_ && length > *max_length_) {
      result.add_error("root", fmt::format("String must be at most {} characters", *max_length_), "MAX_LENGTH");
    }
  }

  if (!pattern_error_.empty()) {
    result.add_error("root", fmt::format("Pattern does not compile: {}", pattern_error_), "INVALID_PATTERN");
  } else if (pattern_ && document.is_string() && !pattern_->search(document.get_ref<const std::string&>())) {
    result.add_error("root", "String does not match required pattern", "PATTERN");
  }

  if (enum_) {
    bool found = false;
    for (const json& allowed : *enum_) {
      if (json_equal(allowed, document)) {
        found = true;
        break;
      }
    }
    if (!found) result.add_error("root", "Value must be one of the allowed values", "ENUM");
  }
  return result;
}

}  // namespace talq
