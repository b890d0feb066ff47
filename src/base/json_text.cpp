/*
 * Reads JSON into an nlohmann tree through a SAX builder that limits nesting, and writes trees or
 * token tapes back as text with two-space indentation and sorted keys. parse_json feeds the
 * parser's events to DomBuilder, which keeps a stack of pointers to open containers and places
 * each value into the innermost one; nul_byte_error then rejects a NUL byte the parser stopped at.
 * pretty_json tries the tape reader first and falls back to parse_json then render_json when the
 * tape gives nothing. Both writers quote strings with append_json_string, whose fast scan is
 * end_of_plain_json, and parser errors pass through reader_error_text and bound_reader_error.
 */
#include "base/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/float_text.hpp"
#include "base/json_tape.hpp"
#include "base/utf8.hpp"

namespace talq {
namespace {

using json = nlohmann::json;

constexpr char kHex[] = "0123456789abcdef";

// Builds the DOM from parser events, refusing nesting beyond kMaxNesting.
class DomBuilder {
 public:
  // root_ is the caller's value and receives the top-level value directly; each callback returns
  // false to stop the parse, with error_ holding the reason.
  explicit DomBuilder(json& root) : root_(root) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  // The parser reports a member's key before its value, so key_ is still set when place puts that
  // value into an object.
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Returning false makes sax_parse fail; parse_json then returns error_ as the error text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = reader_error_text(ex);
    return false;
  }

  std::string& error() { return error_; }

 private:
  // Places a value at the current position and returns where it went.
  json* place(json&& value) {
    // An empty stack means no container is open, so this is the top-level value.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<json::array_t&>().push_back(std::move(value));
      return &top->get_ref<json::array_t&>().back();
    }
    // The last of repeated keys wins.
    json& slot = top->get_ref<json::object_t&>()[key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(json&& container) {
    // The check comes before the container is placed, so 128 open containers are accepted and the
    // 129th fails; scalars are never counted.
    if (stack_.size() >= kMaxNesting) {
      error_ = "recursion limit exceeded: more than 128 nested arrays and objects";
      return false;
    }
    // Only ancestors' addresses are kept: pushing into the innermost array
    // never moves an open container.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    // End events pair with start events, so each pop removes the container that the matching open
    // pushed.
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

template <typename Int>
void append_integer(std::string& out, Int value) {
  // 24 bytes hold any 64-bit value: at most 20 digits plus a sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// Used only by render, so an invalid string makes render fail instead of being patched with U+FFFD
// as append_json_string alone would.
bool append_checked_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  append_json_string(out, text);
  return true;
}

void append_newline_indent(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

// Returns the writer's error text, or empty on success.
std::string render(const json& value, std::string& out, std::size_t level) {
  // The recursion follows the value's nesting; level counts the enclosing collections and sets the
  // indent at two spaces per level.
  switch (value.type()) {
    case json::value_t::null: out.append("null"); return {};
    case json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return {};
    case json::value_t::number_integer: append_integer(out, value.get<json::number_integer_t>()); return {};
    case json::value_t::number_unsigned: append_integer(out, value.get<json::number_unsigned_t>()); return {};
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // JSON has no NaN or infinity; they are written as null.
      if (std::isfinite(d)) {
        append_float(out, d, FloatLayout::Json);
      } else {
        out.append("null");
      }
      return {};
    }
    case json::value_t::string:
      if (!append_checked_string(out, value.get_ref<const json::string_t&>())) return "string is not valid UTF-8";
      return {};
    case json::value_t::array: {
      const auto& items = value.get_ref<const json::array_t&>();
      if (items.empty()) {
        out.append("[]");
        return {};
      }
      // Example: [1,2] at level 0 becomes "[", newline, two spaces, "1,", newline, two spaces,
      // "2", newline, "]": commas end lines, and the closing bracket sits at the parent's indent.
      out.push_back('[');
      bool first = true;
      for (const json& item : items) {
        if (!first) out.push_back(',');
        first = false;
        append_newline_indent(out, level + 1);
        // The first error stops the walk and is passed up unchanged; the partial text in out is
        // then dropped by render_json.
        if (auto err = render(item, out, level + 1); !err.empty()) return err;
      }
      append_newline_indent(out, level);
      out.push_back(']');
      return {};
    }
    case json::value_t::object: {
      // std::map with std::less<std::string>: members come in byte order.
      const auto& members = value.get_ref<const json::object_t&>();
      if (members.empty()) {
        out.append("{}");
        return {};
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        append_newline_indent(out, level + 1);
        // Keys are checked like string values but get their own error text.
        if (!append_checked_string(out, key)) return "object key is not valid UTF-8";
        out.append(": ");
        if (auto err = render(member, out, level + 1); !err.empty()) return err;
      }
      append_newline_indent(out, level);
      out.push_back('}');
      return {};
    }
    // nlohmann's model has binary values, but JSON text has no form for them.
    case json::value_t::binary: return "binary values have no JSON text form";
    case json::value_t::discarded: return "discarded value has no JSON text form";
  }
  // Reached only when value.type() is outside the listed enumerators.
  return "unknown JSON value type";
}

// The same text form over a tape, whose strings are valid UTF-8 already.
void render_tape(const JsonTape& tape, std::uint32_t index, std::string& out, std::size_t level) {
  // index names one token; a collection's token carries its member count, and its end field bounds
  // the indices of its contents.
  const JsonToken& token = tape.tokens()[index];
  switch (token.kind) {
    case JsonToken::Kind::Null: out.append("null"); return;
    case JsonToken::Kind::False: out.append("false"); return;
    case JsonToken::Kind::True: out.append("true"); return;
    case JsonToken::Kind::Integer: append_integer(out, token.integer); return;
    case JsonToken::Kind::Unsigned: append_integer(out, token.unsigned_); return;
    case JsonToken::Kind::Float: append_float(out, token.number, FloatLayout::Json); return;
    case JsonToken::Kind::String: append_json_string(out, token.text); return;
    case JsonToken::Kind::Array: {
      if (token.count == 0) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      // Elements start at the token right after the array's own, and tape.next moves i to the
      // following element; the first element gets no comma.
      for (std::uint32_t i = index + 1; i < token.end; i = tape.next(i)) {
        if (i != index + 1) out.push_back(',');
        append_newline_indent(out, level + 1);
        render_tape(tape, i, out, level + 1);
      }
      append_newline_indent(out, level);
      out.push_back(']');
      return;
    }
    case JsonToken::Kind::Object: {
      if (token.count == 0) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      // sorted_members gives each key token's index in output order; a member's value is the token
      // right after its key, hence key + 1.
      for (const std::uint32_t key : tape.sorted_members(index)) {
        if (!first) out.push_back(',');
        first = false;
        append_newline_indent(out, level + 1);
        append_json_string(out, tape.tokens()[key].text);
        out.append(": ");
        render_tape(tape, key + 1, out, level + 1);
      }
      append_newline_indent(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string bound_reader_error(std::string_view message) {
  // The two forms that quote input: "...; last read: '{token}'" (sometimes
  // followed by "; expected {what}"), where an unclosed string's token is
  // the rest of the input, and "number overflow parsing '{number}'".
  std::string out;
  std::size_t start = std::string_view::npos;
  // The first opening found wins; start then points just past its quote.
  for (const std::string_view opening : {std::string_view("; last read: '"), std::string_view("overflow parsing '")}) {
    if (const std::size_t at = message.find(opening); at != std::string_view::npos) {
      start = at + opening.size();
      break;
    }
  }
  if (start == std::string_view::npos) {
    out.assign(message);
  } else {
    // Example: for "...; last read: 'tru'; expected value", start falls after the opening quote
    // and end at the quote before "; expected", so only tru is shortened and "'; expected value"
    // is kept whole; with no such tail, end drops only a final quote.
    std::size_t end = message.rfind("'; expected ");
    if (end == std::string_view::npos || end < start) end = message.size() - (message.ends_with('\'') ? 1 : 0);
    // Keeps end - start from wrapping when the message ends right at start, as with "last read: '"
    // and nothing after it.
    if (end < start) end = start;
    out.assign(message.substr(0, start));
    out += text_excerpt(message.substr(start, end - start));
    out += message.substr(end);
  }
  // Whatever else the text holds, it stays short; the lexer's token may end
  // inside a character, and the text leaves the core as valid UTF-8. Made
  // valid first: each replaced byte grows to three, and the cut comes after.
  out = utf8_lossy(out);
  if (out.size() > kMaxReaderErrorBytes) out = text_excerpt(out, kMaxReaderErrorBytes);
  return out;
}

std::string reader_error_text(const nlohmann::detail::exception& ex) {
  // what() reads "[json.exception.parse_error.101] parse error at ...";
  // the bracketed id says nothing to a user.
  std::string_view text = ex.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return bound_reader_error(text);
}

std::size_t end_of_plain_json(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Whether any byte of `v` is zero (exact for the word as a whole).
  constexpr auto any_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  std::size_t i = from;
  // Each pass loads eight bytes with memcpy, which needs no alignment; a chunk holding any special
  // byte ends the fast scan, and the byte loop below finds that byte and also handles the last
  // bytes when fewer than eight remain.
  while (text.size() - i >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text.data() + i, 8);
    // With no high bit set, a byte below 0x20 borrows into its own high bit.
    const bool special = (chunk & kHighs) != 0 || ((chunk - kOnes * 0x20) & ~chunk & kHighs) != 0 ||
                         any_zero(chunk ^ (kOnes * '"')) || any_zero(chunk ^ (kOnes * '\\'));
    if (special) break;
    i += 8;
  }
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
    ++i;
  }
  return i;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes not yet copied, all safe as they are
  auto copy_run = [&](std::size_t end) { out.append(text.data() + run, end - run); };
  while (i < length) {
    // Trace for "a\nb": the scan stops at 1, "a" is copied, "\\n" is appended and run becomes 2;
    // the next scan reaches 3, the length, and the final copy adds "b".
    i = end_of_plain_json(text, i);
    if (i == length) break;
    const uint8_t b = bytes[i];
    if (b >= 0x80) {
      // utf8_step decodes one sequence at i; a negative code_point marks bytes that are not UTF-8,
      // and step.size is how many of them one U+FFFD replaces.
      const Utf8Step step = utf8_step(text, i);
      if (step.code_point >= 0) {  // valid UTF-8 stays in the run
        i += step.size;
        continue;
      }
      copy_run(i);
      out += "\xEF\xBF\xBD";  // U+FFFD for bytes that are not UTF-8
      i += step.size;
      run = i;
      continue;
    }
    copy_run(i);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    run = ++i;
  }
  copy_run(length);
  out += '"';
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text, JsonReadOptions options) {
  if (!options.allow_byte_order_mark && text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected<std::string>("byte-order mark is not allowed at line 1, column 1");
  }
  json root;
  DomBuilder builder(root);
  // strict=true makes any text after the value an error.
  if (!json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true)) {
    // A failure that left no builder message still returns a nonempty error.
    if (builder.error().empty()) builder.error() = "invalid JSON";
    return std::unexpected<std::string>(std::move(builder.error()));
  }
  // Checked only after a successful parse, since a failed parse already has its error.
  if (auto error = nul_byte_error(text); !error.empty()) return std::unexpected(std::move(error));
  return root;
}

std::string nul_byte_error(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {};
  const std::size_t line_start = text.rfind('\n', nul);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
  const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": syntax error while parsing value - unexpected NUL byte; expected end of input";
}

std::expected<std::string, std::string> render_json(const nlohmann::json& value) {
  std::string out;
  if (auto err = render(value, out, 0); !err.empty()) return std::unexpected<std::string>(std::move(err));
  return out;
}

std::expected<std::string, std::string> pretty_json(std::string_view text, JsonReadOptions options) {
  if (auto tape = JsonTape::read(text, options.allow_byte_order_mark)) {
    std::string out;
    // Room for the text plus half again, for the indentation the output adds.
    out.reserve(text.size() + text.size() / 2);
    render_tape(*tape, 0, out, 0);
    return out;
  }
  // When the tape reader gives nothing, the tree path runs instead and supplies either the error
  // or the rendered value.
  auto value = parse_json(text, options);
  if (!value) return std::unexpected(std::move(value.error()));
  return render_json(*value);
}

}  // namespace talq
