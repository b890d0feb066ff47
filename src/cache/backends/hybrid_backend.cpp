/*
 * Builds the two-level cache and implements each operation by calling the memory level first and
 * then the Redis level. Reads stop at the first level that has the key, and Redis hits are copied
 * into memory. Writes, deletions, clearing, cleanup and listing go to both levels in turn and
 * return as soon as one level fails. A memory failure therefore means Redis is never called.
 */
#include "cache/backends/hybrid_backend.hpp"

#include <unordered_set>

namespace talq {

TALQResult<std::shared_ptr<TALQHybridCache>> TALQHybridCache::create(std::string_view url,
                                                                     const RedisConnectOptions& options) {
  auto memory = TALQMemoryCache::create();
  auto redis = TALQRedisCache::create(url, options);
  if (!redis) return fail(std::move(redis.error()));
  return std::make_shared<TALQHybridCache>(std::move(memory), std::move(*redis));
}

TALQResult<std::optional<std::string>> TALQHybridCache::get(std::string_view key) {
  // A memory hit returns at once. A memory miss, or any memory result without a value, falls
  // through to Redis.
  if (auto first = memory_->get(key); first && *first) return first;
  auto second = redis_->get(key);
  if (!second || !*second) return std::optional<std::string>();
  (void)memory_->set(key, **second, kPromotionTtlSeconds);
  return second;
}

TALQResult<> TALQHybridCache::set(std::string_view key, std::string_view value,
                                  std::optional<std::uint64_t> ttl_seconds) {
  if (auto first = memory_->set(key, value, ttl_seconds); !first) return first;
  return redis_->set(key, value, ttl_seconds);
}

TALQResult<bool> TALQHybridCache::delete_key(std::string_view key) {
  auto first = memory_->delete_key(key);
  if (!first) return first;
  auto second = redis_->delete_key(key);
  if (!second) return second;
  // True when either level held the key. For example, a key present only in Redis gives false ||
  // true.
  return *first || *second;
}

TALQResult<> TALQHybridCache::clear() {
  if (auto first = memory_->clear(); !first) return first;
  return redis_->clear();
}

TALQCacheStats TALQHybridCache::stats() {
  const TALQCacheStats a = memory_->stats();
  const TALQCacheStats b = redis_->stats();
  TALQCacheStats sum;
  sum.hits = a.hits + b.hits;
  sum.misses = a.misses + b.misses;
  sum.entries = a.entries + b.entries;
  sum.memory_usage_bytes = a.memory_usage_bytes + b.memory_usage_bytes;
  sum.avg_hit_rate = (a.avg_hit_rate + b.avg_hit_rate) * 0.5;
  sum.hit_count = a.hit_count + b.hit_count;
  sum.miss_count = a.miss_count + b.miss_count;
  sum.eviction_count = a.eviction_count + b.eviction_count;
  return sum;
}

TALQResult<std::uint64_t> TALQHybridCache::cleanup_expired() {
  auto first = memory_->cleanup_expired();
  if (!first) return first;
  auto second = redis_->cleanup_expired();
  if (!second) return second;
  // The Redis level always reports 0, so the total is in effect the memory level's count.
  return *first + *second;
}

// Short-circuits: Redis is asked only when memory lacks the key or holds it only expired.
bool TALQHybridCache::exists(std::string_view key) { return memory_->exists(key) || redis_->exists(key); }

TALQResult<std::vector<std::string>> TALQHybridCache::keys() {
  auto first = memory_->keys();
  if (!first) return first;
  auto second = redis_->keys();
  if (!second) return second;
  std::vector<std::string> merged = std::move(*first);
  // A set instead of a scan of the list so far: the same union in the same
  // order, in linear time.
  std::unordered_set<std::string> seen(merged.begin(), merged.end());
  for (std::string& key : *second) {
    // A Redis key that memory already listed, or that repeats within Redis's list, is skipped.
    // insert's second member tells whether the key was new.
    if (seen.insert(key).second) merged.push_back(std::move(key));
  }
  return merged;
}

}  // namespace talq
