/*
 * Builds a cache module by choosing a backend from the configuration and wrapping it in a manager.
 * A Redis or hybrid backend that cannot be created is replaced by a memory backend after one
 * warning.
 */
#include "cache/cache.hpp"

#include "cache/backends/hybrid_backend.hpp"
#include "cache/backends/memory_backend.hpp"
#include "cache/backends/redis_backend.hpp"
#include "base/log_facade.hpp"
#include "redis/url.hpp"

namespace talq {
namespace {

using logging::Level;

constexpr std::string_view kTarget = "talq::cache";

// The Memory case and each failed case break out of the switch to the single memory fallback at
// the end.
std::shared_ptr<TALQCache> build_backend(const TALQCacheConfig& config, const RedisConnectOptions& options) {
  switch (config.backend_type) {
    case TALQCacheBackendType::Memory: break;
    case TALQCacheBackendType::Redis: {
      auto redis = TALQRedisCache::create(config.redis_url, options);
      if (redis) return std::move(*redis);
      // The URL may carry a password: it is logged masked.
      logging::logf(Level::Warn, kTarget, "Failed to create Redis cache ({}): {}. Falling back to memory backend",
                    mask_url_password(config.redis_url), redis.error());
      break;
    }
    case TALQCacheBackendType::Hybrid: {
      auto hybrid = TALQHybridCache::create(config.redis_url, options);
      if (hybrid) return std::move(*hybrid);
      logging::logf(Level::Warn, kTarget,
                    "Failed to create hybrid cache backend (Redis URL: {}): {}. Falling back to memory backend",
                    mask_url_password(config.redis_url), hybrid.error());
      break;
    }
  }
  return TALQMemoryCache::create();
}

}  // namespace

TALQCacheModule::TALQCacheModule(TALQCacheConfig config, const RedisConnectOptions& options)
    : config_(std::move(config)), manager_(std::make_shared<TALQCacheManager>(build_backend(config_, options))) {}

std::string TALQCacheModule::get_cache_manager_status() const {
  // Reads the stored configuration, not the built backend, so after a fallback to memory it still
  // names the configured type.
  return fmt::format("Cache manager initialized with backend: {}", backend_type_name(config_.backend_type));
}

}  // namespace talq
