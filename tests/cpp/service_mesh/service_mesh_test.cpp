/*
 * Tests TALQServiceMesh registration, health updates and discovery. Discovery returns only
 * endpoints that update_service_health marked healthy, and a successful answer is cached for 30
 * seconds of FakeEnv wall time, so later registrations and health changes stay hidden until it
 * expires. Further tests cover duplicate records, exact matching on update, disabled discovery,
 * how the mesh config reaches its components, when registration starts a health-check task, and
 * that a registration whose check cannot get a file descriptor stores nothing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include <asio/io_context.hpp>

#include "service_mesh/service_mesh.hpp"
#include "support/child_process.hpp"
#include "support/fake_env.hpp"
#include "support/loopback.hpp"

namespace talq {
namespace {

using namespace std::chrono_literals;

// With checks off, registration starts no task and makes no connect, so the discovery tests depend
// only on explicit health updates.
TALQServiceMeshConfig without_health_checks() {
  TALQServiceMeshConfig config;
  config.enable_health_check = false;
  return config;
}

// A fixed marker for success lets EXPECT_EQ show which outcome occurred.
std::string error_of(const TALQResult<std::vector<TALQServiceEndpoint>>& result) {
  return result ? "(no error)" : result.error().display();
}

TEST(ServiceMesh, DiscoveryFollowsHealthAndCachesForThirtySeconds) {
  auto env = std::make_shared<testing::FakeEnv>();
  TALQServiceMesh mesh(without_health_checks(), env);
  EXPECT_EQ(error_of(mesh.discover_service("orders")), "Service mesh error: Service 'orders' not found");

  mesh.register_service("orders", "10.0.0.5:8080", 1);
  EXPECT_EQ(error_of(mesh.discover_service("orders")), "Service mesh error: No healthy endpoints for service 'orders'");
  // A failed discovery leaves nothing in the cache.
  EXPECT_FALSE(mesh.has_cache_entry("orders"));

  mesh.update_service_health("orders", "10.0.0.5:8080", true);
  const auto found = mesh.discover_service("orders");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].endpoint, "10.0.0.5:8080");
  EXPECT_EQ((*found)[0].service_name, "orders");
  EXPECT_EQ((*found)[0].weight, 1u);
  // last_health_check takes the env's time at the health update.
  EXPECT_EQ((*found)[0].last_health_check, env->now());

  mesh.update_service_health("orders", "10.0.0.5:8080", false);
  // The cache lasts 30'000 ms: at 29'999 the healthy answer is still served, and after one more
  // millisecond it is recomputed and finds the endpoint unhealthy.
  env->advance_wall_millis(29'999);
  EXPECT_EQ(mesh.discover_service("orders").value().size(), 1u) << "the cached answer is still fresh";
  env->advance_wall_millis(1);
  EXPECT_EQ(error_of(mesh.discover_service("orders")), "Service mesh error: No healthy endpoints for service 'orders'");
}

TEST(ServiceMesh, CachedAnswerMissesLaterRegistrations) {
  auto env = std::make_shared<testing::FakeEnv>();
  TALQServiceMesh mesh(without_health_checks(), env);
  mesh.register_service("orders", "a:1", 1);
  mesh.update_service_health("orders", "a:1", true);
  ASSERT_EQ(mesh.discover_service("orders").value().size(), 1u);
  // b:1 is healthy, but the cached answer still holds only a:1 until 30'000 ms have passed.
  mesh.register_service("orders", "b:1", 1);
  mesh.update_service_health("orders", "b:1", true);
  EXPECT_EQ(mesh.discover_service("orders").value().size(), 1u);
  env->advance_wall_millis(30'000);
  EXPECT_EQ(mesh.discover_service("orders").value().size(), 2u);
}

// A second registration of the same endpoint adds a separate record, and update_service_health
// changes only the first match, so discovery finds one endpoint.
TEST(ServiceMesh, DuplicatesAreKeptAndUpdatesTouchTheFirst) {
  TALQServiceMesh mesh(without_health_checks());
  mesh.register_service("orders", "10.0.0.5:8080", 1);
  mesh.register_service("orders", "10.0.0.5:8080", 7);
  mesh.update_service_health("orders", "10.0.0.5:8080", true);
  const auto records = mesh.endpoints_of("orders");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].health_status, TALQEndpointHealth::Healthy);
  EXPECT_EQ(records[1].health_status, TALQEndpointHealth::Unknown);
  EXPECT_EQ(records[1].weight, 7u);
  EXPECT_TRUE(records[1].metadata.empty());
  EXPECT_EQ(mesh.discover_service("orders").value().size(), 1u);
}

// Matching is exact: another service, a shorter endpoint or a trailing space each miss, leaving
// status and last_health_check unchanged.
TEST(ServiceMesh, UpdateOfAnUnknownServiceOrEndpointChangesNothing) {
  auto env = std::make_shared<testing::FakeEnv>();
  TALQServiceMesh mesh(without_health_checks(), env);
  mesh.register_service("orders", "10.0.0.5:8080", 1);
  const auto registered = env->now();
  env->advance_wall_millis(5'000);
  mesh.update_service_health("payments", "10.0.0.5:8080", true);
  mesh.update_service_health("orders", "10.0.0.5:808", true);
  mesh.update_service_health("orders", "10.0.0.5:8080 ", true);
  const auto records = mesh.endpoints_of("orders");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].health_status, TALQEndpointHealth::Unknown);
  EXPECT_EQ(records[0].last_health_check, registered);
  EXPECT_TRUE(mesh.endpoints_of("payments").empty());
}

// The disabled check comes before the service lookup, so even an unregistered service reports it.
TEST(ServiceMesh, DisabledDiscoveryFailsFirstWhileRegistrationStores) {
  auto config = without_health_checks();
  config.enable_service_discovery = false;
  TALQServiceMesh mesh(config);
  mesh.register_service("orders", "10.0.0.5:8080", 1);
  mesh.update_service_health("orders", "10.0.0.5:8080", true);
  EXPECT_EQ(error_of(mesh.discover_service("orders")), "Service mesh error: Service discovery is disabled");
  EXPECT_EQ(error_of(mesh.discover_service("nothing")), "Service mesh error: Service discovery is disabled");
  EXPECT_EQ(mesh.endpoints_of("orders").size(), 1u);
  EXPECT_FALSE(mesh.service_discovery()->enabled());
}

// Settings the mesh config carries reach each component, while discovery's interval, sync_interval
// and the registry prefix take fixed values.
TEST(ServiceMesh, ComponentsTakeTheMeshConfiguration) {
  TALQServiceMeshConfig config;
  config.health_check_interval = 12s;
  config.enable_traffic_management = false;
  config.circuit_breaker_config = {9, 4, 20, 10};
  config.load_balancer_strategy = 2;
  config.max_retries = 11;
  TALQServiceMesh mesh(config);

  const auto& discovery = *mesh.service_discovery();
  EXPECT_TRUE(discovery.enabled());
  EXPECT_FALSE(discovery.etcd_config().has_value());
  EXPECT_EQ(discovery.interval(), 60s);
  EXPECT_EQ(discovery.registry().prefix, "/tqx/services");
  // The length check rules out trailing characters in the prefix.
  EXPECT_EQ(discovery.registry().prefix.size(), 13u);
  EXPECT_TRUE(discovery.registry().services->get().empty());
  EXPECT_TRUE(discovery.registry().instances->get().empty());
  EXPECT_EQ(discovery.task_count(), 0u);
  EXPECT_EQ(TALQServiceDiscovery(false).registry().prefix, "/tqx/services");

  EXPECT_EQ(mesh.health_checker()->check_interval(), 12s);
  EXPECT_FALSE(mesh.traffic_manager()->enabled());
  EXPECT_EQ(mesh.traffic_manager()->route_count(), 0u);
  EXPECT_EQ(mesh.circuit_breaker()->config().failure_threshold, 9u);
  EXPECT_EQ(mesh.circuit_breaker()->metrics().state, "Closed");
  EXPECT_EQ(mesh.load_balancer()->strategy(), 2);
  EXPECT_EQ(mesh.get_config().max_retries, 11u);
  EXPECT_EQ(mesh.get_config().sync_interval, 60s);
}

// The task's kind is chosen from the endpoint scheme, here Grpc.
TEST(ServiceMesh, RegistrationStartsATaskOnlyWithHealthChecksOn) {
  asio::io_context io;
  TALQServiceMesh off(without_health_checks());
  off.register_service(io.get_executor(), "s", "127.0.0.1:1", 1);
  EXPECT_TRUE(off.health_checker()->tasks().empty());

  TALQServiceMesh on{TALQServiceMeshConfig{}};
  on.register_service(io.get_executor(), "s", "grpc://127.0.0.1:1", 1);
  ASSERT_EQ(on.health_checker()->tasks().size(), 1u);
  EXPECT_EQ(on.health_checker()->tasks()[0].kind, TALQHealthCheckType::Grpc);
  EXPECT_EQ(on.health_checker()->tasks()[0].service_name, "s");
}

// Registration without an executor returns within a second even though the connect would hang; the
// task is recorded and no result exists yet.
TEST(ServiceMesh, PerCallRegistrationDoesNotWaitForACheck) {
  testing::LoopbackListener listener(0);
  listener.fill_backlog();  // a connect there would hang
  TALQServiceMesh mesh{TALQServiceMeshConfig{}};
  const auto started = std::chrono::steady_clock::now();
  mesh.register_service("orders", listener.address(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(mesh.endpoints_of("orders").size(), 1u);
  EXPECT_EQ(mesh.health_checker()->tasks().size(), 1u);
  EXPECT_TRUE(mesh.health_checker()->results_for("orders").empty());
}

// A registration whose check cannot get its event loop (no file descriptor
// left) fails and stores nothing, on both paths. Run in a child process,
// whose descriptor limit this lowers.
TEST(ServiceMesh, RegistrationThatCannotSetUpItsCheckStoresNothing) {
#if defined(__SANITIZE_ADDRESS__)
  // That build carries UBSan, whose type checks read memory through a pipe:
  // with no descriptor left they report the objects they cannot read.
  GTEST_SKIP() << "needs every descriptor used up, which UBSan's checks cannot bear";
#endif
  TALQServiceMesh mesh{TALQServiceMeshConfig{}};
  // The child returns an empty string on success or a message naming the failed step, which the
  // parent compares against "".
  EXPECT_EQ(testing::in_child_process([&]() -> std::string {
              const rlimit limit{64, 64};
              if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
              std::vector<int> spare;
              // Opens /dev/null until open fails, using up every descriptor under the 64 limit.
              for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) spare.push_back(fd);

              // The per-call path reports the shortage as an error whose text includes the system
              // message.
              const auto per_call = mesh.register_service("orders", "127.0.0.1:1", 1);
              if (per_call) return "the per-call registration succeeded";
              if (per_call.error().display().find("Too many open files") == std::string::npos) {
                return "unexpected error: " + per_call.error().display();
              }
              asio::io_context io;
              // The executor path throws std::system_error instead of returning an error.
              try {
                mesh.register_service(io.get_executor(), "orders", "127.0.0.1:1", 1);
                return "the executor registration returned";
              } catch (const std::system_error&) {}
              // After both failures no endpoint record and no task remain.
              if (!mesh.endpoints_of("orders").empty()) return "a failed registration stored its endpoint";
              if (!mesh.health_checker()->tasks().empty()) return "a failed registration recorded a task";

              // Freeing the descriptors makes the same registration succeed with one record and
              // one task, so the failures came from the descriptor shortage.
              for (int fd : spare) ::close(fd);
              if (!mesh.register_service("orders", "127.0.0.1:1", 1))
                return "registration with descriptors free failed";
              if (mesh.endpoints_of("orders").size() != 1 || mesh.health_checker()->tasks().size() != 1) {
                return "registration with descriptors free did not store one record and task";
              }
              return "";
            }),
            "");
}

}  // namespace
}  // namespace talq
