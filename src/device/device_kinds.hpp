// The two small enumerations of a device record, its type and its status,
// with their names and the status score that device health starts from.
// Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace talq {

enum class TALQDeviceType : std::uint8_t { CPU, GPU, Memory, Storage, Network, Sensor, Actuator, Custom };
inline constexpr std::size_t kDeviceTypeCount = 8;
inline constexpr std::array<std::string_view, kDeviceTypeCount> kDeviceTypeNames = {
    "CPU", "GPU", "Memory", "Storage", "Network", "Sensor", "Actuator", "Custom"};

enum class TALQDeviceStatus : std::uint8_t { Unknown, Available, Busy, Error, Offline, Maintenance, Degraded, Allocated };
inline constexpr std::size_t kDeviceStatusCount = 8;
inline constexpr std::array<std::string_view, kDeviceStatusCount> kDeviceStatusNames = {
    "Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded", "Allocated"};

inline std::string_view device_type_name(TALQDeviceType type) { return kDeviceTypeNames[static_cast<std::size_t>(type)]; }

// The health a status stands for, 0 to 100, before any measurement counts.
inline std::uint8_t status_score(TALQDeviceStatus status) {
  static constexpr std::array<std::uint8_t, kDeviceStatusCount> kScores = {0, 100, 80, 10, 20, 60, 40, 80};
  return kScores[static_cast<std::size_t>(status)];
}

}  // namespace talq
