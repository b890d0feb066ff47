/*
 * Runs device discovery by asking registered providers for each enabled category in the fixed
 * order of kCategories, then the enabled plug-ins, and substitutes mock devices when a run finds
 * nothing. discover_all drives a run, then calls update_stats and merges the run's devices by id
 * into known_devices_. Providers sit in a ProviderRegistry and plug-ins in a PluginRegistry
 * wrapped in a lock cell, and each PluginWrapper keeps its plug-in and state behind locks of their
 * own. Readers of stats() and known_devices() get copies taken under a read lock, so they never
 * see a run half-applied.
 */
#include "device/discovery/discovery_engine.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/log_facade.hpp"
#include "base/uuid.hpp"

namespace talq {
namespace {

// Log targets for engine, provider and plug-in messages, so each can be filtered on its own.
constexpr std::string_view kEngineTarget = "talq::device::discovery";
constexpr std::string_view kProvidersTarget = "talq::device::discovery::providers";
constexpr std::string_view kPluginsTarget = "talq::device::discovery::plugins";

// 2^30, so the mock memory size is reported in binary gigabytes.
constexpr double kBytesPerGib = 1073741824.0;

// Ties a category to the config flag that enables it, the device type its providers are asked for,
// and the label used in its failure message.
struct Category {
  // Member pointer into DiscoveryConfig, read as (*config_).*enabled.
  bool DiscoveryConfig::*enabled;
  TALQDeviceType type;
  std::string_view failure;  // "{} discovery failed: {}"
};

// Array order is run order: a run's result lists CPU devices first and USB (sensor) devices last.
constexpr std::array<Category, 6> kCategories = {{
    {&DiscoveryConfig::enable_cpu_discovery, TALQDeviceType::CPU, "CPU"},
    {&DiscoveryConfig::enable_memory_discovery, TALQDeviceType::Memory, "Memory"},
    {&DiscoveryConfig::enable_storage_discovery, TALQDeviceType::Storage, "Storage"},
    {&DiscoveryConfig::enable_network_discovery, TALQDeviceType::Network, "Network"},
    {&DiscoveryConfig::enable_gpu_discovery, TALQDeviceType::GPU, "GPU"},
    // There is no USB device type; USB devices count as sensors.
    {&DiscoveryConfig::enable_usb_discovery, TALQDeviceType::Sensor, "USB"},
}};

// Indexed by PluginErrorKind's value, so these twelve entries must stay in the enum's declaration
// order.
constexpr std::array<std::string_view, 12> kPluginErrorPrefixes = {
    "Plugin load failed: ",    "Plugin initialization failed: ", "Plugin discovery failed: ",
    "Plugin not found: ",      "Plugin already registered: ",    "Unsupported platform for plugin",
    "Permission denied: ",     "Library load failed: ",          "Symbol resolution failed: ",
    "Library unload failed: ", "Plugin version mismatch: ",      "Unknown error: ",
};

// A negative difference, e.g. from a clock that went back, is reported as 0 rather than wrapping
// to a huge unsigned value.
std::uint64_t elapsed_ms(const Env& env, std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(env.monotonic_now() - start).count();
  return elapsed <= 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

}  // namespace

// --- Providers --------------------------------------------------------------

void ProviderRegistry::add_provider(std::shared_ptr<DeviceProvider> provider) {
  // Takes the write lock, so a call made while a discovery holds the read lock waits until that
  // discovery's provider loop ends.
  providers_->write([&](auto& list) { list.push_back(std::move(provider)); });
}

// Runs every matching provider under one read lock, in the order they were added.
std::vector<TALQDevice> ProviderRegistry::discover_devices(TALQDeviceType type, const SystemInfo& info) const {
  return providers_->read([&](const auto& list) {
    std::vector<TALQDevice> found;
    for (const auto& provider : list) {
      // Asked anew on each call, so a provider may change the types it serves between runs.
      const std::vector<TALQDeviceType> types = provider->supported_device_types();
      if (std::find(types.begin(), types.end(), type) == types.end()) continue;
      if (!provider->is_supported(info)) continue;
      auto devices = provider->discover(info);
      // A failure is logged with the provider's name and skipped, so one bad provider does not
      // cost the others' devices.
      if (!devices) {
        logging::logf(logging::Level::Warn, kProvidersTarget, "Provider {} failed: {}", provider->name(),
                      devices.error());
        continue;
      }
      std::move(devices->begin(), devices->end(), std::back_inserter(found));
    }
    return found;
  });
}

// --- Plug-ins ---------------------------------------------------------------

std::string PluginError::display() const {
  // The prefix alone for UnsupportedPlatform; for every other kind the text follows, e.g. NotFound
  // with "gpu" gives "Plugin not found: gpu".
  std::string out(kPluginErrorPrefixes[static_cast<std::size_t>(kind)]);
  if (kind != PluginErrorKind::UnsupportedPlatform) out += text;
  return out;
}

LibraryHandle::~LibraryHandle() {
  // A handle built from null is held but never closed.
  if (handle_ != nullptr) ::dlclose(handle_);
}

PluginWrapper::PluginWrapper(PluginMetadata metadata, std::unique_ptr<DevicePlugin> plugin,
                             std::shared_ptr<LibraryHandle> library)
    : metadata_(std::move(metadata)),
      plugin_(std::make_shared<RwCell<std::unique_ptr<DevicePlugin>>>(std::move(plugin))),
      state_(std::make_shared<RwCell<PluginState>>()),
      last_error_(std::make_shared<RwCell<std::optional<std::string>>>()),
      library_(std::move(library)) {}

std::expected<std::vector<TALQDevice>, PluginError> PluginWrapper::discover(const SystemInfo& info) const {
  // The state is written under its own lock before and after the call, and the plug-in runs under
  // a read lock of its cell, so a state() call made meanwhile reads Discovering.
  state_->write([](PluginState& state) { state = {PluginState::Kind::Discovering, {}}; });
  auto result = plugin_->read([&](const std::unique_ptr<DevicePlugin>& plugin) { return plugin->discover(info); });
  // Reached whether the plug-in succeeded or failed, because the result is returned only after
  // this line.
  state_->write([](PluginState& state) { state = {PluginState::Kind::Idle, {}}; });
  return result;
}

PluginState PluginWrapper::state() const {
  return state_->read([](const PluginState& state) { return state; });
}

void PluginRegistry::register_plugin(std::string name, std::shared_ptr<PluginWrapper> plugin) {
  // A second registration under the same name replaces the first wrapper.
  plugins_->write([&](auto& map) { map.insert_or_assign(std::move(name), std::move(plugin)); });
}

void PluginRegistry::enable_plugin(std::string name) {
  // A std::set, so enabling twice has no extra effect; a name may be enabled before or without
  // being registered.
  enabled_->write([&](auto& names) { names.insert(std::move(name)); });
}

std::vector<TALQDevice> PluginRegistry::discover_all(const SystemInfo& info) const {
  // Nested reads: enabled names first, then the plug-in map, both held for the whole loop.
  // Plug-ins run in the sorted order of their names.
  return enabled_->read([&](const std::set<std::string>& names) {
    return plugins_->read([&](const auto& map) {
      std::vector<TALQDevice> found;
      for (const std::string& name : names) {
        const auto entry = map.find(name);
        // An enabled name with no registered plug-in is skipped silently.
        if (entry == map.end()) continue;
        auto devices = entry->second->discover(info);
        if (!devices) {
          logging::logf(logging::Level::Warn, kPluginsTarget, "Plugin {} discovery failed: {}", name,
                        devices.error().display());
          continue;
        }
        std::move(devices->begin(), devices->end(), std::back_inserter(found));
      }
      return found;
    });
  });
}

// --- Engine -----------------------------------------------------------------

TALQDeviceDiscovery::TALQDeviceDiscovery(DiscoveryConfig config, SystemInfo system_info, std::shared_ptr<const Env> env)
    : config_(std::make_shared<const DiscoveryConfig>(config)),
      system_info_(std::make_shared<const SystemInfo>(std::move(system_info))),
      providers_(std::make_shared<ProviderRegistry>()),
      plugins_(std::make_shared<RwCell<PluginRegistry>>()),
      stats_(std::make_shared<RwCell<DiscoveryStats>>()),
      known_devices_(std::make_shared<RwCell<std::unordered_map<std::string, TALQDevice>>>()),
      mock_ids_(std::make_shared<const std::array<std::string, 3>>(
          std::array<std::string, 3>{uuid_v4_text(), uuid_v4_text(), uuid_v4_text()})),
      env_(std::move(env)) {}

// A run never returns an error: category and plug-in failures are logged and skipped.
TALQResult<std::vector<TALQDevice>> TALQDeviceDiscovery::discover_all() {
  const auto start = env_->monotonic_now();
  std::vector<TALQDevice> result;
  std::uint64_t successful_categories = 0;
  std::uint64_t plugin_batches = 0;

  for (const Category& category : kCategories) {
    // Selects this category's flag through the member pointer; a disabled category is not asked at
    // all.
    if (!((*config_).*category.enabled)) continue;
    auto devices = discover_category(category.type);
    if (!devices) {
      logging::logf(logging::Level::Warn, kEngineTarget, "{} discovery failed: {}", category.failure,
                    devices.error().display());
      continue;
    }
    std::move(devices->begin(), devices->end(), std::back_inserter(result));
    // Counts categories that returned, including ones that returned no devices.
    ++successful_categories;
  }

  if (config_->enable_plugin_discovery) {
    std::vector<TALQDevice> devices = discover_with_plugins();
    if (!devices.empty()) {
      std::move(devices.begin(), devices.end(), std::back_inserter(result));
      // 0 or 1: all plug-ins together count as one batch, and only when they produced at least one
      // device.
      plugin_batches = 1;
    }
  }

  // Only when categories and plug-ins together found nothing; the mock devices then make up the
  // whole result.
  if (config_->enable_mock_fallback && result.empty()) {
    logging::log(logging::Level::Info, kEngineTarget, "No devices discovered, using mock fallback");
    result = mock_devices();
  }

  // Stats are written before the known-device map; a reader between the two sees the new counts
  // but the old devices.
  update_stats(result.size(), successful_categories, plugin_batches, elapsed_ms(*env_, start));

  known_devices_->write([&](auto& known) {
    // Keyed by id, so a device seen again replaces its older copy and the map never holds one id
    // twice.
    for (const TALQDevice& device : result) known.insert_or_assign(device.id, device);
  });
  return result;
}

TALQResult<std::vector<TALQDevice>> TALQDeviceDiscovery::discover_category(TALQDeviceType type) {
  const auto start = env_->monotonic_now();
  std::vector<TALQDevice> devices = providers_->discover_devices(type, *system_info_);
  const std::uint64_t duration = elapsed_ms(*env_, start);
  // The run counts what it returns; counting here as well would count every
  // provider's device twice.
  stats_->write([&](DiscoveryStats& stats) { stats.last_duration_ms = duration; });
  return devices;
}

std::vector<TALQDevice> TALQDeviceDiscovery::discover_with_plugins() {
  // Holds the engine's plug-in cell read lock while the registry takes its own two read locks.
  return plugins_->read([&](const PluginRegistry& registry) { return registry.discover_all(*system_info_); });
}

void TALQDeviceDiscovery::update_stats(std::size_t devices_found, std::uint64_t successful_categories,
                                       std::uint64_t plugin_batches, std::uint64_t duration_ms) {
  stats_->write([&](DiscoveryStats& stats) {
    ++stats.total_runs;
    // Both run counters rise together here; n is the run count including this one.
    const std::uint64_t n = ++stats.completed_runs;
    stats.total_devices_found += devices_found;
    stats.last_duration_ms = duration_ms;
    // Running mean: with n = 3, a previous average of 10 and this run at 40 ms, (2·10 + 40) / 3 =
    // 20.
    stats.average_duration_ms =
        (static_cast<double>(n - 1) * stats.average_duration_ms + static_cast<double>(duration_ms)) /
        static_cast<double>(n);
    stats.last_successful_categories = successful_categories;
    stats.last_plugin_batches = plugin_batches;
  });
}

// Builds at most three devices, one each for CPU, memory and network when their flags are on; with
// all three off the fallback is empty.
std::vector<TALQDevice> TALQDeviceDiscovery::mock_devices() {
  // E.g. 17179869184 bytes gives 16.0, shown as "16.00 GB".
  const double gb = static_cast<double>(system_info_->total_memory_bytes) / kBytesPerGib;
  const TALQSystemTime now = TALQSystemTime::now(*env_);
  std::vector<TALQDevice> devices;
  auto add = [&](std::size_t kind, std::string name, TALQDeviceType type, TALQDeviceCapabilities capabilities) {
    TALQDevice device = TALQDevice::create(std::move(name), type, now).with_capabilities(std::move(capabilities));
    // The engine-lifetime id for this kind replaces the one create() gave, so repeated fallbacks
    // merge into the same known entries.
    device.id = (*mock_ids_)[kind];
    devices.push_back(std::move(device));
  };
  if (config_->enable_cpu_discovery) {
    TALQDeviceCapabilities capabilities;
    capabilities.compute_units = system_info_->cpu_count;
    capabilities.memory_gb = gb;
    add(0, fmt::format("Mock CPU ({} cores)", system_info_->cpu_count), TALQDeviceType::CPU, std::move(capabilities));
  }
  if (config_->enable_memory_discovery) {
    TALQDeviceCapabilities capabilities;
    capabilities.compute_units = 0;
    capabilities.memory_gb = gb;
    add(1, fmt::format("Mock Memory ({:.2f} GB)", gb), TALQDeviceType::Memory, std::move(capabilities));
  }
  if (config_->enable_network_discovery) {
    TALQDeviceCapabilities capabilities;
    capabilities.bandwidth_gbps = 1.0;
    add(2, "Mock Loopback Interface", TALQDeviceType::Network, std::move(capabilities));
  }
  return devices;
}

// A copy taken under the read lock, so its fields all come from one consistent state.
DiscoveryStats TALQDeviceDiscovery::stats() const {
  return stats_->read([](const DiscoveryStats& stats) { return stats; });
}

std::unordered_map<std::string, TALQDevice> TALQDeviceDiscovery::known_devices() const {
  return known_devices_->read([](const auto& known) { return known; });
}

}  // namespace talq
