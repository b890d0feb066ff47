// The load balancer's state: a list of backend servers, a per-server record
// map, a rotation counter and a strategy code. The gateway and the service
// mesh each create one and hold it through a shared handle; nothing adds
// servers or selects one, so after creation it is only held. Safe to share
// between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/rw_cell.hpp"

namespace talq {

struct TALQBackendServer {
  std::string id;
  std::string address;
  std::string health_path;
  std::uint32_t weight = 1;
  std::uint32_t max_connections = 0;
  bool healthy = true;
};

// Live figures of one server.
struct TALQServerState {
  std::uint64_t active_connections = 0;
  std::uint64_t total_requests = 0;
  std::uint64_t failures = 0;
};

// Strategy codes: 0 round robin, the one the gateway asks for. No other code
// has a meaning yet; any code is stored as given.
inline constexpr std::uint8_t kRoundRobinStrategy = 0;

class TALQLoadBalancer {
 public:
  explicit TALQLoadBalancer(std::uint8_t strategy) : strategy_(strategy) {}

  std::uint8_t strategy() const { return strategy_; }
  std::size_t server_count() const {
    return servers_.read([](const auto& list) { return list.size(); });
  }
  std::uint64_t counter() const { return counter_.load(std::memory_order_relaxed); }

 private:
  RwCell<std::vector<TALQBackendServer>> servers_;
  RwCell<std::map<std::string, std::shared_ptr<TALQServerState>>> server_state_;
  std::atomic<std::uint64_t> counter_{0};
  std::uint8_t strategy_;
};

}  // namespace talq
