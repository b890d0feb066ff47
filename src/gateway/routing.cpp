/*
 * Builds the single default handler and keeps the router's routes and cache in step. add_route and
 * clear_all_routes take the routes write lock and then the cache write lock while still holding
 * the first, matching the documented order. A lock failure is passed to log_lock_failure, and the
 * call returns without telling the caller. get_route_count needs only a read lock.
 */
#include "gateway/routing.hpp"

#include "base/log_facade.hpp"

namespace talq {
namespace {

constexpr std::string_view kTarget = "talq::gateway::routing";

class DefaultHandler final : public TALQRequestHandler {
 public:
  asio::awaitable<TALQGatewayResponse> handle(TALQGatewayRequest) override {
    static constexpr std::string_view kBody = "Hello from TALQ Python!";
    TALQGatewayResponse response;
    response.status_code = 200;
    response.body.assign(kBody.begin(), kBody.end());
    co_return response;
  }
};

void log_lock_failure(std::string_view what, const TALQLockError& error) {
  logging::logf(logging::Level::Error, kTarget, "Failed to acquire {} write lock: {}", what, error.display());
}

}  // namespace

std::shared_ptr<TALQRequestHandler> default_request_handler() {
  // A function-local static is initialised once, even when several threads make the first call
  // together, so every caller shares this one instance.
  static const std::shared_ptr<TALQRequestHandler> handler = std::make_shared<DefaultHandler>();
  return handler;
}

TALQRoute TALQRoute::with_default_handler(std::string method, std::string path) {
  return {std::move(method), std::move(path), default_request_handler(), {}};
}

void TALQRouter::add_route(TALQRoute route) {
  auto routes = routes_.write_safe("routes for add_route");
  if (!routes) {
    log_lock_failure("routes", routes.error());
    return;
  }
  (*routes)->push_back(std::move(route));
  // The routes guard is still held here, so no other thread sees the new route before the cache is
  // emptied.
  if (auto cache = route_cache_.write_safe("cache for add_route")) {
    (*cache)->clear();
  } else {
    log_lock_failure("cache", cache.error());
  }
}

void TALQRouter::clear_all_routes() {
  auto routes = routes_.write_safe("routes for clear");
  if (!routes) {
    log_lock_failure("routes", routes.error());
    return;
  }
  // Both locks are taken before anything changes, so a cache failure leaves the routes untouched
  // rather than emptying the list while the cache keeps stale entries.
  auto cache = route_cache_.write_safe("cache for clear");
  if (!cache) {
    log_lock_failure("cache", cache.error());
    return;
  }
  (*routes)->clear();
  (*cache)->clear();
}

std::uint64_t TALQRouter::get_route_count() const {
  auto routes = routes_.read_safe("routes for count");
  // A failed lock reads as 0, the same as an empty router.
  return routes ? (*routes)->size() : 0;
}

}  // namespace talq
