// The health checker and its providers.
//
// A provider checks one endpoint once: the HTTP provider answers healthy at
// once without any I/O; the TCP and gRPC providers parse the endpoint into a
// host and port (dropping a "grpc://" or "grpcs://" scheme), resolve and
// connect within the settings' timeout, close at once and report how long
// that took. A failed or timed-out connection is an unhealthy result, not an
// error.
//
// The checker runs one periodic task per endpoint on the executor of the
// caller of start_health_check: first check at once, then one per interval
// (missed ticks run back to back). Each result goes into its service's
// history, which keeps the last 100. Results never change an endpoint's
// status in the mesh. A task ends only when its io_context is stopped or
// destroyed; a check in progress is then abandoned without a result. A zero
// interval makes no checks. The checker may be shared between threads and
// its tasks may run on an io_context with several threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/rw_cell.hpp"

namespace talq {

enum class TALQHealthCheckType : std::uint8_t { Http, Tcp, Grpc };

// Exact, case-sensitive scheme prefixes: "grpc://" and "grpcs://" give Grpc,
// "http://" and "https://" give Http, anything else Tcp.
TALQHealthCheckType health_check_type_for(std::string_view endpoint);

struct TALQHealthCheckConfig {
  std::string path = "/health";
  std::string method = "GET";
  std::optional<std::string> body;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);  // for resolving and connecting together
  std::map<std::string, std::string> headers;
  std::uint16_t expected_status = 200;
};

struct TALQHealthCheckResult {
  std::string service_name;  // "unknown": providers are not told the service
  std::string endpoint;
  bool is_healthy = false;
  std::chrono::nanoseconds response_time{0};
  std::optional<std::uint16_t> status_code;  // HTTP results only
  std::optional<std::string> error_message;  // failed connections only
  std::chrono::system_clock::time_point timestamp;
};

class TALQHealthCheckProvider {
 public:
  virtual ~TALQHealthCheckProvider() = default;
  // Both arguments must stay alive until the check completes.
  virtual asio::awaitable<TALQResult<TALQHealthCheckResult>> check_health(const std::string& endpoint,
                                                                          const TALQHealthCheckConfig& config) = 0;
};

// Providers take their result times from an Env (wall clock for the
// timestamp, monotonic clock for the response time).
class TALQHttpHealthCheckProvider final : public TALQHealthCheckProvider {
 public:
  explicit TALQHttpHealthCheckProvider(std::shared_ptr<const Env> env = Env::standard()) : env_(std::move(env)) {}
  asio::awaitable<TALQResult<TALQHealthCheckResult>> check_health(const std::string& endpoint,
                                                                  const TALQHealthCheckConfig& config) override;

 private:
  std::shared_ptr<const Env> env_;
};

class TALQTcpHealthCheckProvider : public TALQHealthCheckProvider {
 public:
  explicit TALQTcpHealthCheckProvider(std::shared_ptr<const Env> env = Env::standard()) : env_(std::move(env)) {}
  asio::awaitable<TALQResult<TALQHealthCheckResult>> check_health(const std::string& endpoint,
                                                                  const TALQHealthCheckConfig& config) override;

 private:
  std::shared_ptr<const Env> env_;
};

// The same check as TCP, for endpoints written with a gRPC scheme.
class TALQGrpcHealthCheckProvider final : public TALQTcpHealthCheckProvider {
 public:
  using TALQTcpHealthCheckProvider::TALQTcpHealthCheckProvider;
};

using TALQHealthCheckProviders = std::map<TALQHealthCheckType, std::shared_ptr<TALQHealthCheckProvider>>;
TALQHealthCheckProviders default_health_check_providers(const std::shared_ptr<const Env>& env = Env::standard());

// What start_health_check records per task.
struct TALQHealthCheckTask {
  std::string service_name;
  std::string endpoint;
  TALQHealthCheckType kind;
};

// An interval of whole seconds as a duration; one too long for the clock
// saturates.
std::chrono::nanoseconds interval_from_seconds(std::uint64_t seconds);

// Results per service name, oldest first.
using TALQHealthResultMap = std::map<std::string, std::deque<TALQHealthCheckResult>, std::less<>>;

// Appends a result to the service's history, dropping the oldest beyond
// TALQHealthChecker::kResultsKept.
void record_health_result(TALQHealthResultMap& results, std::string_view service_name, TALQHealthCheckResult result);

class TALQHealthChecker {
 public:
  static constexpr std::size_t kResultsKept = 100;

  // Each task checks with the default settings and the Env's timeout.
  explicit TALQHealthChecker(std::chrono::nanoseconds check_interval,
                             const std::shared_ptr<const Env>& env = Env::standard());
  TALQHealthChecker(std::chrono::nanoseconds check_interval, TALQHealthCheckProviders providers,
                    const std::shared_ptr<const Env>& env = Env::standard());
  TALQHealthChecker(const TALQHealthChecker&) = delete;
  TALQHealthChecker& operator=(const TALQHealthChecker&) = delete;

  // Starts the periodic check of one endpoint on `executor`. Several tasks
  // may check the same endpoint. Throws std::system_error, recording
  // nothing, when the io_context cannot set up the check's timer (its event
  // loop needs file descriptors).
  void start_health_check(const asio::any_io_executor& executor, std::string service_name, std::string endpoint);

  // start_health_check in two steps, for a caller that must change nothing
  // before it knows the check can run: this step makes the check and throws
  // what start_health_check throws; calling the result (while the checker
  // lives) records the task and schedules it.
  std::function<void()> prepare_health_check(const asio::any_io_executor& executor, std::string service_name,
                                             std::string endpoint);

  std::chrono::nanoseconds check_interval() const { return check_interval_; }
  // The service's history, oldest first.
  std::vector<TALQHealthCheckResult> results_for(std::string_view service_name) const;
  std::vector<TALQHealthCheckTask> tasks() const;

 private:
  // What every task of this checker reads: fixed providers and settings, and
  // the shared history.
  struct Shared {
    TALQHealthCheckProviders providers;
    TALQHealthCheckConfig config;
    RwCell<TALQHealthResultMap> results;
  };

  std::shared_ptr<Shared> shared_;
  RwCell<std::vector<std::shared_ptr<const TALQHealthCheckTask>>> tasks_;
  std::chrono::nanoseconds check_interval_;
};

}  // namespace talq
