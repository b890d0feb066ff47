// The three small value classes that describe how device discovery is set
// up: the device-control settings, the same settings for the device module,
// and the identity of a device reported from the network. The system carries
// them without deciding anything by their values. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace talq {

// The seven discovery settings both configuration classes hold.
struct DeviceDiscoverySettings {
  bool enable_cpu_discovery = true;
  bool enable_gpu_discovery = true;
  bool enable_memory_discovery = true;
  bool enable_storage_discovery = true;
  bool enable_network_discovery = true;
  std::uint64_t discovery_timeout_secs = 30;
  std::uint64_t max_devices_per_type = 100;
};

struct TALQDeviceControlConfig : DeviceDiscoverySettings {
  // "TALQDeviceControlConfig { enable_cpu_discovery: true, ..., max_devices_per_type: 100 }"
  std::string debug_text() const;
};

struct TALQDeviceConfig : DeviceDiscoverySettings {};

struct NetworkDeviceInfo {
  std::string id;
  std::string device_type;  // free text, not a TALQDeviceType
  std::string source;
};

}  // namespace talq
