// TALQHybridCache: a memory backend in front of a Redis backend. Reads come
// from memory when it has the key, else from Redis, and a value found only in
// Redis is copied into memory for an hour; writes, deletions and clearing go
// to memory first, then to Redis, and report Redis's result.
//
// The two levels are not kept in step beyond that: memory keeps a promoted
// value for its hour even if Redis loses it, and a failed Redis write leaves
// the new value in memory. No lock of its own; each level is safe to share,
// so the hybrid is too.
#pragma once

#include <memory>
#include <string_view>

#include "cache/backends/memory_backend.hpp"
#include "cache/backends/redis_backend.hpp"
#include "cache/backend.hpp"

namespace talq {

class TALQHybridCache final : public TALQCache {
 public:
  // How long a value copied up from Redis stays in memory.
  static constexpr std::uint64_t kPromotionTtlSeconds = 3600;

  // The Redis level's constructor error passes through unchanged.
  static TALQResult<std::shared_ptr<TALQHybridCache>> create(std::string_view url,
                                                             const RedisConnectOptions& options = {});

  TALQHybridCache(std::shared_ptr<TALQMemoryCache> memory, std::shared_ptr<TALQRedisCache> redis)
      : memory_(std::move(memory)), redis_(std::move(redis)) {}

  TALQResult<std::optional<std::string>> get(std::string_view key) override;
  TALQResult<> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl_seconds) override;
  TALQResult<bool> delete_key(std::string_view key) override;
  TALQResult<> clear() override;
  // Field by field the sum of the levels, except avg_hit_rate: their mean.
  TALQCacheStats stats() override;
  TALQResult<std::uint64_t> cleanup_expired() override;
  bool exists(std::string_view key) override;
  // Memory's keys, then Redis's keys that memory does not have.
  TALQResult<std::vector<std::string>> keys() override;

 private:
  std::shared_ptr<TALQMemoryCache> memory_;
  std::shared_ptr<TALQRedisCache> redis_;
};

}  // namespace talq
