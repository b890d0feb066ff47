// The host:port text shared by the Redis client and the health check (their
// connecting is tested through them).
#include <gtest/gtest.h>

#include "base/net/host_port.hpp"

namespace talq::net {
namespace {

TEST(HostPortTest, SplitsEveryForm) {
  const struct {
    std::string_view text;
    std::string_view host;
    std::optional<std::string_view> port;
    bool bracketed;
  } cases[] = {
      {"h", "h", std::nullopt, false},      {"h:6379", "h", "6379", false},  {"h:", "h", "", false},
      {"::1:80", "::1", "80", false},  // the last colon ends the host
      {"[::1]", "::1", std::nullopt, true}, {"[::1]:80", "::1", "80", true}, {"[]:80", "", "80", true},
      {"", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A missing port is nullopt while a trailing colon gives an empty port, and even the empty
    // text splits successfully into an empty host.
    auto split = split_host_port(c.text);
    ASSERT_TRUE(split) << c.text;
    EXPECT_EQ(split->host, c.host) << c.text;
    EXPECT_EQ(split->port, c.port) << c.text;
    EXPECT_EQ(split->bracketed, c.bracketed) << c.text;
  }
  // These two bracket errors are what split_host_port reports here; an empty port after a colon is
  // not rejected at this stage.
  EXPECT_EQ(split_host_port("[::1").error(), HostPortError::UnclosedBracket);
  EXPECT_EQ(split_host_port("[::1]80").error(), HostPortError::TextAfterBracket);
}

// parse_port accepts leading zeros but no sign, whitespace or non-ASCII digits, and any value
// above 65535, even one far past 64 bits, gives nullopt instead of wrapping.
TEST(HostPortTest, PortsAreAsciiDigitsUpTo65535) {
  // clang-format off
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},           {"65535", 65535},         {"006379", 6379},        {"65536", std::nullopt},
      {"", std::nullopt}, {"+1", std::nullopt},     {" 1", std::nullopt},    {"1 ", std::nullopt},
      {"-1", std::nullopt}, {"99999999999999999999", std::nullopt}, {"\xD9\xA1", std::nullopt},
  };
  // clang-format on
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
  EXPECT_TRUE(is_host_name_text("my-host_1.example"));
  for (std::string_view bad : {"a b", "a/b", "a@b", "a%b", "::1", "h\xC3\xA9"})
    EXPECT_FALSE(is_host_name_text(bad)) << bad;
  // The explicit length 3 keeps the embedded NUL, which must be rejected just as the space, slash
  // and non-ASCII bytes above are.
  EXPECT_FALSE(is_host_name_text(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace talq::net
