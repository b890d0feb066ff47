// TALQMemoryCache: the in-process cache backend, a sharded concurrent map
// from key to TALQCachedValue plus hit and miss counters.
//
// No size limit, no eviction, no background work: an expired entry stays
// until a get, exists or cleanup_expired finds it expired, or it is deleted,
// replaced or cleared. Only get counts, and only hits and misses; every other
// statistics field stays 0.
//
// Safe to share (std::shared_ptr<TALQCache>) and to call from any number of
// threads. Each shard has its own read-write lock; an expiry test and the
// removal it leads to happen under one exclusive hold of the shard lock, so a
// value that a racing set stores meanwhile is never removed. The counters are
// atomics per shard, never updated under a shard lock. The map's hash is keyed at random
// per backend, so chosen keys cannot pile up in one bucket.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/internal/sip_hash.hpp"
#include "cache/backend.hpp"

namespace talq {

class TALQMemoryCache final : public TALQCache {
 public:
  // The Env gives the clock of expiry times and the hash key.
  explicit TALQMemoryCache(std::shared_ptr<const Env> env = Env::standard());
  static std::shared_ptr<TALQMemoryCache> create(std::shared_ptr<const Env> env = Env::standard()) {
    return std::make_shared<TALQMemoryCache>(std::move(env));
  }

  TALQResult<std::optional<std::string>> get(std::string_view key) override;
  TALQResult<> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl_seconds) override;
  TALQResult<bool> delete_key(std::string_view key) override;
  TALQResult<> clear() override;
  TALQCacheStats stats() override;
  TALQResult<std::uint64_t> cleanup_expired() override;
  bool exists(std::string_view key) override;
  TALQResult<std::vector<std::string>> keys() override;

 private:
  // A key looked up with its hash already computed: the shard is chosen from
  // the same hash, so a lookup hashes the key once.
  struct HashedKey {
    std::string_view key;
    std::uint64_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    const SipHash13* hash;
    std::size_t operator()(const std::string& key) const { return (*hash)(key); }
    std::size_t operator()(const HashedKey& key) const { return key.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const HashedKey& a, const std::string& b) const { return a.key == b; }
    bool operator()(const std::string& a, const HashedKey& b) const { return a == b.key; }
  };
  using Map = std::unordered_map<std::string, TALQCachedValue, KeyHash, KeyEqual>;

  static constexpr std::size_t kShardCount = 64;
  // Each shard counts its own hits and misses, on its own cache line, so
  // threads reading different keys do not contend for one counter.
  struct alignas(64) Shard {
    explicit Shard(const SipHash13* hash) : map(0, KeyHash{hash}) {}
    mutable std::shared_mutex mutex;
    Map map;
    // Apart from the lock and the map, which every reader of the shard reads.
    alignas(64) std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
  };

  HashedKey hashed(std::string_view key) const { return {key, hash_(key)}; }
  Shard& shard_for(const HashedKey& key) { return *shards_[key.hash >> 58]; }
  // Removes the entry if it is still there and still expired.
  bool remove_if_expired(Shard& shard, const HashedKey& key);
  std::uint64_t now() const { return unix_now_seconds(*env_); }
  // Reads the clock only for entries that can expire.
  bool expired_now(const TALQCachedValue& entry) const { return entry.expires_at && entry.is_expired(now()); }

  const std::shared_ptr<const Env> env_;
  const SipHash13 hash_;
  std::array<std::unique_ptr<Shard>, kShardCount> shards_;
};

}  // namespace talq
