/*
 * Implements the device controller over four structures kept in step: device cells keyed by id,
 * per-type lists of the same cells, a hardware index by type, name and location, and a table from
 * allocation id to device id. The public registry, allocation and matching methods take mutex_ and
 * then call private helpers that expect it to be held. insert_device and forget keep the
 * structures consistent when a record is replaced or removed. Allocation marks a device Busy under
 * its cell's lock and records the id; release looks the id up, drops it and calls the device's
 * release.
 */
#include "device/controller.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

namespace talq {
namespace {

// A product truncated toward zero into 32 bits: negative and NaN give 0,
// anything beyond the range the largest value.
std::uint32_t truncate_u32(double value) {
  // !(value > 0) is true for negatives, zero and NaN, since any comparison with NaN is false; for
  // example, -3.5 and NaN both give 0.
  if (!(value > 0)) return 0;
  // 4294967296.0 is 2^32, the first value the cast cannot represent. Converting such a value is
  // undefined, so it is clamped first; for example, 5e9 gives 4294967295.
  if (value >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

}  // namespace

TALQDeviceController::TALQDeviceController(std::shared_ptr<const Env> env) : env_(std::move(env)) {}

// --- Registry -----------------------------------------------------------------

void TALQDeviceController::add_device(TALQDevice device, std::string location) {
  std::lock_guard guard(mutex_);
  add_device_locked(std::move(device), std::move(location));
}

void TALQDeviceController::add_device_locked(TALQDevice device, std::string location) {
  // Status and last_seen are overwritten whatever the caller set, so every device added this way
  // starts Available.
  device.status = TALQDeviceStatus::Available;
  device.last_seen = TALQSystemTime::now(*env_);
  device.location = std::move(location);
  insert_device(std::move(device));
}

void TALQDeviceController::insert_device(TALQDevice device) {
  Cell cell = std::make_shared<DeviceCell>(std::move(device));
  if (auto existing = devices_.find(cell->device.id); existing != devices_.end()) {
    // Moving the old cell out keeps its record alive after the erase, so its type, name, location
    // and allocation id can still be read below.
    Cell old = std::move(existing->second);
    devices_.erase(existing);
    // The shared lock waits until no one holds the old cell exclusively, so its fields are never
    // read mid-update.
    std::shared_lock lock(old->lock);
    // Matching by cell pointer rather than by id removes only the replaced cell, and from its own
    // old type list, even when the new record has another type.
    std::erase_if(type_index_[static_cast<std::size_t>(old->device.device_type)],
                  [&](const Cell& listed) { return listed == old; });
    // The replaced record's allocation goes with it: left behind, releasing
    // it would free whatever the new record is allocated to next.
    forget(*old);
  }
  const TALQDevice& registered = cell->device;
  devices_.emplace(registered.id, cell);
  if (registered.location) {
    // A key equal to another cell's is replaced whole, so its views point
    // into this cell from now on.
    const HardwareKey key{registered.device_type, registered.name, *registered.location};
    // The entry is erased and then emplaced because insert_or_assign would keep the old key, whose
    // views point into another cell's strings.
    hardware_.erase(key);
    hardware_.emplace(key, cell.get());
  }
  // Appending keeps each type list in registration order, which lets find_suitable_device give
  // ties to the first registered device.
  type_index_[static_cast<std::size_t>(registered.device_type)].push_back(std::move(cell));
}

void TALQDeviceController::forget(const DeviceCell& cell) {
  const TALQDevice& device = cell.device;
  if (device.location) {
    const auto entry = hardware_.find(HardwareKey{device.device_type, device.name, *device.location});
    // The entry is erased only when it points at this cell; an entry that now points at a newer
    // cell with the same key stays.
    if (entry != hardware_.end() && entry->second == &cell) hardware_.erase(entry);
  }
  if (device.allocation_id) {
    // Only this device's own allocation: an entry that names another device
    // belongs to that device.
    const auto allocation = allocations_.find(*device.allocation_id);
    if (allocation != allocations_.end() && allocation->second == device.id) allocations_.erase(allocation);
  }
}

DeviceCell* TALQDeviceController::registered_hardware(const TALQDevice& device) const {
  if (!device.location) return nullptr;
  const auto entry = hardware_.find(HardwareKey{device.device_type, device.name, *device.location});
  return entry == hardware_.end() ? nullptr : entry->second;
}

void TALQDeviceController::mark_seen(DeviceCell& cell, TALQSystemTime now) {
  std::unique_lock lock(cell.lock, std::try_to_lock);
  if (lock.owns_lock()) cell.device.last_seen = now;
}

void TALQDeviceController::remove_device(std::string_view device_id) {
  std::lock_guard guard(mutex_);
  remove_devices({std::string(device_id)});
}

void TALQDeviceController::remove_devices(const std::vector<std::string>& device_ids) {
  // Cells are collected per type first so that each type list is swept once: removing three GPUs
  // costs one pass over the GPU list, not three.
  std::array<std::unordered_set<const DeviceCell*>, kDeviceTypeCount> removed_by_type;
  std::vector<Cell> removed;
  removed.reserve(device_ids.size());
  for (const std::string& id : device_ids) {
    auto entry = devices_.find(id);
    if (entry == devices_.end()) continue;
    Cell cell = std::move(entry->second);
    devices_.erase(entry);
    // The shared lock ensures that the type, and the fields forget reads, are not read mid-update.
    std::shared_lock lock(cell->lock);
    removed_by_type[static_cast<std::size_t>(cell->device.device_type)].insert(cell.get());
    forget(*cell);
    lock.unlock();
    removed.push_back(std::move(cell));
  }
  // One sweep per type list, however many devices left it.
  for (std::size_t type = 0; type < kDeviceTypeCount; ++type) {
    const auto& cells = removed_by_type[type];
    if (cells.empty()) continue;
    std::erase_if(type_index_[type], [&](const Cell& listed) { return cells.contains(listed.get()); });
  }
}

std::size_t TALQDeviceController::device_count() const {
  std::lock_guard guard(mutex_);
  return devices_.size();
}

std::vector<TALQDevice> TALQDeviceController::get_all_devices() const {
  std::lock_guard guard(mutex_);
  std::vector<TALQDevice> copies;
  copies.reserve(devices_.size());
  // Registry order is the unordered_map's iteration order, not insertion order, and it can change
  // when the map rehashes.
  for (const auto& [id, cell] : devices_) {
    std::shared_lock lock(cell->lock, std::try_to_lock);
    if (lock.owns_lock()) copies.push_back(cell->device);
  }
  return copies;
}

std::vector<TALQDevice> TALQDeviceController::get_devices_by_type(TALQDeviceType type) const {
  std::lock_guard guard(mutex_);
  const std::vector<Cell>& cells = type_index_[static_cast<std::size_t>(type)];
  std::vector<TALQDevice> copies;
  copies.reserve(cells.size());
  for (const Cell& cell : cells) {
    std::shared_lock lock(cell->lock, std::try_to_lock);
    if (lock.owns_lock()) copies.push_back(cell->device);
  }
  return copies;
}

std::shared_ptr<DeviceCell> TALQDeviceController::device_cell(std::string_view device_id) const {
  std::lock_guard guard(mutex_);
  const auto entry = devices_.find(device_id);
  // The shared pointer keeps the cell alive after its removal from the registry for as long as the
  // caller holds it; changes made through it after that reach no map.
  return entry == devices_.end() ? nullptr : entry->second;
}

// --- Allocation ---------------------------------------------------------------

TALQResult<> TALQDeviceController::allocate_device(std::string_view device_id, std::string_view allocation_id) {
  std::lock_guard guard(mutex_);
  const auto entry = devices_.find(device_id);
  if (entry == devices_.end()) return fail(TALQError::DeviceNotFound(std::string(device_id)));
  // Reusing a live allocation id would leave the first device allocated
  // under an id that no longer leads to it.
  if (allocations_.contains(allocation_id)) {
    return fail(TALQError::DeviceAllocationFailed(std::string(device_id), "Allocation id already in use"));
  }
  DeviceCell& cell = *entry->second;
  // With the exclusive lock held, the availability check and the changes to allocation_id and
  // status happen together, so no reader sees them half-done. The duplicate-id check runs before
  // this lock is taken, so that failure never waits on the device.
  std::unique_lock lock(cell.lock);
  if (!cell.device.is_available()) {
    return fail(TALQError::DeviceAllocationFailed(std::string(device_id), "Device not available"));
  }
  cell.device.allocation_id.emplace(allocation_id);
  cell.device.status = TALQDeviceStatus::Busy;
  allocations_.emplace(std::string(allocation_id), std::string(entry->first));
  return {};
}

TALQResult<> TALQDeviceController::release_device_by_allocation(std::string_view allocation_id) {
  std::lock_guard guard(mutex_);
  const auto allocation = allocations_.find(allocation_id);
  if (allocation == allocations_.end()) return fail(TALQError::AllocationNotFound(std::string(allocation_id)));
  // The device id is moved out before the entry is erased, so it is still usable for the lookup
  // below.
  const std::string device_id = std::move(allocation->second);
  allocations_.erase(allocation);
  const auto entry = devices_.find(device_id);
  if (entry == devices_.end()) return fail(TALQError::DeviceNotFound(device_id));
  std::unique_lock lock(entry->second->lock);
  entry->second->device.release();
  return {};
}

void TALQDeviceController::release_all_devices() {
  std::lock_guard guard(mutex_);
  // Every entry goes, including those whose device is skipped below because its lock is held.
  allocations_.clear();
  for (const auto& [id, cell] : devices_) {
    std::unique_lock lock(cell->lock, std::try_to_lock);
    if (lock.owns_lock()) cell->device.release();
  }
}

std::uint32_t TALQDeviceController::capability_score(const TALQDeviceCapabilities& capabilities) {
  std::uint32_t score = 10000;  // the weight of the Available status every candidate has
  // Worked score: 8 compute units, 16.0 GB of memory, 500.0 GB of storage and 10.0 Gbps give 10000
  // + 8 + 160 + 2500 + 200 = 12868.
  if (capabilities.compute_units) score += static_cast<std::uint32_t>(*capabilities.compute_units);
  if (capabilities.memory_gb) score += truncate_u32(*capabilities.memory_gb * 10.0);
  if (capabilities.storage_gb) score += truncate_u32(*capabilities.storage_gb * 5.0);
  if (capabilities.bandwidth_gbps) score += truncate_u32(*capabilities.bandwidth_gbps * 20.0);
  return score;
}

std::optional<TALQDevice> TALQDeviceController::find_suitable_device(TALQDeviceType type,
                                                                     const TALQDeviceCapabilities& requirements) const {
  std::lock_guard guard(mutex_);
  std::optional<TALQDevice> best;
  std::uint32_t best_score = 0;
  for (const Cell& cell : type_index_[static_cast<std::size_t>(type)]) {
    std::shared_lock lock(cell->lock);
    const TALQDevice& device = cell->device;
    if (!device.is_available() || !device.capabilities.meets_requirements(requirements)) continue;
    const std::uint32_t score = capability_score(device.capabilities);
    if (!best || score > best_score) {
      best = device;
      best_score = score;
    }
  }
  return best;
}

TALQDevice TALQDeviceController::create_mock_device_for_discovery() {
  struct Kind {
    TALQDeviceType type;
    const char* name_format;
    std::uint64_t range;
  };
  static constexpr std::array<Kind, 5> kKinds = {{
      {TALQDeviceType::CPU, "CPU-{}-cores", 32},
      {TALQDeviceType::GPU, "GPU-{}-GB", 24},
      {TALQDeviceType::Memory, "Memory-{}-GB", 64},
      {TALQDeviceType::Storage, "Storage-{}-TB", 10},
      {TALQDeviceType::Network, "Network-{}-Gbps", 100},
  }};
  // Two separate draws pick the kind and its size. For example, draws of 7 and 100 give 7 mod 5 =
  // 2, which is Memory, and 100 mod 64 + 1 = 37, so the name is "Memory-37-GB".
  const Kind& kind = kKinds[env_->random_u64() % kKinds.size()];
  const std::uint64_t n = env_->random_u64() % kind.range + 1;
  TALQDeviceCapabilities capabilities;
  // Compute units fall in 100..1099 and memory in [1.0, 65.0); storage and bandwidth stay absent
  // whatever the kind.
  capabilities.compute_units = 100 + env_->random_u64() % 1000;
  capabilities.memory_gb = 1.0 + 64.0 * random_unit(*env_);
  return TALQDevice::create(fmt::format(fmt::runtime(kind.name_format), n), kind.type, TALQSystemTime::now(*env_))
      .with_capabilities(std::move(capabilities));
}

}  // namespace talq
