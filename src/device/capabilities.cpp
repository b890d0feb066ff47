/*
 * Checks an offered set of capabilities against a required one. Each number is compared only when
 * the requirement states it, and each required custom entry must be present with an equal value.
 */
#include "device/capabilities.hpp"

namespace talq {
namespace {

// Fails only when the offer is smaller, so NaN passes.
bool meets(const std::optional<double>& offered, const std::optional<double>& required) {
  if (!required) return true;
  return offered && !(*offered < *required);
}

}  // namespace

bool TALQDeviceCapabilities::meets_requirements(const TALQDeviceCapabilities& required) const {
  // compute_units is an integer, so it is compared directly; for example, 8 offered against 16
  // required fails.
  if (required.compute_units && (!compute_units || *compute_units < *required.compute_units)) return false;
  if (!meets(memory_gb, required.memory_gb) || !meets(storage_gb, required.storage_gb) ||
      !meets(bandwidth_gbps, required.bandwidth_gbps)) {
    return false;
  }
  for (const auto& [key, value] : required.custom_capabilities) {
    const auto found = custom_capabilities.find(key);
    if (found == custom_capabilities.end() || found->second != value) return false;
  }
  return true;
}

}  // namespace talq
