// What a device offers, and the test whether an offer meets a requirement.
//
// An absent capability states nothing, which is not zero: it fails any
// requirement on it, and an absent requirement asks for nothing. Plain value;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace talq {

struct TALQDeviceCapabilities {
  std::optional<std::uint64_t> compute_units;
  std::optional<double> memory_gb;
  std::optional<double> storage_gb;
  std::optional<double> bandwidth_gbps;
  std::unordered_map<std::string, std::string> custom_capabilities;

  // True when every requirement present in `required` is met by this offer:
  // numbers at least as large (a NaN on either side does not fail), custom
  // entries equal byte for byte.
  bool meets_requirements(const TALQDeviceCapabilities& required) const;
};

}  // namespace talq
