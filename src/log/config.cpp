/*
 * Names and parses log levels, and builds a TALQLogConfig from the `log.*` configuration keys. The
 * name tables are indexed by a level's numeric code. The public setters reject bad values, either
 * with an error or by returning false. from_config instead skips any value it cannot use and keeps
 * the default.
 */
#include "log/config.hpp"

#include "base/ascii.hpp"
#include "config/config.hpp"

namespace talq {
namespace {

// Both tables follow the enum codes, Debug 0 to Error 3, so index = code.
constexpr std::array<std::string_view, 4> kUpperNames = {"DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::array<std::string_view, 4> kLowerNames = {"debug", "info", "warn", "error"};

}  // namespace

std::string_view log_level_name(TALQLogLevel level) { return kUpperNames[static_cast<std::size_t>(level)]; }

std::string_view log_level_lower_name(TALQLogLevel level) { return kLowerNames[static_cast<std::size_t>(level)]; }

std::optional<TALQLogLevel> parse_log_level(std::string_view name) {
  // Longest accepted name is "warning"; anything longer cannot match.
  if (name.size() > 7) return std::nullopt;
  // Lowercasing first lets "WARNING" or "Info" match.
  const std::string lower = ascii_lowercase(name);
  if (lower == "debug") return TALQLogLevel::Debug;
  if (lower == "info") return TALQLogLevel::Info;
  if (lower == "warn" || lower == "warning") return TALQLogLevel::Warn;
  if (lower == "error") return TALQLogLevel::Error;
  return std::nullopt;
}

TALQResult<> TALQLogConfig::set_level_name(std::string_view name) {
  const auto parsed = parse_log_level(name);
  if (!parsed) return fail(TALQError::InvalidInput("Invalid log level: " + std::string(name)));
  level = *parsed;
  return {};
}

bool TALQLogConfig::set_sampling_default(double value) {
  // The range check runs after narrowing to float, so 1.0000000001 rounds to 1.0f and is accepted.
  const auto rate = static_cast<float>(value);
  // NaN fails both comparisons, so it is refused too.
  if (!(rate >= 0.0f && rate <= 1.0f)) return false;
  sampling_default = rate;
  return true;
}

TALQLogConfig TALQLogConfig::from_config(const TALQConfig& config) {
  TALQLogConfig out;
  if (const std::string* level = config.find("log.level")) {
    // Unlike set_level_name, an unknown level here is skipped silently and Info stays.
    if (auto parsed = parse_log_level(*level)) out.level = *parsed;
  }
  if (auto rate = config.get_f32("log.sampling_default")) {
    // Clamped into [0, 1]; a NaN passes as it is and keeps nothing later.
    out.sampling_default = *rate < 0.0f ? 0.0f : (*rate > 1.0f ? 1.0f : *rate);
  }
  if (const std::string* name = config.find("log.file_name"); name && !name->empty()) out.file_name = *name;
  // Only a four-character value equal to "json" in any case turns JSON on; any other value, "text"
  // included, leaves text lines.
  if (const std::string* format = config.find("log.file_format"); format && format->size() == 4) {
    if (ascii_iequals(*format, "json")) out.json_format = true;
  }
  if (const std::string* when = config.find("log.rotate_when"); when && !when->empty()) out.rotate_when = *when;
  // A zero here is ignored, so the default 10485760 stays and rotation cannot be switched off
  // through this key.
  if (auto max = config.get_u64("log.max_bytes"); max && *max != 0) out.max_bytes = *max;
  if (auto on = config.get_bool("log.console_enabled")) out.console_enabled = *on;
  if (auto on = config.get_bool("log.file_enabled")) out.file_enabled = *on;
  return out;
}

}  // namespace talq
