// TALQDeviceController: the hub of device control. It keeps the registry of
// known devices (id -> device cell), an index of ids by device type, the
// table of live allocations, and the operations that register, allocate,
// release and match devices, evaluate their health on demand and bring the
// registry up to date from the machine (or from an installed discovery
// engine).
//
// Threads: any thread may call any method. A mutex of the controller's own
// orders every operation on the registry, the type index and the allocation
// table; discovery takes it only to refresh and to merge, never while the
// machine is probed or the GPU tool runs, so other calls go on meanwhile.
// Each registered device sits in a cell with a read-write lock of its own,
// which orders access to that device against anyone else holding the cell:
// operations that wait for a cell's lock are allocate, release, matching and
// health; the synchronous listings, release_all_devices, the discovery
// refresh and the stale check try a cell's lock once and skip the device
// when it is held. The controller's mutex comes before a cell's lock, and no
// operation holds two cell locks at once. Every device handed out is a copy
// taken under its cell's lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "device/record.hpp"
#include "device/config.hpp"
#include "base/env.hpp"
#include "base/system_time.hpp"
#include "device/scheduling.hpp"
#include "device/discovery/system_probe.hpp"

namespace talq {

class TALQDeviceDiscovery;

// One registered device behind its own lock.
struct DeviceCell {
  explicit DeviceCell(TALQDevice d) : device(std::move(d)) {}
  mutable std::shared_mutex lock;
  TALQDevice device;
};

class TALQDeviceController {
 public:
  static constexpr int kDiscoveryAttempts = 3;
  static constexpr std::chrono::milliseconds kRetryPause{500};
  static constexpr std::int64_t kStaleAfterSecs = 300;
  static constexpr double kSimulatedDeviceChance = 0.05;

  explicit TALQDeviceController(std::shared_ptr<const Env> env = Env::standard());

  // --- Registry ---------------------------------------------------------------

  // Registers `device` as Available, seen now, at `location`. A device
  // already registered under the same id is replaced: its id leaves the list
  // of its old type, so no id is ever listed twice, and the allocation entry
  // of the old record goes with it.
  void add_device(TALQDevice device, std::string location);
  // Takes a device out of the registry, its type list and the allocation
  // table (only the entry that names this device). Unknown ids are ignored.
  void remove_device(std::string_view device_id);

  std::size_t device_count() const;
  // Copies of every device whose lock is free, in registry order.
  std::vector<TALQDevice> get_all_devices() const;
  // Copies of the devices of `type` whose lock is free, in registration order.
  std::vector<TALQDevice> get_devices_by_type(TALQDeviceType type) const;

  // --- Allocation ---------------------------------------------------------

  // Marks an Available, unallocated device Busy under `allocation_id`.
  // DeviceNotFound for an unknown id; DeviceAllocationFailed with "Allocation
  // id already in use" when the id names a live allocation, or "Device not
  // available". Nothing changes on failure.
  TALQResult<> allocate_device(std::string_view device_id, std::string_view allocation_id);
  // AllocationNotFound for an id not in use; DeviceNotFound (the entry
  // already removed) when its device is gone.
  TALQResult<> release_device_by_allocation(std::string_view allocation_id);
  // Empties the allocation table and releases every device whose lock is free.
  void release_all_devices();

  // The free Available device of `type` meeting `requirements` with the
  // highest capability score; the first registered wins ties.
  std::optional<TALQDevice> find_suitable_device(TALQDeviceType type, const TALQDeviceCapabilities& requirements) const;
  // 10000 + compute units (low 32 bits) + memory x 10 + storage x 5 +
  // bandwidth x 20, each product truncated into 32 bits, summed modulo 2^32.
  static std::uint32_t capability_score(const TALQDeviceCapabilities& capabilities);

  // A random device for discovery's simulated step; registers nothing.
  TALQDevice create_mock_device_for_discovery();

  // --- Health (on demand) ---------------------------------------------------

  // Draws fresh simulated metrics for every device, scores each for its
  // previous status and lowers the status of low scorers; (id, score) pairs.
  std::vector<std::pair<std::string, std::uint8_t>> perform_health_checks();
  TALQResult<TALQDeviceHealthMetrics> get_device_health(std::string_view device_id) const;
  std::unordered_map<std::string, TALQDeviceHealthMetrics> get_all_device_health() const;
  // Only the confirmation text: no periodic check exists.
  static std::string start_health_checks(std::uint64_t interval_secs);

  // --- Discovery ------------------------------------------------------------

  // What the probe reads, taken from the Env now: the GPU tool's path and a
  // copy of the environment it is started with. Python takes these with the
  // interpreter lock held (it guards os.environ) and then probes without it.
  ProbeSources probe_sources() const { return ProbeSources::from_env(*env_); }

  // Probes the machine and registers what it finds, except hardware that is
  // registered already (same type, name and location), which keeps its
  // record. Fails only when /proc/cpuinfo cannot be read.
  TALQResult<> discover_system_devices(const TALQDeviceControlConfig& config) {
    return discover_system_devices(config, probe_sources());
  }
  TALQResult<> discover_system_devices(const TALQDeviceControlConfig& config, const ProbeSources& sources);
  // Up to three passes, 500 ms apart, with a warning before each retry.
  TALQResult<TALQDiscoveryResult> discover_devices() { return discover_devices(probe_sources()); }
  TALQResult<TALQDiscoveryResult> discover_devices(const ProbeSources& sources);
  // One pass: refresh statuses, discover hardware, merge, maybe add a
  // simulated device, remove stale devices.
  TALQResult<TALQDiscoveryResult> perform_device_discovery(const ProbeSources& sources);
  // The engine's devices when one is installed, else the system probe's.
  TALQResult<std::vector<TALQDevice>> discover_hardware_devices(const ProbeSources& sources);

  void set_discovery(std::shared_ptr<TALQDeviceDiscovery> discovery);

  // The cell registered under `device_id`, or null: lets a caller hold a
  // device's lock the way a concurrent operation would.
  std::shared_ptr<DeviceCell> device_cell(std::string_view device_id) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  // Probed hardware is known by its type, name and location. The views point
  // into the record of the cell the key belongs to.
  struct HardwareKey {
    TALQDeviceType type;
    std::string_view name;
    std::string_view location;
    friend bool operator==(const HardwareKey&, const HardwareKey&) = default;
  };
  struct HardwareKeyHash {
    std::size_t operator()(const HardwareKey& key) const noexcept {
      const std::size_t h = std::hash<std::string_view>{}(key.name) * 31 + std::hash<std::string_view>{}(key.location);
      return h * 8 + static_cast<std::size_t>(key.type);
    }
  };
  using Cell = std::shared_ptr<DeviceCell>;

  // A uniform float in [0, 1) from the top 53 bits of one draw.
  static double unit_of(std::uint64_t draw) { return static_cast<double>(draw >> 11) * 0x1.0p-53; }
  static double random_unit(const Env& env) { return unit_of(env.random_u64()); }

  // The members below that reach the maps expect mutex_ to be held.
  void add_device_locked(TALQDevice device, std::string location);
  // Inserts a cell holding `device` as it is; replaces any entry under its id.
  void insert_device(TALQDevice device);
  // Takes a cell out of the hardware index and drops the allocation entry
  // its device holds; the type index is the caller's.
  void forget(const DeviceCell& cell);
  // The registered device that is the same hardware as `device`, if any.
  DeviceCell* registered_hardware(const TALQDevice& device) const;
  // Stamps a recognised device's last_seen unless someone holds its lock.
  static void mark_seen(DeviceCell& cell, TALQSystemTime now);
  void remove_devices(const std::vector<std::string>& device_ids);
  std::vector<TALQDevice> refresh_statuses();

  // Each key views the id inside its own cell's record, which lives as long
  // as the entry; so does every other view and pointer below.
  std::unordered_map<std::string_view, Cell> devices_;
  // Per type, the cells in order of registration; each cell at most once.
  std::array<std::vector<Cell>, kDeviceTypeCount> type_index_;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> allocations_;
  // Devices that have a location, so probing again recognises them.
  std::unordered_map<HardwareKey, DeviceCell*, HardwareKeyHash> hardware_;
  std::shared_ptr<TALQDeviceDiscovery> discovery_;
  std::shared_ptr<const Env> env_;
  mutable std::mutex mutex_;
};

}  // namespace talq
