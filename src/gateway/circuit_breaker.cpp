/*
 * Builds a breaker around a new shared state record and reads that record back as a snapshot of
 * the state's name and four counters.
 */
#include "gateway/circuit_breaker.hpp"

namespace talq {

TALQCircuitBreaker TALQCircuitBreaker::create(TALQCircuitBreakerConfig config,
                                              TALQCircuitBreakerSharedState::TimePoint now) {
  return TALQCircuitBreaker(std::make_shared<TALQCircuitBreakerSharedState>(now), config);
}

CircuitBreakerMetrics TALQCircuitBreaker::metrics() const {
  const auto& s = *shared_state_;
  // Five separate relaxed reads, so the fields need not come from one moment.
  return {
      std::string(kCircuitBreakerStateNames[static_cast<std::size_t>(s.state.get())]),
      s.failure_count.load(std::memory_order_relaxed),
      s.success_count.load(std::memory_order_relaxed),
      s.consecutive_failures.load(std::memory_order_relaxed),
      s.consecutive_successes.load(std::memory_order_relaxed),
  };
}

}  // namespace talq
