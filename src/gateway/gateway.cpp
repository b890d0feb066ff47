#include "gateway/gateway.hpp"

namespace talq {

TALQGatewayConfig TALQGatewayConfig::with_address(std::string listen_address, std::uint16_t listen_port) {
  TALQGatewayConfig config;
  config.listen_address = std::move(listen_address);
  config.listen_port = listen_port;
  return config;
}

TALQGateway::TALQGateway(TALQGatewayConfig config, const std::shared_ptr<const Env>& env)
    : config_(std::move(config)),  // built in place: no second default configuration
      router_(std::make_shared<TALQRouter>()),
      middleware_chain_(std::make_shared<TALQMiddlewareChain>()) {
  // The parts take their own classes' defaults, not values of the gateway
  // configuration.
  config_.read([&](const TALQGatewayConfig& settings) {
    if (settings.enable_rate_limiting) rate_limiter_ = std::make_shared<TALQRateLimiter>(TALQRateLimitConfig{});
    if (settings.enable_circuit_breaker) {
      circuit_breaker_ = std::make_shared<TALQCircuitBreaker>(
          TALQCircuitBreaker::create(TALQCircuitBreakerConfig{}, env->monotonic_now()));
    }
    if (settings.enable_load_balancing) load_balancer_ = std::make_shared<TALQLoadBalancer>(kRoundRobinStrategy);
  });
}

}  // namespace talq
