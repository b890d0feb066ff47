// Quoting of texts for the debug rendering of errors. Which characters are
// printable is a Unicode question, answered by ICU: control, format,
// surrogate, private-use and unassigned characters, and separators other than
// the plain blank, are escaped; so are grapheme extenders (combining marks),
// which would otherwise fuse with the quote or escape before them.

#include <unicode/uchar.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace talq {
namespace {

bool is_printable(UChar32 c) {
  if (c >= 0x20 && c < 0x7f) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

void append_hex_escape(std::string& out, UChar32 c) { fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c); }

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;
  while (i < length) {
    const uint8_t b = bytes[i];
    // Fast path for printable ASCII, by far the common case.
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const Utf8Step step = utf8_step(text, i);
    const UChar32 c = step.code_point;
    i += step.size;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0) {
      // Not UTF-8: show the replacement character, as a lossy decoder would.
      append_hex_escape(out, 0xfffd);
    } else if (is_printable(c)) {
      out.append(text.substr(start, i - start));
    } else {
      append_hex_escape(out, c);
    }
  }
  out += '"';
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

}  // namespace talq
