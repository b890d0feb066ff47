/*
 * Forwards each cache operation to the shared backend and logs before and after it under kTarget.
 * Values pass through the value codec: set encodes the caller's text before storing it, and get
 * decodes the stored text on a hit. set, delete_key and clear each announce a change through
 * publish_event once the backend call has returned, whatever its outcome. get, exists, stats and
 * cleanup_expired publish nothing.
 */
#include "cache/manager.hpp"

#include "cache/internal/value_codec.hpp"
#include "base/log_facade.hpp"

namespace talq {
namespace {

using logging::Level;

constexpr std::string_view kTarget = "talq::cache::manager";

// "Some(60)" or "None".
std::string ttl_text(std::optional<std::uint64_t> ttl_seconds) {
  return ttl_seconds ? fmt::format("Some({})", *ttl_seconds) : std::string("None");
}

}  // namespace

// events_ is declared before held_receiver_, so the channel is already built when its first
// receiver is taken from it; reordering those two declarations would subscribe to a channel not
// yet constructed.
TALQCacheManager::TALQCacheManager(std::shared_ptr<TALQCache> backend)
    : backend_(std::move(backend)), events_(kEventCapacity), held_receiver_(events_.subscribe()) {}

TALQResult<std::optional<std::string>> TALQCacheManager::get(std::string_view key) const {
  logging::logf(Level::Debug, kTarget, "[TALQ.Cache] Getting cache key: {}", key);
  auto stored = backend_->get(key);
  // A backend error is returned unchanged, with no log line of its own.
  if (!stored) return stored;
  if (!*stored) {
    logging::logf(Level::Debug, kTarget, "[TALQ.Cache] Cache miss for key: {}", key);
    return stored;
  }
  logging::logf(Level::Debug, kTarget, "[TALQ.Cache] Cache hit for key: {}", key);
  auto value = decode_cache_value(**stored);
  // A stored text that is not a JSON string, such as 42, gives "Deserialization error: invalid
  // type: number, expected a string", after the hit line has already been logged.
  if (!value) return fail(TALQError::Other(fmt::format("Deserialization error: {}", value.error())));
  return std::optional<std::string>(std::move(*value));
}

TALQResult<> TALQCacheManager::set(std::string_view key, std::string_view value,
                                   std::optional<std::uint64_t> ttl_seconds) const {
  // The TTL text is built only for a sink that takes the line.
  if (logging::enabled(Level::Debug, kTarget)) {
    logging::logf(Level::Debug, kTarget, "[TALQ.Cache] Setting cache key: {} with TTL: {}", key, ttl_text(ttl_seconds));
  }
  auto encoded = encode_cache_value(value);
  // An encoding failure returns before the backend is called, so nothing is stored and no event is
  // published.
  if (!encoded) return fail(TALQError::Other(fmt::format("Serialization error: {}", encoded.error())));
  auto stored = backend_->set(key, *encoded, ttl_seconds);
  if (stored) {
    logging::logf(Level::Debug, kTarget, "[TALQ.Cache] Successfully set cache key: {}", key);
  } else {
    logging::logf(Level::Error, kTarget, "[TALQ.Cache] Failed to set cache key {}: {}", key, stored.error());
  }
  // Reached after success and failure alike, so subscribers hear of the key even when the write
  // failed; delete_key and clear do the same.
  publish_event({TALQCacheEvent::Invalidate{std::string(key)}});
  return stored;
}

TALQResult<bool> TALQCacheManager::delete_key(std::string_view key) const {
  logging::logf(Level::Debug, kTarget, "[TALQ.Cache] Deleting cache key: {}", key);
  auto deleted = backend_->delete_key(key);
  if (!deleted) {
    logging::logf(Level::Error, kTarget, "[TALQ.Cache] Failed to delete cache key {}: {}", key, deleted.error());
  } else if (*deleted) {
    logging::logf(Level::Debug, kTarget, "[TALQ.Cache] Successfully deleted cache key: {}", key);
  } else {
    logging::logf(Level::Debug, kTarget, "[TALQ.Cache] Cache key not found for deletion: {}", key);
  }
  publish_event({TALQCacheEvent::Invalidate{std::string(key)}});
  return deleted;
}

bool TALQCacheManager::exists(std::string_view key) const { return backend_->exists(key); }

TALQResult<> TALQCacheManager::clear() const {
  logging::log(Level::Info, kTarget, "[TALQ.Cache] Clearing all cache entries");
  auto cleared = backend_->clear();
  if (cleared) {
    logging::log(Level::Info, kTarget, "[TALQ.Cache] Successfully cleared all cache entries");
  } else {
    logging::logf(Level::Error, kTarget, "[TALQ.Cache] Failed to clear cache: {}", cleared.error());
  }
  publish_event({TALQCacheEvent::Clear{}});
  return cleared;
}

TALQCacheStats TALQCacheManager::stats() const {
  TALQCacheStats stats = backend_->stats();
  // The hit_rate shown is the backend's own avg_hit_rate, which need not equal the rate computed
  // below from hits and misses.
  logging::logf(Level::Info, kTarget, "[TALQ.Cache] Cache Statistics: hits={}, misses={}, entries={}, hit_rate={:.2f}%",
                stats.hits, stats.misses, stats.entries, stats.avg_hit_rate * 100.0);
  const std::uint64_t total = stats.hits + stats.misses;
  // Example: 40 hits and 70 misses give a total of 110 and a rate of 0.3636, so the warning
  // reports 36.36%; a total of exactly 100 is never checked.
  if (total > 100) {
    const double rate = static_cast<double>(stats.hits) / static_cast<double>(total);
    if (rate < 0.5) {
      logging::logf(Level::Warn, kTarget, "[TALQ.Cache] Warning: Low cache hit rate ({:.2f}%) with {} total operations",
                    rate * 100.0, total);
    }
  }
  return stats;
}

TALQResult<std::uint64_t> TALQCacheManager::cleanup_expired() const {
  auto removed = backend_->cleanup_expired();
  // Only a successful cleanup that removed something is logged; an error is returned without a log
  // line.
  if (removed && *removed != 0) {
    logging::logf(Level::Info, kTarget, "[TALQ.Cache] Cleanup completed: {} expired entries removed", *removed);
  }
  return removed;
}

void TALQCacheManager::publish_event(TALQCacheEvent event) const {
  if (logging::enabled(Level::Info, kTarget)) {
    logging::logf(Level::Info, kTarget, "[TALQ.Cache] Publishing cache event: {}", event.text());
  }
  events_.send(std::move(event));
}

}  // namespace talq
