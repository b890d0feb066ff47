// Circuit-breaker settings, state names, metrics record and the breaker.
//
// TALQCircuitBreaker is a small handle: copies share one state record, two
// breakers made by separate new() calls never do. The record is created
// Closed with zero counters and its last state change at the moment of
// creation; no operation of the system moves it afterwards (there are no
// transitions), so it is read by tests and diagnostics only. Any thread may
// read it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/rw_cell.hpp"

namespace talq {

struct TALQCircuitBreakerConfig {
  std::uint32_t failure_threshold = 5;
  std::uint32_t success_threshold = 3;
  std::uint64_t timeout_seconds = 60;
  std::uint64_t monitoring_period_seconds = 30;
};

enum class TALQCircuitBreakerState : std::uint8_t { Closed, Open, HalfOpen };
inline constexpr std::array<std::string_view, 3> kCircuitBreakerStateNames = {"Closed", "Open", "HalfOpen"};

// A metrics snapshot; the state is free text (it need not name a state).
struct CircuitBreakerMetrics {
  std::string state;
  std::uint64_t failure_count = 0;
  std::uint64_t success_count = 0;
  std::uint64_t consecutive_failures = 0;
  std::uint64_t consecutive_successes = 0;
};

struct TALQCircuitBreakerSharedState {
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit TALQCircuitBreakerSharedState(TimePoint created) : last_state_change(created) {}

  RwCell<TALQCircuitBreakerState> state{TALQCircuitBreakerState::Closed};
  RwCell<std::optional<TimePoint>> last_failure_time;
  RwCell<TimePoint> last_state_change;
  std::atomic<std::uint64_t> failure_count{0};
  std::atomic<std::uint64_t> success_count{0};
  std::atomic<std::uint64_t> consecutive_failures{0};
  std::atomic<std::uint64_t> consecutive_successes{0};
};

class TALQCircuitBreaker {
 public:
  // A new state record (Closed, counters 0, last change = now, from the
  // caller's monotonic clock) and a copy of the settings.
  static TALQCircuitBreaker create(TALQCircuitBreakerConfig config, TALQCircuitBreakerSharedState::TimePoint now);

  const TALQCircuitBreakerConfig& config() const { return config_; }
  const std::shared_ptr<TALQCircuitBreakerSharedState>& shared_state() const { return shared_state_; }

  // The counters and the state's name, read one by one.
  CircuitBreakerMetrics metrics() const;

 private:
  TALQCircuitBreaker(std::shared_ptr<TALQCircuitBreakerSharedState> state, TALQCircuitBreakerConfig config)
      : shared_state_(std::move(state)), config_(config) {}

  std::shared_ptr<TALQCircuitBreakerSharedState> shared_state_;
  TALQCircuitBreakerConfig config_;
};

}  // namespace talq
