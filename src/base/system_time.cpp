/*
 * Converts Unix nanoseconds to TALQSystemTime, computes exact differences and bounded sums, and
 * formats times as UTC text. The formatting turns seconds into a civil date by arithmetic alone.
 */
#include "base/system_time.hpp"

#include <fmt/format.h>

#include "base/env.hpp"

namespace talq {
namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days).
CivilDate civil_from_days(std::int64_t days) {
  // Moves the origin to 0000-03-01, so each leap day falls at the end of its year; era counts
  // 400-year cycles of 146097 days. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10,
  // hence month 1, day 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Rounds toward minus infinity. floor_div(-1, 86400) is 0 - 1 = -1, where plain division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  // Examples: 250'000'000 gives ".250" and 1'500'000 gives ".001500".
  if (nanos % 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
}

std::string format_time(TALQSystemTime time, char separator, std::string_view zone) {
  const std::int64_t days = floor_div(time.secs, 86400);
  // Because of the floor division, of_day stays between 0 and 86399 for times before the epoch
  // too.
  const std::int64_t of_day = time.secs - days * 86400;
  const CivilDate date = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", date.year, date.month, date.day, separator,
                                of_day / 3600, of_day / 60 % 60, of_day % 60);
  append_fraction(out, time.nanos);
  out += zone;
  return out;
}

}  // namespace

TALQSystemTime TALQSystemTime::from_unix_nanos(std::int64_t nanos) {
  const std::int64_t secs = floor_div(nanos, kNanosPerSec);
  // For -1 ns, secs is -1 and nanos is 999'999'999.
  return {secs, static_cast<std::uint32_t>(nanos - secs * kNanosPerSec)};
}

TALQSystemTime TALQSystemTime::now(const Env& env) { return from_unix_nanos(unix_nanos(env)); }

__int128 nanos_between(TALQSystemTime earlier, TALQSystemTime later) {
  // The arithmetic is done in 128 bits because secs times 10^9 can exceed int64. From {1,
  // 900'000'000} to {2, 100'000'000} gives 10^9 - 800'000'000 = 200'000'000.
  return (static_cast<__int128>(later.secs) - earlier.secs) * kNanosPerSec +
         (static_cast<__int128>(later.nanos) - earlier.nanos);
}

std::int64_t whole_seconds_between(TALQSystemTime earlier, TALQSystemTime later) {
  // Truncation toward zero is what C++ division does.
  return static_cast<std::int64_t>(nanos_between(earlier, later) / kNanosPerSec);
}

std::optional<TALQSystemTime> add_seconds(TALQSystemTime time, std::uint64_t secs) {
  // With time.secs at kMaxSecs - 10, adding 10 gives exactly kMaxSecs and adding 11 gives nullopt.
  if (secs > static_cast<std::uint64_t>(TALQSystemTime::kMaxSecs - time.secs)) return std::nullopt;
  return TALQSystemTime{time.secs + static_cast<std::int64_t>(secs), time.nanos};
}

std::string rfc3339_text(TALQSystemTime time) { return format_time(time, 'T', "+00:00"); }

std::string utc_text(TALQSystemTime time) { return format_time(time, ' ', " UTC"); }

}  // namespace talq
