#include "cache/value_codec.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace talq {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "{what} at line L column C", counting from 1; the column counts bytes.
std::string error_at(std::string_view what, std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", what, line, offset - line_start + 1);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at text[at..at+4), or -1.
long read_hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

std::expected<std::string, std::string> encode_cache_value(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string("text is not valid UTF-8"));
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
  return out;
}

std::expected<std::string, std::string> decode_cache_value(std::string_view stored) {
  auto failure = [stored](std::string_view what, std::size_t offset) {
    return std::unexpected(error_at(what, stored, offset));
  };
  if (!is_valid_utf8(stored)) return std::unexpected(std::string("stored text is not valid UTF-8"));

  std::size_t i = 0;
  while (i < stored.size() && is_json_space(stored[i])) ++i;
  if (i == stored.size()) return failure("end of input while expecting a JSON string", i);
  if (stored[i] != '"') return failure("expected a JSON string", i);
  ++i;

  std::string out;
  out.reserve(stored.size() - i);
  for (;;) {
    const std::size_t plain = i;
    while (i < stored.size()) {
      const auto c = static_cast<unsigned char>(stored[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i;
    }
    out.append(stored.substr(plain, i - plain));
    if (i == stored.size()) return failure("end of input inside a string", i);
    const char c = stored[i];
    if (c == '"') {
      ++i;
      break;
    }
    if (c != '\\') return failure("control character inside a string", i);

    const std::size_t escape = i;
    if (++i == stored.size()) return failure("end of input inside a string", i);
    switch (stored[i++]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const long first = read_hex4(stored, i);
        if (first < 0) return failure("invalid \\u escape", escape);
        i += 4;
        std::uint32_t code = static_cast<std::uint32_t>(first);
        if (code >= 0xDC00 && code <= 0xDFFF) return failure("lone surrogate in a \\u escape", escape);
        if (code >= 0xD800 && code <= 0xDBFF) {
          const long second = i + 1 < stored.size() && stored[i] == '\\' && stored[i + 1] == 'u'
                                  ? read_hex4(stored, i + 2)
                                  : -1;
          if (second < 0xDC00 || second > 0xDFFF) return failure("lone surrogate in a \\u escape", escape);
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
        }
        append_utf8(out, code);
        break;
      }
      default:
        return failure("invalid escape", escape);
    }
  }

  while (i < stored.size() && is_json_space(stored[i])) ++i;
  if (i != stored.size()) return failure("trailing characters", i);
  return out;
}

}  // namespace talq
