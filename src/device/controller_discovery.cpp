// Discovery on the controller: the system probe into this registry, and the
// retried pass that refreshes statuses, merges what the hardware discovery
// found, now and then adds a simulated device and removes stale devices.
#include <mutex>

#include "device/controller.hpp"
#include "device/discovery/discovery_engine.hpp"
#include "device/discovery/system_probe.hpp"
#include "base/log_facade.hpp"

namespace talq {
namespace {

// Log target for the retry warnings in discover_devices.
constexpr std::string_view kControllerTarget = "talq::device::controller";

// The status a device's metrics call for in the refresh; Available when
// quiet. Every comparison is strict, so a NaN metric counts as quiet.
TALQDeviceStatus refreshed_status(const TALQDevice& device) {
  const TALQDeviceHealthMetrics& m = device.health_metrics;
  // Degraded wins over Busy when both tests hold. For example, a CPU at 90% usage and 70°C is not
  // above 95 or 90 but is above 80, so it comes out Busy. The GPU case also tests
  // cpu_usage_percent, only against other limits.
  auto by = [](bool degraded, bool busy) {
    return degraded ? TALQDeviceStatus::Degraded : busy ? TALQDeviceStatus::Busy : TALQDeviceStatus::Available;
  };
  switch (device.device_type) {
    case TALQDeviceType::CPU:
      return by(m.cpu_usage_percent > 95 || m.temperature_celsius > 90,
                m.cpu_usage_percent > 80 || m.temperature_celsius > 80);
    case TALQDeviceType::GPU:
      return by(m.cpu_usage_percent > 95 || m.temperature_celsius > 95,
                m.cpu_usage_percent > 85 || m.temperature_celsius > 85);
    case TALQDeviceType::Storage: return by(m.response_time_ms > 100, m.response_time_ms > 50);
    case TALQDeviceType::Network: return by(m.network_latency_ms > 200, m.network_latency_ms > 100);
    // Memory, Sensor, Actuator and Custom devices are judged only by error_count: above 5 gives
    // Degraded, otherwise Available. They are never Busy.
    default: return by(m.error_count > 5, false);
  }
}

}  // namespace

// The engine is swapped under mutex_. discover_hardware_devices copies the shared_ptr under the
// same lock, so a call already running keeps the engine it took even if it is replaced meanwhile.
void TALQDeviceController::set_discovery(std::shared_ptr<TALQDeviceDiscovery> discovery) {
  std::lock_guard guard(mutex_);
  discovery_ = std::move(discovery);
}

TALQResult<> TALQDeviceController::discover_system_devices(const TALQDeviceControlConfig& config,
                                                           const ProbeSources& sources) {
  (void)config;  // every category is probed whatever the settings say
  // The probe runs before mutex_ is taken, so the controller stays usable while files and the GPU
  // tool are read.
  auto probed = probe_system(sources, TALQSystemTime::now(*env_));
  if (!probed) return fail(probed.error());
  std::lock_guard guard(mutex_);
  for (ProbedDevice& found : *probed) {
    // The location is written into the record before the branch, but it is only kept when the
    // device is added.
    found.device.location = std::string(found.location);
    // When registered_hardware returns a cell, the existing entry is stamped as seen and the
    // probed record is dropped instead of being added again.
    if (DeviceCell* cell = registered_hardware(found.device)) {
      mark_seen(*cell, TALQSystemTime::now(*env_));
      continue;
    }
    // Called while mutex_ is held.
    add_device_locked(std::move(found.device), std::string(found.location));
  }
  return {};
}

TALQResult<TALQDiscoveryResult> TALQDeviceController::discover_devices(const ProbeSources& sources) {
  // With kDiscoveryAttempts attempts there are one fewer pauses. No pause follows the last
  // attempt, whose failure is returned as it is.
  for (int attempt = 0;; ++attempt) {
    auto result = perform_device_discovery(sources);
    if (result || attempt + 1 == kDiscoveryAttempts) return result;
    logging::logf(logging::Level::Warn, kControllerTarget, "Device discovery attempt {} failed: {}, retrying in {}ms",
                  attempt + 1, result.error().display(), kRetryPause.count());
    env_->sleep_for(kRetryPause);
  }
}

std::vector<TALQDevice> TALQDeviceController::refresh_statuses() {
  std::vector<TALQDevice> updated;
  updated.reserve(devices_.size());
  // The caller must hold mutex_, as perform_device_discovery does, because devices_ is walked
  // without taking it here.
  for (const auto& [id, cell] : devices_) {
    // A cell whose lock is held elsewhere is skipped. It is then neither stamped nor refreshed,
    // and it is left out of the returned list.
    std::unique_lock lock(cell->lock, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    TALQDevice& device = cell->device;
    device.last_seen = TALQSystemTime::now(*env_);
    TALQDeviceStatus status = refreshed_status(device);
    // When the metrics are quiet, an Allocated device keeps its status with no set_status call. A
    // device with an allocation_id becomes Busy, and any other device becomes Available. A
    // Degraded or Busy result is applied even to an Allocated device.
    if (status == TALQDeviceStatus::Available) {
      if (device.status == TALQDeviceStatus::Allocated) {
        updated.push_back(device);
        continue;
      }
      // A device handed out stays Busy until it is released.
      if (device.allocation_id) status = TALQDeviceStatus::Busy;
    }
    device.set_status(status, TALQSystemTime::now(*env_));
    updated.push_back(device);
  }
  return updated;
}

// The refresh and the merge each take mutex_ separately, so other calls can change devices_ while
// the hardware is being probed.
TALQResult<TALQDiscoveryResult> TALQDeviceController::perform_device_discovery(const ProbeSources& sources) {
  TALQDiscoveryResult result;
  {
    std::lock_guard guard(mutex_);
    result.updated_devices = refresh_statuses();
  }
  // Without the controller's lock: probing waits on files and the GPU tool.
  auto hardware = discover_hardware_devices(sources);
  if (!hardware) return fail(hardware.error());

  std::lock_guard guard(mutex_);
  for (TALQDevice& device : *hardware) {
    // A device whose id is already registered is not stamped as seen and not reported.
    if (devices_.contains(device.id)) continue;
    if (DeviceCell* cell = registered_hardware(device)) {
      mark_seen(*cell, TALQSystemTime::now(*env_));
      continue;
    }
    // insert_device gets the record before it is moved into the result. Swapping these two lines
    // would register a moved-from device.
    insert_device(device);
    result.discovered_devices.push_back(std::move(device));
  }

  // random_unit is uniform in [0, 1), so a chance p adds one simulated device in about a fraction
  // p of passes. A chance of 0 never adds one.
  if (random_unit(*env_) < kSimulatedDeviceChance) {
    TALQDevice simulated = create_mock_device_for_discovery();
    insert_device(simulated);
    result.discovered_devices.push_back(std::move(simulated));
  }

  const TALQSystemTime now = TALQSystemTime::now(*env_);
  std::vector<std::string> stale;
  for (const auto& [id, cell] : devices_) {
    // A cell locked elsewhere is not judged stale in this pass.
    std::shared_lock lock(cell->lock, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    // The limit is widened to __int128 before it is multiplied by 10^9, so a large kStaleAfterSecs
    // cannot overflow.
    if (nanos_between(cell->device.last_seen, now) > static_cast<__int128>(kStaleAfterSecs) * 1'000'000'000) {
      stale.emplace_back(id);
    }
  }
  remove_devices(stale);
  result.removed_devices = std::move(stale);
  // Counted after removal, so devices removed in this pass are not included.
  result.total_devices = devices_.size();
  return result;
}

TALQResult<std::vector<TALQDevice>> TALQDeviceController::discover_hardware_devices(const ProbeSources& sources) {
  std::shared_ptr<TALQDeviceDiscovery> engine;
  {
    std::lock_guard guard(mutex_);
    engine = discovery_;
  }
  // The engine's list is returned unchanged. Only the fallback probe below sets status, last_seen
  // and location on each record.
  if (engine) return engine->discover_all();
  auto probed = probe_system(sources, TALQSystemTime::now(*env_));
  if (!probed) return fail(probed.error());
  std::vector<TALQDevice> devices;
  devices.reserve(probed->size());
  for (ProbedDevice& found : *probed) {
    // As a fresh controller's registration leaves it.
    found.device.status = TALQDeviceStatus::Available;
    found.device.last_seen = TALQSystemTime::now(*env_);
    found.device.location = std::string(found.location);
    devices.push_back(std::move(found.device));
  }
  return devices;
}

}  // namespace talq
