// TALQRedisCache: the cache backend over one Redis server. Every operation is
// one or two commands on a shared, self-reconnecting connection; expiry is
// the server's (SETEX), hit and miss counts live in the process.
//
// Key layout, kept as other users of the same database expect it: get, set,
// delete and exists send the caller's key exactly as given, with no prefix,
// while keys and clear work only on the keys matching "talq:cache:*". A key
// outside that pattern is therefore read and written like any other but never
// listed or cleared.
//
// Failures carry the client's text in an Other error with the operation's
// message ("Redis set error: ..."); get, exists and stats never fail: a
// failure is a miss, false or 0 entries. Safe to call from any thread; the
// connection serialises the commands, each caller getting its own reply.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "cache/backend.hpp"
#include "redis/connection_manager.hpp"

namespace talq {

class TALQRedisCache final : public TALQCache {
 public:
  static constexpr std::string_view kKeyPattern = "talq:cache:*";

  // Parses the URL ("Redis client error: {}") and connects at once, with
  // retries ("Redis connection error: {}"). The connection lives as long as
  // the backend.
  static TALQResult<std::shared_ptr<TALQRedisCache>> create(std::string_view url,
                                                            const RedisConnectOptions& options = {});

  explicit TALQRedisCache(std::shared_ptr<RedisConnectionManager> connection) : connection_(std::move(connection)) {}

  TALQResult<std::optional<std::string>> get(std::string_view key) override;
  TALQResult<> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl_seconds) override;
  TALQResult<bool> delete_key(std::string_view key) override;
  TALQResult<> clear() override;
  TALQCacheStats stats() override;
  TALQResult<std::uint64_t> cleanup_expired() override;
  bool exists(std::string_view key) override;
  TALQResult<std::vector<std::string>> keys() override;

 private:
  std::shared_ptr<RedisConnectionManager> connection_;
  std::atomic<std::uint64_t> hit_count_{0};
  std::atomic<std::uint64_t> miss_count_{0};
  std::atomic<std::uint64_t> error_count_{0};  // nothing counts errors; shown as eviction_count
};

}  // namespace talq
