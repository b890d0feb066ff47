// TALQDeviceDiscovery: the extensible discovery engine. One run walks six
// device categories in a fixed order, asking every registered provider that
// serves the category; then every enabled plug-in; when nothing was found it
// can fall back to mock devices, the same three (same ids) on every run. It
// keeps running statistics and a copy of every device it returned.
//
// The system defines the interfaces, the registries and how a run uses them,
// and ships no provider or plug-in; a program builds an engine and installs
// it in a device controller, which then discovers through it.
//
// Every member is shared and guarded by a read-write lock of its own, so an
// engine may be used from several threads. A run is sequential and holds the
// provider list's read lock across the provider calls of a category, and the
// plug-in locks across the plug-in calls: a provider or plug-in must not
// register providers or plug-ins from inside its discover().
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "device/record.hpp"
#include "base/env.hpp"
#include "base/rw_cell.hpp"

namespace talq {

struct DiscoveryConfig {
  bool enable_cpu_discovery = true;
  bool enable_memory_discovery = true;
  bool enable_storage_discovery = true;
  bool enable_network_discovery = true;
  bool enable_gpu_discovery = true;
  bool enable_usb_discovery = true;
  bool enable_plugin_discovery = true;
  bool enable_mock_fallback = true;
};

// What providers and plug-ins are told about the machine. The engine reads
// only cpu_count and total_memory_bytes, for the mock fallback.
struct SystemInfo {
  std::string os_name;
  std::string os_version;
  std::string architecture;
  std::size_t cpu_count = 0;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;
};

// A source of devices of some types. Shared between the registry and its
// other holders; discover() may be called from any thread.
class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  virtual std::string name() const = 0;
  virtual std::vector<TALQDeviceType> supported_device_types() const = 0;
  // The devices found, or a failure text.
  virtual std::expected<std::vector<TALQDevice>, std::string> discover(const SystemInfo& info) = 0;
  virtual bool is_supported(const SystemInfo& info) const = 0;
};

class ProviderRegistry {
 public:
  void add_provider(std::shared_ptr<DeviceProvider> provider);

  // The devices of every provider that serves `type` and is supported here,
  // in provider order; a failing provider is logged and contributes nothing.
  std::vector<TALQDevice> discover_devices(TALQDeviceType type, const SystemInfo& info) const;

 private:
  std::shared_ptr<RwCell<std::vector<std::shared_ptr<DeviceProvider>>>> providers_ =
      std::make_shared<RwCell<std::vector<std::shared_ptr<DeviceProvider>>>>();
};

enum class PluginErrorKind : std::uint8_t {
  LoadFailed,
  InitializationFailed,
  DiscoveryFailed,
  NotFound,
  AlreadyRegistered,
  UnsupportedPlatform,
  PermissionDenied,
  LibraryLoadFailed,
  SymbolResolutionFailed,
  LibraryUnloadFailed,
  VersionMismatch,
  UnknownError,
};

struct PluginError {
  PluginErrorKind kind = PluginErrorKind::UnknownError;
  std::string text;  // empty for UnsupportedPlatform

  // "Plugin discovery failed: {text}", "Unsupported platform for plugin", ...
  std::string display() const;
};

class DevicePlugin {
 public:
  virtual ~DevicePlugin() = default;
  virtual std::expected<std::vector<TALQDevice>, PluginError> discover(const SystemInfo& info) = 0;
};

struct PluginState {
  enum class Kind : std::uint8_t { Loaded, Idle, Discovering, Failed };
  Kind kind = Kind::Loaded;
  std::string message;  // why, for Failed
};

// Descriptive data of a plug-in; the engine reads none of it.
struct PluginMetadata {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string api_version;
  std::optional<std::string> homepage;
  std::optional<std::string> license;
  std::vector<std::string> supported_platforms;
};

// A shared-library handle that is closed when its last holder lets go.
class LibraryHandle {
 public:
  explicit LibraryHandle(void* handle) : handle_(handle) {}
  ~LibraryHandle();
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;

 private:
  void* handle_;
};

class PluginWrapper {
 public:
  PluginWrapper(PluginMetadata metadata, std::unique_ptr<DevicePlugin> plugin,
                std::shared_ptr<LibraryHandle> library = nullptr);

  // Calls the plug-in with the state Discovering around the call and Idle
  // after it, for success and failure alike.
  std::expected<std::vector<TALQDevice>, PluginError> discover(const SystemInfo& info) const;

  const PluginMetadata& metadata() const { return metadata_; }
  PluginState state() const;

 private:
  PluginMetadata metadata_;
  std::shared_ptr<RwCell<std::unique_ptr<DevicePlugin>>> plugin_;
  std::shared_ptr<RwCell<PluginState>> state_;
  std::shared_ptr<RwCell<std::optional<std::string>>> last_error_;
  std::shared_ptr<LibraryHandle> library_;
};

class PluginRegistry {
 public:
  // Registers or replaces the plug-in under `name`.
  void register_plugin(std::string name, std::shared_ptr<PluginWrapper> plugin);
  void enable_plugin(std::string name);

  // The devices of every enabled, registered plug-in; a failing plug-in is
  // logged and contributes nothing.
  std::vector<TALQDevice> discover_all(const SystemInfo& info) const;

 private:
  std::shared_ptr<RwCell<std::map<std::string, std::shared_ptr<PluginWrapper>>>> plugins_ =
      std::make_shared<RwCell<std::map<std::string, std::shared_ptr<PluginWrapper>>>>();
  std::shared_ptr<RwCell<std::set<std::string>>> enabled_ = std::make_shared<RwCell<std::set<std::string>>>();
};

struct DiscoveryStats {
  std::uint64_t last_duration_ms = 0;
  std::uint64_t total_runs = 0;
  std::uint64_t completed_runs = 0;
  std::uint64_t total_devices_found = 0;
  double average_duration_ms = 0;
  std::uint64_t last_successful_categories = 0;
  std::uint64_t last_plugin_batches = 0;
};

class TALQDeviceDiscovery {
 public:
  TALQDeviceDiscovery(DiscoveryConfig config, SystemInfo system_info, std::shared_ptr<const Env> env = Env::standard());

  // One run over the enabled categories, plug-ins and the mock fallback.
  // Never fails.
  TALQResult<std::vector<TALQDevice>> discover_all();
  // The providers' devices for one type. Never fails.
  TALQResult<std::vector<TALQDevice>> discover_category(TALQDeviceType type);
  std::vector<TALQDevice> discover_with_plugins();

  ProviderRegistry& providers() { return *providers_; }
  // The plug-in registry under its write lock, for registering and enabling.
  template <typename F>
  decltype(auto) with_plugins(F&& f) {
    return plugins_->write(std::forward<F>(f));
  }

  DiscoveryStats stats() const;
  std::unordered_map<std::string, TALQDevice> known_devices() const;

 private:
  void update_stats(std::size_t devices_found, std::uint64_t successful_categories, std::uint64_t plugin_batches,
                    std::uint64_t duration_ms);
  std::vector<TALQDevice> mock_devices();

  std::shared_ptr<const DiscoveryConfig> config_;
  std::shared_ptr<const SystemInfo> system_info_;
  std::shared_ptr<ProviderRegistry> providers_;
  std::shared_ptr<RwCell<PluginRegistry>> plugins_;
  std::shared_ptr<RwCell<DiscoveryStats>> stats_;
  std::shared_ptr<RwCell<std::unordered_map<std::string, TALQDevice>>> known_devices_;
  // The ids of the mock CPU, memory and interface. Fixed for the engine's
  // life, so a registry that merges by id (this engine's known devices, a
  // controller) holds each mock device once however many runs fall back.
  std::shared_ptr<const std::array<std::string, 3>> mock_ids_;
  std::shared_ptr<const Env> env_;
};

}  // namespace talq
