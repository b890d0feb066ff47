// TOML documents into dotted keys. Tables are visited in ascending byte order
// of their keys (the reader's map order), arrays in order.
//
// The reader builds and later destroys its tree recursively, and dotted keys
// and table headers can nest without limit, so a file of a million dotted
// segments would exhaust the stack inside the reader. A cheap lexical pass
// runs first and refuses any text whose tree could be deeper than
// kScanLimit; the exact kMaxNesting check happens on the parsed tree.
#include <cstdint>
#include <sstream>
#include <string>

#include <toml++/toml.h>

#include "config/internal/flatten.hpp"

namespace talq {
namespace {

// Far below the depth at which the reader runs out of an ordinary thread's
// stack, far above any tree the exact check lets through.
constexpr std::size_t kScanLimit = 512;

// Walks TOML text just far enough to tell keys from values, and bounds the
// depth of the tree the text describes from above: a header of n segments
// reaches at most level 1 + 2n (each segment may pass through an array of
// tables), a key of n segments adds n levels to its table, and each array or
// inline table adds one. It is lenient about everything else; it refuses a
// text only when that text is not TOML or may nest past the limit.
class TomlDepthScanner {
 public:
  explicit TomlDepthScanner(std::string_view text) : s_(text) {}

  bool within(std::size_t limit) {
    limit_ = limit;
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    std::size_t table_level = 1;
    while (true) {
      skip_blank_lines_and_comments();
      if (at_end()) return true;
      if (peek() == '[') {
        const bool array_header = peek(1) == '[';
        i_ += array_header ? 2 : 1;
        std::size_t segments = 0;
        if (!key(segments)) return false;
        skip_spaces();
        if (!consume(']') || (array_header && !consume(']'))) return false;
        table_level = 1 + 2 * segments;
        if (table_level > limit_) return false;
      } else {
        std::size_t segments = 0;
        if (!key(segments)) return false;
        skip_spaces();
        if (!consume('=')) return false;
        skip_spaces();
        if (table_level + segments > limit_ || !value(table_level + segments)) return false;
      }
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool consume(char c) {
    if (peek() != c || at_end()) return false;
    ++i_;
    return true;
  }
  void skip_spaces() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  void skip_comment() {
    while (!at_end() && peek() != '\n') ++i_;
  }
  void skip_blank_lines_and_comments() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '#') {
        skip_comment();
      } else {
        break;
      }
    }
  }

  static bool is_key_delimiter(char c) {
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case '.':
      case '=':
      case '[':
      case ']':
      case '{':
      case '}':
      case ',':
      case '#':
      case '"':
      case '\'': return true;
      default: return false;
    }
  }

  // A dotted key: segments (bare, "basic" or 'literal') joined by dots.
  bool key(std::size_t& segments) {
    while (true) {
      skip_spaces();
      if (peek() == '"') {
        ++i_;
        if (!basic_string_rest()) return false;
      } else if (peek() == '\'') {
        ++i_;
        if (!literal_string_rest()) return false;
      } else {
        const std::size_t start = i_;
        while (!at_end() && !is_key_delimiter(peek())) ++i_;
        if (i_ == start) return false;
      }
      ++segments;
      skip_spaces();
      if (!consume('.')) return true;
    }
  }

  // After the opening quote of a one-line string.
  bool basic_string_rest() {
    while (!at_end()) {
      const char c = s_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '"') {
        return true;
      } else if (c == '\n') {
        return false;
      }
    }
    return false;
  }
  bool literal_string_rest() {
    while (!at_end()) {
      const char c = s_[i_++];
      if (c == '\'') return true;
      if (c == '\n') return false;
    }
    return false;
  }
  // After the opening """ or ''': up to the closing delimiter, which may be
  // followed by one or two more quotes that belong to the content.
  bool multiline_string_rest(char quote) {
    while (!at_end()) {
      const char c = s_[i_++];
      if (c == '\\' && quote == '"') {
        ++i_;
      } else if (c == quote && peek() == quote && peek(1) == quote) {
        i_ += 2;
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++i_;
        return true;
      }
    }
    return false;
  }

  // A value whose container, if it is one, sits at `level`; the caller has
  // checked `level` against the limit.
  bool value(std::size_t level) {
    const char c = peek();
    if (c == '"' || c == '\'') {
      if (peek(1) == c && peek(2) == c) {
        i_ += 3;
        return multiline_string_rest(c);
      }
      ++i_;
      return c == '"' ? basic_string_rest() : literal_string_rest();
    }
    if (c == '[') return array(level);
    if (c == '{') return inline_table(level);
    // Numbers, booleans, dates: everything up to the next delimiter.
    const std::size_t start = i_;
    while (!at_end()) {
      const char d = peek();
      if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' || d == '\r' || d == '[' || d == '{') break;
      ++i_;
    }
    return i_ > start;
  }

  bool array(std::size_t level) {
    ++i_;  // [
    while (true) {
      skip_blank_lines_and_comments();
      if (consume(']')) return true;
      if (at_end() || level + 1 > limit_ || !value(level + 1)) return false;
      skip_blank_lines_and_comments();
      if (consume(']')) return true;
      if (!consume(',')) return false;
    }
  }

  bool inline_table(std::size_t level) {
    ++i_;  // {
    while (true) {
      skip_blank_lines_and_comments();
      if (consume('}')) return true;
      std::size_t segments = 0;
      if (!key(segments)) return false;
      skip_spaces();
      if (!consume('=')) return false;
      skip_spaces();
      if (level + segments > limit_ || !value(level + segments)) return false;
      skip_blank_lines_and_comments();
      if (consume('}')) return true;
      if (!consume(',')) return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t limit_ = 0;
};

// Exact nesting check on the parsed tree; returns early, so the recursion is
// at most kMaxNesting + 1 deep.
bool nesting_within(const toml::node& node, std::size_t level) {
  if (const toml::table* table = node.as_table()) {
    if (level > kMaxNesting) return false;
    for (const auto& [key, child] : *table) {
      if (!nesting_within(child, level + 1)) return false;
    }
  } else if (const toml::array* array = node.as_array()) {
    if (level > kMaxNesting) return false;
    for (const toml::node& child : *array) {
      if (!nesting_within(child, level + 1)) return false;
    }
  }
  return true;
}

template <typename T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return std::move(out).str();
}

std::string scalar_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point: return float_text(node.as_floating_point()->get(), FloatLayout::Plain);
    case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return streamed(node.as_date()->get());
    case toml::node_type::time: return streamed(node.as_time()->get());
    case toml::node_type::date_time: return streamed(node.as_date_time()->get());
    default: return {};
  }
}

// False once the budget is spent.
bool flatten(const toml::node& node, std::string& prefix, TALQConfig::Map& out, FlattenBudget& budget) {
  const std::size_t mark = prefix.size();
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, child] : *table) {
      append_member_key(prefix, key.str());
      if (!flatten(child, prefix, out, budget)) return false;
      prefix.resize(mark);
    }
  } else if (const toml::array* array = node.as_array()) {
    std::size_t index = 0;
    for (const toml::node& child : *array) {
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

bool flatten_toml(std::string_view text, TALQConfig::Map& out) {
  FlattenBudget unbounded(SIZE_MAX);
  return flatten_toml(text, out, unbounded);
}

bool flatten_toml(std::string_view text, TALQConfig::Map& out, FlattenBudget& budget) {
  if (!TomlDepthScanner(text).within(kScanLimit)) return false;
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return false;
  }
  if (!nesting_within(root, 1)) return false;
  std::string prefix;
  return flatten(root, prefix, out, budget);
}

}  // namespace talq
