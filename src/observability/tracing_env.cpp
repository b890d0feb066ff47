/*
 * Default environment: wall-clock nanoseconds, a per-thread 64-bit Mersenne Twister seeded once
 * from four random_device draws, and version-4 UUIDs.
 */
#include "observability/tracing_env.hpp"

#include <chrono>
#include <random>

namespace talq {

std::int64_t TracingEnv::now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t TracingEnv::random_u64() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator();
}

TALQUuid TracingEnv::new_id() { return TALQUuid::generate_v4(); }

std::shared_ptr<TracingEnv> TracingEnv::system() {
  // A function-local static, so it is built once, thread-safely, and every call shares the same
  // instance.
  static const std::shared_ptr<TracingEnv> env = std::make_shared<TracingEnv>();
  return env;
}

}  // namespace talq
