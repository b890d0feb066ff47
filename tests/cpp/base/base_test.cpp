// The ground helpers that no component test reaches on its own: ids, the
// path splitter, the JSON reader's options, UTF-8 steps, the ASCII fold and
// the check of enum-counted tables.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "base/ascii.hpp"
#include "base/enum_table.hpp"
#include "base/environment_snapshot.hpp"
#include "base/file_read.hpp"
#include "base/json_tape.hpp"
#include "base/json_text.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace talq {
namespace {

TEST(Uuid, VersionFourTextAndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = uuid_v4_text();
    ASSERT_EQ(text.size(), TALQUuid::kTextSize);
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[p], '-') << text;
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    const auto parsed = TALQUuid::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->text(), text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_FALSE(TALQUuid::parse("00000000-0000-4000-8000-00000000000A"));  // upper case
  EXPECT_FALSE(TALQUuid::parse("00000000000040008000000000000000"));
}

TEST(Uuid, DrawsFromTheEnvsRandomSource) {
  auto a = std::make_shared<testing::FakeEnv>();
  auto b = std::make_shared<testing::FakeEnv>();
  const std::string first = uuid_v4_text(*a);
  EXPECT_EQ(first, uuid_v4_text(*b));  // same fixed seed, same ids
  EXPECT_NE(first, uuid_v4_text(*a));
}

TEST(FileRead, RegularFileUpToItsCap) {
  const testing::TempDir dir("talq_file_read");
  const std::string path = testing::write_file(dir / "f", "12345");
  struct Case {
    std::size_t max_bytes;
    bool read;
  };
  for (const Case& c :
       {Case{std::numeric_limits<std::size_t>::max(), true}, Case{5, true}, Case{4, false}, Case{0, false}}) {
    const auto text = read_regular_file(path, c.max_bytes);
    if (c.read) {
      EXPECT_EQ(text, "12345") << c.max_bytes;
    } else {
      ASSERT_FALSE(text) << c.max_bytes;
      EXPECT_EQ(file_read_failure_text(text.error()), "File too large (os error 27)");
    }
  }
}

// The copy answers as the process environment did when it was made.
TEST(EnvironmentSnapshot, KeepsTheEnvironmentOfItsMaking) {
  ASSERT_EQ(::setenv("TALQTEST_SNAPSHOT", "before", 1), 0);
  const EnvironmentSnapshot snapshot;
  ASSERT_EQ(::setenv("TALQTEST_SNAPSHOT", "after", 1), 0);
  ASSERT_EQ(::setenv("TALQTEST_SNAPSHOT_NEW", "x", 1), 0);
  EXPECT_EQ(snapshot.get_env("TALQTEST_SNAPSHOT"), "before");
  EXPECT_EQ(snapshot.get_env("TALQTEST_SNAPSHOT_NEW"), std::nullopt);
  const auto variables = snapshot.environment();
  EXPECT_EQ(variables.size() + 1, Env::standard()->environment().size());
  const std::pair<std::string, std::string> kept("TALQTEST_SNAPSHOT", "before");
  EXPECT_NE(std::find(variables.begin(), variables.end(), kept), variables.end());
  ::unsetenv("TALQTEST_SNAPSHOT");
  ::unsetenv("TALQTEST_SNAPSHOT_NEW");
}

TEST(PathText, Splitting) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name;
    std::optional<std::string_view> parent;
  };
  // clang-format off
  const Case cases[] = {
      {"a/b/c.txt", "c.txt", "a/b"}, {"a/b/", "b", "a"},  {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt}, {"a/..", std::nullopt, "a"}, {"./x", "x", "."},
      {"x", "x", ""},                {"//a", "a", "//"}, {"a/./b", "b", "a"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
  }
  EXPECT_TRUE(path_has_parent_component("a/../b"));
  EXPECT_FALSE(path_has_parent_component("a/..b"));
  EXPECT_EQ(path_join("a", "b"), "a/b");
  EXPECT_EQ(path_join("a/", "/b"), "/b");
}

TEST(JsonText, ReaderOptionsAndDepth) {
  EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}"));
  EXPECT_TRUE(parse_json("\xEF\xBB\xBF{}", {.allow_byte_order_mark = true}));
  EXPECT_FALSE(parse_json("[1e400]"));
  EXPECT_TRUE(parse_json(std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']')));
  EXPECT_FALSE(parse_json(std::string(kMaxNesting + 1, '[') + std::string(kMaxNesting + 1, ']')));
  EXPECT_FALSE(parse_json("{} x"));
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
  for (const Case& c : {Case{"abc", 5, "abc"}, Case{"abc", 3, "abc"}, Case{"abcd", 2, "ab"}, Case{"a" + euro, 1, "a"},
                        Case{"a" + euro, 2, "a"}, Case{"a" + euro, 3, "a"}, Case{"a" + euro, 4, "a" + euro},
                        Case{euro + euro, 5, euro}, Case{"ab\xff\xfe", 3, "ab\xff"}, Case{euro, 0, ""}}) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
  }
  EXPECT_EQ(text_excerpt(std::string(32, 'x')), std::string(32, 'x'));
  EXPECT_EQ(text_excerpt(std::string(5'000'000, 'x')), std::string(32, 'x') + "\xE2\x80\xA6");
  // A parse error of an unclosed string quotes an excerpt, not the rest of the input.
  const auto unclosed = parse_json("{\"password\": \"hunter2" + std::string(100'000, 'x'));
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error(),
            "parse error at line 1, column 100022: syntax error while parsing value - invalid string: missing closing "
            "quote; last read: '\"hunter2" +
                std::string(24, 'x') + "\xE2\x80\xA6'");
  const auto expected_what = parse_json("{\"k\" 1}");
  ASSERT_FALSE(expected_what);
  EXPECT_EQ(expected_what.error(),
            "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number literal; "
            "expected ':'");
}

// Every form of reader error quotes at most an excerpt and is valid UTF-8,
// on each road a JSON text takes through the shared reader.
TEST(JsonText, ReaderErrorsQuoteAShortValidExcerptInEveryForm) {
  const std::string fullwidth_one = "\xEF\xBC\x91";  // U+FF11, three bytes
  struct Case {
    std::string text;
    std::string quoted;  // the error ends with this
  };
  const std::string ones(10'000'000, '1');
  const std::vector<Case> cases = {
      {ones, "number overflow parsing '" + std::string(32, '1') + "\xE2\x80\xA6'"},
      {"[" + ones + "]", "number overflow parsing '" + std::string(32, '1') + "\xE2\x80\xA6'"},
      {"{\"k\":-" + ones + "}", "number overflow parsing '-" + std::string(31, '1') + "\xE2\x80\xA6'"},
      {"1e" + std::string(100'000, '9'), "number overflow parsing '1e" + std::string(30, '9') + "\xE2\x80\xA6'"},
      {"1e999", "number overflow parsing '1e999'"},
      // The lexer stops inside a character: the part read becomes U+FFFD.
      {"[" + fullwidth_one + "]", "last read: '[\xEF\xBF\xBD'"},
      {"\xC3\xA9", "last read: '\xEF\xBF\xBD'"},
      {"\"a\xC3", "last read: '\"a\xEF\xBF\xBD'"},
      // An excerpt never ends inside a character.
      {"\"" + std::string(31, 'x') + "\xC3\xA9\x01", "last read: '\"" + std::string(31, 'x') + "\xE2\x80\xA6'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    for (const bool bom : {false, true}) {
      const auto parsed = parse_json(c.text, {.allow_byte_order_mark = bom});
      ASSERT_FALSE(parsed);
      const auto pretty = pretty_json(c.text, {.allow_byte_order_mark = bom});
      ASSERT_FALSE(pretty);
      for (const std::string& error : {parsed.error(), pretty.error()}) {
        EXPECT_TRUE(error.ends_with(c.quoted)) << error;
        EXPECT_LE(error.size(), 200u);
        EXPECT_TRUE(is_valid_utf8(error)) << error;
      }
    }
  }
  // Whatever a message holds, it is cut to the bound and made valid.
  // (Each ill-formed byte grows to three when made valid: the bound holds after.)
  for (const std::string& long_message : {std::string(1000, 'm') + "\xFF", std::string(1000, '\xFF')}) {
    const std::string bounded = bound_reader_error(long_message);
    EXPECT_LE(bounded.size(), kMaxReaderErrorBytes + 3);
    EXPECT_TRUE(is_valid_utf8(bounded));
  }
  // clang-format off
  EXPECT_EQ(bound_reader_error("a\xFF\xC3" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // clang-format on
}

TEST(Utf8, LossyDecodingReplacesEachIllFormedUnit) {
  EXPECT_EQ(utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // a cut character is one unit
  EXPECT_EQ(utf8_lossy("a\xFF\xFEz"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate: three
  EXPECT_EQ(utf8_lossy(""), "");
}

// The eight-byte scan must stop at exactly the first byte the escaper
// handles, wherever in a word it sits: every byte value at every position.
TEST(JsonText, PlainRunEndsAtTheFirstByteToEscape) {
  for (int b = 0; b < 256; ++b) {
    const bool plain = b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(b);
      EXPECT_EQ(end_of_plain_json(text, 0), plain ? text.size() : at) << "byte " << b << " at " << at;
      EXPECT_EQ(end_of_plain_json(text, at), plain ? text.size() : at);
    }
  }
}

TEST(Utf8, StepsOverOneCharacterOrOneIllFormedUnit) {
  struct Case {
    std::string text;
    std::int32_t code_point;  // -1: not UTF-8
    std::size_t size;
  };
  for (const Case& c :
       {Case{"a", 'a', 1}, Case{"\xC3\xA9x", 0xE9, 2}, Case{"\xE2\x82\xAC", 0x20AC, 3},
        Case{"\xF0\x9F\x98\x80", 0x1F600, 4}, Case{"\xFF", -1, 1}, Case{"\xE2\x82", -1, 2}, Case{"\xE2\x82x", -1, 2},
        Case{"\xF0\x9F\x98", -1, 3}, Case{"\xED\xA0\x80", -1, 1}, Case{"\xC0\x80", -1, 1}, Case{"\x80", -1, 1}}) {
    const Utf8Step step = utf8_step(c.text, 0);
    EXPECT_EQ(step.code_point < 0 ? -1 : step.code_point, c.code_point) << ::testing::PrintToString(c.text);
    EXPECT_EQ(step.size, c.size) << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8, StepsPastFourGibibytes) {
  // A text of 4 GiB and two pages, mapped without backing: only the pages
  // written here take memory. Offsets past 32 bits must step like any other.
  constexpr std::size_t kSize = (std::size_t{1} << 32) + 8192;
  void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) GTEST_SKIP() << "no address space for a 4 GiB mapping";
  char* bytes = static_cast<char*>(mapped);
  const std::string_view text(bytes, kSize);
  constexpr std::size_t kStraddle = (std::size_t{1} << 32) - 1;  // a character across the 4 GiB mark
  std::memcpy(bytes + kStraddle, "\xE2\x82\xAC", 3);
  std::memcpy(bytes + kSize - 4, "\xC3\xA9\xE2\x82", 4);  // ends inside a character
  const Utf8Step euro = utf8_step(text, kStraddle);
  EXPECT_EQ(euro.code_point, 0x20AC);
  EXPECT_EQ(euro.size, 3u);
  const Utf8Step accented = utf8_step(text, kSize - 4);
  EXPECT_EQ(accented.code_point, 0xE9);
  EXPECT_EQ(accented.size, 2u);
  const Utf8Step cut = utf8_step(text, kSize - 2);
  EXPECT_LT(cut.code_point, 0);
  EXPECT_EQ(cut.size, 2u);
  ::munmap(mapped, kSize);
}

// The tape reader must accept only what the full reader accepts, and give
// the same text form: it is a faster road to the same result.
// Answers whether the tape took the text.
bool expect_same_as_full_reader(const std::string& text, bool bom) {
  const auto tape = JsonTape::read(text, bom);
  const auto full = parse_json(text, {.allow_byte_order_mark = bom});
  if (!tape) return false;  // declining is always allowed: the full reader answers
  EXPECT_TRUE(full) << "tape accepted what the full reader refuses: " << ::testing::PrintToString(text);
  if (!full) return true;
  EXPECT_EQ(pretty_json(text, {.allow_byte_order_mark = bom}), render_json(*full)) << ::testing::PrintToString(text);
  return true;
}

TEST(JsonTape, AcceptsExactlyWhatTheFullReaderAcceptsWithTheSameValues) {
  struct Case {
    std::string text;
    bool tape_reads;  // the fast road takes it (else it declines to the full reader)
  };
  // clang-format off
  const std::vector<Case> cases = {
      {R"({"b": [1, -2, 3.5, true, false, null], "a": {"z": "", "y": {}}, "c": []})", true},
      {R"({"d": 1, "d": 2, "a": 0, "d": 3})", true},  // the last of repeated keys
      {"-0", true}, {"0", true}, {"-0.0", true}, {"1E5", true}, {"1e+5", true}, {"2.5e-3", true},
      {"18446744073709551615", true}, {"18446744073709551616", true}, {"-9223372036854775808", true},
      {"-9223372036854775809", true}, {"123456789012345678901234567890", true}, {"4.9e-324", true},
      {"1e400", false}, {"-1e400", false}, {"1e-400", false},  // out of range: the full reader decides
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00")", true}, {"\"caf\xC3\xA9 \x7F\"", true},
      {R"("\ud800")", false}, {R"("\udc00")", false}, {R"("\ud800\u0041")", false}, {R"("\x")", false},
      {"\"a\x01\"", false}, {"\"\xff\"", false}, {"\"\xed\xa0\x80\"", false}, {"\"open", false},
      {std::string(128, '[') + std::string(128, ']'), true}, {std::string(129, '[') + std::string(129, ']'), false},
      {" \t\r\n{ } \n", true}, {"", false}, {"{} x", false}, {std::string("1\0", 2), false}, {"01", false},
      {"1.", false}, {".5", false}, {"-", false}, {"+1", false}, {"1e", false}, {"[1,]", false}, {"{\"a\" 1}", false},
      {"{\"a\":1,}", false}, {"tru", false}, {"truex", false}, {"nul", false}, {"[1 2]", false}, {"\xEF\xBB\xBF{}", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(JsonTape::read(c.text, false).has_value(), c.tape_reads) << ::testing::PrintToString(c.text);
    expect_same_as_full_reader(c.text, false);
  }
  EXPECT_TRUE(JsonTape::read("\xEF\xBB\xBF{}", true));
  expect_same_as_full_reader("\xEF\xBB\xBF[1]", true);

  // Random documents and random damage to them.
  std::mt19937 rng(20);
  const std::vector<std::string> pieces = {
      "{",        "}",  "[",     "]",   ",",   ":",    " ",    "\n",    "\"k\"", "\"\\u00e9\"",  "\"\\ud83d\\ude00\"",
      "\"x\\n\"", "0",  "-1",    "1.5", "2e3", "-0.0", "true", "false", "null",  "\"\xC3\xA9\"", "\xff",
      "\\",       "\"", "1e999", "9",   "."};
  auto document = [&](auto& self, int depth) -> std::string {
    switch (std::uniform_int_distribution<int>(0, depth > 4 ? 3 : 5)(rng)) {
      case 0: return std::to_string(std::uniform_int_distribution<long long>(-1000000, 1000000)(rng));
      case 1: return std::to_string(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
      case 2: return "\"s" + std::to_string(rng() % 5) + (rng() % 3 == 0 ? "\\t\\u0041\"" : "\"");
      case 3: return rng() % 2 ? "true" : "null";
      case 4: {
        std::string out = "[";
        for (int n = static_cast<int>(rng() % 4), i = 0; i < n; ++i) out += (i ? "," : "") + self(self, depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int n = static_cast<int>(rng() % 4), i = 0; i < n; ++i) {
          out += (i ? ",\"k" : "\"k") + std::to_string(rng() % 3) + "\":" + self(self, depth + 1);
        }
        return out + "}";
      }
    }
  };
  int taken = 0;
  constexpr int kRounds = 20000;
  for (int round = 0; round < kRounds; ++round) {
    std::string text = document(document, 0);
    for (int damage = static_cast<int>(rng() % 3); damage > 0 && !text.empty(); --damage) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, pieces[rng() % pieces.size()]); break;
        default: text[at] = pieces[rng() % pieces.size()][0];
      }
    }
    taken += expect_same_as_full_reader(text, round % 2 == 0);
    if (::testing::Test::HasFailure()) break;
  }
  // Both roads are exercised.
  EXPECT_GT(taken, kRounds / 4);
  EXPECT_LT(taken, kRounds * 3 / 4);
}

// Counted tables name the enum's last value; the build refuses a name that
// is not the last (a value appended after it) or an enum with a gap.
enum class Sample : std::uint8_t { A, B, C };
enum class Gapped { A, C = 2 };
struct Holder {
  enum Inner { X, Y };
};
static_assert(is_last_enumerator<Sample::C>());
static_assert(!is_last_enumerator<Sample::B>());
static_assert(!is_last_enumerator<Gapped::C>());
static_assert(is_last_enumerator<Holder::Y>() && !is_last_enumerator<Holder::X>());
static_assert(enum_count<Sample::C> == 3);

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("AbC-\xC3\x84"), "abc-\xC3\x84");
  EXPECT_TRUE(ascii_iequals("JSON", "json"));
  EXPECT_FALSE(ascii_iequals("json", "jsonl"));
}

}  // namespace
}  // namespace talq
