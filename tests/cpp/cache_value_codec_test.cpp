/*
 * Tests for a codec that stores cache text as a single JSON string literal. Encoding escapes the
 * quote, the backslash and control bytes below 0x20, and copies every other valid UTF-8 byte as it
 * is. Encoding refuses invalid UTF-8. Decoding accepts one JSON string with optional surrounding
 * whitespace, and reports each refusal with a one-based line and column. Both calls return an
 * expected-like result: success is read with `*` and failure with `error()`.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cache/value_codec.hpp"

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
  // Dereferencing without a check is deliberate: any failure to encode a valid case is a test
  // failure.
  for (const auto& [text, stored] : cases) EXPECT_EQ(*encode_cache_value(text), stored);
  EXPECT_EQ(encode_cache_value("\xFF").error(), "text is not valid UTF-8");
}

TEST(CacheValueCodecTest, RoundTripsEveryByteClass) {
  std::string text;
  for (int c = 0; c < 0x80; ++c) text.push_back(static_cast<char>(c));
  // All 128 ASCII bytes, then 2-, 3- and 4-byte UTF-8 sequences, then 1,048,576 plain bytes, so a
  // round trip covers every escape path and a long unescaped run.
  text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(1 << 20, 'z');
  EXPECT_EQ(*decode_cache_value(*encode_cache_value(text)), text);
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
    // ASSERT stops at the first refused form and prints both the input and the decoder's message.
    ASSERT_TRUE(decoded) << stored << ": " << decoded.error();
    EXPECT_EQ(*decoded, text);
  }
}

TEST(CacheValueCodecTest, RefusesEverythingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "expected a JSON string at line 1 column 1"},
      {"5", "expected a JSON string at line 1 column 1"},
      {"null", "expected a JSON string at line 1 column 1"},
      {"[\"x\"]", "expected a JSON string at line 1 column 1"},
      {"", "end of input while expecting a JSON string at line 1 column 1"},
      {" \n ", "end of input while expecting a JSON string at line 2 column 2"},
      {R"("x" y)", "trailing characters at line 1 column 5"},
      {"\"x\"\0"s, "trailing characters at line 1 column 4"},
      {R"("x)", "end of input inside a string at line 1 column 3"},
      {"\"a\nb\"", "control character inside a string at line 1 column 3"},
      {"\"\x1f\"", "control character inside a string at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 2"},
      {R"("\u12")", R"(invalid \u escape at line 1 column 2)"},
      {R"("\ud800")", R"(lone surrogate in a \u escape at line 1 column 2)"},
      {R"("\ud800\u0041")", R"(lone surrogate in a \u escape at line 1 column 2)"},
      {R"("\udc00")", R"(lone surrogate in a \u escape at line 1 column 2)"},
      {"\"\xFF\"", "stored text is not valid UTF-8"},
  };
  for (const auto& [stored, message] : cases) {
    auto decoded = decode_cache_value(stored);
    ASSERT_FALSE(decoded) << stored;
    EXPECT_EQ(decoded.error(), message) << stored;
  }
}

TEST(CacheValueCodecTest, HostileTextsFailFast) {
  // Deep nesting and huge numbers are not parsed at all; a long run of
  // escapes decodes in one pass.
  const std::string deep(1 << 20, '[');
  const std::string number = "1" + std::string(1 << 20, '0');
  std::string escapes = "\"";
  // This makes 262,144 surrogate pairs, and each decodes to one 4-byte character, so the expected
  // size is 4 << 18 = 1,048,576 bytes.
  for (int i = 0; i < (1 << 18); ++i) escapes += "\\ud83d\\ude00";
  escapes += "\"";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(decode_cache_value(deep));
  EXPECT_FALSE(decode_cache_value(number));
  EXPECT_EQ(decode_cache_value(escapes)->size(), std::size_t{4} << 18);
  // One two-second bound covers all three inputs together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace talq
