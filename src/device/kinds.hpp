// The small enumerations of device control: a device's type and status,
// with their names and the status score that device health starts from, and
// a resource request's service-level class.
// Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_table.hpp"

namespace talq {

enum class TALQDeviceType : std::uint8_t { CPU, GPU, Memory, Storage, Network, Sensor, Actuator, Custom };
inline constexpr std::size_t kDeviceTypeCount = 8;
inline constexpr std::array<std::string_view, kDeviceTypeCount> kDeviceTypeNames = {
    "CPU", "GPU", "Memory", "Storage", "Network", "Sensor", "Actuator", "Custom"};
static_assert(covers_enum<TALQDeviceType::Custom>(kDeviceTypeNames));

enum class TALQDeviceStatus : std::uint8_t {
  Unknown,
  Available,
  Busy,
  Error,
  Offline,
  Maintenance,
  Degraded,
  Allocated
};
inline constexpr std::size_t kDeviceStatusCount = 8;
inline constexpr std::array<std::string_view, kDeviceStatusCount> kDeviceStatusNames = {
    "Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded", "Allocated"};
static_assert(covers_enum<TALQDeviceStatus::Allocated>(kDeviceStatusNames));

// The service level a resource request asks for.
enum class TALQRequestSlaClass : std::uint8_t { Critical, High, Medium, Low };
inline constexpr std::array<std::string_view, 4> kRequestSlaClassNames = {"Critical", "High", "Medium", "Low"};
static_assert(covers_enum<TALQRequestSlaClass::Low>(kRequestSlaClassNames));

inline std::string_view device_type_name(TALQDeviceType type) {
  return kDeviceTypeNames[static_cast<std::size_t>(type)];
}

// The health a status stands for, 0 to 100, before any measurement counts.
inline std::uint8_t status_score(TALQDeviceStatus status) {
  static constexpr std::array<std::uint8_t, kDeviceStatusCount> kScores = {0, 100, 80, 10, 20, 60, 40, 80};
  return kScores[static_cast<std::size_t>(status)];
}

}  // namespace talq
