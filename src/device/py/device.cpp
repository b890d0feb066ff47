// Python classes of the device record: TALQDevice, the enums TALQDeviceType
// and TALQDeviceStatus, TALQDeviceCapabilities, TALQDeviceHealthMetrics, and
// the configuration classes TALQDeviceConfig, TALQDeviceControlConfig and
// NetworkDeviceInfo. Every accessor is a method; values handed out are copies.
#include <nanobind/stl/unordered_map.h>

#include "device/record.hpp"
#include "device/config.hpp"
#include "device/py/device_py.hpp"

namespace talq::py {
namespace {

// Begins with a signature line and a "--" separator line, the layout CPython uses to take a text
// signature from a docstring. The signature names the same two arguments that the init of
// TALQDevice takes below, so the two must be kept in step.
constexpr const char* kDeviceDoc =
    "TALQDevice(name, device_type)\n--\n\n"
    "Smart device representation\n\nThis struct represents a smart device in the TALQ system, including its "
    "status, capabilities,\nhealth metrics, and lifecycle information.";
constexpr const char* kTypeDoc =
    "Device type enumeration\n\nThis enum defines the different types of devices supported by TALQ. Each device "
    "type\nhas specific capabilities and use cases in the system.";
constexpr const char* kStatusDoc =
    "Device status enumeration\n\nThis enum defines the different statuses a device can have during its lifecycle.";
constexpr const char* kCapabilitiesDoc =
    "TALQDeviceCapabilities()\n--\n\n"
    "Device capabilities structure\n\nThis struct defines the capabilities of a device, including compute power, "
    "memory, storage,\nbandwidth, and custom capabilities. It supports a fluent builder API for easy configuration.";
constexpr const char* kMetricsDoc =
    "TALQDeviceHealthMetrics()\n--\n\n"
    "Device health metrics structure\n\nThis struct contains health metrics for monitoring device performance and "
    "reliability.";

// Every method below that accepts capabilities goes through this one helper. The name passed in is
// the Python parameter name that the caller declares, for example "requirements" for
// meets_requirements.
const TALQDeviceCapabilities& capabilities_arg(nb::handle value, const char* name) {
  return checked_instance<TALQDeviceCapabilities>(value, name);
}
// The metrics-taking methods of TALQDevice use this helper. Callers pass their declared parameter
// name, such as "metrics" or "health_metrics".
const TALQDeviceHealthMetrics& metrics_arg(nb::handle value, const char* name) {
  return checked_instance<TALQDeviceHealthMetrics>(value, name);
}

}  // namespace

nb::handle device_type_enum_type() {
  nb::handle cls = with_name_str<TALQDeviceType>(
      define_unit_enum<TALQDeviceType>("TALQDeviceType", kDeviceTypeNames, kTypeDoc), kDeviceTypeNames);
  // Each factory returns the enumerator whose value equals its index here, so the names must
  // follow the enum's value order. A std::array initialised with fewer names than kDeviceTypeCount
  // would hold null pointers in the remaining slots.
  static constexpr std::array<const char*, kDeviceTypeCount> kFactories = {
      "new_cpu", "new_gpu", "new_memory", "new_storage", "new_network", "new_sensor", "new_actuator", "new_custom"};
  for (std::size_t i = 0; i < kDeviceTypeCount; ++i) {
    // The cast relies on the enum values running from 0 to kDeviceTypeCount - 1 without gaps. With
    // i = 1, the factory "new_gpu" returns the TALQDeviceType whose value is 1.
    const auto type = static_cast<TALQDeviceType>(i);
    // The lambda captures type by value, so each factory keeps its own enumerator after the loop
    // has moved on.
    def_unit_enum_static(
        cls, kFactories[i], [type] { return type; }, nullptr);
  }
  return cls;
}

nb::handle device_status_type() {
  // Unlike TALQDeviceType, this enum gets no name-string wrapper and no static factories.
  return define_unit_enum<TALQDeviceStatus>("TALQDeviceStatus", kDeviceStatusNames, kStatusDoc);
}

nb::handle device_health_metrics_type() {
  return define_once<TALQDeviceHealthMetrics>([](nb::handle scope) {
    nb::class_<TALQDeviceHealthMetrics> cls(scope, "TALQDeviceHealthMetrics", nb::is_final(), kMetricsDoc);
    def_init(cls, "TALQDeviceHealthMetrics");
    // default_metrics returns a value-initialised TALQDeviceHealthMetrics{} and converts no
    // arguments.
    def_static_method(
        cls, "default_metrics", [] { return TALQDeviceHealthMetrics{}; }, nullptr);
  });
}

nb::handle device_capabilities_type() {
  return define_once<TALQDeviceCapabilities>([](nb::handle scope) {
    using C = TALQDeviceCapabilities;
    nb::class_<C> cls(scope, "TALQDeviceCapabilities", nb::is_final(), kCapabilitiesDoc);
    def_init(cls, "TALQDeviceCapabilities");
    def_static_method(
        cls, "default_capabilities", [] { return C{}; }, nullptr);
    // The builders take self as const and return an edited copy. In
    // caps.with_compute_units(4).with_memory_gb(16.0), each step creates a new object, and caps
    // keeps its original values.
    def_method(
        cls, "with_compute_units",
        [](const C& self, nb::handle units) {
          C copy = self;
          // The value is converted as std::uint64_t before it is stored in the copy.
          copy.compute_units = checked_int<std::uint64_t>(units, "units");
          return copy;
        },
        nullptr, "units");
    def_method(
        cls, "with_memory_gb",
        [](const C& self, nb::handle memory) {
          C copy = self;
          // Memory, storage and bandwidth are all converted as doubles. This lets Python pass
          // fractional sizes such as 0.5.
          copy.memory_gb = checked_double(memory, "memory");
          return copy;
        },
        nullptr, "memory");
    def_method(
        cls, "with_storage_gb",
        [](const C& self, nb::handle storage) {
          C copy = self;
          copy.storage_gb = checked_double(storage, "storage");
          return copy;
        },
        nullptr, "storage");
    def_method(
        cls, "with_bandwidth_gbps",
        [](const C& self, nb::handle bandwidth) {
          C copy = self;
          copy.bandwidth_gbps = checked_double(bandwidth, "bandwidth");
          return copy;
        },
        nullptr, "bandwidth");
    def_method(
        cls, "with_custom_capability",
        [](const C& self, nb::handle key, nb::handle value) {
          // The key and value are converted in separate statements, so the key is always checked
          // first. Within a single call expression the order of the two conversions would be
          // unspecified.
          std::string k = checked_str(key, "key");
          std::string v = checked_str(value, "value");
          C copy = self;
          // insert_or_assign replaces the value of an existing key. Adding ("model", "a") and then
          // ("model", "b") leaves a single entry holding "b".
          copy.custom_capabilities.insert_or_assign(std::move(k), std::move(v));
          return copy;
        },
        nullptr, "key", "value");
    def_method(
        cls, "get_compute_units", [](const C& self) { return self.compute_units; }, nullptr);
    def_method(
        cls, "get_memory_gb", [](const C& self) { return self.memory_gb; }, nullptr);
    def_method(
        cls, "get_storage_gb", [](const C& self) { return self.storage_gb; }, nullptr);
    def_method(
        cls, "get_bandwidth_gbps", [](const C& self) { return self.bandwidth_gbps; }, nullptr);
    def_method(
        cls, "get_custom_capabilities", [](const C& self) { return self.custom_capabilities; }, nullptr);
    def_method(
        cls, "meets_requirements",
        [](const C& self, nb::handle requirements) {
          // Only the argument conversion happens here. The comparison itself belongs to
          // TALQDeviceCapabilities::meets_requirements.
          return self.meets_requirements(capabilities_arg(requirements, "requirements"));
        },
        nullptr, "requirements");
  });
}

nb::handle device_type() {
  return define_once<TALQDevice>([](nb::handle scope) {
    using D = TALQDevice;
    nb::class_<D> cls(scope, "TALQDevice", nb::is_final(), kDeviceDoc);
    // The constructor and default_device share this lambda, so both convert and create a device
    // the same way. They differ only in the time device_now reads at each call. The name gets its
    // own statement so it is checked before the device type.
    auto make = [](nb::handle name, nb::handle type) {
      std::string text = checked_str(name, "name");
      return D::create(std::move(text), checked_enum<TALQDeviceType>(type, "device_type"), device_now());
    };
    // Placement new builds the record in the storage supplied for self, taking the record that
    // make returned.
    def_init(
        cls, "TALQDevice", [make](D* self, nb::handle name, nb::handle type) { new (self) D(make(name, type)); },
        "name", "device_type");
    // default_device is the same make used as a static method, so it takes the same two arguments
    // in the same order.
    def_static_method(cls, "default_device", make, nullptr, "name", "device_type");
    def_method(
        cls, "id", [](const D& self) { return self.id; }, nullptr);
    def_method(
        cls, "name", [](const D& self) { return self.name; }, nullptr);
    def_method(
        cls, "device_type", [](const D& self) { return self.device_type; }, nullptr);
    def_method(
        cls, "status", [](const D& self) { return self.status; }, nullptr);
    def_method(
        cls, "capabilities", [](const D& self) { return self.capabilities; }, nullptr);
    def_method(
        cls, "health_metrics", [](const D& self) { return self.health_metrics; }, nullptr);
    def_method(
        cls, "set_status",
        [](D& self, nb::handle status) {
          // Each mutator that needs a time takes it from device_now when called; Python callers
          // never pass their own timestamp. The same holds for update_health_metrics,
          // increment_error_count, update_throughput and update_last_seen.
          self.set_status(checked_enum<TALQDeviceStatus>(status, "status"), device_now());
        },
        nullptr, "status");
    def_method(
        cls, "update_health_metrics",
        [](D& self, nb::handle metrics) { self.update_health_metrics(metrics_arg(metrics, "metrics"), device_now()); },
        nullptr, "metrics");
    def_method(
        cls, "increment_error_count", [](D& self) { self.increment_error_count(device_now()); }, nullptr);
    def_method(
        cls, "update_throughput",
        [](D& self, nb::handle throughput) {
          // The throughput is converted as std::uint64_t before it reaches the record.
          self.update_throughput(checked_int<std::uint64_t>(throughput, "throughput"), device_now());
        },
        nullptr, "throughput");
    def_method(
        cls, "with_capabilities",
        [](const D& self, nb::handle capabilities) {
          // self is const here, so the device is left unchanged. The result is whatever
          // D::with_capabilities returns.
          return self.with_capabilities(capabilities_arg(capabilities, "capabilities"));
        },
        nullptr, "capabilities");
    def_method(
        cls, "set_location", [](D& self, nb::handle location) { self.location = checked_str(location, "location"); },
        nullptr, "location");
    def_method(
        cls, "add_metadata",
        [](D& self, nb::handle key, nb::handle value) {
          std::string k = checked_str(key, "key");
          std::string v = checked_str(value, "value");
          // Both strings are converted before the map is touched. An existing key has its value
          // replaced rather than duplicated.
          self.metadata.insert_or_assign(std::move(k), std::move(v));
        },
        nullptr, "key", "value");
    def_method(
        cls, "update_last_seen", [](D& self) { self.update_last_seen(device_now()); }, nullptr);
    // These bind the member functions directly, so their results reach Python unchanged.
    def_method(cls, "is_available", &D::is_available, nullptr);
    def_method(cls, "is_allocated", &D::is_allocated, nullptr);
    // The Python argument is named allocation_id. Whatever D::allocate returns is handed back to
    // the caller.
    def_method(
        cls, "allocate", [](D& self, nb::handle id) { return self.allocate(checked_str_view(id, "allocation_id")); },
        nullptr, "allocation_id");
    def_method(cls, "release", &D::release, nullptr);
    def_method(
        cls, "group", [](const D& self) { return self.group; }, nullptr);
    def_method(
        cls, "set_group",
        [](D& self, nb::handle group) {
          // None empties the optional group. Any other value must convert to a string, so
          // set_group(None) undoes an earlier set_group("x").
          if (group.is_none()) {
            self.group.reset();
          } else {
            self.group = checked_str(group, "group");
          }
        },
        nullptr, "group");
    def_method(
        cls, "tags", [](const D& self) { return self.tags.list(); }, nullptr);
    def_method(
        cls, "add_tag", [](D& self, nb::handle tag) { self.add_tag(checked_str_view(tag, "tag")); }, nullptr, "tag");
    def_method(
        cls, "remove_tag", [](D& self, nb::handle tag) { return self.remove_tag(checked_str_view(tag, "tag")); },
        nullptr, "tag");
    def_method(
        cls, "has_tag", [](const D& self, nb::handle tag) { return self.has_tag(checked_str_view(tag, "tag")); },
        nullptr, "tag");
    def_method(
        cls, "get_allocation_id", [](const D& self) { return self.allocation_id; }, nullptr);
    def_method(
        cls, "health_score", [](const D& self) { return int{self.health_score()}; }, nullptr);
    def_method(
        cls, "is_responsive",
        [](const D& self, nb::handle timeout) {
          // The timeout is converted as a signed 64-bit count and compared against the current
          // time. Two calls with the same timeout can therefore give different answers as time
          // passes.
          return self.is_responsive(checked_int<std::int64_t>(timeout, "timeout_secs"), device_now());
        },
        nullptr, "timeout_secs");
    def_method(
        cls, "dynamic_health_score",
        [](const D& self, nb::handle metrics) {
          return int{self.dynamic_health_score(metrics_arg(metrics, "health_metrics"))};
        },
        nullptr, "health_metrics");
    def_method(
        cls, "is_healthy",
        [](const D& self, nb::handle metrics, nb::handle timeout) {
          // The metrics are converted in their own statement, so they are checked before the
          // timeout. The reference m is used only within this call.
          const TALQDeviceHealthMetrics& m = metrics_arg(metrics, "health_metrics");
          return self.is_healthy(m, checked_int<std::int64_t>(timeout, "timeout_secs"), device_now());
        },
        nullptr, "health_metrics", "timeout_secs");
    def_method(
        cls, "metadata", [](const D& self) { return self.metadata; }, nullptr);
  });
}

nb::handle device_config_type() {
  return define_once<TALQDeviceConfig>([](nb::handle scope) {
    nb::class_<TALQDeviceConfig> cls(scope, "TALQDeviceConfig", nb::is_final(),
                                     "TALQDeviceConfig()\n--\n\nConfiguration for device module");
    def_init(cls, "TALQDeviceConfig");
    // Python can build a TALQDeviceConfig only through the constructor or default_config;
    // default_config returns TALQDeviceConfig{}.
    def_static_method(
        cls, "default_config", [] { return TALQDeviceConfig{}; }, nullptr);
  });
}

nb::handle device_control_config_type() {
  return define_once<TALQDeviceControlConfig>([](nb::handle scope) {
    nb::class_<TALQDeviceControlConfig> cls(scope, "TALQDeviceControlConfig", nb::is_final(),
                                            "TALQDeviceControlConfig()\n--\n\nConfiguration for device control module");
    def_init(cls, "TALQDeviceControlConfig");
    // As with TALQDeviceConfig, construction is the only thing this class exposes to Python.
    def_static_method(
        cls, "default_config", [] { return TALQDeviceControlConfig{}; }, nullptr);
  });
}

nb::handle network_device_info_type() {
  return define_once<NetworkDeviceInfo>([](nb::handle scope) {
    nb::class_<NetworkDeviceInfo> cls(
        scope, "NetworkDeviceInfo", nb::is_final(),
        "NetworkDeviceInfo(id, device_type, source)\n--\n\nNetwork device information for remote device discovery");
    auto make = [](nb::handle id, nb::handle type, nb::handle source) {
      // Braced initialisation evaluates left to right, so id is converted first, then device_type,
      // then source. Here device_type is a plain string, not the TALQDeviceType enum.
      return NetworkDeviceInfo{checked_str(id, "id"), checked_str(type, "device_type"), checked_str(source, "source")};
    };
    def_init(
        cls, "NetworkDeviceInfo",
        [make](NetworkDeviceInfo* self, nb::handle id, nb::handle type, nb::handle source) {
          new (self) NetworkDeviceInfo(make(id, type, source));
        },
        "id", "device_type", "source");
    // default_info reuses make, so it takes and checks the same three strings as the constructor.
    def_static_method(cls, "default_info", make, nullptr, "id", "device_type", "source");
  });
}

}  // namespace talq::py
