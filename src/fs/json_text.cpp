// The JSON reader with its nesting cap and the writer of the system's JSON
// text form. nlohmann's parser drives a DOM builder of our own so that depth
// is checked before a level is built; the writer is ours because the text
// form (indentation, float layout) is fixed and differs from nlohmann's dump.
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "fs/file_system.hpp"

namespace talq {
namespace {

using json = nlohmann::json;

// Builds the DOM from parser events, refusing nesting beyond kMaxJsonDepth.
class DomBuilder {
 public:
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
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // what() reads "[json.exception.parse_error.101] parse error at ...";
    // the bracketed id says nothing to a user.
    std::string_view text = ex.what();
    if (!text.empty() && text.front() == '[') {
      if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    error_ = std::string(text);
    return false;
  }

  std::string& error() { return error_; }

 private:
  // Places a value at the current position and returns where it went.
  json* place(json&& value) {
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
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "recursion limit exceeded: more than 128 nested arrays and objects";
      return false;
    }
    // Only ancestors' addresses are kept: pushing into the innermost array
    // never moves an open container.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

// Shortest round-trip text of a finite double, laid out as digits with a
// fraction part (1.0, 0.001, 12.5) while the decimal exponent is small, and
// as d.ddde±x otherwise (1e16, 1.5e-7).
void append_double(std::string& out, double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);

  char digits[32];
  std::size_t length = 0;
  for (char c : mantissa) {
    if (c != '.') digits[length++] = c;
  }
  // value = digits × 10^k; kk is the position of the decimal point.
  const int kk = exp10 + 1;
  const int k = kk - static_cast<int>(length);
  const std::string_view d(digits, length);

  if (k >= 0 && kk <= 16) {
    out.append(d);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(d.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d);
  } else {
    out.push_back(d[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    char exp_buf[8];
    auto [exp_end, exp_ec] = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, kk - 1);
    (void)exp_ec;
    out.append(exp_buf, exp_end);
  }
}

template <typename Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

bool append_string(std::string& out, const std::string& text) {
  if (!is_valid_utf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
  return true;
}

void append_newline_indent(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

// Returns the writer's error text, or empty on success.
std::string render(const json& value, std::string& out, std::size_t level) {
  switch (value.type()) {
    case json::value_t::null: out.append("null"); return {};
    case json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return {};
    case json::value_t::number_integer: append_integer(out, value.get<json::number_integer_t>()); return {};
    case json::value_t::number_unsigned: append_integer(out, value.get<json::number_unsigned_t>()); return {};
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // JSON has no NaN or infinity; they are written as null.
      if (std::isfinite(d)) {
        append_double(out, d);
      } else {
        out.append("null");
      }
      return {};
    }
    case json::value_t::string:
      if (!append_string(out, value.get_ref<const json::string_t&>())) return "string is not valid UTF-8";
      return {};
    case json::value_t::array: {
      const auto& items = value.get_ref<const json::array_t&>();
      if (items.empty()) {
        out.append("[]");
        return {};
      }
      out.push_back('[');
      bool first = true;
      for (const json& item : items) {
        if (!first) out.push_back(',');
        first = false;
        append_newline_indent(out, level + 1);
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
        if (!append_string(out, key)) return "object key is not valid UTF-8";
        out.append(": ");
        if (auto err = render(member, out, level + 1); !err.empty()) return err;
      }
      append_newline_indent(out, level);
      out.push_back('}');
      return {};
    }
    case json::value_t::binary: return "binary values have no JSON text form";
    case json::value_t::discarded: return "discarded value has no JSON text form";
  }
  return "unknown JSON value type";
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    // ASCII fast path, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;   // no overlong forms
      if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;   // no overlong forms
      if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= need; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += need + 1;
  }
  return true;
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  // nlohmann skips a byte-order mark; JSON text does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected<std::string>("byte-order mark is not allowed at line 1, column 1");
  }
  json root;
  DomBuilder builder(root);
  if (!json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true)) {
    if (builder.error().empty()) builder.error() = "invalid JSON";
    return std::unexpected<std::string>(std::move(builder.error()));
  }
  return root;
}

std::expected<std::string, std::string> render_json(const nlohmann::json& value) {
  std::string out;
  if (auto err = render(value, out, 0); !err.empty()) return std::unexpected<std::string>(std::move(err));
  return out;
}

}  // namespace talq
