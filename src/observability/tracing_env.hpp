// What the tracer takes from its surroundings: the wall clock, the calling
// thread's random numbers and fresh ids. Production code uses system();
// tests derive from TracingEnv and override what they need to fix, so
// sampling decisions and timestamps become predictable. Implementations must
// be safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "observability/trace_id.hpp"

namespace talq {

class TracingEnv {
 public:
  virtual ~TracingEnv() = default;

  // Nanoseconds since the Unix epoch; negative when the clock reads before it.
  virtual std::int64_t now_nanos();
  // A uniformly distributed value from a generator of the calling thread.
  virtual std::uint64_t random_u64();
  virtual TALQUuid new_id();

  // The process-wide system environment.
  static std::shared_ptr<TracingEnv> system();
};

}  // namespace talq
