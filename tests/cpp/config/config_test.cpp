// Configuration store, document flattening, the environment rule and loading.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/config_manager.hpp"
#include "config/internal/flatten.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace talq {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds a store holding the single key "k", so each case below tests one typed read of one text.
TALQConfig store_with(std::string value) {
  TALQConfig config;
  config.set("k", std::move(value));
  return config;
}

// --- Store and typed reads -----------------------------------------------------

TEST(ConfigStore, BoolWords) {
  // An empty `expected` means the text is not a recognised boolean word.
  struct Case {
    const char* text;
    std::optional<bool> expected;
  };
  // clang-format off
  const Case cases[] = {
      {"TRUE", true},     {"Yes", true},           {"ON", true},          {"1", true},
      {" on ", true},     {"\u00a0true\u3000", true}, {"Off", false},     {"0", false},
      {"no", false},      {"FALSE", false},        {"y", std::nullopt},   {"2", std::nullopt},
      {"enabled", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt}, {"\u200btrue", std::nullopt},
      {"tr\xffue", std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(store_with(c.text).get_bool("k"), c.expected) << c.text;
  // Typed reads trim; `get_str` returns the stored text untouched.
  EXPECT_EQ(store_with(" on ").get_str("k"), " on ");
  // A missing key reads as no value, not as false.
  EXPECT_EQ(TALQConfig().get_bool("k"), std::nullopt);
}

// Accepted: an optional '+', surrounding whitespace, leading zeros, and anything up to 2^64 − 1. A
// minus sign is refused even in "-0", as are separators, hex, a decimal point and non-ASCII
// digits.
TEST(ConfigStore, UnsignedIntegers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"+42", 42},
      {" 42 ", 42},
      {"\t+42\n", 42},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-0", std::nullopt},
      {"4.0", std::nullopt},
      {"1_000", std::nullopt},
      {"1 000", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit one
  };
  for (const Case& c : cases) EXPECT_EQ(store_with(c.text).get_u64("k"), c.expected) << c.text;
}

// Out-of-range magnitudes saturate instead of failing: 1e400 reads as infinity and 1e-400 as zero.
// Signed "inf", "Infinity" and "nan" words are accepted, but "nan(1)", C suffixes and commas are
// not.
TEST(ConfigStore, FloatingPoint) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> f64;
  };
  // clang-format off
  const Case cases[] = {
      {"1e39", 1e39},   {"-inf", -inf},   {"+Infinity", inf}, {"1.", 1.0},     {".5", 0.5},
      {" -2.5e-3 ", -2.5e-3}, {"1E+2", 100.0}, {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0.0},
      {"0.1", 0.1},     {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {".", std::nullopt}, {"1e", std::nullopt}, {"1,5", std::nullopt}, {"0x10", std::nullopt},
      {"", std::nullopt}, {"e5", std::nullopt}, {"1e+", std::nullopt}, {"in", std::nullopt},
      {"nan(1)", std::nullopt}, {"1.5f", std::nullopt}, {"--1", std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(store_with(c.text).get_f64("k"), c.f64) << c.text;

  // 1e39 fits a double but exceeds the float maximum of about 3.4e38, so the float read gives
  // infinity.
  EXPECT_EQ(store_with("1e39").get_f32("k"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(store_with("-1e39").get_f32("k"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(store_with("0.1").get_f32("k"), 0.1f);  // rounded once, to float
  EXPECT_EQ(store_with("1.").get_f32("k"), 1.0f);
  EXPECT_EQ(store_with(".").get_f32("k"), std::nullopt);
  EXPECT_TRUE(std::isnan(*store_with("NaN").get_f32("k")));
  EXPECT_TRUE(std::isnan(*store_with("-nan").get_f64("k")));
  // The underflow to zero keeps the sign, giving −0.0.
  EXPECT_TRUE(std::signbit(*store_with("-1e-400").get_f64("k")));
}

// `set` overwrites, the empty string is a valid key, and lookups are case-sensitive.
TEST(ConfigStore, MapOperations) {
  TALQConfig config;
  EXPECT_EQ(config.len(), 0u);
  EXPECT_TRUE(config.keys().empty() && config.values().empty());
  config.set("a", "1");
  config.set("a", "2");
  config.set("", "x");
  config.set("b", "3");
  EXPECT_EQ(config.len(), 3u);
  EXPECT_EQ(config.get(""), "x");
  EXPECT_EQ(config.get("a"), "2");
  EXPECT_FALSE(config.contains("A"));
  const auto keys = config.keys();
  const auto values = config.values();
  ASSERT_EQ(keys.size(), values.size());
  // `keys()` and `values()` are parallel: entry i of one pairs with entry i of the other.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(config.get(keys[i]), values[i]);

  // Copying a store copies its map; the later test shows that copying a manager shares its store
  // instead.
  TALQConfig copy = config;
  copy.set("a", "changed");
  EXPECT_EQ(config.get("a"), "2");
}

TEST(ConfigStore, TrimmingStopsAtMalformedText) {
  // Trimming recognises non-ASCII spaces, such as U+2028, U+00A0, U+205F and U+0085, at both ends.
  EXPECT_EQ(trim_unicode_whitespace("\u2028\u00a0 x \u205f\u0085"), "x");
  // Each end is trimmed inward until it meets either a non-space or bytes that do not decode. Here
  // both spaces go, and the cut-off sequence stays.
  EXPECT_EQ(trim_unicode_whitespace(" \xe2\x80 "), "\xe2\x80");  // a truncated sequence stops trimming
  EXPECT_EQ(trim_unicode_whitespace("\xff "), "\xff");
  EXPECT_EQ(trim_unicode_whitespace(" \t\n"), "");
}

// --- Number texts ----------------------------------------------------------------

TEST(ConfigFloatText, JsonForm) {
  // clang-format off
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"},   {1e16, "1e+16"},       {2.5, "2.5"},        {0.00001, "0.00001"},
      {1e-6, "1e-6"},     {1.5e-7, "1.5e-7"},    {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},     {0.0, "0.0"},          {0.1, "0.1"},        {-123.456, "-123.456"},
      {1.2345678901234567e20, "1.2345678901234567e+20"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {123456.789e3, "123456789.0"},
  };
  // clang-format on
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value, FloatLayout::JsonSignedExponent), text) << text;
}

// The plain layout drops ".0", never uses an exponent (1e20 is written in full and 1e-7 as
// 0.0000001), and spells the non-finite values inf, -inf and NaN.
TEST(ConfigFloatText, TomlForm) {
  // clang-format off
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},       {1e20, "100000000000000000000"}, {2.5, "2.5"},  {-0.0, "-0"},
      {1e-7, "0.0000001"}, {0.1, "0.1"}, {-1234.5, "-1234.5"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // clang-format on
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value, FloatLayout::Plain), text) << text;
}

// --- Flattening --------------------------------------------------------------------

TALQConfig::Map flat_json(std::string_view text) {
  // EXPECT rather than ASSERT, so a parse failure is reported and the map built so far is still
  // returned.
  TALQConfig::Map map;
  EXPECT_TRUE(flatten_json(text, map)) << text;
  return map;
}
TALQConfig::Map flat_toml(std::string_view text) {
  TALQConfig::Map map;
  EXPECT_TRUE(flatten_toml(text, map)) << text;
  return map;
}
TALQConfig::Map flat_yaml(std::string_view text) {
  TALQConfig::Map map;
  EXPECT_TRUE(flatten_yaml(text, map)) << text;
  return map;
}

TEST(ConfigFlatten, Json) {
  // Object keys join with '.', and array positions become decimal segments. Null becomes the empty
  // string, and empty objects or arrays add no key. JSON floats use the signed-exponent layout, so
  // 1e2 gives "100.0".
  EXPECT_EQ(flat_json(R"({"a":{"b":null,"c":[1,2.5,true]},"n":1e2,"big":1e16,"s":"t x","e":{},"l":[]})"),
            (TALQConfig::Map{{"a.b", ""},
                             {"a.c.0", "1"},
                             {"a.c.1", "2.5"},
                             {"a.c.2", "true"},
                             {"n", "100.0"},
                             {"big", "1e+16"},
                             {"s", "t x"}}));
  // A root array has an empty prefix, so its keys start with the separator.
  EXPECT_EQ(flat_json("[10, 20]"), (TALQConfig::Map{{".0", "10"}, {".1", "20"}}));
  // A root scalar is stored under the empty key.
  EXPECT_EQ(flat_json("\"root\""), (TALQConfig::Map{{"", "root"}}));
  // "a" is visited before "a.b", so the member named "a.b" is written last.
  EXPECT_EQ(flat_json(R"({"a.b": 1, "a": {"b": 2}})"), (TALQConfig::Map{{"a.b", "1"}}));
  // Integers stay exact while they fit a 64-bit signed or unsigned range. One below the int64
  // minimum is read as a double instead, and "1.0" keeps its fraction mark.
  EXPECT_EQ(flat_json(R"({"i": [-5, -0, 18446744073709551615, -9223372036854775808, -9223372036854775809, 1.0]})"),
            (TALQConfig::Map{{"i.0", "-5"},
                             {"i.1", "0"},
                             {"i.2", "18446744073709551615"},
                             {"i.3", "-9223372036854775808"},
                             {"i.4", "-9.223372036854776e+18"},
                             {"i.5", "1.0"}}));
  // Duplicate members: the later one stays.
  EXPECT_EQ(flat_json(R"({"d": 1, "d": 2})"), (TALQConfig::Map{{"d", "2"}}));
}

TEST(ConfigFlatten, Toml) {
  // TOML floats use the plain layout, so 1.0 is stored as "1", unlike JSON's "1.0".
  EXPECT_EQ(flat_toml("x = 1.0\ny = 1e20\nz = -inf\nw = nan\nv = 2.5\n"),
            (TALQConfig::Map{{"x", "1"}, {"y", "100000000000000000000"}, {"z", "-inf"}, {"w", "NaN"}, {"v", "2.5"}}));
  // Each `[[srv]]` header starts a new array element; the hex integer 0x10 is stored in decimal as
  // "16".
  EXPECT_EQ(flat_toml("[[srv]]\nname = \"a\"\n[[srv]]\nname = \"b\"\nport = 0x10\n"),
            (TALQConfig::Map{{"srv.0.name", "a"}, {"srv.1.name", "b"}, {"srv.1.port", "16"}}));
  // Dates and times are kept as text; a quoted key containing a dot still flattens to "q.k".
  const auto map =
      flat_toml("d = 1979-05-27\nt = 07:32:00\nodt = 1979-05-27T07:32:00Z\n\"q.k\" = true\na.b.c = -3\nempty = {}\n");
  EXPECT_EQ(map.at("d"), "1979-05-27");
  EXPECT_EQ(map.at("t"), "07:32:00");
  EXPECT_EQ(map.at("odt"), "1979-05-27T07:32:00Z");
  EXPECT_EQ(map.at("q.k"), "true");
  EXPECT_EQ(map.at("a.b.c"), "-3");
  // An empty inline table adds no key, as an empty JSON object does.
  EXPECT_FALSE(map.contains("empty"));
}

TEST(ConfigFlatten, TomlScannerAcceptsTrickyValidText) {
  // Dots and brackets inside strings, comments and values are not nesting.
  std::string text = "\xEF\xBB\xBF# a.b.c.d [x] {y}\n";
  text += "floats = [";
  // 2,000 entries, then 2.5 after a comment inside the array, so the last element has index 2000.
  for (int i = 0; i < 2000; ++i) text += "1.5, ";
  text += "\n  2.5, # c.c.c\n]\n";
  // A multi-line basic string: the newline after the opening quotes is dropped, an escaped quote
  // and doubled quotes stay content, and of the four closing quotes the first is content.
  text += "ml = \"\"\"\nk" + std::string(600, '.') + "k = 1\n\\\"\"\" still \"\"\"\"\n";
  text += "lit = '''\n[" + std::string(600, '.') + "]'''\n";
  text += "s = \"a.b.c\\\"[{\"\n";
  // The header has spaces around its parts and a quoted dotted part; the inline table holds a
  // dotted key and an array of tables.
  text += "[ tbl . 'quoted.key' ]\ninl = { a.b = 1, c = [ {d = 'x'} ] }\nwhen = 1979-05-27 07:32:00\n";
  const auto map = flat_toml(text);
  EXPECT_EQ(map.at("floats.2000"), "2.5");
  EXPECT_EQ(map.at("ml"), "k" + std::string(600, '.') + "k = 1\n\"\"\" still \"");
  EXPECT_EQ(map.at("tbl.quoted.key.inl.a.b"), "1");
  EXPECT_EQ(map.at("tbl.quoted.key.inl.c.0.d"), "x");
  // A date-time written with a space is stored with 'T' between the date and the time.
  EXPECT_EQ(map.at("tbl.quoted.key.when"), "1979-05-27T07:32:00");
}

TEST(ConfigFlatten, Yaml) {
  EXPECT_EQ(flat_yaml("y: 1.0\n"), (TALQConfig::Map{{"y", "1.0"}}));
  // Only text keys count; anything else is skipped with its subtree.
  EXPECT_EQ(flat_yaml("1: x\n\"1\": y\ntrue: b\n~: n\n1.5: r\n? [k]\n: {deep: 1}\nnull: z\nNull: s\n"),
            (TALQConfig::Map{{"1", "y"}, {"Null", "s"}}));
  // YAML scalars keep their source text unless resolved. Here ~, null and an empty value become ""
  // while "Null" stays. Hex, octal, signed and zero-padded integers are stored in decimal, and an
  // over-long integer stays text. A value under `!!int` that is not an integer is dropped, and an
  // unknown tag keeps the text.
  EXPECT_EQ(flat_yaml("a: ~\nb: null\nc:\nd: Null\ne: 0x1F\nf: +5\ng: 0o17\nh: 007\ni: -0\n"
                      "j: 99999999999999999999\nk: !!str 12\nl: !!int nope\nm: !!float 3\nn: '0x10'\n"
                      "o: .inf\np: !custom 0x10\nq: [1, {r: s}]\n"),
            (TALQConfig::Map{{"a", ""},
                             {"b", ""},
                             {"c", ""},
                             {"d", "Null"},
                             {"e", "31"},
                             {"f", "5"},
                             {"g", "15"},
                             {"h", "7"},
                             {"i", "0"},
                             {"j", "99999999999999999999"},
                             {"k", "12"},
                             {"m", "3"},
                             {"n", "0x10"},
                             {"o", ".inf"},
                             {"p", "0x10"},
                             {"q.0", "1"},
                             {"q.1.r", "s"}}));
  // Every document in turn; the later value of a key stays.
  EXPECT_EQ(flat_yaml("a: 1\nb: 1\n---\na: 2\n"), (TALQConfig::Map{{"a", "2"}, {"b", "1"}}));
  // Aliases store nothing and are never followed; an alias key skips its value.
  EXPECT_EQ(flat_yaml("base: &b {x: 1}\ncopy: *b\n*b : v\nafter: 2\n"),
            (TALQConfig::Map{{"base.x", "1"}, {"after", "2"}}));
  // A root sequence is prefixed with the separator, as in JSON.
  EXPECT_EQ(flat_yaml("- a\n- [b]\n"), (TALQConfig::Map{{".0", "a"}, {".1.0", "b"}}));
}

// Each case is a flattener paired with text it must refuse: a trailing comma, empty input, an
// overflowing number, two JSON values, a duplicated TOML key, or a broken later YAML document.
TEST(ConfigFlatten, SyntaxErrorsAddNothing) {
  // clang-format off
  const std::pair<bool (*)(std::string_view, TALQConfig::Map&), const char*> cases[] = {
      {flatten_json, R"({"a": 1,})"}, {flatten_json, ""}, {flatten_json, R"({"a": 1e400})"},
      {flatten_json, "{} {}"},        {flatten_toml, "a = 1\na = 2\n"}, {flatten_toml, "a = [1,"},
      {flatten_toml, "= 1"},          {flatten_yaml, "a: 1\n---\n[unclosed\n"},
  };
  // clang-format on
  for (const auto& [flatten, text] : cases) {
    // The map starts non-empty, so the check shows that a failed parse neither clears it nor adds
    // part of the document.
    TALQConfig::Map map{{"keep", "1"}};
    // In the YAML case the first document is valid, yet its key is not added: flattening is all or
    // nothing.
    EXPECT_FALSE(flatten(text, map)) << text;
    EXPECT_EQ(map, (TALQConfig::Map{{"keep", "1"}})) << text;
  }
}

// Reserving up front keeps the 1,000,000-piece inputs from regrowing the string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Hostile documents: each is refused (or read without expansion) in time
// linear in its size, without exhausting the stack.
TEST(ConfigFlatten, HostileDocuments) {
  struct Case {
    const char* name;
    bool (*flatten)(std::string_view, TALQConfig::Map&);
    std::string text;
    bool parses;
  };
  // a0 lists ten texts, and each later anchor lists the previous anchor ten times. Full expansion
  // of a9 would come to 10^10 texts.
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
              repeat("*a" + std::to_string(i - 1) + ", ", 9) + "*a" + std::to_string(i - 1) + "]\n";
  }
  // 128 levels of nesting parse and 129 fail, for JSON arrays and for YAML flow collections alike.
  const std::vector<Case> cases = {
      {"json 10000 arrays", flatten_json, repeat("[", 10000) + repeat("]", 10000), false},
      {"json 10000 objects", flatten_json, repeat("{\"a\":", 10000) + "1" + repeat("}", 10000), false},
      {"json 128 levels", flatten_json, repeat("[", 128) + repeat("]", 128), true},
      {"json 129 levels", flatten_json, repeat("[", 129) + repeat("]", 129), false},
      {"yaml 10000 flow", flatten_yaml, repeat("[", 10000) + repeat("]", 10000), false},
      {"yaml 1000 block levels", flatten_yaml,
       [] {
         std::string s;
         // Line i is indented i spaces, so each `k:` nests inside the one before it, 1000 levels
         // deep.
         for (int i = 0; i < 1000; ++i) s += std::string(i, ' ') + "k:\n";
         return s;
       }(),
       false},
      {"yaml 128 levels", flatten_yaml, repeat("[", 128) + repeat("]", 128), true},
      {"yaml 129 levels", flatten_yaml, repeat("[", 129) + repeat("]", 129), false},
      {"yaml billion laughs", flatten_yaml, laughs, true},
      {"toml 10000 arrays", flatten_toml, "x = " + repeat("[", 10000) + repeat("]", 10000), false},
      {"toml 10000 dotted key", flatten_toml, repeat("a.", 10000) + "b = 1\n", false},
      {"toml 1000000 dotted key", flatten_toml, repeat("a.", 1000000) + "b = 1\n", false},
      {"toml 1000000 header", flatten_toml, "[" + repeat("a.", 1000000) + "b]\n", false},
      {"toml inline tables", flatten_toml,
       "x = " + repeat("{" + repeat("a.", 100) + "b = ", 200) + "1" + repeat("}", 200), false},
      {"toml 128 levels", flatten_toml, repeat("a.", 126) + "b = 1\n", true},
      {"toml 129 levels", flatten_toml, repeat("a.", 127) + "b = [1]\n", false},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    TALQConfig::Map map;
    EXPECT_EQ(c.flatten(c.text, map), c.parses) << c.name;
    // A bound on runaway cost (exponential or unbounded work), not a speed
    // target: sanitizer builds on a loaded machine take several seconds here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << c.name;
    // A refused document leaves the fresh map empty.
    if (!c.parses) {
      EXPECT_TRUE(map.empty()) << c.name;
    }
  }
  TALQConfig::Map map;
  ASSERT_TRUE(flatten_yaml(laughs, map));
  // a0.0 through a0.9, and nothing from a1 to a9.
  EXPECT_EQ(map.size(), 10u);  // the ten texts of a0; every alias stores nothing
  EXPECT_EQ(map.at("a0.9"), "lol");
}

// --- Environment rule ---------------------------------------------------------------

TEST(ConfigEnvironment, NameRule) {
  // clang-format off
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"TALQ_LOG__LEVEL", "log.level"},  {"TALQ_LOG__MAX_BYTES", "log.max_bytes"},
      {"TALQ_Log__Level", "log.level"},  {"TALQ_A____B", "a..b"},
      {"TALQ_A___B", "a._b"},            {"TALQ___X", ".x"},
      {"TALQ_X__", "x."},                {"TALQ_\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},
      {"TALQ_", std::nullopt},           {"talq_log__level", std::nullopt},
      {"TALQ", std::nullopt},            {"XTALQ_A", std::nullopt},
  };
  // clang-format on
  for (const auto& [name, key] : cases) EXPECT_EQ(environment_key(name), key) << name;
}

TEST(ConfigEnvironment, LoadReadsInjectedEnvironment) {
  auto env = std::make_shared<testing::FakeEnv>();
  // Only the exact uppercase TALQ_ prefix with a non-empty rest is read. A name or value that is
  // not valid UTF-8 is dropped, values are not trimmed, and of two equal names the later one wins.
  env->set_environment({{"TALQ_LOG__LEVEL", "debug"},
                        {"talq_x", "1"},
                        {"TALQ_", "lost"},
                        {"PATH", "/bin"},
                        {"TALQ_SPACE", "  kept  "},
                        {"TALQ_BAD\xff", "1"},
                        {"TALQ_BADVALUE", "\xff"},
                        {"TALQ_DUP", "first"},
                        {"TALQ_DUP", "second"}});
  // The injected environment replaces the process environment as the source of variables.
  TALQConfigManager manager(env);
  manager.add_environment_source();
  ASSERT_TRUE(manager.load());
  EXPECT_EQ(manager.config().map(),
            (TALQConfig::Map{{"log.level", "debug"}, {"space", "  kept  "}, {"dup", "second"}}));
}

TEST(ConfigEnvironment, ProcessEnvironmentByDefault) {
  ::setenv("TALQ_CFGTEST__PROBE", "on", 1);
  TALQConfigManager manager;
  manager.add_environment_source();
  // The variable is removed after the load, so the read below shows the value was captured when
  // `load` ran.
  ASSERT_TRUE(manager.load());
  ::unsetenv("TALQ_CFGTEST__PROBE");
  EXPECT_EQ(manager.get("cfgtest.probe"), "on");
}

// --- Loading files -------------------------------------------------------------------

class ConfigLoad : public ::testing::Test {
 protected:
  // Returns the written file's path, ready to pass to `add_file_source`.
  std::string write(const std::string& name, std::string_view content) {
    return testing::write_file(dir_ / name, content);
  }

  // Every manager gets a fake environment, so only the pairs named here are visible to its
  // environment source.
  static TALQConfigManager with_env(Pairs variables) {
    auto env = std::make_shared<testing::FakeEnv>();
    env->set_environment(std::move(variables));
    return TALQConfigManager(env);
  }

  testing::TempDir temp_{"talq_cfg"};
  // Declared after `temp_`, so the directory already exists when this member is initialised.
  fs::path dir_ = temp_.path();
};

TEST_F(ConfigLoad, LaterSourcesWin) {
  TALQConfigManager manager = with_env({{"TALQ_A", "env"}});
  // Sources are applied in the order they are added, so each later source overrides the earlier
  // ones. YAML keeps "1.0" as written, while TOML stores 1.0 as "1".
  manager.add_file_source(write("config/tqx.yaml", "a: yaml\nb: yaml\nc: yaml\ny: 1.0\n"));
  manager.add_file_source(write("config/tqx.yml", "\n"));
  manager.add_file_source(write("config/tqx.toml", "b = \"toml\"\nx = 1.0\n"));
  manager.add_file_source(write("config/tqx.json", R"({"c": "json", "n": 1e2})"));
  // A missing file is skipped without failing the load.
  manager.add_file_source((dir_ / "missing.json").string());
  manager.add_environment_source();
  // The environment source is added last, so TALQ_A replaces the YAML value of a.
  ASSERT_TRUE(manager.load());
  EXPECT_EQ(manager.config().map(),
            (TALQConfig::Map{{"a", "env"}, {"b", "toml"}, {"c", "json"}, {"y", "1.0"}, {"x", "1"}, {"n", "100.0"}}));
}

TEST_F(ConfigLoad, EmptyAndMissingSources) {
  TALQConfigManager none = with_env({});
  ASSERT_TRUE(none.load());
  EXPECT_EQ(none.config().len(), 0u);

  TALQConfigManager missing = with_env({});
  missing.add_file_source((dir_ / "nope" / "tqx.json").string());
  // A path with an embedded NUL is treated like a missing file.
  missing.add_file_source(std::string("a\0b.json", 8));
  ASSERT_TRUE(missing.load());
  EXPECT_EQ(missing.config().len(), 0u);
}

TEST_F(ConfigLoad, ExtensionChoosesReader) {
  TALQConfigManager manager = with_env({});
  // The extension is matched case-insensitively; "json5", a bare name and a name that is only
  // ".json" are ignored, while "..json" is read.
  manager.add_file_source(write("settings.JSON", R"({"upper": 1})"));
  manager.add_file_source(write("settings.json5", R"({"five": 1})"));
  manager.add_file_source(write("settings", R"({"bare": 1})"));
  manager.add_file_source(write(".json", R"({"hidden": 1})"));
  manager.add_file_source(write("..json", R"({"dots": 1})"));
  // A parse error in one file drops only that file; the source after it is still applied.
  manager.add_file_source(write("broken.json", R"({"broken": )"));
  manager.add_file_source(write("after.toml", "after = 1\n"));
  ASSERT_TRUE(manager.load());
  EXPECT_EQ(manager.config().map(), (TALQConfig::Map{{"upper", "1"}, {"dots", "1"}, {"after", "1"}}));
}

TEST_F(ConfigLoad, UnreadableFilesFailAndKeepTheStore) {
  TALQConfigManager manager = with_env({});
  manager.add_file_source(write("good.json", R"({"a": "first"})"));
  ASSERT_TRUE(manager.load());

  struct Case {
    std::string path;
    const char* message;
  };
  fs::create_directories(dir_ / "adir.json");
  // A directory, or text that is not valid UTF-8 (including the overlong C0 80 and an encoded
  // surrogate), fails the whole load with an Io error.
  const Case cases[] = {
      {(dir_ / "adir.json").string(), "IO error: Is a directory (os error 21)"},
      {write("bad.yaml", "a: \xff\n"), "IO error: stream did not contain valid UTF-8"},
      {write("bad.txt", "\xc0\x80"), "IO error: stream did not contain valid UTF-8"},
      {write("surrogate.json", "\"\xed\xa0\x80\""), "IO error: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    TALQConfigManager copy = manager;  // shares the store
    copy.add_file_source(c.path);
    // A valid source after the bad one shows that nothing from this load reaches the store.
    copy.add_file_source(write("later.json", R"({"later": 1})"));
    const auto result = copy.load();
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind(), TALQErrorKind::Io);
    EXPECT_EQ(result.error().display(), c.message);
    // The shared store keeps the map from the earlier successful load.
    EXPECT_EQ(manager.config().map(), (TALQConfig::Map{{"a", "first"}}));
  }
}

TEST_F(ConfigLoad, FifosAndDevicesAreRefusedWithoutWaiting) {
  const fs::path fifo = dir_ / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir_ / "endless.json";
  // The symlink is followed, so the check sees the character device /dev/zero; reading it would
  // never reach end of file.
  fs::create_symlink("/dev/zero", device);
  for (const auto& [path, message] : {std::pair{fifo, "IO error: not a regular file (a FIFO)"},
                                      std::pair{device, "IO error: not a regular file (a character device)"}}) {
    TALQConfigManager manager = with_env({});
    manager.add_file_source(path.string());
    const auto loaded = manager.load();
    ASSERT_FALSE(loaded) << path;
    EXPECT_EQ(loaded.error().display(), message);
  }
}

// Each key is about 127 × 1,001 ≈ 127,000 bytes long, so 20,000 of them come to roughly 2.5 GB.
// That is far above the 67,108,864-byte limit.
TEST_F(ConfigLoad, WhatOneFileMayFlattenToIsBounded) {
  // 127 levels of 1,000-byte keys over 20,000 leaves: a few hundred
  // kilobytes of text whose keys would repeat the 127 kB prefix 20,000 times.
  const std::string key(1000, 'k');
  std::string json, toml = "[", yaml;
  for (int level = 0; level < 127; ++level) {
    json += "{\"" + key + "\":";
    toml += (level ? "." : "") + key;
    yaml += std::string(level, ' ') + key + ":\n";
  }
  // The 127 keyed objects plus this leaf object make 128 opening braces, closed on the next line.
  json += "{";
  toml += "]\n";
  for (int leaf = 0; leaf < 20000; ++leaf) {
    json += (leaf ? ",\"x" : "\"x") + std::to_string(leaf) + "\":1";
    toml += "x" + std::to_string(leaf) + " = 1\n";
    yaml += std::string(127, ' ') + "x" + std::to_string(leaf) + ": 1\n";
  }
  json += std::string(128, '}');

  TALQConfigManager manager = with_env({});
  manager.add_file_source(write("small.json", R"({"kept": 1})"));
  ASSERT_TRUE(manager.load());
  for (const auto& [name, text] :
       {std::pair{"deep.json", &json}, std::pair{"deep.toml", &toml}, std::pair{"deep.yaml", &yaml}}) {
    TALQConfigManager copy = manager;  // shares the store
    const std::string path = write(name, *text);
    copy.add_file_source(path);
    const auto loaded = copy.load();
    ASSERT_FALSE(loaded) << name;
    // The limit error is a configuration error naming the path, and the shared store keeps its
    // earlier map.
    EXPECT_EQ(loaded.error().display(),
              "Configuration error: " + path + " flattens to more than 67108864 bytes of keys and values");
    EXPECT_EQ(manager.config().map(), (TALQConfig::Map{{"kept", "1"}})) << name;
  }
}

TEST_F(ConfigLoad, CopiesShareTheStoreNotTheSources) {
  TALQConfigManager manager = with_env({});
  manager.add_file_source(write("a.json", R"({"a": 1})"));
  TALQConfigManager copy = manager;
  copy.add_file_source(write("b.json", R"({"b": 2})"));
  // A copy gets its own source list, so adding to the copy leaves the original with one source.
  EXPECT_EQ(manager.sources().size(), 1u);
  ASSERT_TRUE(copy.load());
  // The copy's load wrote into the store both managers share.
  EXPECT_EQ(manager.get("b"), "2");
  // Each load replaces the whole map: keys no source provides disappear.
  ASSERT_TRUE(manager.load());
  EXPECT_EQ(copy.get("b"), std::nullopt);
  EXPECT_EQ(copy.get("a"), "1");
}

TEST_F(ConfigLoad, ReadersSeeWholeMapsDuringLoads) {
  std::string small = "{", big = "{";
  for (int i = 0; i < 500; ++i) big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  small += "\"k0\":1}";
  big += "}";
  // Two managers over one store: `a` loads one key, its copy 500.
  TALQConfigManager a = with_env({});
  a.add_file_source(write("small.json", small));
  TALQConfigManager big_loader = a;
  big_loader.add_file_source(write("big.json", big));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      // The loads alternate: even rounds store 500 keys (k0 from both files, k1 to k499 from the
      // big one), odd rounds store just k0.
      ASSERT_TRUE(i % 2 ? a.load() : big_loader.load());
    }
    stop = true;
  });
  while (!stop) {
    const std::size_t n = a.config().len();
    // Zero before the first load finishes, then only whole maps. A reader running during a load
    // must see either the old map or the new one.
    ASSERT_TRUE(n == 0 || n == 1 || n == 500) << n;  // never a partial map
  }
  // The join follows the reader loop, which exits once `stop` is set, so an ASSERT failure in the
  // writer ends the test without blocking it.
  writer.join();
}

}  // namespace
}  // namespace talq
