// Python classes of the gateway: the gateway and its configuration, the
// router and routes, the rate-limit and circuit-breaker settings and records,
// the breaker state enum, and the three state holders Python can name but not
// create.
#include "gateway/gateway.hpp"
#include "gateway/gateway_py.hpp"
#include "py/toolkit.hpp"

namespace talq::py {

// Gives Python the gateway with only a constructor; none of its router, middleware, limiter,
// breaker or balancer handles are reachable through this class.
nb::handle gateway_type() {
  return define_once<TALQGateway>([](nb::handle scope) {
    // nb::is_final stops Python subclasses, and the docstring opens with a call form, "--" and a
    // blank line, the layout CPython reads as a text signature; every class in this file follows
    // both.
    nb::class_<TALQGateway> cls(scope, "TALQGateway", nb::is_final(),
                                "TALQGateway()\n--\n\n"
                                "An API gateway with the default configuration: a router, a middleware chain, a "
                                "rate limiter, a circuit breaker and a load balancer.");
    // No arguments come from Python, so the constructor's defaults apply: the default
    // configuration turns on all three toggles, building the limiter, breaker and balancer the
    // docstring names.
    def_init(cls, "TALQGateway");
  });
}

// Configurations come only at defaults or from py_new_with_address; no getters or setters are
// defined, so Python can neither read nor change a field.
nb::handle gateway_config_type() {
  return define_once<TALQGatewayConfig>([](nb::handle scope) {
    nb::class_<TALQGatewayConfig> cls(scope, "TALQGatewayConfig", nb::is_final(),
                                      "TALQGatewayConfig()\n--\n\n"
                                      "Gateway settings: listen address and port, CORS lists, log level and "
                                      "feature switches, all at their defaults.");
    def_init(cls, "TALQGatewayConfig");
    def_static_method(
        cls, "py_new_with_address",
        [](nb::handle listen_address, nb::handle listen_port) {
          // Converting address and port in separate statements makes the address the one checked
          // first; as arguments to one call their order would be unspecified.
          std::string address = checked_str(listen_address, "listen_address");
          // The width matches the listen_port field; with_address itself checks neither value.
          const auto port = checked_int<std::uint16_t>(listen_port, "listen_port");
          return TALQGatewayConfig::with_address(std::move(address), port);
        },
        "The default settings with another listen address and port.", "listen_address", "listen_port");
  });
}

// Every route added from Python gets the default handler, and this class defines no way to read a
// route back.
nb::handle router_type() {
  return define_once<TALQRouter>([](nb::handle scope) {
    nb::class_<TALQRouter> cls(scope, "TALQRouter", nb::is_final(),
                               "TALQRouter()\n--\n\n"
                               "The routes of a gateway, in the order added; each route answers with the default "
                               "handler.");
    def_init(cls, "TALQRouter");
    // One row per fixed-method adder: its Python name, the HTTP method given to the route, and its
    // docstring.
    struct Adder {
      const char* name;
      const char* method;
      const char* doc;
    };
    static constexpr Adder kAdders[] = {
        {"add_get_route", "GET", "Adds a GET route to the router from Python"},
        {"add_post_route", "POST", "Adds a POST route to the router from Python"},
        {"add_put_route", "PUT", "Adds a PUT route to the router from Python"},
        {"add_delete_route", "DELETE", "Adds a DELETE route to the router from Python"},
        {"add_patch_route", "PATCH", "Adds a PATCH route to the router from Python"},
        {"add_options_route", "OPTIONS", "Adds an OPTIONS route to the router from Python"},
    };
    // Each lambda captures its own row's method pointer rather than the loop variable, keeping the
    // six methods distinct; the literal it points to lives for the whole program.
    for (const Adder& adder : kAdders) {
      def_method(
          cls, adder.name,
          [method = adder.method](TALQRouter& self, nb::handle path) {
            // Only the path is converted here; the method is fixed by the row.
            self.add_route(TALQRoute::with_default_handler(method, checked_str(path, "path")));
          },
          adder.doc, "path");
    }
    def_method(
        cls, "add_custom_route",
        [](TALQRouter& self, nb::handle method, nb::handle path) {
          // As in py_new_with_address, the method is converted in its own statement so it fails
          // before the path.
          std::string m = checked_str(method, "method");
          // Unlike the six fixed adders, the method text goes on as Python gave it.
          self.add_route(TALQRoute::with_default_handler(std::move(m), checked_str(path, "path")));
        },
        "Adds a custom route to the router from Python", "method", "path");
    def_method(
        cls, "get_route_count", [](const TALQRouter& self) { return self.get_route_count(); },
        "Gets the number of routes registered in the router");
    def_method(
        cls, "clear_all_routes", [](TALQRouter& self) { self.clear_all_routes(); },
        "Clears all routes from the router");
  });
}

// Routes can be built standalone, but no method in this file adds a route object to a router.
nb::handle route_type() {
  return define_once<TALQRoute>([](nb::handle scope) {
    nb::class_<TALQRoute> cls(scope, "TALQRoute", nb::is_final(),
                              "TALQRoute(method, path)\n--\n\nA route: a method, a path and the default handler.");
    def_init(
        cls, "TALQRoute",
        [](TALQRoute* self, nb::handle method, nb::handle path) {
          std::string m = checked_str(method, "method");
          // Nanobind's __init__ gets raw storage and the route is built in it by placement new; if
          // a conversion raises, nothing is constructed there.
          new (self) TALQRoute(TALQRoute::with_default_handler(std::move(m), checked_str(path, "path")));
        },
        "method", "path");
  });
}

// Only a name and docstring are given; no constructor, method or field is defined for the type
// here.
nb::handle rate_limiter_type() {
  return define_opaque<TALQRateLimiter>("TALQRateLimiter",
                                        "The gateway's token-bucket rate limiter. Not constructible from Python.");
}

nb::handle rate_limit_config_type() {
  return define_once<TALQRateLimitConfig>([](nb::handle scope) {
    using C = TALQRateLimitConfig;
    nb::class_<C> cls(scope, "TALQRateLimitConfig", nb::is_final(),
                      "TALQRateLimitConfig()\n--\n\n"
                      "Rate-limit settings: requests per second, burst size and window in seconds.");
    def_init(cls, "TALQRateLimitConfig");
    def_static_method(
        cls, "py_new_with_values",
        [](nb::handle requests_per_second, nb::handle burst_size, nb::handle window_seconds) {
          // A braced list is evaluated left to right, so conversion errors follow the parameter
          // order without separate statements.
          return C{checked_int<std::uint32_t>(requests_per_second, "requests_per_second"),
                   checked_int<std::uint32_t>(burst_size, "burst_size"),
                   checked_int<std::uint64_t>(window_seconds, "window_seconds")};
        },
        "Settings with the given values.", "requests_per_second", "burst_size", "window_seconds");
    // Each setter converts at the width py_new_with_values uses for that field and reports a bad
    // value under the name "value".
    def_get_set(
        cls, "requests_per_second", [](const C& c) { return c.requests_per_second; },
        [](C& c, nb::handle v) { c.requests_per_second = checked_int<std::uint32_t>(v, "value"); }, "value");
    def_get_set(
        cls, "burst_size", [](const C& c) { return c.burst_size; },
        [](C& c, nb::handle v) { c.burst_size = checked_int<std::uint32_t>(v, "value"); }, "value");
    def_get_set(
        cls, "window_seconds", [](const C& c) { return c.window_seconds; },
        [](C& c, nb::handle v) { c.window_seconds = checked_int<std::uint64_t>(v, "value"); }, "value");
  });
}

// Stats records can be built from Python with any two values and are read through getter methods,
// not properties.
nb::handle rate_limit_stats_type() {
  return define_once<RateLimitStats>([](nb::handle scope) {
    using S = RateLimitStats;
    nb::class_<S> cls(scope, "RateLimitStats", nb::is_final(),
                      "RateLimitStats(current_tokens, total_requests)\n--\n\nStatistics of one rate-limit bucket.");
    def_init(
        cls, "RateLimitStats",
        [](S* self, nb::handle current_tokens, nb::handle total_requests) {
          new (self) S{checked_int<std::uint64_t>(current_tokens, "current_tokens"),
                       checked_int<std::uint64_t>(total_requests, "total_requests")};
        },
        "current_tokens", "total_requests");
    // nullptr passes no docstring, so these getters, like the metrics getters below, go
    // undocumented.
    def_method(
        cls, "get_current_tokens", [](const S& s) { return s.current_tokens; }, nullptr);
    def_method(
        cls, "get_total_requests", [](const S& s) { return s.total_requests; }, nullptr);
  });
}

nb::handle sliding_window_rate_limiter_type() {
  return define_opaque<TALQSlidingWindowRateLimiter>("TALQSlidingWindowRateLimiter",
                                                     "A sliding-window rate limiter. Not constructible from Python.");
}

// C++ code gets breakers only from TALQCircuitBreaker::create, its constructor being private, and
// nothing here exposes create or metrics() to Python.
nb::handle circuit_breaker_type() {
  return define_opaque<TALQCircuitBreaker>("TALQCircuitBreaker", "A circuit breaker. Not constructible from Python.");
}

// Changing these fields alters only this copy; a breaker keeps the copy of the settings it was
// created with.
nb::handle circuit_breaker_config_type() {
  return define_once<TALQCircuitBreakerConfig>([](nb::handle scope) {
    using C = TALQCircuitBreakerConfig;
    nb::class_<C> cls(scope, "TALQCircuitBreakerConfig", nb::is_final(),
                      "TALQCircuitBreakerConfig()\n--\n\n"
                      "Circuit-breaker settings: failure and success thresholds, timeout and monitoring period in "
                      "seconds.");
    def_init(cls, "TALQCircuitBreakerConfig");
    def_static_method(
        cls, "py_new_with_values",
        [](nb::handle failure_threshold, nb::handle success_threshold, nb::handle timeout_seconds,
           nb::handle monitoring_period_seconds) {
          // The values fill failure_threshold, success_threshold, timeout_seconds and
          // monitoring_period_seconds in declared order, at the widths the header gives, converted
          // left to right.
          return C{checked_int<std::uint32_t>(failure_threshold, "failure_threshold"),
                   checked_int<std::uint32_t>(success_threshold, "success_threshold"),
                   checked_int<std::uint64_t>(timeout_seconds, "timeout_seconds"),
                   checked_int<std::uint64_t>(monitoring_period_seconds, "monitoring_period_seconds")};
        },
        "Settings with the given values.", "failure_threshold", "success_threshold", "timeout_seconds",
        "monitoring_period_seconds");
    def_get_set(
        cls, "failure_threshold", [](const C& c) { return c.failure_threshold; },
        [](C& c, nb::handle v) { c.failure_threshold = checked_int<std::uint32_t>(v, "value"); }, "value");
    def_get_set(
        cls, "success_threshold", [](const C& c) { return c.success_threshold; },
        [](C& c, nb::handle v) { c.success_threshold = checked_int<std::uint32_t>(v, "value"); }, "value");
    def_get_set(
        cls, "timeout_seconds", [](const C& c) { return c.timeout_seconds; },
        [](C& c, nb::handle v) { c.timeout_seconds = checked_int<std::uint64_t>(v, "value"); }, "value");
    def_get_set(
        cls, "monitoring_period_seconds", [](const C& c) { return c.monitoring_period_seconds; },
        [](C& c, nb::handle v) { c.monitoring_period_seconds = checked_int<std::uint64_t>(v, "value"); }, "value");
  });
}

// The names array lists Closed, Open and HalfOpen in the enum's order 0, 1, 2, the same order
// metrics() relies on when it indexes the array by state.
nb::handle circuit_breaker_state_type() {
  return define_unit_enum<TALQCircuitBreakerState>("TALQCircuitBreakerState", kCircuitBreakerStateNames,
                                                   "The three states of a circuit breaker.");
}

// Python may build a metrics record with any state text, including text no breaker would report,
// since the record only stores a string.
nb::handle circuit_breaker_metrics_type() {
  return define_once<CircuitBreakerMetrics>([](nb::handle scope) {
    using M = CircuitBreakerMetrics;
    nb::class_<M> cls(scope, "CircuitBreakerMetrics", nb::is_final(),
                      "CircuitBreakerMetrics(state, failure_count, success_count, consecutive_failures, "
                      "consecutive_successes)\n--\n\n"
                      "A circuit breaker's state text and counters.");
    def_init(
        cls, "CircuitBreakerMetrics",
        [](M* self, nb::handle state, nb::handle failure_count, nb::handle success_count,
           nb::handle consecutive_failures, nb::handle consecutive_successes) {
          // The state is taken in its own statement and the counters then come from the braced
          // list, so errors arise in parameter order.
          std::string text = checked_str(state, "state");
          new (self) M{std::move(text), checked_int<std::uint64_t>(failure_count, "failure_count"),
                       checked_int<std::uint64_t>(success_count, "success_count"),
                       checked_int<std::uint64_t>(consecutive_failures, "consecutive_failures"),
                       checked_int<std::uint64_t>(consecutive_successes, "consecutive_successes")};
        },
        "state", "failure_count", "success_count", "consecutive_failures", "consecutive_successes");
    // The string is returned by value, so Python receives its own str rather than a view into the
    // record.
    def_method(
        cls, "get_state", [](const M& m) { return m.state; }, nullptr);
    def_method(
        cls, "get_failure_count", [](const M& m) { return m.failure_count; }, nullptr);
    def_method(
        cls, "get_success_count", [](const M& m) { return m.success_count; }, nullptr);
    def_method(
        cls, "get_consecutive_failures", [](const M& m) { return m.consecutive_failures; }, nullptr);
    // Last of five getters, one per field in constructor order; no setters are defined, so Python
    // can read the fields but not change them.
    def_method(
        cls, "get_consecutive_successes", [](const M& m) { return m.consecutive_successes; }, nullptr);
  });
}

}  // namespace talq::py
