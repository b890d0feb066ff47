// The service mesh: a registry of service endpoints with a discovery cache.
//
// Each service name maps to its endpoints in registration order (duplicates
// kept), each with a health status that starts Unknown and changes only
// through update_service_health. Discovery returns the Healthy endpoints and
// caches each answer for 30 seconds; registrations and health updates do not
// touch the cache, so a cached answer may be stale until it expires. With
// health checking on, registration also starts a periodic check of the new
// endpoint (see TALQHealthChecker); its results never change the status.
// The mesh also builds a discovery component, a traffic manager, a circuit
// breaker and a load balancer from its configuration and only holds them.
//
// Every method may be called from any thread. The registry and the cache
// each have a read-write lock, taken registry first; none is held across a
// suspension point.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/env.hpp"
#include "base/error.hpp"
#include "gateway/circuit_breaker.hpp"
#include "gateway/load_balancer.hpp"
#include "service_mesh/health_check.hpp"
#include "service_mesh/service_discovery.hpp"
#include "service_mesh/traffic_management.hpp"

namespace talq {

// Python has no way to make one; C++ callers start from these values.
struct TALQServiceMeshConfig {
  bool enable_service_discovery = true;
  bool enable_health_check = true;
  std::chrono::nanoseconds health_check_interval = std::chrono::seconds(30);
  bool enable_traffic_management = true;
  TALQCircuitBreakerConfig circuit_breaker_config;
  std::uint8_t load_balancer_strategy = kRoundRobinStrategy;
  std::chrono::nanoseconds sync_interval = std::chrono::seconds(60);  // stored, never read
  std::uint32_t max_retries = 3;                                      // stored, never read
};

enum class TALQEndpointHealth : std::uint8_t { Healthy, Unhealthy, Unknown };

struct TALQServiceEndpoint {
  std::string service_name;
  std::string endpoint;
  std::uint32_t weight = 0;
  std::map<std::string, std::string> metadata;
  TALQEndpointHealth health_status = TALQEndpointHealth::Unknown;
  std::chrono::system_clock::time_point last_health_check;
};

struct ServiceDiscoveryCacheEntry {
  std::vector<TALQServiceEndpoint> endpoints;
  std::chrono::system_clock::time_point expires_at;  // used while now < expires_at
};

class TALQServiceMesh {
 public:
  static constexpr std::chrono::seconds kCacheTtl{30};

  // Times come from the Env's clocks; the health checker checks through
  // `providers` when given, else through the three standard ones.
  explicit TALQServiceMesh(TALQServiceMeshConfig config, std::shared_ptr<const Env> env = Env::standard(),
                           std::optional<TALQHealthCheckProviders> providers = std::nullopt);
  TALQServiceMesh(const TALQServiceMesh&) = delete;
  TALQServiceMesh& operator=(const TALQServiceMesh&) = delete;

  // The service's Healthy endpoints in registration order, from the cache
  // while its entry is fresh. Errors (ServiceMesh): discovery disabled,
  // service not found, no healthy endpoints; none of them is cached.
  TALQResult<std::vector<TALQServiceEndpoint>> discover_service(std::string_view service_name);

  // Appends an Unknown endpoint; with health checking on, starts its check
  // on `executor`, where it runs until that io_context stops or goes.
  // Throws std::system_error, storing nothing, when that io_context cannot
  // set up the check's timer.
  void register_service(const asio::any_io_executor& executor, std::string service_name, std::string endpoint,
                        std::uint32_t weight);
  // The same for a caller without an io_context: the check task goes on one
  // made for this call, which ends with it. Returns without any check; fails
  // (io_error, nothing stored) only when that io_context or the check's
  // timer cannot be set up.
  TALQResult<void> register_service(std::string service_name, std::string endpoint, std::uint32_t weight);

  // Marks the first endpoint of the service with exactly this text; an
  // unknown service or endpoint changes nothing.
  void update_service_health(std::string_view service_name, std::string_view endpoint, bool is_healthy);

  const TALQServiceMeshConfig& get_config() const { return config_; }
  const std::shared_ptr<TALQServiceDiscovery>& service_discovery() const { return service_discovery_; }
  const std::shared_ptr<TALQHealthChecker>& health_checker() const { return health_checker_; }
  const std::shared_ptr<TALQTrafficManager>& traffic_manager() const { return traffic_manager_; }
  const std::shared_ptr<TALQCircuitBreaker>& circuit_breaker() const { return circuit_breaker_; }
  const std::shared_ptr<TALQLoadBalancer>& load_balancer() const { return load_balancer_; }
  // A copy of the service's records, for inspection.
  std::vector<TALQServiceEndpoint> endpoints_of(std::string_view service_name) const;
  bool has_cache_entry(std::string_view service_name) const;

 private:
  using ServiceMap = std::map<std::string, std::vector<TALQServiceEndpoint>, std::less<>>;
  using CacheMap = std::map<std::string, ServiceDiscoveryCacheEntry, std::less<>>;

  std::shared_ptr<TALQServiceDiscovery> service_discovery_;
  std::shared_ptr<TALQHealthChecker> health_checker_;
  std::shared_ptr<TALQTrafficManager> traffic_manager_;
  std::shared_ptr<TALQCircuitBreaker> circuit_breaker_;
  std::shared_ptr<TALQLoadBalancer> load_balancer_;
  mutable std::shared_mutex services_mutex_;
  ServiceMap services_;
  mutable std::shared_mutex cache_mutex_;
  CacheMap discovery_cache_;
  TALQServiceMeshConfig config_;
  std::shared_ptr<const Env> env_;
};

}  // namespace talq
