/*
 * Implements the mesh's registry and discovery cache on top of the components built in the
 * constructor. The registry and the cache each have a shared mutex. Discovery first tries the
 * cache under its shared lock. On a miss it filters the registry's Healthy endpoints under the
 * registry's shared lock, then stores the answer while still holding that lock, so the registry
 * lock is always taken before the cache lock. Registration prepares the health check before
 * locking anything, appends an Unknown record, and only then starts the check.
 */
#include "service_mesh/service_mesh.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include <asio/io_context.hpp>

namespace talq {

// Every component initializer reads the parameters config and env, and only config_ and env_,
// declared last, move from them; reordering the member declarations would hand moved-from values
// to the earlier initializers.
TALQServiceMesh::TALQServiceMesh(TALQServiceMeshConfig config, std::shared_ptr<const Env> env,
                                 std::optional<TALQHealthCheckProviders> providers)
    : service_discovery_(std::make_shared<TALQServiceDiscovery>(config.enable_service_discovery)),
      health_checker_(
          providers ? std::make_shared<TALQHealthChecker>(config.health_check_interval, std::move(*providers), env)
                    : std::make_shared<TALQHealthChecker>(config.health_check_interval, env)),
      traffic_manager_(std::make_shared<TALQTrafficManager>(config.enable_traffic_management)),
      circuit_breaker_(std::make_shared<TALQCircuitBreaker>(
          TALQCircuitBreaker::create(config.circuit_breaker_config, env->monotonic_now()))),
      load_balancer_(std::make_shared<TALQLoadBalancer>(config.load_balancer_strategy)),
      config_(std::move(config)),
      env_(std::move(env)) {}

TALQResult<std::vector<TALQServiceEndpoint>> TALQServiceMesh::discover_service(std::string_view service_name) {
  // Checked before the cache, so a disabled mesh reports the error even for a name that was cached
  // earlier.
  if (!config_.enable_service_discovery) return fail(TALQError::ServiceMesh("Service discovery is disabled"));

  {
    std::shared_lock cache(cache_mutex_);
    auto hit = discovery_cache_.find(service_name);
    // An entry serves only while now is before expires_at: stored at t, it answers at t+29.9s but
    // not at t+30s, and an expired entry falls through and is overwritten below.
    if (hit != discovery_cache_.end() && env_->now() < hit->second.expires_at) return hit->second.endpoints;
  }

  // This lock lives until return, so the cache's unique lock below is taken inside it, in
  // registry-then-cache order.
  std::shared_lock services(services_mutex_);
  auto found = services_.find(service_name);
  if (found == services_.end()) {
    return fail(TALQError::ServiceMesh(fmt::format("Service '{}' not found", service_name)));
  }
  std::vector<TALQServiceEndpoint> healthy;
  for (const auto& endpoint : found->second) {
    if (endpoint.health_status == TALQEndpointHealth::Healthy) healthy.push_back(endpoint);
  }
  // Failures are returned before anything is stored, so the next call scans the registry again.
  if (healthy.empty()) {
    return fail(TALQError::ServiceMesh(fmt::format("No healthy endpoints for service '{}'", service_name)));
  }
  // The 30 seconds count from after the scan, not from the cache miss.
  const auto expires_at = env_->now() + kCacheTtl;
  {
    std::unique_lock cache(cache_mutex_);
    discovery_cache_.insert_or_assign(std::string(service_name), ServiceDiscoveryCacheEntry{healthy, expires_at});
  }
  return healthy;
}

void TALQServiceMesh::register_service(const asio::any_io_executor& executor, std::string service_name,
                                       std::string endpoint, std::uint32_t weight) {
  // The check is made before the registry changes: it is the step that can
  // fail, and then nothing is stored.
  std::function<void()> start_check;
  if (config_.enable_health_check)
    start_check = health_checker_->prepare_health_check(executor, service_name, endpoint);
  // prepare_health_check takes its strings by value, so service_name and endpoint are still intact
  // here; the new record starts Unknown with last_health_check set to now.
  TALQServiceEndpoint record{service_name, std::move(endpoint), weight, {}, TALQEndpointHealth::Unknown, env_->now()};
  std::unique_lock services(services_mutex_);
  auto it = services_.find(service_name);
  if (it == services_.end()) it = services_.emplace(std::move(service_name), std::vector<TALQServiceEndpoint>{}).first;
  it->second.push_back(std::move(record));
  // The record is already stored, and the check starts while the registry lock is still held.
  if (start_check) start_check();
}

TALQResult<void> TALQServiceMesh::register_service(std::string service_name, std::string endpoint,
                                                   std::uint32_t weight) {
  // The io_context is not run: the call's task would be cancelled on return
  // anyway, and a check begun now would only be abandoned.
  std::optional<asio::io_context> io;
  try {
    // Constructed inside the try, so a failure to create the io_context becomes an io_error like a
    // timer failure.
    io.emplace();
    register_service(io->get_executor(), std::move(service_name), std::move(endpoint), weight);
  } catch (const std::system_error& e) {
    return fail(io_error(e.code()));
  }
  return {};
}

void TALQServiceMesh::update_service_health(std::string_view service_name, std::string_view endpoint, bool is_healthy) {
  std::unique_lock services(services_mutex_);
  auto it = services_.find(service_name);
  if (it == services_.end()) return;
  // Only the first record with this endpoint text changes; duplicates after it keep their status,
  // and the discovery cache is left as it is.
  for (auto& record : it->second) {
    if (record.endpoint == endpoint) {
      record.health_status = is_healthy ? TALQEndpointHealth::Healthy : TALQEndpointHealth::Unhealthy;
      record.last_health_check = env_->now();
      return;
    }
  }
}

std::vector<TALQServiceEndpoint> TALQServiceMesh::endpoints_of(std::string_view service_name) const {
  std::shared_lock services(services_mutex_);
  auto it = services_.find(service_name);
  // Returns a copy, so the caller holds no reference once the shared lock is released.
  return it == services_.end() ? std::vector<TALQServiceEndpoint>{} : it->second;
}

bool TALQServiceMesh::has_cache_entry(std::string_view service_name) const {
  std::shared_lock cache(cache_mutex_);
  return discovery_cache_.contains(service_name);
}

}  // namespace talq
