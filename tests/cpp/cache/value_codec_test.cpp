#include <gtest/gtest.h>

#include <string>

#include "cache/internal/value_codec.hpp"

namespace talq {
namespace {

using namespace std::string_literals;

TEST(CacheValueCodecTest, EncodesAsAJsonString) {
  const std::pair<std::string, std::string> cases[] = {
      {"x", R"("x")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1b\x1f"s, R"("\u0001\u001b\u001f")"},
      {"\0"s, R"("\u0000")"},
      {"\x7f/\xC3\xA9\xF0\x9F\x98\x80", "\"\x7f/\xC3\xA9\xF0\x9F\x98\x80\""},  // raw: DEL, solidus, é, 😀
  };
  for (const auto& [text, stored] : cases) EXPECT_EQ(*encode_cache_value(text), stored);
  EXPECT_EQ(encode_cache_value("\xFF").error(), "text is not valid UTF-8");
}

TEST(CacheValueCodecTest, RoundTripsEveryByteClass) {
  std::string text;
  for (int c = 0; c < 0x80; ++c) text.push_back(static_cast<char>(c));
  text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(1 << 20, 'z');
  EXPECT_EQ(*decode_cache_value(*encode_cache_value(text)), text);
}

// The fast path reads sixteen bytes a step: one byte of each class at every
// position of texts from 1 to 40 bytes, so each lane and the tail see it.
TEST(CacheValueCodecTest, OneByteOfNoteAnywhereIsSeen) {
  struct Case {
    std::string bytes;
    bool escaped;     // the encoder must escape it
    bool valid_utf8;  // the encoder accepts it
  };
  // clang-format off
  const Case cases[] = {
      {"\0"s, true, true}, {"\x1f", true, true}, {"\"", true, true},        {"\\", true, true},
      {"\x20", false, true}, {"\x7f", false, true}, {"\xC3\xA9", false, true}, {"\xFF", false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    for (std::size_t size = 1; size <= 40; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string text(size, 'a');
        text.replace(at, 1, c.bytes);
        const auto encoded = encode_cache_value(text);
        ASSERT_EQ(encoded.has_value(), c.valid_utf8) << size << "/" << at;
        const std::string raw = "\"" + text + "\"";
        if (!c.valid_utf8) {
          EXPECT_FALSE(decode_cache_value(raw)) << size << "/" << at;
          continue;
        }
        EXPECT_EQ(*encoded != raw, c.escaped) << size << "/" << at;
        EXPECT_EQ(*decode_cache_value(*encoded), text) << size << "/" << at;
        // Stored raw, a control, quote or backslash goes to the full reader,
        // which refuses it here.
        if (c.escaped) {
          EXPECT_FALSE(decode_cache_value(raw)) << size << "/" << at;
        }
      }
    }
  }
}

TEST(CacheValueCodecTest, DecodesEveryJsonStringForm) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n\"x\" \n", "x"},
      {R"("\/\"\\\b\f\n\r\t")", "/\"\\\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", "\0"s},
  };
  for (const auto& [stored, text] : cases) {
    auto decoded = decode_cache_value(stored);
    ASSERT_TRUE(decoded) << stored << ": " << decoded.error();
    EXPECT_EQ(*decoded, text);
  }
}

TEST(CacheValueCodecTest, RefusesEverythingElse) {
  // The shared JSON reader's messages, and ours for a value of another type.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "at line 1, column 1: syntax error while parsing value - invalid literal"},
      {"5", "invalid type: number, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"[\"x\"]", "invalid type: array, expected a string"},
      {"", "unexpected end of input"},
      {" \n ", "at line 2, column 2: syntax error while parsing value - unexpected end of input"},
      {R"("x" y)", "expected end of input"},
      {"\"x\"\0"s, "unexpected NUL byte"},
      {R"("x)", "missing closing quote"},
      {"\"a\nb\"", "control character U+000A (LF) must be escaped"},
      {"\"\x1f\"", "control character U+001F (US) must be escaped"},
      {R"("\x")", "forbidden character after backslash"},
      {R"("\u12")", "must be followed by 4 hex digits"},
      {R"("\ud800")", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"("\ud800\u0041")", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"("\udc00")", "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"\"\xFF\"", "ill-formed UTF-8 byte"},
  };
  for (const auto& [stored, message] : cases) {
    auto decoded = decode_cache_value(stored);
    ASSERT_FALSE(decoded) << stored;
    EXPECT_NE(decoded.error().find(message), std::string::npos) << stored << ": " << decoded.error();
  }
}

TEST(CacheValueCodecTest, HostileTextsFail) {
  // Deep nesting is refused by the reader's depth limit, not by recursion.
  EXPECT_FALSE(decode_cache_value(std::string(1 << 16, '[')));
  EXPECT_FALSE(decode_cache_value("1" + std::string(1 << 12, '0')));
  std::string escapes = "\"";
  for (int i = 0; i < (1 << 14); ++i) escapes += "\\ud83d\\ude00";
  escapes += "\"";
  EXPECT_EQ(decode_cache_value(escapes)->size(), std::size_t{4} << 14);
}

}  // namespace
}  // namespace talq
