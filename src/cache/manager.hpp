// TALQCacheManager: the front of the cache. It wraps any TALQCache backend,
// stores values as JSON strings (cache/internal/value_codec.hpp), writes a log line
// for each step (target "talq::cache::manager", texts prefixed
// "[TALQ.Cache] ") and announces every set, delete and clear as a
// TALQCacheEvent on its channel (capacity 100). Hits, misses, expiry and
// statistics are the backend's.
//
// The manager holds its own receiver of the channel for its lifetime and never
// reads it, so the channel always holds the last 100 events and sending never
// fails; observers may subscribe() for the events from then on.
//
// No lock of its own: every operation is const and as thread-safe as the
// backend, which every backend is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/backend.hpp"
#include "cache/events.hpp"

namespace talq {

class TALQCacheManager {
 public:
  static constexpr std::size_t kEventCapacity = 100;

  explicit TALQCacheManager(std::shared_ptr<TALQCache> backend);

  // Absent when the backend has no live entry; "Deserialization error: {}"
  // when the stored text is not a JSON string (after the hit was counted).
  TALQResult<std::optional<std::string>> get(std::string_view key) const;
  TALQResult<> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl_seconds) const;
  TALQResult<bool> delete_key(std::string_view key) const;
  bool exists(std::string_view key) const;
  TALQResult<> clear() const;
  // Logs the figures, and a warning when more than 100 reads hit less than
  // half the time.
  TALQCacheStats stats() const;
  TALQResult<std::uint64_t> cleanup_expired() const;
  void publish_event(TALQCacheEvent event) const;

  CacheEventChannel::Receiver subscribe() const { return events_.subscribe(); }
  const std::shared_ptr<TALQCache>& backend() const { return backend_; }

 private:
  std::shared_ptr<TALQCache> backend_;
  CacheEventChannel events_;
  CacheEventChannel::Receiver held_receiver_;  // keeps the channel open; never read
};

}  // namespace talq
