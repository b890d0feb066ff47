// The gateway configuration and the gateway object.
//
// A gateway gathers a router, a middleware chain and, as its configuration's
// toggles ask, a rate limiter, a circuit breaker and a load balancer, each
// behind a shared handle. Creating it builds these parts; nothing listens,
// handles requests or reads the parts afterwards. The listen address, port,
// CORS lists and log level are stored values only. A gateway may be created
// on any thread and its parts shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/rw_cell.hpp"
#include "gateway/circuit_breaker.hpp"
#include "gateway/load_balancer.hpp"
#include "gateway/middleware.hpp"
#include "gateway/rate_limiter.hpp"
#include "gateway/routing.hpp"

namespace talq {

struct TALQGatewayConfig {
  std::string listen_address = "0.0.0.0";
  std::uint16_t listen_port = 8080;
  std::vector<std::string> cors_origins = {"*"};
  std::vector<std::string> cors_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  std::vector<std::string> cors_headers = {"Content-Type", "Authorization", "X-Requested-With"};
  std::string log_level = "info";
  std::uint64_t request_timeout_millis = 10000;
  std::uint64_t keep_alive_seconds = 30;
  bool enable_rate_limiting = true;
  bool enable_circuit_breaker = true;
  bool enable_load_balancing = true;
  bool enable_compression = true;
  bool enable_request_logging = true;

  // The defaults with another listen address and port; neither is checked.
  static TALQGatewayConfig with_address(std::string listen_address, std::uint16_t listen_port);
};

class TALQGateway {
 public:
  // A gateway whose optional parts follow the configuration's toggles; the
  // breaker's creation time comes from the Env's monotonic clock.
  explicit TALQGateway(TALQGatewayConfig config = {}, const std::shared_ptr<const Env>& env = Env::standard());
  TALQGateway(const TALQGateway&) = delete;
  TALQGateway& operator=(const TALQGateway&) = delete;

  TALQGatewayConfig config() const { return config_.get(); }
  const std::shared_ptr<TALQRouter>& router() const { return router_; }
  const std::shared_ptr<TALQMiddlewareChain>& middleware_chain() const { return middleware_chain_; }
  const std::shared_ptr<TALQRateLimiter>& rate_limiter() const { return rate_limiter_; }
  const std::shared_ptr<TALQCircuitBreaker>& circuit_breaker() const { return circuit_breaker_; }
  const std::shared_ptr<TALQLoadBalancer>& load_balancer() const { return load_balancer_; }

 private:
  RwCell<TALQGatewayConfig> config_;
  std::shared_ptr<TALQRouter> router_;
  std::shared_ptr<TALQMiddlewareChain> middleware_chain_;
  std::shared_ptr<TALQRateLimiter> rate_limiter_;        // null when rate limiting is off
  std::shared_ptr<TALQCircuitBreaker> circuit_breaker_;  // null when the breaker is off
  std::shared_ptr<TALQLoadBalancer> load_balancer_;      // null when load balancing is off
};

}  // namespace talq
