/*
 * Carries out the device record's operations. Each update that counts as a sign of life stamps
 * last_seen with the caller's time. Allocation is tied to status: allocate turns an Available,
 * unallocated record Busy, and release turns Busy back. The health score starts from the status
 * score and subtracts penalties taken from the metrics.
 */
#include "device/record.hpp"

#include <algorithm>
#include <cmath>

#include "base/uuid.hpp"

namespace talq {

TALQDevice TALQDevice::create(std::string name, TALQDeviceType type, TALQSystemTime now) {
  TALQDevice device;
  device.id = uuid_v4_text();
  device.name = std::move(name);
  device.device_type = type;
  device.last_seen = now;
  return device;
}

TALQDevice TALQDevice::with_capabilities(TALQDeviceCapabilities new_capabilities) const& {
  TALQDevice copy = *this;
  copy.capabilities = std::move(new_capabilities);
  return copy;
}

// Moves out of this record instead of copying it, so the source is left moved-from.
TALQDevice TALQDevice::with_capabilities(TALQDeviceCapabilities new_capabilities) && {
  capabilities = std::move(new_capabilities);
  return std::move(*this);
}

void TALQDevice::set_status(TALQDeviceStatus new_status, TALQSystemTime now) {
  status = new_status;
  last_seen = now;
}

void TALQDevice::update_health_metrics(const TALQDeviceHealthMetrics& metrics, TALQSystemTime now) {
  health_metrics = metrics;
  last_seen = now;
}

void TALQDevice::increment_error_count(TALQSystemTime now) {
  ++health_metrics.error_count;
  last_seen = now;
}

void TALQDevice::update_throughput(std::uint64_t value, TALQSystemTime now) {
  health_metrics.throughput = value;
  last_seen = now;
}

bool TALQDevice::allocate(std::string_view new_id) {
  if (!is_available()) return false;
  allocation_id.emplace(new_id);
  status = TALQDeviceStatus::Busy;
  return true;
}

void TALQDevice::release() {
  allocation_id.reset();
  // A record in Error or Offline keeps that status when released.
  if (status == TALQDeviceStatus::Busy) status = TALQDeviceStatus::Available;
}

void TALQDeviceTags::add(std::string_view tag) {
  const auto [indexed, fresh] = index_.emplace(tag);
  if (!fresh) return;
  // A tag that cannot join the list (no memory) leaves the index too: an
  // indexed tag missing from the list would make a later remove erase past
  // the list's end.
  try {
    list_.emplace_back(tag);
  } catch (...) {
    index_.erase(indexed);
    throw;
  }
}

bool TALQDeviceTags::remove(std::string_view tag) {
  auto found = index_.find(tag);
  if (found == index_.end()) return false;
  index_.erase(found);
  // The index and the list always hold the same tags, so this find lands on an element.
  list_.erase(std::find(list_.begin(), list_.end(), tag));
  return true;
}

// Each metric subtracts from the status score. For example, cpu 50 costs 10, memory 40 costs 6, 85
// °C costs 10, and two errors cost 10. A battery level left at its default of 0 costs 40.
std::uint8_t TALQDevice::dynamic_health_score(const TALQDeviceHealthMetrics& m) const {
  double v = status_score(status);
  v -= (m.cpu_usage_percent / 100.0) * 20.0;
  v -= (m.memory_usage_percent / 100.0) * 15.0;
  if (m.temperature_celsius > 80.0) v -= (m.temperature_celsius - 80.0) * 2.0;
  v += static_cast<double>(m.error_count) * -5.0;
  if (device_type == TALQDeviceType::Storage) {
    // The comparison comes first because disk_iops is unsigned: 100 - 150 would wrap to a huge
    // value.
    if (m.disk_iops < 100) v -= static_cast<double>(100 - m.disk_iops) * 0.3;
  } else if (device_type == TALQDeviceType::Network) {
    if (m.network_latency_ms > 100.0) v -= (m.network_latency_ms - 100.0) * 0.5;
  }
  if (m.battery_level_percent < 20.0) v -= (20.0 - m.battery_level_percent) * 2.0;
  if (m.response_time_ms > 50.0) v -= m.response_time_ms - 50.0;
  // A NaN metric makes v NaN, which clamp would pass through and the cast could not represent, so
  // it scores 0.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0, 100.0);
  // The cast truncates, so 72.9 gives 72.
  return static_cast<std::uint8_t>(v);
}

bool TALQDevice::is_responsive(std::int64_t timeout_secs, TALQSystemTime now) const {
  // Truncation toward zero makes 9.9 s of silence against a 10 s timeout responsive, and 10.0 s
  // not.
  return whole_seconds_between(last_seen, now) < timeout_secs;
}

bool TALQDevice::is_healthy(const TALQDeviceHealthMetrics& metrics, std::int64_t timeout_secs,
                            TALQSystemTime now) const {
  return is_responsive(timeout_secs, now) && dynamic_health_score(metrics) > 50 && status != TALQDeviceStatus::Error &&
         status != TALQDeviceStatus::Offline;
}

}  // namespace talq
