#include "service_mesh/health_check.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log_facade.hpp"
#include "base/net/connect.hpp"
#include "base/net/host_port.hpp"

namespace talq {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view kTarget = "talq::service_mesh::health_check";
struct Target {
  std::string_view host;
  std::uint16_t port = 0;
  bool numeric = false;
  asio::ip::address address;
};

// Splits "host:port" or "[v6]:port" after an optional gRPC scheme. Anything
// that is not a plain host name or address is refused here, so no text of a
// caller's reaches the resolver unchecked.
std::expected<Target, std::string> parse_endpoint(std::string_view text) {
  for (std::string_view scheme : {"grpc://", "grpcs://"}) {
    if (text.starts_with(scheme)) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  auto split = net::split_host_port(text);
  if (!split) {
    return std::unexpected(split.error() == net::HostPortError::UnclosedBracket
                               ? "invalid socket address: unclosed '['"
                               : "invalid socket address: missing port");
  }
  if (!split->port) return std::unexpected("invalid socket address: missing port");
  const auto port = net::parse_port(*split->port);
  if (!port) return std::unexpected("invalid socket address: invalid port");
  if (split->host.empty()) return std::unexpected("invalid socket address: empty host");
  if (split->host.size() > net::kMaxHostNameLength)
    return std::unexpected("invalid socket address: host name too long");

  Target out{split->host, *port, false, {}};
  asio::error_code parse_error;
  out.address = asio::ip::make_address(std::string(out.host), parse_error);
  if (!parse_error) {
    out.numeric = true;
    return out;
  }
  if (!net::is_host_name_text(out.host)) return std::unexpected("invalid socket address: invalid host name");
  return out;
}

std::string error_text(const asio::error_code& ec) {
  // asio reports OS errors in a category of its own on some versions.
  if (ec.category() == asio::system_category() || ec.category() == std::system_category() ||
      ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// One resolve-and-connect attempt. Its completion handlers hold the state,
// so an attempt abandoned at the deadline (or by a destroyed io_context)
// still has its socket and resolver until their operations report back.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& executor) : resolver(executor), socket(executor), wake(executor) {}

  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  asio::steady_timer wake;  // cancelled when the current step finishes
  bool finished = false;    // the current step ended (by its operation or the deadline)
  asio::error_code ec;
  asio::ip::tcp::resolver::results_type endpoints;

  void begin_step() {
    finished = false;
    ec = {};
  }
  // Called from an operation's handler; ignored once the deadline took over.
  void finish_step(const asio::error_code& result) {
    if (finished) return;
    finished = true;
    ec = result;
    wake.cancel();
  }
};

// Waits for the current step; false when the deadline came first.
asio::awaitable<bool> step_done_before(Attempt& attempt, steady_clock::time_point deadline) {
  attempt.wake.expires_at(deadline);
  asio::error_code ignored;
  co_await attempt.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (attempt.finished) co_return true;
  attempt.finished = true;
  co_return false;
}

std::string timeout_text(std::chrono::nanoseconds timeout) {
  return fmt::format("connection timed out after {} ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

steady_clock::time_point saturating_add(steady_clock::time_point t, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return t;
  if (d >= steady_clock::time_point::max() - t) return steady_clock::time_point::max();
  return t + std::chrono::duration_cast<steady_clock::duration>(d);
}

// Connects to the endpoint within the timeout and closes at once; the error
// text of a failed attempt, or nothing.
asio::awaitable<std::optional<std::string>> connect_once(const std::string& endpoint,
                                                         std::chrono::nanoseconds timeout) {
  auto target = parse_endpoint(endpoint);
  if (!target) co_return std::move(target.error());

  const auto deadline = saturating_add(steady_clock::now(), timeout);
  auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(executor);

  const std::string port = std::to_string(target->port);
  if (target->numeric) {
    attempt->endpoints = asio::ip::tcp::resolver::results_type::create(
        asio::ip::tcp::endpoint(target->address, target->port), std::string(target->host), port);
  } else {
    attempt->begin_step();
    attempt->resolver.async_resolve(std::string(target->host), port, asio::ip::tcp::resolver::numeric_service,
                                    [attempt](const asio::error_code& ec, asio::ip::tcp::resolver::results_type r) {
                                      if (!attempt->finished) attempt->endpoints = std::move(r);
                                      attempt->finish_step(ec);
                                    });
    if (!co_await step_done_before(*attempt, deadline)) {
      attempt->resolver.cancel();
      co_return timeout_text(timeout);
    }
    if (attempt->ec) co_return error_text(attempt->ec);
  }

  // Each address in turn, as a connect over the resolver's list would.
  asio::error_code last_error = asio::error::host_not_found;
  for (const auto& entry : attempt->endpoints) {
    asio::error_code ec;
    auto& socket = attempt->socket;
    if (socket.is_open()) socket.close(ec);
    socket.open(entry.endpoint().protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      last_error = ec;
      continue;
    }
    const net::ConnectStart started = net::start_connect(socket.native_handle(), entry.endpoint().data(),
                                                         static_cast<socklen_t>(entry.endpoint().size()));
    if (started.state == net::ConnectStart::State::Failed) {
      last_error = asio::error_code(started.error, asio::system_category());
      continue;
    }
    if (started.state == net::ConnectStart::State::Pending) {
      attempt->begin_step();
      socket.async_wait(asio::socket_base::wait_write,
                        [attempt](const asio::error_code& result) { attempt->finish_step(result); });
      if (!co_await step_done_before(*attempt, deadline)) {
        socket.close(ec);
        co_return timeout_text(timeout);
      }
      if (attempt->ec) {
        last_error = attempt->ec;
        continue;
      }
      if (const int so_error = net::connect_outcome(socket.native_handle()); so_error != 0) {
        last_error = asio::error_code(so_error, asio::system_category());
        continue;
      }
    }
    socket.close(ec);
    co_return std::nullopt;
  }
  asio::error_code ignored;
  attempt->socket.close(ignored);
  co_return error_text(last_error);
}

// One check through the task's provider, its result recorded.
template <typename Shared>
asio::awaitable<void> check_once(Shared& shared, const TALQHealthCheckTask& task) {
  auto provider = shared.providers.find(task.kind);
  if (provider == shared.providers.end() || !provider->second) co_return;
  auto result = co_await provider->second->check_health(task.endpoint, shared.config);
  if (!result) {
    logging::logf(logging::Level::Warn, kTarget, "Health check failed for {}: {}", task.endpoint,
                  result.error().display());
    co_return;
  }
  shared.results.write(
      [&](TALQHealthResultMap& map) { record_health_result(map, task.service_name, std::move(*result)); });
}

// The periodic part of a task: a timer that runs one check per tick and
// arms itself again when the check is done. Plain handlers rather than a
// coroutine keep an idle task to its timer and one pending wait. Whoever
// holds a pending handler holds the task; a destroyed io_context drops them.
template <typename Shared>
class PeriodicCheck : public std::enable_shared_from_this<PeriodicCheck<Shared>> {
 public:
  PeriodicCheck(const asio::any_io_executor& executor, std::shared_ptr<Shared> shared,
                std::shared_ptr<const TALQHealthCheckTask> task, std::chrono::nanoseconds interval)
      : timer_(executor), shared_(std::move(shared)), task_(std::move(task)), interval_(interval) {}

  // The first tick is due at once.
  void start() {
    next_ = steady_clock::now();
    arm();
  }

 private:
  void arm() {
    timer_.expires_at(next_);
    timer_.async_wait([self = this->shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->tick();
    });
  }

  void tick() {
    // Ticks stay on their grid: after an overrun the missed ones follow at once.
    next_ = saturating_add(next_, interval_);
    asio::co_spawn(timer_.get_executor(), check_once(*shared_, *task_),
                   [self = this->shared_from_this()](std::exception_ptr) { self->arm(); });
  }

  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const TALQHealthCheckTask> task_;
  std::chrono::nanoseconds interval_;
  steady_clock::time_point next_;
};

}  // namespace

TALQHealthCheckType health_check_type_for(std::string_view endpoint) {
  if (endpoint.starts_with("grpc://") || endpoint.starts_with("grpcs://")) return TALQHealthCheckType::Grpc;
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) return TALQHealthCheckType::Http;
  return TALQHealthCheckType::Tcp;
}

asio::awaitable<TALQResult<TALQHealthCheckResult>> TALQHttpHealthCheckProvider::check_health(
    const std::string& endpoint, const TALQHealthCheckConfig& config) {
  TALQHealthCheckResult result;
  result.service_name = "unknown";
  result.endpoint = endpoint;
  result.is_healthy = true;
  result.status_code = config.expected_status;
  result.timestamp = env_->now();
  co_return result;
}

asio::awaitable<TALQResult<TALQHealthCheckResult>> TALQTcpHealthCheckProvider::check_health(
    const std::string& endpoint, const TALQHealthCheckConfig& config) {
  const auto start = env_->monotonic_now();
  // The attempt's handlers and its own steps share a strand, so they never
  // run at once even when the io_context has several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<std::string> error =
      co_await asio::co_spawn(strand, connect_once(endpoint, config.timeout), asio::use_awaitable);
  TALQHealthCheckResult result;
  result.service_name = "unknown";
  result.endpoint = endpoint;
  result.is_healthy = !error.has_value();
  result.response_time = std::max(std::chrono::nanoseconds::zero(),
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(env_->monotonic_now() - start));
  result.error_message = std::move(error);
  result.timestamp = env_->now();
  co_return result;
}

void record_health_result(TALQHealthResultMap& results, std::string_view service_name, TALQHealthCheckResult result) {
  auto it = results.find(service_name);
  if (it == results.end()) it = results.emplace(std::string(service_name), std::deque<TALQHealthCheckResult>{}).first;
  it->second.push_back(std::move(result));
  while (it->second.size() > TALQHealthChecker::kResultsKept) it->second.pop_front();
}

std::chrono::nanoseconds interval_from_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  return seconds > kMaxSeconds ? std::chrono::nanoseconds::max() : std::chrono::seconds(seconds);
}

TALQHealthCheckProviders default_health_check_providers(const std::shared_ptr<const Env>& env) {
  return {
      {TALQHealthCheckType::Http, std::make_shared<TALQHttpHealthCheckProvider>(env)},
      {TALQHealthCheckType::Tcp, std::make_shared<TALQTcpHealthCheckProvider>(env)},
      {TALQHealthCheckType::Grpc, std::make_shared<TALQGrpcHealthCheckProvider>(env)},
  };
}

TALQHealthChecker::TALQHealthChecker(std::chrono::nanoseconds check_interval, const std::shared_ptr<const Env>& env)
    : TALQHealthChecker(check_interval, default_health_check_providers(env), env) {}

TALQHealthChecker::TALQHealthChecker(std::chrono::nanoseconds check_interval, TALQHealthCheckProviders providers,
                                     const std::shared_ptr<const Env>& env)
    : shared_(std::make_shared<Shared>(std::move(providers),
                                       TALQHealthCheckConfig{.timeout = env->health_check_timeout()})),
      check_interval_(check_interval) {}

void TALQHealthChecker::start_health_check(const asio::any_io_executor& executor, std::string service_name,
                                           std::string endpoint) {
  prepare_health_check(executor, std::move(service_name), std::move(endpoint))();
}

std::function<void()> TALQHealthChecker::prepare_health_check(const asio::any_io_executor& executor,
                                                              std::string service_name, std::string endpoint) {
  const auto kind = health_check_type_for(endpoint);
  auto task = std::make_shared<const TALQHealthCheckTask>(std::move(service_name), std::move(endpoint), kind);
  // A zero period has no ticks: such a task makes no checks and needs no
  // timer. Otherwise the timer is made here, because making the first one
  // on an io_context starts its event loop, which is what can fail.
  std::shared_ptr<PeriodicCheck<Shared>> check;
  if (check_interval_ > std::chrono::nanoseconds::zero()) {
    check = std::make_shared<PeriodicCheck<Shared>>(executor, shared_, task, check_interval_);
  }
  return [this, executor, task = std::move(task), check = std::move(check)] {
    tasks_.write([&](auto& tasks) {
      if (check) asio::post(executor, [check] { check->start(); });
      tasks.push_back(task);
    });
  };
}

std::vector<TALQHealthCheckResult> TALQHealthChecker::results_for(std::string_view service_name) const {
  return shared_->results.read([&](const TALQHealthResultMap& map) {
    auto it = map.find(service_name);
    return it == map.end() ? std::vector<TALQHealthCheckResult>{}
                           : std::vector<TALQHealthCheckResult>(it->second.begin(), it->second.end());
  });
}

std::vector<TALQHealthCheckTask> TALQHealthChecker::tasks() const {
  return tasks_.read([](const auto& tasks) {
    std::vector<TALQHealthCheckTask> out;
    out.reserve(tasks.size());
    for (const auto& task : tasks) out.push_back(*task);
    return out;
  });
}

}  // namespace talq
