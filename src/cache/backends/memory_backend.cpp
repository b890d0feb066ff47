/*
 * Implements the in-memory backend. Each key is hashed once with a SipHash-1-3 keyed from the
 * Env's random bytes. The top six bits of that hash pick one of 64 shards, and the shard's map
 * reuses the full hash. Readers take the shard lock shared. When a reader finds an expired entry,
 * it releases the lock and calls remove_if_expired, which checks again under the exclusive lock.
 * Whole-cache passes lock one shard at a time, so clear, cleanup_expired and keys are not atomic
 * across shards.
 */
#include "cache/backends/memory_backend.hpp"

#include <mutex>
#include <array>
#include <cstring>

namespace talq {
namespace {

SipHash13 random_keyed_hash(const Env& env) {
  std::array<std::uint8_t, 16> key;
  // A fresh key for each backend instance, so two backends hash the same text differently.
  env.random_bytes(key);
  std::uint64_t k0;
  std::uint64_t k1;
  std::memcpy(&k0, key.data(), 8);
  std::memcpy(&k1, key.data() + 8, 8);
  return SipHash13(k0, k1);
}

}  // namespace

// The shard comes from the hash's top bits; the map's buckets use all of it.
static_assert(std::uint64_t{1} << (64 - 58) == 64);

TALQMemoryCache::TALQMemoryCache(std::shared_ptr<const Env> env)
    : env_(std::move(env)), hash_(random_keyed_hash(*env_)) {
  // Each shard holds a pointer to hash_, which is declared before shards_ and so is constructed
  // first. The shards live on the heap, so the aligned shards and their mutexes never move.
  for (auto& shard : shards_) shard = std::make_unique<Shard>(&hash_);
}

bool TALQMemoryCache::remove_if_expired(Shard& shard, const HashedKey& key) {
  std::unique_lock lock(shard.mutex);
  const auto it = shard.map.find(key);
  // The second check, under the exclusive lock: if a set replaced the entry with a fresh value
  // after the reader dropped its shared lock, the entry is kept.
  if (it == shard.map.end() || !expired_now(it->second)) return false;
  shard.map.erase(it);
  return true;
}

TALQResult<std::optional<std::string>> TALQMemoryCache::get(std::string_view key) {
  const HashedKey hashed_key = hashed(key);
  Shard& shard = shard_for(hashed_key);
  std::optional<std::string> value;
  bool expired = false;
  {
    std::shared_lock lock(shard.mutex);
    const auto it = shard.map.find(hashed_key);
    if (it != shard.map.end()) {
      if (expired_now(it->second)) {
        expired = true;
      } else {
        value = it->second.value;
      }
    }
  }
  // Nothing can be erased under the shared lock, so removal waits until that lock has been
  // released.
  if (expired) remove_if_expired(shard, hashed_key);
  (value ? shard.hits : shard.misses).fetch_add(1, std::memory_order_relaxed);
  return value;
}

TALQResult<> TALQMemoryCache::set(std::string_view key, std::string_view value,
                                  std::optional<std::uint64_t> ttl_seconds) {
  const HashedKey hashed_key = hashed(key);
  Shard& shard = shard_for(hashed_key);
  const std::uint64_t current = now();
  std::unique_lock lock(shard.mutex);
  const auto it = shard.map.find(hashed_key);
  if (it != shard.map.end()) {
    // The old text's buffer is reused only when the new text fills at least
    // half of it: a key once set to a large value must not keep that much
    // memory for every later, smaller one.
    std::string& stored = it->second.value;
    // With a buffer capacity of 100, a 60-byte value reuses the buffer. A 30-byte value (under 50)
    // or a 120-byte value gets a new buffer.
    if (value.size() <= stored.capacity() && value.size() >= stored.capacity() / 2) {
      stored.assign(value);
    } else {
      // Not an assignment: moving a short string in copies it into the old
      // buffer, which would stay.
      std::string(value).swap(stored);
    }
    // The expiry of an existing key is replaced, not kept: setting it again without a time-to-live
    // makes it never expire.
    it->second.expires_at = ttl_seconds ? std::optional(expiry_after(current, *ttl_seconds)) : std::nullopt;
    it->second.last_accessed = current;
  } else {
    // The key text is copied into the map's own string. The HashedKey's view serves only for
    // lookup.
    shard.map.emplace(std::string(key), TALQCachedValue::make(std::string(value), ttl_seconds, current));
  }
  return {};
}

TALQResult<bool> TALQMemoryCache::delete_key(std::string_view key) {
  const HashedKey hashed_key = hashed(key);
  Shard& shard = shard_for(hashed_key);
  std::unique_lock lock(shard.mutex);
  const auto it = shard.map.find(hashed_key);
  // An entry that has expired but was not yet removed still counts as deleted.
  if (it == shard.map.end()) return false;
  shard.map.erase(it);
  return true;
}

TALQResult<> TALQMemoryCache::clear() {
  for (auto& shard : shards_) {
    std::unique_lock lock(shard->mutex);
    shard->map.clear();
  }
  return {};
}

TALQCacheStats TALQMemoryCache::stats() {
  TALQCacheStats stats;
  for (const auto& shard : shards_) {
    stats.hits += shard->hits.load(std::memory_order_relaxed);
    stats.misses += shard->misses.load(std::memory_order_relaxed);
  }
  return stats;
}

TALQResult<std::uint64_t> TALQMemoryCache::cleanup_expired() {
  std::uint64_t removed = 0;
  for (auto& shard : shards_) {
    std::unique_lock lock(shard->mutex);
    // The clock is read once per shard, after that shard's lock is taken.
    const std::uint64_t current = now();
    removed += std::erase_if(shard->map, [current](const auto& entry) { return entry.second.is_expired(current); });
  }
  return removed;
}

bool TALQMemoryCache::exists(std::string_view key) {
  const HashedKey hashed_key = hashed(key);
  Shard& shard = shard_for(hashed_key);
  {
    std::shared_lock lock(shard.mutex);
    const auto it = shard.map.find(hashed_key);
    if (it == shard.map.end()) return false;
    if (!expired_now(it->second)) return true;
  }
  remove_if_expired(shard, hashed_key);
  return false;
}

TALQResult<std::vector<std::string>> TALQMemoryCache::keys() {
  std::vector<std::string> keys;
  for (auto& shard : shards_) {
    std::shared_lock lock(shard->mutex);
    // Expired entries not yet removed are listed too.
    for (const auto& entry : shard->map) keys.push_back(entry.first);
  }
  return keys;
}

}  // namespace talq
