#include "service_mesh/health_check.hpp"

#include <charconv>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/facade.hpp"

namespace talq {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view kTarget = "talq::service_mesh::health_check";
constexpr std::size_t kMaxHostLength = 253;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

struct HostPort {
  std::string_view host;
  std::string_view port;
  bool numeric = false;
  asio::ip::address address;
};

// Splits "host:port" or "[v6]:port" after an optional gRPC scheme. Anything
// that is not a plain host name or address is refused here, so no text of a
// caller's reaches the resolver unchecked.
std::expected<HostPort, std::string> parse_endpoint(std::string_view text) {
  for (std::string_view scheme : {"grpc://", "grpcs://"}) {
    if (starts_with(text, scheme)) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  HostPort out;
  if (starts_with(text, "[")) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid socket address: unclosed '['");
    out.host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!starts_with(rest, ":")) return std::unexpected("invalid socket address: missing port");
    out.port = rest.substr(1);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address: missing port");
    out.host = text.substr(0, colon);
    out.port = text.substr(colon + 1);
  }

  unsigned port = 0;
  const auto* end = out.port.data() + out.port.size();
  const auto [ptr, ec] = std::from_chars(out.port.data(), end, port);
  if (out.port.empty() || out.port.size() > 5 || ec != std::errc() || ptr != end || port > 65535) {
    return std::unexpected("invalid socket address: invalid port");
  }
  if (out.host.empty()) return std::unexpected("invalid socket address: empty host");
  if (out.host.size() > kMaxHostLength) return std::unexpected("invalid socket address: host name too long");

  asio::error_code parse_error;
  out.address = asio::ip::make_address(std::string(out.host), parse_error);
  if (!parse_error) {
    out.numeric = true;
    return out;
  }
  for (char c : out.host) {
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_';
    if (!name_char) return std::unexpected("invalid socket address: invalid host name");
  }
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

  if (target->numeric) {
    const auto port = static_cast<std::uint16_t>(std::stoul(std::string(target->port)));
    attempt->endpoints = asio::ip::tcp::resolver::results_type::create(asio::ip::tcp::endpoint(target->address, port),
                                                                       std::string(target->host),
                                                                       std::string(target->port));
  } else {
    attempt->begin_step();
    attempt->resolver.async_resolve(std::string(target->host), std::string(target->port),
                                    asio::ip::tcp::resolver::numeric_service,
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

  attempt->begin_step();
  asio::async_connect(attempt->socket, attempt->endpoints,
                      [attempt](const asio::error_code& ec, const asio::ip::tcp::endpoint&) { attempt->finish_step(ec); });
  if (!co_await step_done_before(*attempt, deadline)) {
    asio::error_code ignored;
    attempt->socket.close(ignored);
    co_return timeout_text(timeout);
  }
  asio::error_code ignored;
  attempt->socket.close(ignored);
  if (attempt->ec) co_return error_text(attempt->ec);
  co_return std::nullopt;
}

asio::awaitable<void> run_health_task(std::shared_ptr<const TALQHealthCheckProviders> providers,
                                      std::shared_ptr<RwCell<TALQHealthResultMap>> results,
                                      TALQHealthCheckTask task, std::chrono::nanoseconds interval,
                                      TALQHealthCheckConfig config) {
  if (interval <= std::chrono::nanoseconds::zero()) co_return;  // a zero period has no ticks
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next = steady_clock::now();
  for (;;) {
    tick.expires_at(next);
    asio::error_code ignored;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Ticks stay on their grid: after an overrun the missed ones follow at once.
    next = saturating_add(next, interval);

    auto provider = providers->find(task.kind);
    if (provider == providers->end() || !provider->second) continue;
    auto result = co_await provider->second->check_health(task.endpoint, config);
    if (!result) {
      logging::logf(logging::Level::Warn, kTarget, "Health check failed for {}: {}", task.endpoint,
                    result.error().display());
      continue;
    }
    results->write([&](auto& map) {
      auto it = map.find(task.service_name);
      if (it == map.end()) it = map.emplace(task.service_name, std::deque<TALQHealthCheckResult>{}).first;
      it->second.push_back(std::move(*result));
      while (it->second.size() > TALQHealthChecker::kResultsKept) it->second.pop_front();
    });
  }
}

}  // namespace

TALQHealthCheckType health_check_type_for(std::string_view endpoint) {
  if (starts_with(endpoint, "grpc://") || starts_with(endpoint, "grpcs://")) return TALQHealthCheckType::Grpc;
  if (starts_with(endpoint, "http://") || starts_with(endpoint, "https://")) return TALQHealthCheckType::Http;
  return TALQHealthCheckType::Tcp;
}

asio::awaitable<TALQResult<TALQHealthCheckResult>> TALQHttpHealthCheckProvider::check_health(
    const std::string& endpoint, const TALQHealthCheckConfig& config) {
  TALQHealthCheckResult result;
  result.service_name = "unknown";
  result.endpoint = endpoint;
  result.is_healthy = true;
  result.status_code = config.expected_status;
  result.timestamp = std::chrono::system_clock::now();
  co_return result;
}

asio::awaitable<TALQResult<TALQHealthCheckResult>> TALQTcpHealthCheckProvider::check_health(
    const std::string& endpoint, const TALQHealthCheckConfig& config) {
  const auto start = steady_clock::now();
  std::optional<std::string> error = co_await connect_once(endpoint, config.timeout);
  TALQHealthCheckResult result;
  result.service_name = "unknown";
  result.endpoint = endpoint;
  result.is_healthy = !error.has_value();
  result.response_time = std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - start);
  result.error_message = std::move(error);
  result.timestamp = std::chrono::system_clock::now();
  co_return result;
}

TALQHealthCheckProviders default_health_check_providers() {
  return {
      {TALQHealthCheckType::Http, std::make_shared<TALQHttpHealthCheckProvider>()},
      {TALQHealthCheckType::Tcp, std::make_shared<TALQTcpHealthCheckProvider>()},
      {TALQHealthCheckType::Grpc, std::make_shared<TALQGrpcHealthCheckProvider>()},
  };
}

TALQHealthChecker::TALQHealthChecker(std::chrono::nanoseconds check_interval, TALQHealthCheckProviders providers,
                                     TALQHealthCheckConfig check_config)
    : providers_(std::make_shared<const TALQHealthCheckProviders>(std::move(providers))),
      results_(std::make_shared<RwCell<TALQHealthResultMap>>()),
      check_interval_(check_interval),
      check_config_(std::move(check_config)) {}

void TALQHealthChecker::start_health_check(const asio::any_io_executor& executor, std::string service_name,
                                           std::string endpoint) {
  tasks_.write([&](std::vector<TALQHealthCheckTask>& tasks) {
    TALQHealthCheckTask task{std::move(service_name), std::move(endpoint), TALQHealthCheckType::Tcp};
    task.kind = health_check_type_for(task.endpoint);
    // Each task on a strand of its own: its timer, socket and resolver
    // handlers never run beside the task's own steps.
    asio::co_spawn(asio::make_strand(executor),
                   run_health_task(providers_, results_, task, check_interval_, check_config_), asio::detached);
    tasks.push_back(std::move(task));
  });
}

std::vector<TALQHealthCheckResult> TALQHealthChecker::results_for(std::string_view service_name) const {
  return results_->read([&](const TALQHealthResultMap& map) {
    auto it = map.find(service_name);
    return it == map.end() ? std::vector<TALQHealthCheckResult>{}
                           : std::vector<TALQHealthCheckResult>(it->second.begin(), it->second.end());
  });
}

std::vector<TALQHealthCheckTask> TALQHealthChecker::tasks() const { return tasks_.get(); }

}  // namespace talq
