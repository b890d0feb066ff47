// Traffic routes and the traffic manager that would store them.
//
// The route action is a value with three forms: forward to weighted
// destinations, redirect, or answer directly. The manager is created empty
// (by the mesh and by Python) with an on/off flag; nothing stores, looks up
// or applies routes, so its maps stay empty. Its state is shared through
// reference-counted cells and safe to share between threads; the records
// are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/rw_cell.hpp"

namespace talq {

struct TALQWeightedDestination {
  std::string service;
  std::optional<std::string> subset;
  std::uint32_t weight = 0;
};

struct TALQRouteAction {
  struct Route {
    std::vector<TALQWeightedDestination> destinations;
  };
  struct Redirect {
    std::string location;
  };
  struct DirectResponse {
    std::uint16_t status = 0;
    std::string body;
  };

  std::variant<Route, Redirect, DirectResponse> value;
};

struct TALQMatchCriteria {
  std::optional<std::string> path_prefix;
  std::map<std::string, std::string> headers;
  std::optional<std::string> method;
  std::map<std::string, std::string> query_params;
};

// A traffic route's retry policy (not the queue component's TALQRetryPolicy).
struct TALQTrafficRetryPolicy {
  std::vector<std::string> retry_on;
  std::uint32_t attempts = 0;
  std::uint64_t per_try_timeout_millis = 0;
};

struct TALQTrafficRoute {
  std::string name;
  std::string service;
  std::string description;
  TALQMatchCriteria match;
  TALQRouteAction action;
  std::optional<TALQTrafficRetryPolicy> retry_policy;
  std::uint32_t priority = 0;
  std::uint64_t timeout_millis = 0;
};

struct TALQSubset {
  std::string name;
  std::map<std::string, std::string> labels;
  std::uint32_t weight = 0;
};

// The subsets of one destination service.
struct TALQDestinationRule {
  std::string host;
  std::map<std::string, TALQSubset> subsets;
  std::string load_balancer;
};

struct TALQTrafficSplitState {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t total_latency_micros = 0;
};

struct TALQRetryBudget {
  std::uint64_t remaining = 0;
  std::uint64_t refilled_at_millis = 0;
};

// Stands for a background task of the traffic manager; none is ever started.
struct TALQTrafficTask {
  std::string name;
};

class TALQTrafficManager {
 public:
  explicit TALQTrafficManager(bool enabled) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  std::size_t route_count() const {
    return routes_->read([](const auto& map) {
      std::size_t n = 0;
      for (const auto& [service, list] : map) n += list.size();
      return n;
    });
  }

 private:
  std::shared_ptr<RwCell<std::map<std::string, std::vector<TALQTrafficRoute>>>> routes_ =
      std::make_shared<RwCell<std::map<std::string, std::vector<TALQTrafficRoute>>>>();
  std::shared_ptr<RwCell<std::map<std::string, TALQDestinationRule>>> subsets_ =
      std::make_shared<RwCell<std::map<std::string, TALQDestinationRule>>>();
  std::shared_ptr<RwCell<std::map<std::string, TALQTrafficSplitState>>> split_state_ =
      std::make_shared<RwCell<std::map<std::string, TALQTrafficSplitState>>>();
  std::shared_ptr<RwCell<std::map<std::string, TALQRetryBudget>>> retry_budgets_ =
      std::make_shared<RwCell<std::map<std::string, TALQRetryBudget>>>();
  std::shared_ptr<RwCell<std::vector<TALQTrafficTask>>> tasks_ =
      std::make_shared<RwCell<std::vector<TALQTrafficTask>>>();
  bool enabled_;
};

}  // namespace talq
