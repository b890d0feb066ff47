// The cache's common ground: TALQCache, the interface every storage backend
// implements (memory, Redis, hybrid), and the two records that cross it,
// TALQCachedValue (one entry with optional expiry) and TALQCacheStats.
//
// Keys and values are texts (arbitrary bytes, NUL included); the cache
// manager stores JSON text in them. Backends are held as
// std::shared_ptr<TALQCache> by several owners and called from any thread, so
// every implementation is safe to call concurrently. The operations are
// synchronous: a backend that talks to a server waits for its reply.
//
// Times are Unix seconds: the system clock's whole seconds, 0 before the
// epoch. An entry whose expiry equals now has expired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"

namespace talq {

// The clock is the Env's, read through unix_now_seconds (base/env.hpp).

// now + ttl, held at the largest time instead of wrapping, so a huge
// time-to-live means "practically never" rather than "already expired".
constexpr std::uint64_t expiry_after(std::uint64_t now, std::uint64_t ttl_seconds) {
  return ttl_seconds > UINT64_MAX - now ? UINT64_MAX : now + ttl_seconds;
}

struct TALQCachedValue {
  std::string value;
  std::optional<std::uint64_t> expires_at;     // absent: never expires
  std::optional<std::uint64_t> last_accessed;  // creation or last touch; nothing reads it

  // The entry for `value` stored at `now` with an optional time-to-live.
  static TALQCachedValue make(std::string value, std::optional<std::uint64_t> ttl_seconds, std::uint64_t now) {
    return {std::move(value), ttl_seconds ? std::optional(expiry_after(now, *ttl_seconds)) : std::nullopt, now};
  }
  // The empty text, no expiry, last accessed now.
  static TALQCachedValue default_value(std::uint64_t now) { return {std::string(), std::nullopt, now}; }

  void touch(std::uint64_t now) { last_accessed = now; }
  bool is_expired(std::uint64_t now) const { return expires_at && now >= *expires_at; }
};

struct TALQCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::size_t entries = 0;
  std::size_t memory_usage_bytes = 0;
  double avg_hit_rate = 0.0;  // a ratio from 0 to 1
  std::uint64_t hit_count = 0;
  std::uint64_t miss_count = 0;
  std::uint64_t eviction_count = 0;

  bool operator==(const TALQCacheStats&) const = default;
};

class TALQCache {
 public:
  virtual ~TALQCache() = default;

  // The eight operations each backend implements.
  virtual TALQResult<std::optional<std::string>> get(std::string_view key) = 0;
  // No time-to-live: no expiry.
  virtual TALQResult<> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl_seconds) = 0;
  // Whether a stored entry was removed.
  virtual TALQResult<bool> delete_key(std::string_view key) = 0;
  virtual TALQResult<> clear() = 0;
  virtual TALQCacheStats stats() = 0;
  virtual TALQResult<std::uint64_t> cleanup_expired() = 0;
  virtual bool exists(std::string_view key) = 0;
  virtual TALQResult<std::vector<std::string>> keys() = 0;

  // Provided over the eight, one key at a time in order; they stop at the
  // first error and undo nothing. Backends do not replace them.
  TALQResult<std::vector<std::optional<std::string>>> get_multi(std::span<const std::string> keys);
  TALQResult<> set_multi(std::span<const std::pair<std::string, std::string>> items,
                         std::optional<std::uint64_t> ttl_seconds);
  TALQResult<std::uint64_t> delete_multi(std::span<const std::string> keys);
  TALQResult<std::vector<bool>> exists_multi(std::span<const std::string> keys);
  // Deletes the listed keys in which the regular expression (RE2 syntax)
  // matches anywhere; "Invalid pattern: {}" when it does not compile, after
  // the keys were listed.
  TALQResult<std::uint64_t> delete_by_pattern(std::string_view pattern);
};

}  // namespace talq
