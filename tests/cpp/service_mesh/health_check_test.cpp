/*
 * Tests how an endpoint string picks a health-check provider, what the real providers report for
 * live listeners, closed ports and malformed addresses, and how TALQHealthChecker repeats checks
 * on a timer. The two `check` helpers drive one provider coroutine to completion on an io_context
 * and unwrap its result. StubProvider stands in for every provider type: it counts calls, numbers
 * its results and stops the io_context after a set call, so `io.run()` ends at a known point.
 * Checker tests read back each service's history through results_for and the started tasks through
 * tasks(). Mesh tests show that check results stay apart from an endpoint's health status, which
 * only update_service_health changes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "service_mesh/health_check.hpp"
#include "service_mesh/service_mesh.hpp"
#include "support/capturing_sink.hpp"
#include "support/fake_env.hpp"
#include "support/loopback.hpp"

namespace talq {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;

// Runs one check to completion on `io`.
TALQHealthCheckResult check(asio::io_context& io, const std::string& endpoint, TALQHealthCheckConfig config = {}) {
  // Built once and shared by every call in the binary; `at` throws if the chosen type has no
  // provider in the table.
  static const auto providers = default_health_check_providers();
  auto& provider = *providers.at(health_check_type_for(endpoint));
  // use_future turns the coroutine's completion into a std::future, which is ready only after
  // `io.run()` below has driven it to the end.
  auto future = asio::co_spawn(io, provider.check_health(endpoint, config), asio::use_future);
  // An io_context that has returned from run() stays stopped until restart(), so reusing one
  // context for many checks needs this.
  io.restart();
  io.run();
  // get() rethrows an exception from the coroutine; value() unwraps the TALQResult, which these
  // tests expect to hold a result rather than an error.
  return future.get().value();
}

// The same on an io_context of its own.
TALQHealthCheckResult check(const std::string& endpoint, TALQHealthCheckConfig config = {}) {
  // A context of its own per check, so whatever the check starts on it ends with it.
  asio::io_context io;
  return check(io, endpoint, std::move(config));
}

TEST(HealthCheckProviders, SchemePrefixChoosesTheProvider) {
  struct Case {
    std::string endpoint;
    TALQHealthCheckType kind;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"grpc://h:1", TALQHealthCheckType::Grpc},   {"grpcs://h:1", TALQHealthCheckType::Grpc},
      {"http://h:1", TALQHealthCheckType::Http},   {"https://h:1", TALQHealthCheckType::Http},
      {"Grpc://h:1", TALQHealthCheckType::Tcp},    {"HTTP://h:1", TALQHealthCheckType::Tcp},
      {"ftp://h:1", TALQHealthCheckType::Tcp},     {"h:1", TALQHealthCheckType::Tcp},
      {"grpc:/", TALQHealthCheckType::Tcp},        {"", TALQHealthCheckType::Tcp},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(health_check_type_for(c.endpoint), c.kind) << c.endpoint;
}

// The grpc and grpcs forms go to the Grpc provider, yet this test expects the same connect-only
// result from them, and a bracketed IPv4-mapped IPv6 literal is accepted too.
TEST(HealthCheckProviders, TcpCheckOfALiveListenerIsHealthy) {
  LoopbackListener listener;
  for (const std::string& endpoint :
       {listener.address(), "grpc://" + listener.address(), "grpcs://" + listener.address(),
        "[::ffff:127.0.0.1]:" + std::to_string(listener.port())}) {
    const auto result = check(endpoint);
    EXPECT_TRUE(result.is_healthy) << endpoint << ": " << result.error_message.value_or("");
    EXPECT_EQ(result.service_name, "unknown");
    EXPECT_EQ(result.endpoint, endpoint);
    EXPECT_FALSE(result.error_message.has_value());
    EXPECT_FALSE(result.status_code.has_value());
    // A connection waiting in the listener's backlog shows that the healthy result came from a
    // real connect.
    EXPECT_TRUE(listener.has_pending_connection()) << "the check really connected";
  }
}

TEST(HealthCheckProviders, ClosedPortIsUnhealthyWithTheSystemError) {
  // A port with no listener, so the connect is refused at once instead of hanging.
  const std::string endpoint = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  const auto result = check(endpoint);
  EXPECT_FALSE(result.is_healthy);
  // The system error text is compared exactly, code included.
  EXPECT_EQ(result.error_message, "Connection refused (os error 111)");
  EXPECT_FALSE(result.status_code.has_value());
}

// The HTTP provider reports config.expected_status as its status code with zero response time, and
// the listener never sees a connection.
TEST(HealthCheckProviders, HttpCheckDoesNoInputOrOutput) {
  LoopbackListener listener;
  TALQHealthCheckConfig config;
  config.expected_status = 204;
  const auto result = check("http://" + listener.address() + "/health", config);
  EXPECT_TRUE(result.is_healthy);
  EXPECT_EQ(result.status_code, 204);
  EXPECT_EQ(result.response_time, 0ns);
  EXPECT_FALSE(result.error_message.has_value());
  EXPECT_FALSE(listener.has_pending_connection());
}

TEST(HealthCheckProviders, MalformedEndpointsFailWithoutALookup) {
  // A lookup starts asio's resolver thread, which lives as long as its
  // io_context: the whole table runs on one, counted before it goes.
  asio::io_context io;
  // Counted after the context exists but before any check, so only threads started by the checks
  // can change the count.
  const std::size_t threads_before = testing::thread_count();
  struct Case {
    std::string endpoint;
    std::string error;
  };
  // The NUL case uses the length constructor so the string keeps its embedded NUL; the 1 << 20
  // case is a host of about a million characters.
  const std::vector<Case> cases = {
      {"", "invalid socket address: missing port"},
      {"host-without-port", "invalid socket address: missing port"},
      {"127.0.0.1:70000", "invalid socket address: invalid port"},
      {"127.0.0.1:", "invalid socket address: invalid port"},
      {"127.0.0.1:8o", "invalid socket address: invalid port"},
      {"127.0.0.1:-1", "invalid socket address: invalid port"},
      {":8080", "invalid socket address: empty host"},
      {"[::1", "invalid socket address: unclosed '['"},
      {"[::1]8080", "invalid socket address: missing port"},
      {std::string(1 << 20, 'a') + ":80", "invalid socket address: host name too long"},
      {std::string("local\0host:80", 13), "invalid socket address: invalid host name"},
      {"exa mple.com:80", "invalid socket address: invalid host name"},
      {"grpc://", "invalid socket address: missing port"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = check(io, c.endpoint);
    EXPECT_FALSE(result.is_healthy);
    // substr keeps a failure message short for the million-character host.
    EXPECT_EQ(result.error_message, c.error) << c.endpoint.substr(0, 40);
    EXPECT_EQ(result.endpoint, c.endpoint);
    // Each malformed case finishing under a second shows that no network wait took place.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  EXPECT_EQ(testing::thread_count(), threads_before) << "a malformed endpoint was looked up";
  // The count does see a lookup: a host name goes to the resolver.
  check(io, "localhost:" + std::to_string(testing::free_loopback_port()));
  EXPECT_GT(testing::thread_count(), threads_before);
}

TEST(HealthChecker, ConnectThatHangsEndsAtTheEnvTimeout) {
  // The listener's backlog is filled, so a further connect neither completes nor is refused.
  LoopbackListener listener(0);
  listener.fill_backlog();
  auto env = std::make_shared<testing::FakeEnv>();
  env->set_health_check_timeout(200ms);
  // A one-hour interval leaves only the first check inside this test's window.
  TALQHealthChecker checker(1h, env);
  asio::io_context io;
  const auto started = std::chrono::steady_clock::now();
  checker.start_health_check(io.get_executor(), "s", listener.address());
  while (checker.results_for("s").empty() && std::chrono::steady_clock::now() - started < 3s) io.run_for(10ms);
  const auto took = std::chrono::steady_clock::now() - started;
  const auto results = checker.results_for("s");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].is_healthy);
  EXPECT_EQ(results[0].error_message, "connection timed out after 200 ms");
  EXPECT_GE(took, 200ms);
  // Between 200 ms and 1 s: the env's 200 ms timeout, not some longer wait, ended the connect.
  EXPECT_LT(took, 1s);
}

// Answers every check with a result numbered from 1, or with an error, and
// stops the io_context after a given number of calls.
class StubProvider final : public TALQHealthCheckProvider {
 public:
  // stop_after 0 never stops the context, because the first call is numbered 1.
  StubProvider(asio::io_context& io, int stop_after, bool fail = false)
      : io_(io), stop_after_(stop_after), fail_(fail) {}

  asio::awaitable<TALQResult<TALQHealthCheckResult>> check_health(const std::string& endpoint,
                                                                  const TALQHealthCheckConfig&) override {
    // Atomic, so numbers stay unique when checks run on several threads.
    const int n = ++calls;
    // The 150-call test still finds result 150, so the result of the stopping call is stored
    // before run() returns.
    if (n == stop_after_) io_.stop();
    if (fail_) co_return fail(TALQError::Other("stub refused " + std::to_string(n)));
    TALQHealthCheckResult result;
    // The "#n" suffix lets tests read the order in which results were stored.
    result.endpoint = endpoint + "#" + std::to_string(n);
    result.is_healthy = true;
    co_return result;
  }

  // Public so tests can read the total number of calls.
  std::atomic<int> calls{0};

 private:
  asio::io_context& io_;
  int stop_after_;
  bool fail_;
};

// The same stub serves every type, so any endpoint string reaches it.
TALQHealthCheckProviders stub_providers(const std::shared_ptr<TALQHealthCheckProvider>& stub) {
  return {{TALQHealthCheckType::Http, stub}, {TALQHealthCheckType::Tcp, stub}, {TALQHealthCheckType::Grpc, stub}};
}

// 150 calls with history capped at 100 keep only the newest: 150 - 100 + 1 = 51, so results hold
// e#51 through e#150 in order.
TEST(HealthChecker, KeepsTheLastHundredResultsInOrder) {
  asio::io_context io;
  auto stub = std::make_shared<StubProvider>(io, 150);
  TALQHealthChecker checker(10ms, stub_providers(stub));
  checker.start_health_check(io.get_executor(), "orders", "e");
  io.run();

  const auto results = checker.results_for("orders");
  ASSERT_EQ(results.size(), 100u);
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].endpoint, "e#" + std::to_string(51 + i));
  // An unknown service yields an empty history.
  EXPECT_TRUE(checker.results_for("other").empty());
}

// Two tasks of one service append to a single history; the stub's sixth call, counted across both,
// ends the run.
TEST(HealthChecker, EndpointsOfOneServiceShareItsHistory) {
  asio::io_context io;
  auto stub = std::make_shared<StubProvider>(io, 6);
  TALQHealthChecker checker(10ms, stub_providers(stub));
  checker.start_health_check(io.get_executor(), "orders", "a");
  checker.start_health_check(io.get_executor(), "orders", "b");
  io.run();
  std::set<char> endpoints;
  for (const auto& result : checker.results_for("orders")) endpoints.insert(result.endpoint[0]);
  EXPECT_EQ(endpoints, (std::set<char>{'a', 'b'}));
  // tasks() keeps the order in which checks were started.
  ASSERT_EQ(checker.tasks().size(), 2u);
  EXPECT_EQ(checker.tasks()[1].endpoint, "b");
}

// A provider error is logged as a Warn with the endpoint and error text, stores no result, and the
// next tick still runs: 3 calls give 3 records.
TEST(HealthChecker, FailingCheckIsLoggedAndTheNextTickRuns) {
  testing::CapturingSink sink;
  asio::io_context io;
  auto stub = std::make_shared<StubProvider>(io, 3, /*fail=*/true);
  TALQServiceMeshConfig config;
  config.health_check_interval = 10ms;
  TALQServiceMesh mesh(config, Env::standard(), stub_providers(stub));
  mesh.register_service(io.get_executor(), "orders", "10.0.0.5:8080", 1);
  io.run();

  EXPECT_EQ(stub->calls, 3);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].target, "talq::service_mesh::health_check");
  EXPECT_EQ(records[0].message, "Health check failed for 10.0.0.5:8080: stub refused 1");
  EXPECT_EQ(records[2].message, "Health check failed for 10.0.0.5:8080: stub refused 3");
  EXPECT_TRUE(mesh.health_checker()->results_for("orders").empty());
  // Failed checks leave the endpoint's status at Unknown.
  EXPECT_EQ(mesh.endpoints_of("orders").at(0).health_status, TALQEndpointHealth::Unknown);
}

// Three healthy results are stored, yet the endpoint's status stays Unknown.
TEST(HealthChecker, ResultsNeverChangeTheEndpointStatus) {
  asio::io_context io;
  auto stub = std::make_shared<StubProvider>(io, 3);
  TALQServiceMeshConfig config;
  config.health_check_interval = 10ms;
  TALQServiceMesh mesh(config, Env::standard(), stub_providers(stub));
  mesh.register_service(io.get_executor(), "orders", "10.0.0.5:8080", 1);
  io.run();
  EXPECT_EQ(mesh.health_checker()->results_for("orders").size(), 3u);
  EXPECT_EQ(mesh.endpoints_of("orders").at(0).health_status, TALQEndpointHealth::Unknown);
}

TEST(HealthChecker, ZeroIntervalMakesNoChecksAndHugeOneChecksOnce) {
  {
    asio::io_context io;
    auto stub = std::make_shared<StubProvider>(io, 0);
    // With a zero interval the task is recorded but never calls the provider.
    TALQHealthChecker checker(0ns, stub_providers(stub));
    checker.start_health_check(io.get_executor(), "s", "e");
    io.run();  // returns at once: the task ended without work
    EXPECT_EQ(stub->calls, 0);
    EXPECT_EQ(checker.tasks().size(), 1u);
  }
  // Whole seconds as Python passes them: past the clock's range they saturate.
  constexpr std::uint64_t kLastSecond = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  EXPECT_EQ(interval_from_seconds(kLastSecond), std::chrono::seconds(kLastSecond));
  EXPECT_EQ(interval_from_seconds(kLastSecond + 1), std::chrono::nanoseconds::max());
  EXPECT_EQ(interval_from_seconds(UINT64_MAX), std::chrono::nanoseconds::max());
  {
    asio::io_context io;
    auto stub = std::make_shared<StubProvider>(io, 0);
    TALQHealthChecker checker(interval_from_seconds(UINT64_MAX), stub_providers(stub));
    EXPECT_EQ(checker.check_interval(), std::chrono::nanoseconds::max());
    checker.start_health_check(io.get_executor(), "s", "e");
    // 50 ms is long enough for the immediate first tick and far too short for the saturated second
    // one.
    io.run_for(50ms);
    EXPECT_EQ(stub->calls, 1) << "the first tick is immediate; the next one saturates far in the future";
  }
}

// Destroying the io_context while a connect is pending ends the task with no result and no
// lingering thread.
TEST(HealthChecker, DestroyingTheContextMidConnectEndsTheTask) {
  LoopbackListener listener(0);
  listener.fill_backlog();
  const std::size_t threads_before = testing::thread_count();
  // Without a providers argument the checker uses the real providers, as the live-listener tests
  // show.
  TALQHealthChecker checker(10ms);
  {
    asio::io_context io;
    checker.start_health_check(io.get_executor(), "s", listener.address());
    io.run_for(100ms);  // the first check is now waiting for the handshake
  }
  EXPECT_TRUE(checker.results_for("s").empty());
  // An equal count shows that nothing started by the check outlived the context.
  EXPECT_EQ(testing::thread_count(), threads_before);
}

TEST(HealthChecker, LiveEndpointIsCheckedPeriodically) {
  LoopbackListener listener;
  asio::io_context io;
  TALQHealthChecker checker(10ms);
  checker.start_health_check(io.get_executor(), "s", listener.address());
  // Up to 200 slices of 10 ms, stopping once three results exist.
  for (int i = 0; i < 200 && checker.results_for("s").size() < 3; ++i) io.run_for(10ms);
  const auto results = checker.results_for("s");
  ASSERT_GE(results.size(), 3u);
  for (const auto& result : results) EXPECT_TRUE(result.is_healthy) << result.error_message.value_or("");
}

// The real providers against a live endpoint: the results are healthy, yet
// the endpoint's status is only what update_service_health sets, so
// discovery finds nothing healthy until then.
TEST(HealthChecker, ALiveEndpointOfAMeshStaysUnknownUntilUpdated) {
  LoopbackListener listener;
  asio::io_context io;
  TALQServiceMeshConfig config;
  config.health_check_interval = 10ms;
  TALQServiceMesh mesh(config);
  mesh.register_service(io.get_executor(), "orders", listener.address(), 1);
  for (int i = 0; i < 200 && mesh.health_checker()->results_for("orders").size() < 3; ++i) io.run_for(10ms);
  const auto results = mesh.health_checker()->results_for("orders");
  ASSERT_GE(results.size(), 3u);
  for (const auto& result : results) EXPECT_TRUE(result.is_healthy) << result.error_message.value_or("");
  EXPECT_EQ(mesh.endpoints_of("orders").at(0).health_status, TALQEndpointHealth::Unknown);
  // Discovery returns only endpoints marked Healthy, so check results alone give it nothing.
  auto none = mesh.discover_service("orders");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No healthy endpoints for service 'orders'");

  // Only this call moves the status to Healthy, after which discovery finds the endpoint.
  mesh.update_service_health("orders", listener.address(), true);
  EXPECT_EQ(mesh.endpoints_of("orders").at(0).health_status, TALQEndpointHealth::Healthy);
  auto found = mesh.discover_service("orders");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->at(0).endpoint, listener.address());
}

// A refused connection is an unhealthy result, not a failure: nothing is
// logged for it, however often it is checked.
TEST(HealthChecker, RefusedTcpChecksLogNothing) {
  testing::CapturingSink sink;
  const std::string closed = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  asio::io_context io;
  // A 5 ms interval gives several refused checks within the loop below.
  TALQHealthChecker checker(5ms);
  checker.start_health_check(io.get_executor(), "closed", closed);
  for (int i = 0; i < 200 && checker.results_for("closed").size() < 3; ++i) io.run_for(10ms);
  const auto results = checker.results_for("closed");
  ASSERT_GE(results.size(), 3u);
  for (const auto& result : results) {
    EXPECT_FALSE(result.is_healthy);
    EXPECT_EQ(result.error_message, "Connection refused (os error 111)");
  }
  EXPECT_TRUE(sink.records().empty()) << sink.records().front().message;
}

TEST(HealthChecker, ChecksRunOnAContextWithSeveralThreads) {
  LoopbackListener listener(256);
  const std::string closed = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  asio::io_context io;
  TALQHealthChecker checker(5ms);
  for (int i = 0; i < 4; ++i) {
    // Four tasks for each service, so each history receives results from several tasks.
    checker.start_health_check(io.get_executor(), "live", listener.address());
    checker.start_health_check(io.get_executor(), "closed", closed);
  }
  std::vector<std::thread> threads;
  // Four threads run the same context for 300 ms each, so handlers of different tasks may run at
  // the same time and append to shared histories concurrently.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(300ms); });
  for (auto& thread : threads) thread.join();
  const auto live = checker.results_for("live");
  const auto refused = checker.results_for("closed");
  EXPECT_GE(live.size(), 4u);
  EXPECT_GE(refused.size(), 4u);
  for (const auto& result : live) EXPECT_TRUE(result.is_healthy) << result.error_message.value_or("");
  for (const auto& result : refused) EXPECT_EQ(result.error_message, "Connection refused (os error 111)");
}

}  // namespace
}  // namespace talq
