// UTC date-times of the device component: a device's last sign of life and a
// resource allocation's start and expiry.
//
// A time is whole seconds since the Unix epoch plus nanoseconds, limited to
// the years 1 to 9999 so that every value has a four-digit RFC 3339 text.
// Differences are exact at nanosecond precision. Plain value; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace talq {

class Env;

struct UtcTime {
  std::int64_t secs = 0;    // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;  // 0 to 999'999'999

  static constexpr std::int64_t kMinSecs = -62135596800;  // 0001-01-01T00:00:00
  static constexpr std::int64_t kMaxSecs = 253402300799;  // 9999-12-31T23:59:59

  static UtcTime from_unix_nanos(std::int64_t nanos);

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// The Env's wall clock as a UTC date-time.
UtcTime utc_now(const Env& env);

// later - earlier, in nanoseconds; never overflows for valid times.
__int128 nanos_between(UtcTime earlier, UtcTime later);

// later - earlier in whole seconds, truncated toward zero (1.9 s gives 1,
// -0.5 s gives 0).
std::int64_t whole_seconds_between(UtcTime earlier, UtcTime later);

// `time` plus `secs` seconds, or nullopt when the result lies after the last
// representable time.
std::optional<UtcTime> add_seconds(UtcTime time, std::uint64_t secs);

// "2025-03-01T12:00:05.250+00:00": the fraction only when it is not zero,
// with 3, 6 or 9 digits (whole milliseconds, whole microseconds, otherwise).
std::string rfc3339_text(UtcTime time);
// "2025-03-01 12:00:05.250 UTC", the same fraction rule.
std::string utc_text(UtcTime time);

}  // namespace talq
