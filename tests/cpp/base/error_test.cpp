/*
 * Pins the text forms of TALQError. For every listed case, display() and fmt formatting must
 * agree, and debug() gives a variant-shaped form whose strings go through debug_quote. The errno
 * and error_code converters keep the system message together with its number. The last test walks
 * every TALQErrorKind by index through error_variant_info, so the kind enum and the variant table
 * must keep the same order and the size kErrorKindCount.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.hpp"

namespace talq {
namespace {

TEST(ErrorDisplay, EveryVariantUsesItsFixedForm) {
  struct Case {
    TALQError error;
    const char* display;
  };
  // The edge cases include a one-element cycle and an empty cycle, which show no arrow; the empty
  // one leaves just the space after the colon. Other shows its text alone, unquoted and unescaped,
  // so an empty Other displays as an empty string.
  const Case cases[] = {
      {TALQError::Io("disk"), "IO error: disk"},
      {TALQError::Config("x"), "Configuration error: x"},
      {TALQError::DeviceAllocationFailed("gpu0", "busy"), "Device allocation failed for gpu0: busy"},
      {TALQError::MissingDependency("api", "db"), "Module api depends on missing module: db"},
      {TALQError::ModuleInitFailed("api", "timeout"), "Module initialization failed for api: timeout"},
      {TALQError::CircularDependency({"a", "b", "a"}), "Circular dependency detected: a -> b -> a"},
      {TALQError::CircularDependency({"a"}), "Circular dependency detected: a"},
      {TALQError::CircularDependency({}), "Circular dependency detected: "},
      {TALQError::Other(""), ""},
      {TALQError::Other("plain \"text\"\n"), "plain \"text\"\n"},
      {TALQError::HttpClientError("t"), "HTTP client error: t"},
      {TALQError::Queue("q"), "Queue error: q"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // fmt::format goes through the formatter for TALQError, which has to give exactly the same
    // text as display().
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(ErrorDebug, QuotesAndEscapesTexts) {
  // The escape byte is written in brace form while quote and newline get backslash escapes; tuple
  // variants render as Name(...), struct variants as Name { field: ... }.
  EXPECT_EQ(TALQError::Io("a\"b\n\x1b").debug(), R"(Io("a\"b\n\u{1b}"))");
  EXPECT_EQ(TALQError::ModuleInitFailed("api", "timeout").debug(),
            R"(ModuleInitFailed { module_name: "api", reason: "timeout" })");
  EXPECT_EQ(TALQError::CircularDependency({"a", "b"}).debug(), R"(CircularDependency { modules: ["a", "b"] })");
  EXPECT_EQ(TALQError::CircularDependency({}).debug(), R"(CircularDependency { modules: [] })");
  EXPECT_EQ(TALQError::DeviceNotFound("d").debug(), R"(DeviceNotFound { device_id: "d" })");
}

TEST(ErrorDebug, QuotingTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"it's", R"("it's")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\r\t", R"("\r\t")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable non-ASCII stays
      {"\xe2\x80\x8b", R"("\u{200b}")"},             // zero-width space (format)
      {"\xcc\x81", R"("\u{301}")"},                  // combining acute accent
      {"\xc2\xa0", R"("\u{a0}")"},                   // no-break space
      {"\xe2\x80\xa8", R"("\u{2028}")"},             // line separator
      {"\xff", R"("\u{fffd}")"},                     // not UTF-8
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
  };
  // Streaming the raw text makes gtest print the input of a failing row; the NUL row is built with
  // explicit length 5 so the zero byte survives, and debug_quote shows it as \0 rather than in
  // brace form.
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quote(text), quoted) << text;
}

TEST(ErrorConversion, MissingFileKeepsTheSystemText) {
  // The expected text fixes ENOENT at 2 and the system message, so it holds where the C library
  // gives those; both converters produce the message followed by (os error N).
  EXPECT_EQ(io_error_from_errno(ENOENT).display(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(io_error(std::error_code(ENOENT, std::generic_category())).display(),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(serialization_error("bad json").display(), "Serialization error: bad json");
}

TEST(ErrorVariants, TableMatchesTheKindOrder) {
  EXPECT_EQ(error_variant_info(TALQErrorKind::Io).name, "Io");
  EXPECT_EQ(error_variant_info(TALQErrorKind::Queue).name, "Queue");
  EXPECT_EQ(error_variant_info(TALQErrorKind::Other).snake_name, "other");
  EXPECT_EQ(error_variant_info(TALQErrorKind::HttpClientError).snake_name, "http_client_error");
  std::size_t tuples = 0;
  // Casting each index below kErrorKindCount assumes the kinds are numbered 0 to count-1 with no
  // gaps; is_tuple() adds 1 when true, and 18 kinds must be tuple variants.
  for (std::size_t i = 0; i < kErrorKindCount; ++i)
    tuples += error_variant_info(static_cast<TALQErrorKind>(i)).is_tuple();
  EXPECT_EQ(tuples, 18u);
}

}  // namespace
}  // namespace talq
