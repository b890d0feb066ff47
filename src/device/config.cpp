/*
 * Renders the device-control settings as one debugging line that names all seven discovery fields.
 */
#include "device/config.hpp"

#include <fmt/format.h>

namespace talq {

std::string TALQDeviceControlConfig::debug_text() const {
  // Doubled braces print as literal braces, and the bools print as true or false.
  return fmt::format(
      "TALQDeviceControlConfig {{ enable_cpu_discovery: {}, enable_gpu_discovery: {}, enable_memory_discovery: {}, "
      "enable_storage_discovery: {}, enable_network_discovery: {}, discovery_timeout_secs: {}, "
      "max_devices_per_type: {} }}",
      enable_cpu_discovery, enable_gpu_discovery, enable_memory_discovery, enable_storage_discovery,
      enable_network_discovery, discovery_timeout_secs, max_devices_per_type);
}

}  // namespace talq
