/*
 * Routes log records through one process-wide sink and level filter held in a FacadeState that is
 * never destroyed. set_sink swaps the sink under the mutex and sets has_sink, so log and enabled
 * return after one atomic load when no sink is installed. Otherwise they check the facade's level,
 * copy the sink pointer under the mutex, and ask the sink's own filter before write.
 */
#include "base/log_facade.hpp"

#include <atomic>
#include <mutex>

namespace talq::logging {
namespace {

struct FacadeState {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;         // guarded by mutex
  std::atomic<bool> has_sink{false};  // lets the common case skip the mutex
  std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Trace)};
};

// Never destroyed: background threads may still log while the process exits.
FacadeState& state() {
  static FacadeState* instance = new FacadeState;
  return *instance;
}

// The copy made under the lock keeps the sink alive for the caller even if set_sink replaces it
// meanwhile.
std::shared_ptr<Sink> current_sink() {
  FacadeState& s = state();
  std::lock_guard lock(s.mutex);
  return s.sink;
}

bool passes_max_level(Level level) {
  // Example: with the maximum at Info (3), Warn (2) passes and Debug (4) does not.
  return static_cast<std::uint8_t>(level) <= state().max_level.load(std::memory_order_relaxed);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the listed levels.
  return "TRACE";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  FacadeState& s = state();
  std::lock_guard lock(s.mutex);
  // Set under the same mutex as the swap; the release store pairs with the acquire loads in
  // enabled and log.
  s.has_sink.store(sink != nullptr, std::memory_order_release);
  std::swap(s.sink, sink);
  // The swap leaves the previous sink in the parameter, so that is what is returned.
  return sink;
}

void set_max_level(Level level) {
  state().max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(state().max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  if (!state().has_sink.load(std::memory_order_acquire) || !passes_max_level(level)) return false;
  const std::shared_ptr<Sink> sink = current_sink();
  return sink != nullptr && sink->enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message) {
  if (!state().has_sink.load(std::memory_order_acquire) || !passes_max_level(level)) return;
  const std::shared_ptr<Sink> sink = current_sink();
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write(Record{level, target, message});
}

}  // namespace talq::logging
