// TALQDeviceControlModule: the entry class of the device control component,
// holding a device controller, the resource pools and the live resource
// allocations beside its settings. Nothing in the system creates one; its
// only operation is reading the settings' debug text. Not for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "device/controller.hpp"
#include "device/config.hpp"
#include "device/pool.hpp"
#include "device/scheduling.hpp"

namespace talq {

class TALQDeviceControlModule {
 public:
  explicit TALQDeviceControlModule(TALQDeviceControlConfig config = {},
                                   std::shared_ptr<const Env> env = Env::standard())
      : controller_(std::make_shared<TALQDeviceController>(std::move(env))),
        pools_(std::make_shared<TALQResourcePoolManager>()),
        config_(config) {}

  // The settings in their debug form: "TALQDeviceControlConfig { ... }".
  std::string get_config() const { return config_.debug_text(); }

  const std::shared_ptr<TALQDeviceController>& controller() const { return controller_; }

 private:
  std::shared_ptr<TALQDeviceController> controller_;
  std::shared_ptr<TALQResourcePoolManager> pools_;
  std::unordered_map<std::string, TALQResourceAllocation> allocations_;
  TALQDeviceControlConfig config_;
};

}  // namespace talq
