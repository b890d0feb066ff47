// Routes and the router that keeps them.
//
// A route is a method text, a path text, a handler and a middleware list;
// the router keeps routes in the order added, counts and clears them, and
// empties its route cache on every change. There is no dispatch or matching:
// nothing calls a route's handler. The router is shared between threads
// through a reference-counted handle; its two locks are poisonable and taken
// routes first, cache second. A lock failure is logged on
// "talq::gateway::routing" and never reaches the caller.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/lock.hpp"
#include "gateway/middleware.hpp"
#include "gateway/request.hpp"

namespace talq {

struct TALQRoute {
  std::string method;
  std::string path;
  std::shared_ptr<TALQRequestHandler> handler;
  std::vector<std::shared_ptr<TALQMiddleware>> middleware;

  // A route with the default handler and no middleware.
  static TALQRoute with_default_handler(std::string method, std::string path);
};

class TALQRouter {
 public:
  TALQRouter() = default;
  TALQRouter(const TALQRouter&) = delete;
  TALQRouter& operator=(const TALQRouter&) = delete;

  // Appends the route and empties the cache. If the routes lock cannot be
  // taken the route is dropped; if only the cache lock cannot, it stays.
  void add_route(TALQRoute route);
  // Removes every route and empties the cache, or nothing if either lock
  // cannot be taken.
  void clear_all_routes();
  // The number of routes, or 0 when the routes lock cannot be taken.
  std::uint64_t get_route_count() const;

  // The two locks, for inspection.
  PoisonableRwLock<std::deque<TALQRoute>>& routes() { return routes_; }
  PoisonableRwLock<std::unordered_map<std::string, TALQRoute>>& route_cache() { return route_cache_; }

 private:
  // A deque: adding never moves the routes already kept (a vector's growth
  // copied them all and touched fresh pages each time it doubled).
  PoisonableRwLock<std::deque<TALQRoute>> routes_;
  PoisonableRwLock<std::unordered_map<std::string, TALQRoute>> route_cache_;
};

}  // namespace talq
