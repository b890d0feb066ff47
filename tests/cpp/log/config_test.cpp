/*
 * Tests log-level parsing and TALQLogConfig::from_config, which reads the "log.*" keys from a
 * TALQConfig and keeps each field's default when the key is missing or its value cannot be used.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "log/config.hpp"

namespace talq {
namespace {

// Sets each pair on a fresh TALQConfig, then converts it the way the application does.
TALQLogConfig from(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  TALQConfig config;
  for (const auto& [k, v] : pairs) config.set(k, v);
  return TALQLogConfig::from_config(config);
}

TEST(LogLevel, NamesAndOrder) {
  EXPECT_LT(TALQLogLevel::Debug, TALQLogLevel::Info);
  EXPECT_LT(TALQLogLevel::Warn, TALQLogLevel::Error);
  EXPECT_EQ(log_level_name(TALQLogLevel::Warn), "WARN");
  EXPECT_EQ(log_level_lower_name(TALQLogLevel::Error), "error");
  // Parsing ignores case and accepts "warning" for Warn. Surrounding spaces are not trimmed, so "
  // info" and the empty string fail.
  EXPECT_EQ(parse_log_level("WaRnInG"), TALQLogLevel::Warn);
  EXPECT_EQ(parse_log_level(" info"), std::nullopt);
  EXPECT_EQ(parse_log_level(""), std::nullopt);
}

TEST(LogConfig, EmptyConfigurationGivesTheDefaults) {
  // Only an unrelated key is set, so every field keeps its default.
  const TALQLogConfig c = from({{"other.key", "x"}});
  EXPECT_EQ(c.level, TALQLogLevel::Info);
  EXPECT_EQ(c.sampling_default, 1.0f);
  EXPECT_EQ(c.file_name, "tqx.log");
  EXPECT_FALSE(c.json_format);
  EXPECT_EQ(c.rotate_when, "size");
  EXPECT_EQ(c.max_bytes, 10485760u);
  EXPECT_TRUE(c.console_enabled);
  EXPECT_TRUE(c.file_enabled);
}

TEST(LogConfig, ReadsEachKeyAndKeepsDefaultsForUnusableValues) {
  struct LevelCase {
    std::string text;
    TALQLogLevel level;
  };
  for (const auto& [text, level] : std::vector<LevelCase>{{"warning", TALQLogLevel::Warn},
                                                          {"Warning", TALQLogLevel::Warn},
                                                          {"WARN", TALQLogLevel::Warn},
                                                          {"debug", TALQLogLevel::Debug},
                                                          {"ERROR", TALQLogLevel::Error},
                                                          {" info", TALQLogLevel::Info},
                                                          {"trace", TALQLogLevel::Info},
                                                          {"", TALQLogLevel::Info}}) {
    // Unusable text keeps Info. " info" comes out as Info only through that default, because
    // parse_log_level rejects it.
    EXPECT_EQ(from({{"log.level", text}}).level, level) << text;
  }

  // Rates are clamped into [0, 1]: 1.5 becomes 1, and -2 and -inf become 0. Text that is not a
  // number, such as "abc", keeps the default of 1.
  for (const auto& [text, rate] : std::vector<std::pair<std::string, float>>{
           {"1.5", 1.0f}, {"-2", 0.0f}, {"0.25", 0.25f}, {"abc", 1.0f}, {"-inf", 0.0f}}) {
    EXPECT_EQ(from({{"log.sampling_default", text}}).sampling_default, rate) << text;
  }
  // "nan" is read as NaN and passes the clamp unchanged.
  EXPECT_TRUE(std::isnan(from({{"log.sampling_default", "nan"}}).sampling_default));

  // Zero and negative sizes keep the default. Spaces around a number are trimmed, so " 2048 "
  // gives 2048, unlike level names.
  EXPECT_EQ(from({{"log.max_bytes", "0"}}).max_bytes, 10485760u);
  EXPECT_EQ(from({{"log.max_bytes", " 2048 "}}).max_bytes, 2048u);
  EXPECT_EQ(from({{"log.max_bytes", "-1"}}).max_bytes, 10485760u);

  // Only the word json in any case turns JSON on. "jsonl", " json" and the empty string do not.
  EXPECT_TRUE(from({{"log.file_format", "JSON"}}).json_format);
  for (const char* text : {"jsonl", "text", " json", ""}) EXPECT_FALSE(from({{"log.file_format", text}}).json_format);

  // An empty name or rotate_when keeps its default, while any other text is taken as given.
  EXPECT_EQ(from({{"log.file_name", ""}}).file_name, "tqx.log");
  EXPECT_EQ(from({{"log.file_name", "app.log"}}).file_name, "app.log");
  EXPECT_EQ(from({{"log.rotate_when", ""}}).rotate_when, "size");
  EXPECT_EQ(from({{"log.rotate_when", "daily"}}).rotate_when, "daily");

  // Unrecognized flag text such as "maybe" or "2" keeps the default true. "off" and " NO "
  // (trimmed, any case) turn the output off.
  EXPECT_TRUE(from({{"log.console_enabled", "maybe"}}).console_enabled);
  EXPECT_FALSE(from({{"log.console_enabled", "off"}}).console_enabled);
  EXPECT_FALSE(from({{"log.file_enabled", " NO "}}).file_enabled);
  EXPECT_TRUE(from({{"log.file_enabled", "2"}}).file_enabled);
}

}  // namespace
}  // namespace talq
