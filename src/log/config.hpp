// Log levels and the logger's settings record, TALQLogConfig.
//
// Plain values with no I/O: the application builder keeps a copy of a
// TALQLogConfig (from Python or from the `log.*` configuration keys) and the
// logger copies the fields it needs when it is created.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/enum_table.hpp"
#include "base/error.hpp"

namespace talq {

class TALQConfig;

// Ordered by severity; the numeric value is the level's code.
enum class TALQLogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// The variants' own names, as the Python class attributes spell them.
inline constexpr std::array<std::string_view, 4> kLogLevelNames = {"Debug", "Info", "Warn", "Error"};
static_assert(covers_enum<TALQLogLevel::Error>(kLogLevelNames));

// "DEBUG", "INFO", "WARN", "ERROR": the name in log lines and record fields.
std::string_view log_level_name(TALQLogLevel level);
// "debug", "info", "warn", "error": the name Python reads back.
std::string_view log_level_lower_name(TALQLogLevel level);
// Case-insensitive (ASCII) name: debug, info, warn or warning, error. No
// trimming; anything else is absent.
std::optional<TALQLogLevel> parse_log_level(std::string_view name);

struct TALQLogConfig {
  TALQLogLevel level = TALQLogLevel::Info;
  float sampling_default = 1.0f;       // keep-probability for targets without a fixed rate
  std::string file_name = "tqx.log";   // in the data root's "logs" directory
  bool json_format = false;            // one JSON object per record instead of a text line
  std::string rotate_when = "size";    // only "size" (any ASCII case) turns rotation on
  std::uint64_t max_bytes = 10485760;  // rotation threshold; 0 turns rotation off
  bool console_enabled = true;         // hand each line to the logging facade
  bool file_enabled = true;            // append lines to the log file

  // Reads the `log.*` keys over the defaults; an absent, unparsable or
  // unsuitable value leaves the default. Never fails.
  static TALQLogConfig from_config(const TALQConfig& config);

  // Setters with the checks of the settings' public face. A name that
  // parse_log_level refuses is InvalidInput("Invalid log level: {name}").
  TALQResult<> set_level_name(std::string_view name);
  // False (and no change) outside [0.0, 1.0] or for NaN, checked at float
  // precision.
  bool set_sampling_default(double value);
};

}  // namespace talq
