/*
 * Implements the Redis backend by turning each operation into commands on the shared connection
 * manager and mapping the replies back. Operations that can fail prefix the client's error text
 * with an operation label through backend_error. get, exists and stats absorb failures instead.
 * get is the only operation that updates the in-process hit and miss counters.
 */
#include "cache/backends/redis_backend.hpp"

#include <vector>

namespace talq {
namespace {

// For example, the label "Redis set error" and a client error text "timeout" give an Other error
// reading "Redis set error: timeout".
TALQError backend_error(std::string_view what, const TALQError& client_error) {
  return TALQError::Other(fmt::format("{}: {}", what, client_error.text()));
}

}  // namespace

TALQResult<std::shared_ptr<TALQRedisCache>> TALQRedisCache::create(std::string_view url,
                                                                   const RedisConnectOptions& options) {
  auto client = RedisClient::open(url);
  if (!client) return fail(backend_error("Redis client error", client.error()));
  auto connection = RedisConnectionManager::connect(*client, options);
  if (!connection) return fail(backend_error("Redis connection error", connection.error()));
  return std::make_shared<TALQRedisCache>(std::move(*connection));
}

TALQResult<std::optional<std::string>> TALQRedisCache::get(std::string_view key) {
  // A server failure, an error reply (a key of another type) and bytes that
  // are not UTF-8 text all read as a miss.
  auto reply = connection_->command({"GET", key});
  std::optional<std::string> value;
  if (reply) {
    if (auto text = std::move(*reply).into_optional_text()) value = std::move(*text);
  }
  (value ? hit_count_ : miss_count_).fetch_add(1, std::memory_order_relaxed);
  return value;
}

TALQResult<> TALQRedisCache::set(std::string_view key, std::string_view value,
                                 std::optional<std::uint64_t> ttl_seconds) {
  // A time-to-live of 0 is refused by the server ("invalid expire time").
  auto reply = ttl_seconds ? connection_->command({"SETEX", key, std::to_string(*ttl_seconds), value})
                           : connection_->command({"SET", key, value});
  if (!reply) return fail(backend_error("Redis set error", reply.error()));
  return {};
}

TALQResult<bool> TALQRedisCache::delete_key(std::string_view key) {
  auto reply = connection_->command({"DEL", key});
  if (!reply) return fail(backend_error("Redis delete error", reply.error()));
  // DEL of one key replies 1 or 0, which is read as whether the key was removed.
  auto removed = reply->to_bool();
  if (!removed) return fail(backend_error("Redis delete error", removed.error()));
  return *removed;
}

TALQResult<> TALQRedisCache::clear() {
  auto listed = connection_->command({"KEYS", kKeyPattern});
  if (!listed) return fail(backend_error("Redis keys error", listed.error()));
  if (listed->type != RedisReplyType::Array) {
    return fail(TALQError::Other("Redis keys error: unexpected reply to KEYS"));
  }
  // An empty list returns before sending DEL, which the server refuses when given no key.
  if (listed->elements.empty()) return {};
  // The keys as the server listed them, bytes unchanged.
  std::vector<std::string_view> args;
  args.reserve(listed->elements.size() + 1);
  args.push_back("DEL");
  // The views point into the elements of listed, which live until the function returns.
  for (const auto& key : listed->elements) args.push_back(key.str);
  // All listed keys go in one DEL. A key created after the KEYS reply is not cleared.
  auto deleted = connection_->command(args);
  if (!deleted) return fail(backend_error("Redis clear error", deleted.error()));
  return {};
}

TALQCacheStats TALQRedisCache::stats() {
  const std::uint64_t hits = hit_count_.load(std::memory_order_relaxed);
  const std::uint64_t misses = miss_count_.load(std::memory_order_relaxed);
  TALQCacheStats stats;
  stats.hits = hits;
  stats.misses = misses;
  stats.hit_count = hits;
  stats.miss_count = misses;
  stats.eviction_count = error_count_.load(std::memory_order_relaxed);
  // For example, 3 hits and 1 miss give 0.75. With no get calls the rate stays 0.
  stats.avg_hit_rate = hits + misses > 0 ? static_cast<double>(hits) / static_cast<double>(hits + misses) : 0.0;
  // DBSIZE counts the whole database, other users' keys included.
  if (auto size = connection_->command({"DBSIZE"})) {
    // A failed or non-integer DBSIZE reply leaves entries at 0.
    if (auto entries = size->to_u64()) stats.entries = *entries;
  }
  return stats;
}

// The server removes expired keys itself, so there is nothing here to count.
TALQResult<std::uint64_t> TALQRedisCache::cleanup_expired() { return std::uint64_t{0}; }

bool TALQRedisCache::exists(std::string_view key) {
  auto reply = connection_->command({"EXISTS", key});
  if (!reply) return false;
  auto found = reply->to_bool();
  // EXISTS of one key replies 0 or 1. A failed command or an unreadable reply reads as false.
  return found && *found;
}

TALQResult<std::vector<std::string>> TALQRedisCache::keys() {
  auto reply = connection_->command({"KEYS", kKeyPattern});
  if (!reply) return fail(backend_error("Redis keys error", reply.error()));
  // Fails, with the conversion's error text, when the reply is not a list of texts.
  auto keys = std::move(*reply).into_text_list();
  if (!keys) return fail(backend_error("Redis keys error", keys.error()));
  return std::move(*keys);
}

}  // namespace talq
