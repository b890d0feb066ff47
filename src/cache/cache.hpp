// TALQCacheModule: turns a TALQCacheConfig into a working cache. The
// constructor builds the backend that backend_type names and wraps it in a
// TALQCacheManager; when the Redis or hybrid backend cannot be created (no
// server, an unusable URL) it logs one warning (target "talq::cache") and
// uses a memory backend instead, so it never fails.
//
// The backend is fixed at construction: replacing the configuration later
// changes what config() and the status report, nothing else. Connecting to
// Redis blocks the constructor for as long as the connection takes to open or
// to give up (about 1.5 s on a closed local port). The constructor and the
// manager may be used from any thread; set_config is not synchronised with
// readers (one owner, one thread, as the Python object is).
#pragma once

#include <memory>
#include <string>

#include "cache/config.hpp"
#include "cache/manager.hpp"
#include "redis/connection.hpp"

namespace talq {

class TALQCacheModule {
 public:
  explicit TALQCacheModule(TALQCacheConfig config, const RedisConnectOptions& options = {});

  const TALQCacheConfig& config() const { return config_; }
  void set_config(TALQCacheConfig config) { config_ = std::move(config); }

  // "Cache manager initialized with backend: {Memory|Redis|Hybrid}", from the
  // stored configuration.
  std::string get_cache_manager_status() const;

  // The manager over the backend chosen at construction; not handed to
  // Python.
  const std::shared_ptr<TALQCacheManager>& manager() const { return manager_; }

 private:
  TALQCacheConfig config_;
  std::shared_ptr<TALQCacheManager> manager_;
};

}  // namespace talq
