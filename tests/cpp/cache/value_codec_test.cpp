#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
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

// --- The fast roads beside the shared escaper and reader ----------------------
//
// The codec copies the runs between escapes sixteen bytes a step; its results
// and error texts must be exactly those of the shared escaper and reader it
// stands in for.

std::expected<std::string, std::string> reference_encode(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string("text is not valid UTF-8"));
  std::string out;
  append_json_string(out, text);
  return out;
}

std::expected<std::string, std::string> reference_decode(std::string_view stored) {
  auto value = parse_json(stored);
  if (!value) return std::unexpected(value.error());
  if (!value->is_string())
    return std::unexpected("invalid type: " + std::string(value->type_name()) + ", expected a string");
  return value->get<std::string>();
}

std::string shown(const std::expected<std::string, std::string>& result) {
  return testing::PrintToString(result ? "ok " + *result : "error " + result.error());
}

void expect_same_encoding(std::string_view text) {
  EXPECT_EQ(shown(encode_cache_value(text)), shown(reference_encode(text))) << testing::PrintToString(text);
}

void expect_same_decoding(std::string_view stored) {
  EXPECT_EQ(shown(decode_cache_value(stored)), shown(reference_decode(stored))) << testing::PrintToString(stored);
}

// Stored forms of one character or escape each, accepted or not.
const std::vector<std::string>& stored_pieces() {
  // clang-format off
  static const std::vector<std::string> pieces = {
      R"(\")", R"(\\)", R"(\/)", R"(\b)", R"(\f)", R"(\n)", R"(\r)", R"(\t)",
      R"(\u0000)", R"(\u001f)", R"(\u0041)", R"(\u007F)", R"(\u00e9)", R"(\u07FF)", R"(\u0800)", R"(\u20AC)",
      R"(\uFFFF)", R"(\ud83d\ude00)", R"(\uDBFF\uDFFF)",
      // Lone or misordered surrogates, broken escapes, a backslash before a NUL or the end.
      R"(\ud800)", R"(\udc00)", R"(\ud800\u0041)", R"(\ud800x)", R"(\ud800\)", R"(\ud800\n)", R"(\udbff\ue000)",
      R"(\udc00\udc00)", R"(\ud800\ud800)", R"(\udfff\ud83d\ude00)",
      R"(\x)", R"(\u12)", R"(\u12g4)", R"(\U0041)", R"(\')", "\\\0"s, "\\",
      // Raw bytes: a quote, controls, DEL, UTF-8 whole, cut, split by an escape, overlong, a surrogate, too high.
      "\"", "\0"s, "\x1f", "\n", "\x7f", " ", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xFF", "\xC3", "\xE2\x82", "\xC3\\n\xA9", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
  // clang-format on
  return pieces;
}

// Texts of one byte class each, as a caller hands them to the encoder.
const std::vector<std::string>& text_pieces() {
  static const std::vector<std::string> pieces = [] {
    // clang-format off
    std::vector<std::string> all = {"\"", "\\", "/", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                    "\xE2\x80\xA8", "\xFF", "\xC3", "\xED\xA0\x80", "\xF0\x9F\x98"};
    // clang-format on
    for (int c = 0; c < 0x20; ++c) all.emplace_back(1, static_cast<char>(c));
    return all;
  }();
  return pieces;
}

TEST(CacheValueCodecTest, AgreesWithTheSharedReaderAndEscaperAtEveryBlockPosition) {
  // Each piece after runs of 0 to 40 bytes and before runs of 0, 1, 15, 16
  // and 17 bytes: in every lane of a block, across block edges and in the
  // byte loop's tail.
  for (std::size_t before = 0; before <= 40; ++before) {
    for (const std::size_t after : {0, 1, 15, 16, 17}) {
      const std::string left(before, 'a'), right(after, 'b');
      for (const std::string& piece : stored_pieces()) expect_same_decoding("\"" + left + piece + right + "\"");
      for (const std::string& piece : text_pieces()) {
        const std::string text = left + piece + right;
        expect_same_encoding(text);
        if (const auto encoded = encode_cache_value(text)) {
          EXPECT_EQ(*decode_cache_value(*encoded), text);
        }
      }
    }
  }
}

TEST(CacheValueCodecTest, AgreesWithTheSharedEscaperOnLongRunsOfEscapes) {
  // The encoder counts escapes per lane of a block, 255 blocks at most
  // before summing: a lane that saw more would wrap.
  for (const char c : {'"', '\x01', '\n'}) {
    for (const std::size_t size : {16 * 255 - 1, 16 * 255, 16 * 256, 16 * 256 + 17, 16 * 600}) {
      // Compared whole: a failure would print megabytes.
      const std::string text(size, c);
      const auto encoded = encode_cache_value(text);
      EXPECT_TRUE(encoded == reference_encode(text)) << int{c} << " x " << size;
      EXPECT_TRUE(decode_cache_value(*encoded) == reference_decode(*encoded)) << int{c} << " x " << size;
    }
  }
}

TEST(CacheValueCodecTest, AgreesWithTheSharedReaderOnWholeTexts) {
  // Short texts go by the byte loop alone, longer ones by the block loop first.
  std::vector<std::string> runs;
  for (const std::size_t size : {0, 1, 15, 16, 17, 31, 32, 33, 47, 64}) runs.emplace_back(size, 'x');
  for (const std::string& run : runs) {
    const std::string cases[] = {"\"" + run + "\"",
                                 " \t\r\n\"" + run + "\" \t\r\n",
                                 "\f\"" + run + "\"",
                                 "\"" + run + "\"\v",
                                 "\"" + run + "\"x",
                                 "\"" + run + "\"\"\"",
                                 "\"" + run + "\" \"",
                                 "\"" + run + "\"\0"s,
                                 "\"" + run,
                                 "\"" + run + "\\",
                                 "\"" + run + "\\\"",
                                 "\"" + run + "\\u",
                                 "\"" + run + "\\u00",
                                 "\xEF\xBB\xBF\"" + run + "\"",
                                 "'" + run + "'",
                                 "[\"" + run + "\"]",
                                 "{\"" + run + "\":1}",
                                 "\"" + run + "\" ,",
                                 "\0\""s + run + "\""};
    for (const std::string& stored : cases) expect_same_decoding(stored);
  }
  for (const char* stored :
       {"", " ", "\"", "\\", "5", "-0.5e3", "null", "true", "[]", "{}", "\"\\u\"", "\"\\ud800\\u\""})
    expect_same_decoding(stored);
}

TEST(CacheValueCodecTest, AgreesWithTheSharedReaderAndEscaperOnRandomTexts) {
  std::mt19937 random(20240611);
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto& texts = text_pieces();
  const auto& stored = stored_pieces();
  const std::string bytes_of_note = "\"\\/ \n\x1f\x7f\x80\xBF\xC3\xED\xF0\xFFu0aAdD";
  for (int round = 0; round < 3000; ++round) {
    // A text of plain runs and pieces, encoded and decoded.
    std::string text;
    for (std::size_t n = below(24); n > 0; --n) {
      text += below(2) != 0 ? std::string(below(20), static_cast<char>('a' + below(26))) : texts[below(texts.size())];
    }
    expect_same_encoding(text);
    const auto encoded = encode_cache_value(text);
    if (!encoded) continue;
    EXPECT_EQ(*decode_cache_value(*encoded), text);
    // Its stored form with stored pieces spliced in, then bytes changed,
    // inserted, removed or cut off.
    std::string mutated = *encoded;
    for (std::size_t n = below(3); n > 0; --n)
      mutated.insert(1 + below(mutated.size() - 1), stored[below(stored.size())]);
    for (std::size_t n = below(3); n > 0 && !mutated.empty(); --n) {
      const std::size_t at = below(mutated.size());
      switch (below(4)) {
        case 0: mutated[at] = bytes_of_note[below(bytes_of_note.size())]; break;
        case 1: mutated.insert(at, 1, bytes_of_note[below(bytes_of_note.size())]); break;
        case 2: mutated.erase(at, 1); break;
        default: mutated.resize(at); break;
      }
    }
    expect_same_decoding(mutated);
  }
}

}  // namespace
}  // namespace talq
