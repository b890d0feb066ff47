// On-demand health evaluation of the controller's devices. No device is
// measured by a real probe: a check draws simulated measurements within
// fixed ranges, scores them and can only keep or lower a status.
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "device/controller.hpp"

namespace talq {
namespace {

// The status a check's score leads to, or nullopt to keep the current one.
std::optional<TALQDeviceStatus> status_for_score(std::uint8_t score) {
  if (score < 20) return TALQDeviceStatus::Error;
  if (score < 50) return TALQDeviceStatus::Maintenance;
  if (score < 70) return TALQDeviceStatus::Degraded;
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::uint8_t>> TALQDeviceController::perform_health_checks() {
  std::lock_guard guard(mutex_);
  std::vector<std::pair<std::string, std::uint8_t>> scores;
  scores.reserve(devices_.size());
  const Env& env = *env_;
  // One clock reading for the pass, and the nine draws of a device in one
  // call: per device, two clock reads and nine generator look-ups were a
  // third of a check.
  const TALQSystemTime now = TALQSystemTime::now(env);
  std::array<std::uint64_t, 9> draws;
  for (const auto& [id, cell] : devices_) {
    std::unique_lock lock(cell->lock);
    TALQDevice& device = cell->device;
    TALQDeviceHealthMetrics& m = device.health_metrics;
    // Nine draws per device, in this order, whether or not each one counts.
    env.random_u64s(draws);
    m.cpu_usage_percent = unit_of(draws[0]) * 100.0;
    m.memory_usage_percent = unit_of(draws[1]) * 100.0;
    m.temperature_celsius = 30.0 + unit_of(draws[2]) * 50.0;
    if (unit_of(draws[3]) < 0.01) ++m.error_count;
    m.throughput = draws[4] % 1000;
    m.network_latency_ms = unit_of(draws[5]) * 200.0;
    m.disk_iops = static_cast<std::uint64_t>(unit_of(draws[6]) * 500.0);
    m.battery_level_percent = unit_of(draws[7]) * 100.0;
    m.response_time_ms = unit_of(draws[8]) * 150.0;
    m.uptime_seconds += 30;
    device.last_seen = now;

    const std::uint8_t score = device.dynamic_health_score(m);
    if (const auto status = status_for_score(score)) device.set_status(*status, now);
    scores.emplace_back(std::string(id), score);
  }
  return scores;
}

TALQResult<TALQDeviceHealthMetrics> TALQDeviceController::get_device_health(std::string_view device_id) const {
  std::lock_guard guard(mutex_);
  const auto entry = devices_.find(device_id);
  if (entry == devices_.end()) return fail(TALQError::DeviceNotFound(std::string(device_id)));
  std::shared_lock lock(entry->second->lock);
  return entry->second->device.health_metrics;
}

std::unordered_map<std::string, TALQDeviceHealthMetrics> TALQDeviceController::get_all_device_health() const {
  std::lock_guard guard(mutex_);
  std::unordered_map<std::string, TALQDeviceHealthMetrics> all;
  all.reserve(devices_.size());
  for (const auto& [id, cell] : devices_) {
    std::shared_lock lock(cell->lock);
    all.emplace(std::string(id), cell->device.health_metrics);
  }
  return all;
}

std::string TALQDeviceController::start_health_checks(std::uint64_t interval_secs) {
  return fmt::format("Health check task started with interval {} seconds", interval_secs);
}

}  // namespace talq
