// The service-discovery component the mesh builds beside its own registry,
// the service status enumeration and the service-instance record.
//
// The component holds a switch, an absent etcd description, a 60-second
// interval, a registry under the prefix "/tqx/services" with two empty maps
// and an empty task list; nothing reads or changes them after construction
// (the mesh's discovery tests its own configuration's switch). Safe to share
// between threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rw_cell.hpp"

namespace talq {

enum class TALQServiceStatus : std::uint8_t { Starting, Running, Stopping, Stopped, Unhealthy };
inline constexpr std::array<std::string_view, 5> kServiceStatusNames = {"Starting", "Running", "Stopping", "Stopped",
                                                                        "Unhealthy"};

struct TALQServiceInstance {
  std::string id;
  std::string name;
  std::string address;
  std::map<std::string, std::string> metadata;
  std::uint16_t port = 0;
  TALQServiceStatus status = TALQServiceStatus::Starting;
  std::uint64_t registered_at_millis = 0;
};

struct TALQEtcdConfig {
  std::vector<std::string> endpoints;
  std::string key_prefix;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct TALQServiceRegistry {
  std::string prefix = "/tqx/services";
  std::shared_ptr<RwCell<std::map<std::string, std::vector<TALQServiceInstance>>>> services =
      std::make_shared<RwCell<std::map<std::string, std::vector<TALQServiceInstance>>>>();
  std::shared_ptr<RwCell<std::map<std::string, TALQServiceInstance>>> instances =
      std::make_shared<RwCell<std::map<std::string, TALQServiceInstance>>>();
};

// Stands for a background task of the discovery component; none is started.
struct TALQDiscoveryTask {
  std::string name;
};

class TALQServiceDiscovery {
 public:
  explicit TALQServiceDiscovery(bool enabled) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  const std::optional<TALQEtcdConfig>& etcd_config() const { return etcd_config_; }
  std::chrono::seconds interval() const { return interval_; }
  const TALQServiceRegistry& registry() const { return *registry_; }
  std::size_t task_count() const {
    return tasks_->read([](const auto& list) { return list.size(); });
  }

 private:
  bool enabled_;
  std::optional<TALQEtcdConfig> etcd_config_;
  std::chrono::seconds interval_{60};
  std::shared_ptr<TALQServiceRegistry> registry_ = std::make_shared<TALQServiceRegistry>();
  std::shared_ptr<RwCell<std::vector<TALQDiscoveryTask>>> tasks_ =
      std::make_shared<RwCell<std::vector<TALQDiscoveryTask>>>();
};

}  // namespace talq
