// The logging facade: the one place where components hand diagnostic records
// (level, target, message) to whatever sink the embedding program installed.
//
// The system itself installs no sink, so by default every record is dropped
// after one atomic load; tests install a capturing sink and assert on what
// arrives. Components name their target after their module path
// ("talq::cache"); the logger's console output uses "talq::log".
//
// It sits in base, apart from the logger (log/), so that a component can log
// without linking the logger's configuration, files and parsers.
//
// Every function may be called from any thread. A sink is called on the
// logging thread, possibly on several threads at once, and must not install
// or remove sinks from inside write().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace talq::logging {

// Most severe first, so "level <= max level" passes the filter.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // The sink's own filter, asked before the message is built.
  virtual bool enabled(Level level, std::string_view target) const {
    (void)level;
    (void)target;
    return true;
  }
  virtual void write(const Record& record) = 0;
};

// Installs `sink` for every thread and returns the one it replaces; nullptr
// removes the current sink.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// The facade's own level filter, applied before the sink's; Trace (let
// everything through to the sink) until changed.
void set_max_level(Level level);
Level max_level();

// Whether a record of this level and target would reach a sink.
bool enabled(Level level, std::string_view target);

// Hands one record to the sink, if any and if it passes both filters.
void log(Level level, std::string_view target, std::string_view message);

// Formats the message only when the record would reach a sink.
template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  const std::string message = fmt::format(format, std::forward<Args>(args)...);
  log(level, target, message);
}

}  // namespace talq::logging
