/*
 * Tests the gateway pieces: the router's route count and cache, its logging when a lock is
 * poisoned, the default handler, how a gateway is assembled from its config, the config defaults,
 * circuit breaker state sharing and the load balancer's strategy code. Router failures are
 * observed through a CapturingSink, which collects the log records sent to the routing target
 * while it is alive. A gateway built with a FakeEnv takes its breaker's state-change time from
 * that env's monotonic clock, so the time can be compared exactly. Each of the three config
 * toggles decides whether its part's accessor returns an object or null.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "gateway/gateway.hpp"
#include "support/capturing_sink.hpp"
#include "support/fake_env.hpp"
#include "support/poison_lock.hpp"

namespace talq {
namespace {

using testing::CapturingSink;

// The log target the router writes its lock errors to. Captured records are checked against it.
constexpr const char* kRoutingTarget = "talq::gateway::routing";

// Every add is counted, including duplicates and an empty method. The method text is stored as
// given, so lowercase "get" stays lowercase. After a clear the router starts from zero and accepts
// new routes.
TEST(Router, CountsEveryAddAndClearsEverything) {
  TALQRouter router;
  EXPECT_EQ(router.get_route_count(), 0u);
  router.add_route(TALQRoute::with_default_handler("GET", "/a"));
  router.add_route(TALQRoute::with_default_handler("GET", "/a"));  // duplicates are kept
  router.add_route(TALQRoute::with_default_handler("", "/b"));
  EXPECT_EQ(router.get_route_count(), 3u);
  router.clear_all_routes();
  EXPECT_EQ(router.get_route_count(), 0u);
  router.add_route(TALQRoute::with_default_handler("get", "/c"));
  EXPECT_EQ(router.get_route_count(), 1u);
  // read_safe takes a label and gives a wrapper whose dereference reaches the locked route list.
  // After the clear, front is the single route added since.
  auto routes = router.routes().read_safe("test");
  EXPECT_EQ((*routes)->front().method, "get");
}

// fill_cache writes one entry straight through the cache's write lock. An empty cache after each
// call therefore shows that add_route and clear_all_routes themselves empty it.
TEST(Router, EveryChangeEmptiesTheCache) {
  TALQRouter router;
  auto fill_cache = [&] {
    (*router.route_cache().write_safe("test"))->emplace("GET /a", TALQRoute::with_default_handler("GET", "/a"));
  };
  fill_cache();
  router.add_route(TALQRoute::with_default_handler("GET", "/a"));
  EXPECT_TRUE((*router.route_cache().read_safe("test"))->empty());
  fill_cache();
  router.clear_all_routes();
  EXPECT_TRUE((*router.route_cache().read_safe("test"))->empty());
}

// With the routes lock poisoned, add_route and clear_all_routes each log one Error record naming
// the lock and the operation. The added route is lost.
TEST(Router, PoisonedRoutesLockDropsTheRouteAndCountsZero) {
  CapturingSink sink;
  TALQRouter router;
  router.add_route(TALQRoute::with_default_handler("GET", "/kept-before"));
  // The lock is poisoned after one route is stored. The count of 0 checked below therefore means
  // the count reports zero when it cannot read, not that the list is empty.
  testing::poison(router.routes());

  router.add_route(TALQRoute::with_default_handler("GET", "/lost"));
  router.clear_all_routes();
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, logging::Level::Error);
  EXPECT_EQ(records[0].target, kRoutingTarget);
  EXPECT_EQ(records[0].message,
            "Failed to acquire routes write lock: Lock poisoned during acquisition: routes for add_route");
  EXPECT_EQ(records[1].message,
            "Failed to acquire routes write lock: Lock poisoned during acquisition: routes for clear");

  // A failed count returns 0 and, as the next check shows, writes no log record.
  EXPECT_EQ(router.get_route_count(), 0u);
  EXPECT_EQ(sink.records().size(), 2u) << "a failed count logs nothing";
}

// With only the cache lock poisoned, the route is still stored (count 1) but clear leaves it in
// place. Each call logs the cache-lock failure under the routing target.
TEST(Router, PoisonedCacheLockKeepsAddsAndBlocksClear) {
  CapturingSink sink;
  TALQRouter router;
  testing::poison(router.route_cache());

  router.add_route(TALQRoute::with_default_handler("POST", "/orders"));
  EXPECT_EQ(router.get_route_count(), 1u);
  router.clear_all_routes();
  EXPECT_EQ(router.get_route_count(), 1u) << "clear removes nothing when the cache lock fails";
  EXPECT_EQ(sink.messages_of(kRoutingTarget),
            (std::vector<std::string>{
                "Failed to acquire cache write lock: Lock poisoned during acquisition: cache for add_route",
                "Failed to acquire cache write lock: Lock poisoned during acquisition: cache for clear"}));
  // Neither lock is left held: the routes lock is free for a writer.
  EXPECT_TRUE(router.routes().write_safe("after").has_value());
}

// Every route made with with_default_handler has no middleware and the same handler object,
// compared by pointer equality. The handler is a coroutine, so it is spawned on an io_context and
// its result is read through a future.
TEST(Router, DefaultHandlerAnswersTheGreeting) {
  auto route = TALQRoute::with_default_handler("GET", "/");
  EXPECT_TRUE(route.middleware.empty());
  EXPECT_EQ(route.handler, default_request_handler()) << "every route shares the one default handler";

  asio::io_context io;
  TALQGatewayRequest request;
  // A non-empty request body shows that the reply does not depend on it.
  request.body = std::vector<std::uint8_t>{1, 2, 3};
  auto future = asio::co_spawn(io, route.handler->handle(std::move(request)), asio::use_future);
  // Nothing else runs this context. Without run() the coroutine would never finish, and future.get
  // would wait forever.
  io.run();
  const TALQGatewayResponse response = future.get();
  EXPECT_EQ(response.status_code, 200);
  EXPECT_TRUE(response.headers.empty());
  EXPECT_EQ(std::string(response.body.begin(), response.body.end()), "Hello from TALQ Python!");
  // The byte count pins the body exactly, with no added terminator or newline.
  EXPECT_EQ(response.body.size(), 23u);
  EXPECT_EQ(response.reason, "");
}

TEST(Gateway, DefaultGatewayHoldsEveryPartWithItsOwnDefaults) {
  auto env = std::make_shared<testing::FakeEnv>();
  TALQGateway gateway({}, env);
  // The breaker's last state change is stamped from the env's monotonic clock when the gateway is
  // built. The fake clock makes the two values equal.
  EXPECT_EQ(gateway.circuit_breaker()->shared_state()->last_state_change.get(), env->monotonic_now());
  ASSERT_TRUE(gateway.router() && gateway.middleware_chain());
  EXPECT_EQ(gateway.router()->get_route_count(), 0u);
  EXPECT_TRUE(gateway.middleware_chain()->middlewares.empty());

  ASSERT_TRUE(gateway.rate_limiter());
  const auto limits = gateway.rate_limiter()->config();
  EXPECT_EQ(std::tuple(limits.requests_per_second, limits.burst_size, limits.window_seconds),
            std::tuple(10u, 20u, 60u));
  EXPECT_EQ(gateway.rate_limiter()->bucket_count(), 0u);

  ASSERT_TRUE(gateway.circuit_breaker());
  const auto breaker = gateway.circuit_breaker()->config();
  EXPECT_EQ(std::tuple(breaker.failure_threshold, breaker.success_threshold, breaker.timeout_seconds,
                       breaker.monitoring_period_seconds),
            std::tuple(5u, 3u, 60u, 30u));
  const auto metrics = gateway.circuit_breaker()->metrics();
  EXPECT_EQ(metrics.state, "Closed");
  EXPECT_EQ(
      metrics.failure_count + metrics.success_count + metrics.consecutive_failures + metrics.consecutive_successes, 0u);
  EXPECT_FALSE(gateway.circuit_breaker()->shared_state()->last_failure_time.get().has_value());

  ASSERT_TRUE(gateway.load_balancer());
  EXPECT_EQ(gateway.load_balancer()->strategy(), 0);
  EXPECT_EQ(gateway.load_balancer()->server_count(), 0u);
  EXPECT_EQ(gateway.load_balancer()->counter(), 0u);

  const auto config = gateway.config();
  EXPECT_EQ(config.listen_address, "0.0.0.0");
  EXPECT_EQ(config.listen_port, 8080);
}

// Each case turns off exactly one part. Only that part's accessor returns null, and the router
// exists in every case.
TEST(Gateway, EachToggleLeavesItsPartOut) {
  struct Case {
    bool rate, breaker, balancer;
  };
  for (Case c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
    TALQGatewayConfig config;
    config.enable_rate_limiting = c.rate;
    config.enable_circuit_breaker = c.breaker;
    config.enable_load_balancing = c.balancer;
    TALQGateway gateway(config);
    EXPECT_EQ(gateway.rate_limiter() != nullptr, c.rate);
    EXPECT_EQ(gateway.circuit_breaker() != nullptr, c.breaker);
    EXPECT_EQ(gateway.load_balancer() != nullptr, c.balancer);
    EXPECT_TRUE(gateway.router());
  }
}

// with_address sets the address and port as given, even an empty address. Every other field
// matches a default-built config. cors_headers is compared against one rather than against a
// literal.
TEST(GatewayConfig, WithAddressKeepsEveryOtherDefault) {
  const auto config = TALQGatewayConfig::with_address("", 9000);
  const TALQGatewayConfig defaults;
  EXPECT_EQ(config.listen_address, "");
  EXPECT_EQ(config.listen_port, 9000);
  EXPECT_EQ(config.cors_origins, std::vector<std::string>{"*"});
  EXPECT_EQ(config.cors_methods, (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "OPTIONS"}));
  EXPECT_EQ(config.cors_headers, defaults.cors_headers);
  EXPECT_EQ(config.log_level, "info");
  EXPECT_EQ(std::tuple(config.request_timeout_millis, config.keep_alive_seconds), std::tuple(10000u, 30u));
  EXPECT_TRUE(config.enable_rate_limiting && config.enable_circuit_breaker && config.enable_load_balancing &&
              config.enable_compression && config.enable_request_logging);
}

// create gives each breaker its own shared state, while a copy points at the same state. A change
// made through first is therefore seen through copy but not through second.
TEST(CircuitBreaker, CopiesShareStateAndSeparateBreakersDoNot) {
  const TALQCircuitBreakerConfig config{7, 2, 10, 5};
  // A fixed steady-clock point, 42 s past that clock's epoch. create stores it as the last state
  // change.
  const auto created = std::chrono::steady_clock::time_point(std::chrono::seconds(42));
  auto first = TALQCircuitBreaker::create(config, created);
  auto second = TALQCircuitBreaker::create(config, created);
  auto copy = first;

  EXPECT_EQ(first.config().failure_threshold, 7u);
  EXPECT_EQ(first.shared_state()->last_state_change.get(), created);
  EXPECT_NE(first.shared_state(), second.shared_state());
  EXPECT_EQ(first.shared_state(), copy.shared_state());

  first.shared_state()->failure_count += 3;
  // The state is changed through the state's write callback. metrics() reports it as the text
  // "Open" or "Closed".
  first.shared_state()->state.write([](auto& s) { s = TALQCircuitBreakerState::Open; });
  EXPECT_EQ(copy.metrics().failure_count, 3u);
  EXPECT_EQ(copy.metrics().state, "Open");
  EXPECT_EQ(second.metrics().failure_count, 0u);
  EXPECT_EQ(second.metrics().state, "Closed");
}

// The strategy byte is stored unchanged for any value, including 7 and 255.
TEST(LoadBalancer, KeepsTheStrategyCodeAsGiven) {
  for (std::uint8_t code : {0, 1, 7, 255}) {
    TALQLoadBalancer balancer(code);
    EXPECT_EQ(balancer.strategy(), code);
    EXPECT_EQ(balancer.server_count(), 0u);
  }
}

}  // namespace
}  // namespace talq
