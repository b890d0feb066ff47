// How a cache is to be set up: TALQCacheConfig (the cache module's settings),
// TALQCacheBackendType (which backend) and TALQCachePolicy (a policy for
// single entries). Plain values.
//
// The cache module reads only backend_type and redis_url. The other settings
// and the whole policy are stored and handed back, and change nothing: a
// disabled cache still caches, no default time-to-live, memory limit,
// cleanup interval or pool size is applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talq {

enum class TALQCacheBackendType : std::uint8_t { Memory = 0, Redis = 1, Hybrid = 2 };

// "Memory", "Redis", "Hybrid".
std::string_view backend_type_name(TALQCacheBackendType type);

struct TALQCacheConfig {
  bool enabled = true;
  std::uint64_t default_ttl_secs = 3600;
  std::uint64_t max_memory_mb = 512;
  std::uint64_t cleanup_interval_secs = 300;
  TALQCacheBackendType backend_type = TALQCacheBackendType::Memory;
  std::string redis_url = "redis://127.0.0.1:6379";
  std::size_t redis_pool_size = 10;

  bool operator==(const TALQCacheConfig&) const = default;
};

// A length of time as whole seconds and nanoseconds below a second; wide
// enough for any non-negative Python timedelta.
struct CacheDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  bool operator==(const CacheDuration&) const = default;
};

struct TALQCachePolicy {
  CacheDuration ttl{3600, 0};
  bool refresh_on_access = false;
  std::optional<std::size_t> max_size;

  bool operator==(const TALQCachePolicy&) const = default;
};

}  // namespace talq
