/*
 * Maps each log level to an upper-case or lower-case name and parses a name back to a level.
 * Parsing ignores ASCII case and takes "warning" as well as "warn".
 */
#include "log/log_config.hpp"

namespace talq {
namespace {

constexpr std::array<std::string_view, 4> kUpperNames = {"DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::array<std::string_view, 4> kLowerNames = {"debug", "info", "warn", "error"};

// Only ASCII A to Z are folded. Any other byte, including parts of UTF-8 sequences, passes through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The enum's value is the index, so the level must be one of the four values 0 to 3 that the
// tables hold.
std::string_view log_level_name(TALQLogLevel level) { return kUpperNames[static_cast<std::size_t>(level)]; }

std::string_view log_level_lower_name(TALQLogLevel level) { return kLowerNames[static_cast<std::size_t>(level)]; }

std::optional<TALQLogLevel> parse_log_level(std::string_view name) {
  // Longest accepted name is "warning"; anything longer cannot match.
  if (name.size() > 7) return std::nullopt;
  // The copy is lowered so the caller's view stays untouched. For example, "WaRnInG" becomes
  // "warning" and returns Warn.
  std::string lower(name);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "debug") return TALQLogLevel::Debug;
  if (lower == "info") return TALQLogLevel::Info;
  if (lower == "warn" || lower == "warning") return TALQLogLevel::Warn;
  if (lower == "error") return TALQLogLevel::Error;
  return std::nullopt;
}

}  // namespace talq
