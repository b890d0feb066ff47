// TALQSystemTime: a point on the wall clock as whole seconds since the Unix
// epoch plus nanoseconds, the way the kernel reports it. Queue messages carry
// one as their timestamp; devices as their last sign of life, and resource
// allocations as their start and expiry.
//
// Seconds are signed, so a clock set before the epoch can be held (a queue
// message with such a time cannot be encoded). Differences are exact at
// nanosecond precision. The texts below have four-digit years, which holds
// for the years 1 to 9999 (kMinSecs to kMaxSecs); add_seconds never goes past
// kMaxSecs. Plain value; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace talq {

class Env;

struct TALQSystemTime {
  std::int64_t secs = 0;    // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;  // 0 to 999'999'999

  static constexpr std::int64_t kMinSecs = -62135596800;  // 0001-01-01T00:00:00
  static constexpr std::int64_t kMaxSecs = 253402300799;  // 9999-12-31T23:59:59

  // Floor division, so a time before the epoch keeps nanos in range.
  static TALQSystemTime from_unix_nanos(std::int64_t nanos);
  // The Env's wall clock.
  static TALQSystemTime now(const Env& env);

  friend auto operator<=>(const TALQSystemTime&, const TALQSystemTime&) = default;
};

// later - earlier, in nanoseconds; never overflows for valid times.
__int128 nanos_between(TALQSystemTime earlier, TALQSystemTime later);

// later - earlier in whole seconds, truncated toward zero (1.9 s gives 1,
// -0.5 s gives 0).
std::int64_t whole_seconds_between(TALQSystemTime earlier, TALQSystemTime later);

// `time` plus `secs` seconds, or nullopt when the result lies after kMaxSecs.
std::optional<TALQSystemTime> add_seconds(TALQSystemTime time, std::uint64_t secs);

// "2025-03-01T12:00:05.250+00:00": the fraction only when it is not zero,
// with 3, 6 or 9 digits (whole milliseconds, whole microseconds, otherwise).
std::string rfc3339_text(TALQSystemTime time);
// "2025-03-01 12:00:05.250 UTC", the same fraction rule.
std::string utc_text(TALQSystemTime time);

}  // namespace talq
