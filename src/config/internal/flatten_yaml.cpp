// YAML documents into dotted keys, straight from the parser's event stream:
// no node graph is built, so an alias is only ever an event and a file of
// nested anchors (the "billion laughs") costs its own size. Mappings are
// visited in document order, every document of the text in turn.
//
// Scalars are typed by the YAML 1.2 core schema, narrowed where the stored
// form is fixed: null is "", "~" or "null"; booleans are "true" and "false";
// integers (decimal, 0x hexadecimal, 0o octal) that fit 64 signed bits are
// stored in decimal; reals and strings as written. A value that is an alias,
// or an explicitly tagged scalar whose text does not fit its tag, stores
// nothing. A mapping entry whose key is not a string is skipped with its value.
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <yaml.h>

#include "config/internal/flatten.hpp"

namespace talq {
namespace {

enum class ScalarKind { Null, Bool, Int, Real, String, Invalid };

struct Scalar {
  ScalarKind kind;
  std::string text;  // the text to store (decimal digits for Int)
};

bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The decimal text of an integer scalar that fits 64 signed bits.
std::optional<std::string> integer_text(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  bool negative = false;
  if (text.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
    if (digits.empty() || !all_of(digits, is_hex)) return std::nullopt;
  } else if (text.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
    if (digits.empty() || !all_of(digits, is_oct)) return std::nullopt;
  } else {
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || !all_of(digits, is_dec)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (magnitude > limit) return std::nullopt;
  std::string out = negative && magnitude != 0 ? "-" : "";
  return out + std::to_string(magnitude);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?\.(inf|Inf|INF),
// \.(nan|NaN|NAN)
bool is_real(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_dec(text[i])) ++i;
    return i - start;
  };
  const std::size_t int_digits = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t frac_digits = digits();
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

bool is_null_text(std::string_view text) { return text.empty() || text == "~" || text == "null"; }

Scalar resolve_plain(std::string_view text) {
  if (is_null_text(text)) return {ScalarKind::Null, {}};
  if (text == "true" || text == "false") return {ScalarKind::Bool, std::string(text)};
  if (auto decimal = integer_text(text)) return {ScalarKind::Int, std::move(*decimal)};
  if (is_real(text)) return {ScalarKind::Real, std::string(text)};
  return {ScalarKind::String, std::string(text)};
}

Scalar resolve_tagged(std::string_view tag, std::string_view text) {
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (!tag.starts_with(kCore)) return {ScalarKind::String, std::string(text)};
  const std::string_view name = tag.substr(kCore.size());
  if (name == "null") return is_null_text(text) ? Scalar{ScalarKind::Null, {}} : Scalar{ScalarKind::Invalid, {}};
  if (name == "bool") {
    return text == "true" || text == "false" ? Scalar{ScalarKind::Bool, std::string(text)}
                                             : Scalar{ScalarKind::Invalid, {}};
  }
  if (name == "int") {
    if (auto decimal = integer_text(text)) return {ScalarKind::Int, std::move(*decimal)};
    return {ScalarKind::Invalid, {}};
  }
  if (name == "float") {
    return is_real(text) || integer_text(text) ? Scalar{ScalarKind::Real, std::string(text)}
                                               : Scalar{ScalarKind::Invalid, {}};
  }
  return {ScalarKind::String, std::string(text)};
}

Scalar resolve(const yaml_event_t& event) {
  const auto& scalar = event.data.scalar;
  const std::string_view text(reinterpret_cast<const char*>(scalar.value), scalar.length);
  if (scalar.tag != nullptr) {
    const std::string_view tag(reinterpret_cast<const char*>(scalar.tag));
    if (tag == "!") return {ScalarKind::String, std::string(text)};
    return resolve_tagged(tag, text);
  }
  if (scalar.style != YAML_PLAIN_SCALAR_STYLE) return {ScalarKind::String, std::string(text)};
  return resolve_plain(text);
}

class Parser {
 public:
  explicit Parser(FlattenBudget& budget) : budget_(budget) { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Reads every event of the text; false on a syntax error, on nesting past
  // the limit or once the budget is spent. The pairs found are in `pairs_`,
  // in document order.
  bool run(std::string_view text) {
    if (!ok_) return false;
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    while (true) {
      yaml_event_t event;
      if (yaml_parser_parse(&parser_, &event) == 0) return false;
      const yaml_event_type_t type = event.type;
      const bool accepted = handle(event);
      yaml_event_delete(&event);
      if (!accepted) return false;
      if (type == YAML_STREAM_END_EVENT) return true;
    }
  }

  std::vector<std::pair<std::string, std::string>>& pairs() { return pairs_; }

 private:
  struct Frame {
    bool is_mapping = false;
    std::string prefix;
    std::size_t next_index = 0;  // sequences
    bool want_key = true;        // mappings: the next node is a key
    bool skip_value = false;     // mappings: the current key is not a string
    std::string key;
  };

  enum class Role { Skip, Key, Value };

  // Where the node that starts now goes: into the flattened keys under
  // `prefix_` (Value), as the key of the innermost mapping (Key), or nowhere.
  Role place_node() {
    if (skip_depth_ > 0) return Role::Skip;
    if (stack_.empty()) {
      prefix_.clear();
      return Role::Value;
    }
    Frame& top = stack_.back();
    if (!top.is_mapping) {
      prefix_ = top.prefix;
      append_index_key(prefix_, top.next_index++);
      return Role::Value;
    }
    if (top.want_key) {
      top.want_key = false;
      return Role::Key;
    }
    top.want_key = true;
    if (top.skip_value) return Role::Skip;
    prefix_ = top.prefix;
    append_member_key(prefix_, top.key);
    return Role::Value;
  }

  bool start_collection(bool is_mapping) {
    if (++depth_ > kMaxNesting) return false;
    const Role role = place_node();
    if (role == Role::Key) {
      stack_.back().skip_value = true;  // a collection is not a string key
      skip_depth_ = 1;
    } else if (role == Role::Skip) {
      ++skip_depth_;
    } else {
      // Each open collection keeps a copy of its prefix: it counts.
      if (!budget_.take(prefix_.size())) return false;
      Frame frame;
      frame.is_mapping = is_mapping;
      frame.prefix = prefix_;
      stack_.push_back(std::move(frame));
    }
    return true;
  }

  void end_collection() {
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else if (!stack_.empty()) {
      stack_.pop_back();
    }
  }

  bool handle(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        stack_.clear();
        skip_depth_ = 0;
        depth_ = 0;
        return true;
      case YAML_ALIAS_EVENT:
        if (place_node() == Role::Key) stack_.back().skip_value = true;
        return true;
      case YAML_SCALAR_EVENT: {
        const Role role = place_node();
        if (role == Role::Skip) return true;
        Scalar scalar = resolve(event);
        if (role == Role::Key) {
          Frame& top = stack_.back();
          top.skip_value = scalar.kind != ScalarKind::String;
          if (!top.skip_value) top.key = std::move(scalar.text);
        } else if (scalar.kind != ScalarKind::Invalid) {
          if (!budget_.take(prefix_.size() + scalar.text.size())) return false;
          pairs_.emplace_back(prefix_, std::move(scalar.text));
        }
        return true;
      }
      case YAML_SEQUENCE_START_EVENT: return start_collection(false);
      case YAML_MAPPING_START_EVENT: return start_collection(true);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: end_collection(); return true;
      default: return true;
    }
  }

  FlattenBudget& budget_;
  yaml_parser_t parser_;
  bool ok_ = false;
  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;
  std::size_t depth_ = 0;
  std::string prefix_;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace

bool flatten_yaml(std::string_view text, TALQConfig::Map& out) {
  FlattenBudget unbounded(SIZE_MAX);
  return flatten_yaml(text, out, unbounded);
}

bool flatten_yaml(std::string_view text, TALQConfig::Map& out, FlattenBudget& budget) {
  Parser parser(budget);
  if (!parser.run(text)) return false;
  for (auto& [key, value] : parser.pairs()) out.insert_or_assign(std::move(key), std::move(value));
  return true;
}

}  // namespace talq
