// The ground helpers that no component test reaches on its own: ids, the
// path splitter, the JSON reader's options and the ASCII fold.
#include <gtest/gtest.h>

#include <set>

#include "base/ascii.hpp"
#include "base/json_text.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "support/fake_env.hpp"

namespace talq {
namespace {

TEST(Uuid, VersionFourTextAndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = uuid_v4_text();
    ASSERT_EQ(text.size(), TALQUuid::kTextSize);
    // Positions 8, 13, 18 and 23 hold the hyphens of the 36-character form; index 14 holds the
    // version digit and index 19 the variant digit, one of 8, 9, a or b.
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[p], '-') << text;
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    const auto parsed = TALQUuid::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->text(), text);
    seen.insert(text);
  }
  // A thousand distinct texts shows the random source is not stuck; parse also insists on
  // lower-case hex with hyphens in place.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_FALSE(TALQUuid::parse("00000000-0000-4000-8000-00000000000A"));  // upper case
  EXPECT_FALSE(TALQUuid::parse("00000000000040008000000000000000"));
}

TEST(Uuid, DrawsFromTheEnvsRandomSource) {
  auto a = std::make_shared<testing::FakeEnv>();
  auto b = std::make_shared<testing::FakeEnv>();
  const std::string first = uuid_v4_text(*a);
  EXPECT_EQ(first, uuid_v4_text(*b));  // same fixed seed, same ids
  // uuid_v4_text(env) draws from that env's random source, so a second call on the same env gives
  // a different id.
  EXPECT_NE(first, uuid_v4_text(*a));
}

TEST(PathText, Splitting) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name;
    std::optional<std::string_view> parent;
  };
  // Trailing slashes are dropped before taking the name, a final .. has no name but still a
  // parent, and a bare name has an empty parent. A lone root has neither, //a keeps both slashes
  // as its parent, and the . in a/./b is skipped.
  const Case cases[] = {
      {"a/b/c.txt", "c.txt", "a/b"}, {"a/b/", "b", "a"},  {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt}, {"a/..", std::nullopt, "a"}, {"./x", "x", "."},
      {"x", "x", ""},                {"//a", "a", "//"}, {"a/./b", "b", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
  }
  EXPECT_TRUE(path_has_parent_component("a/../b"));
  EXPECT_FALSE(path_has_parent_component("a/..b"));
  EXPECT_EQ(path_join("a", "b"), "a/b");
  // A second part starting with a slash replaces the first entirely, as an absolute path does.
  EXPECT_EQ(path_join("a/", "/b"), "/b");
}

TEST(JsonText, ReaderOptionsAndDepth) {
  EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}"));
  EXPECT_TRUE(parse_json("\xEF\xBB\xBF{}", {.allow_byte_order_mark = true}));
  EXPECT_FALSE(parse_json("[1e400]"));
  // Exactly kMaxNesting nested arrays parse and one more level fails, so the limit is inclusive;
  // 1e400, beyond double range, is refused.
  EXPECT_TRUE(parse_json(std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']')));
  EXPECT_FALSE(parse_json(std::string(kMaxNesting + 1, '[') + std::string(kMaxNesting + 1, ']')));
  EXPECT_FALSE(parse_json("{} x"));
  // Each input holds an embedded NUL, kept by the explicit lengths; parsing must fail and the
  // error stays under 200 characters.
  for (std::string text : {std::string("1\0", 2), std::string("{}\n \0", 5), std::string("\"a\0\"", 4)}) {
    const auto parsed = parse_json(text);
    ASSERT_FALSE(parsed) << parsed->dump();
    EXPECT_LT(parsed.error().size(), 200u);
  }
  EXPECT_EQ(parse_json(std::string("{}\n \0", 5)).error(),
            "parse error at line 2, column 2: syntax error while parsing value - unexpected NUL byte; expected end of "
            "input");
}

TEST(Utf8, PrefixNeverSplitsACharacterAndExcerptsMarkTheCut) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string prefix;
  };
  for (const Case& c : {Case{"abc", 5, "abc"}, Case{"abc", 3, "abc"}, Case{"abcd", 2, "ab"},
                        Case{"a" + euro, 1, "a"}, Case{"a" + euro, 2, "a"}, Case{"a" + euro, 3, "a"},
                        Case{"a" + euro, 4, "a" + euro}, Case{euro + euro, 5, euro}, Case{"ab\xff\xfe", 3, "ab\xff"},
                        Case{euro, 0, ""}}) {
    // utf8_prefix takes at most max bytes and backs off to a character boundary. For a followed by
    // the euro, limits 1 to 3 all give just a, and 4 gives the whole text. Invalid bytes like \xff
    // count as one byte each.
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
  }
  EXPECT_EQ(text_excerpt(std::string(32, 'x')), std::string(32, 'x'));
  // Texts longer than 32 bytes become their first 32 bytes plus a three-byte marker.
  EXPECT_EQ(text_excerpt(std::string(5'000'000, 'x')), std::string(32, 'x') + "\xE2\x80\xA6");
  // A parse error of an unclosed string quotes an excerpt, not the rest of the input.
  const auto unclosed = parse_json("{\"password\": \"hunter2" + std::string(100'000, 'x'));
  ASSERT_FALSE(unclosed);
  // Column 100022 is one past the last byte; the quoted excerpt is 32 bytes (the opening quote,
  // the seven-character word and 24 x's), then the marker.
  EXPECT_EQ(unclosed.error(),
            "parse error at line 1, column 100022: syntax error while parsing value - invalid string: missing closing "
            "quote; last read: '\"hunter2" + std::string(24, 'x') + "\xE2\x80\xA6'");
  const auto expected_what = parse_json("{\"k\" 1}");
  ASSERT_FALSE(expected_what);
  EXPECT_EQ(expected_what.error(),
            "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number literal; "
            "expected ':'");
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
  // Only A to Z are folded, the two-byte non-ASCII letter stays as is, and ascii_iequals also
  // requires equal lengths.
  EXPECT_EQ(ascii_lowercase("AbC-\xC3\x84"), "abc-\xC3\x84");
  EXPECT_TRUE(ascii_iequals("JSON", "json"));
  EXPECT_FALSE(ascii_iequals("json", "jsonl"));
}

}  // namespace
}  // namespace talq
