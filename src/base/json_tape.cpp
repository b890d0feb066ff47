/*
 * Reads JSON into a JsonTape by recursive descent, appending one token per value in document
 * order. Each container's token is pushed before its elements, and close() later fills in its
 * element count and the index just past its last token. A string without escapes is stored as a
 * view into the source text; an escaped string is decoded into the tape's deque. JsonTape::read
 * strips an allowed byte-order mark and runs the reader. Walks then use next() to step over whole
 * values, and sorted_members to list an object's keys in order with repeated keys removed.
 */
#include "base/json_tape.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/ascii.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace talq {

// Recursive descent over the text; every method answers false to decline.
class JsonTapeReader {
 public:
  JsonTapeReader(std::string_view text, JsonTape& tape)
      : p_(text.data()), end_(text.data() + text.size()), tape_(tape) {}

  bool document() {
    skip_white_space();
    if (!value(0)) return false;
    skip_white_space();
    // Anything other than white space after the value makes the whole document decline.
    return p_ == end_;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word, JsonToken::Kind kind) {
    // The length is compared first, so nothing is read past the end; a word such as "nul"
    // declines.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    push(kind);
    return true;
  }

  JsonToken& push(JsonToken::Kind kind) {
    // The union is zeroed so every token starts defined. The returned reference is good only until
    // the next push, because the vector may reallocate.
    JsonToken& token = tape_.tokens_.emplace_back();
    token.kind = kind;
    token.unsigned_ = 0;
    return token;
  }

  // depth counts only open brackets; scalars pass it on unchanged.
  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true", JsonToken::Kind::True);
      case 'f': return literal("false", JsonToken::Kind::False);
      case 'n': return literal("null", JsonToken::Kind::Null);
      // Any other first byte is tried as a number, and number() declines if it is neither '-' nor
      // a digit.
      default: return number();
    }
  }

  bool array(std::size_t depth) {
    return container(depth, JsonToken::Kind::Array, ']', [&] { return value(depth); });
  }

  bool object(std::size_t depth) {
    return container(depth, JsonToken::Kind::Object, '}', [&] {
      if (p_ == end_ || *p_ != '"' || !string()) return false;
      skip_white_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_white_space();
      return value(depth);
    });
  }

  // An array or an object from its opening bracket to `closing`; `element`
  // reads one element (an object's: key, colon and value) from its first
  // byte.
  template <typename Element>
  bool container(std::size_t depth, JsonToken::Kind kind, char closing, Element element) {
    // The outermost container is depth 1, so nesting deeper than kMaxNesting declines.
    if (depth > kMaxNesting) return false;
    // The container's position is kept as an index, not a reference, because pushing its elements
    // may move the vector.
    const std::size_t at = tape_.tokens_.size();
    push(kind);
    ++p_;
    skip_white_space();
    std::uint32_t count = 0;
    // An empty "[]" closes with count 0 and end at + 1.
    if (p_ != end_ && *p_ == closing) {
      ++p_;
    } else {
      for (;;) {
        if (!element()) return false;
        ++count;
        skip_white_space();
        if (p_ == end_) return false;
        if (*p_ == closing) {
          ++p_;
          break;
        }
        // After a comma an element must follow, so "[1,]" declines when value() meets ']'.
        if (*p_ != ',') return false;
        ++p_;
        skip_white_space();
      }
    }
    return close(at, count);
  }

  bool close(std::size_t at, std::uint32_t count) {
    // count and end are 32-bit fields, so a tape with more tokens than that range declines.
    if (tape_.tokens_.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    JsonToken& container = tape_.tokens_[at];
    container.count = count;
    // In "[1,[2]]" the tokens are Array, 1, Array, 2; both arrays get end 4, one past the last
    // token.
    container.end = static_cast<std::uint32_t>(tape_.tokens_.size());
    return true;
  }

  // At the opening quote.
  bool string() {
    const char* start = ++p_;
    const std::string_view rest(start, static_cast<std::size_t>(end_ - start));
    bool high_bytes = false;
    while (p_ != end_) {
      // Plain runs go eight bytes at a time.
      p_ = start + end_of_plain_json(rest, static_cast<std::size_t>(p_ - start));
      if (p_ == end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        const std::string_view raw(start, static_cast<std::size_t>(p_ - start));
        // UTF-8 is checked only when a byte of 0x80 or above was seen, because pure ASCII is
        // always valid.
        if (high_bytes && !is_valid_utf8(raw)) return false;
        ++p_;
        // The token views the source text directly, so no copy is made.
        push(JsonToken::Kind::String).text = raw;
        return true;
      }
      // escaped_string starts again from the first character, so the bytes before the backslash
      // are copied as its first run.
      if (c == '\\') return escaped_string(start);
      // A raw control byte inside a string declines.
      if (c < 0x20) return false;
      high_bytes |= c >= 0x80;
      ++p_;
    }
    return false;
  }

  // Four hexadecimal digits after "\u".
  bool code_unit(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = ascii_hex_digit(p_[i]);
      if (digit < 0) return false;
      out = out << 4 | static_cast<unsigned>(digit);
    }
    p_ += 4;
    return true;
  }

  // From the string's first character, at its first backslash.
  bool escaped_string(const char* start) {
    // Each raw run between escapes is checked as UTF-8 separately, which works because the runs
    // split only at ASCII backslashes and quotes.
    const char* run = start;  // raw bytes not yet copied
    std::string text;
    auto copy_run = [&] {
      const std::string_view raw(run, static_cast<std::size_t>(p_ - run));
      if (!is_valid_utf8(raw)) return false;
      text.append(raw);
      return true;
    };
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (!copy_run()) return false;
        ++p_;
        // A deque keeps the addresses of earlier strings when it grows, so the views in earlier
        // tokens stay valid.
        push(JsonToken::Kind::String).text = tape_.unescaped_.emplace_back(std::move(text));
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (!copy_run()) return false;
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          unsigned unit;
          if (!code_unit(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          char bytes[4];
          text.append(bytes, write_utf8(unit, bytes));
          break;
        }
        default: return false;
      }
      // After an escape, the next raw run starts here.
      run = p_;
    }
    return false;
  }

  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    std::uint64_t small = 0;  // the digits' value while there are at most 19 of them
    // A leading zero takes no further digits, so "01" leaves '1' unread and the document declines.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) small = small * 10 + static_cast<unsigned>(*p_++ - '0');
    }
    const char* integer_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (!is_float) {
      // Within the 64-bit ranges an integer stays an integer; beyond them
      // it is read as a double, like the full reader does.
      std::uint64_t magnitude = small;
      const char* digits = negative ? start + 1 : start;
      std::errc ec{};
      const char* stop = integer_end;
      // A uint64 holds at most 20 digits, so from_chars reports anything longer or larger as out
      // of range, and the text is then read as a double below.
      if (integer_end - digits > 19) {  // may not fit: let from_chars tell
        const auto read = std::from_chars(digits, integer_end, magnitude);
        ec = read.ec;
        stop = read.ptr;
      }
      if (ec == std::errc() && stop == integer_end) {
        if (!negative) {
          push(JsonToken::Kind::Unsigned).unsigned_ = magnitude;
          return true;
        }
        // Magnitudes up to 2^63 fit when negative; 0 - magnitude wraps in unsigned arithmetic, so
        // 9223372036854775808 becomes the int64 minimum.
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          push(JsonToken::Kind::Integer).integer = static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
    }
    double value;
    // The range from start still holds the '-' and every fraction and exponent digit, so "-1.5e3"
    // reads as -1500.
    const auto [stop, ec] = std::from_chars(start, p_, value);
    // Out of range (an overflow, or an underflow to zero) is left to the
    // full reader, which refuses the one and keeps the other.
    if (ec != std::errc() || stop != p_) return false;
    push(JsonToken::Kind::Float).number = value;
    return true;
  }

  const char* p_;
  const char* const end_;
  JsonTape& tape_;
};

std::optional<JsonTape> JsonTape::read(std::string_view text, bool allow_byte_order_mark) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (!allow_byte_order_mark) return std::nullopt;
    text.remove_prefix(3);
  }
  JsonTape tape;
  // The reservation assumes about one token per eight bytes of text.
  tape.tokens_.reserve(text.size() / 8 + 1);
  if (!JsonTapeReader(text, tape).document()) return std::nullopt;
  return tape;
}

std::uint32_t JsonTape::next(std::uint32_t index) const {
  const JsonToken& token = tokens_[index];
  // A scalar's next token is index + 1, while a container jumps past all of its tokens through
  // end.
  return token.kind == JsonToken::Kind::Array || token.kind == JsonToken::Kind::Object ? token.end : index + 1;
}

std::vector<std::uint32_t> JsonTape::sorted_members(std::uint32_t index) const {
  std::vector<std::uint32_t> keys;
  keys.reserve(tokens_[index].count);
  // i is a key, its value starts at i + 1, and next(i + 1) skips that value to reach the following
  // key.
  for (std::uint32_t i = index + 1; i < tokens_[index].end; i = next(i + 1)) keys.push_back(i);
  if (keys.size() < 2) return keys;
  // Stable: of equal keys the last stays last, and is the one kept.
  std::stable_sort(keys.begin(), keys.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return tokens_[a].text < tokens_[b].text; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A key is skipped whenever the following one is equal, so only the last of each run of equal
    // keys remains.
    if (i + 1 < keys.size() && tokens_[keys[i]].text == tokens_[keys[i + 1]].text) continue;
    keys[kept++] = keys[i];
  }
  keys.resize(kept);
  return keys;
}

}  // namespace talq
