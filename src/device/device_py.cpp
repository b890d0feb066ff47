// Python classes of the device record: TALQDevice, the enums TALQDeviceType
// and TALQDeviceStatus, TALQDeviceCapabilities, TALQDeviceHealthMetrics, and
// the configuration classes TALQDeviceConfig, TALQDeviceControlConfig and
// NetworkDeviceInfo. Every accessor is a method; values handed out are copies.
#include <nanobind/stl/unordered_map.h>

#include "device/device.hpp"
#include "device/device_config.hpp"
#include "device/device_py.hpp"
#include "py/bindings.hpp"

namespace talq::py {
namespace {

// The first line of each docstring, followed by "--" and a blank line, is the signature form that
// Python's inspect reads as the text signature. The rest is the displayed description.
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

// These share one check, so a wrong type raises the same error with the argument name each caller
// supplies.
const TALQDeviceCapabilities& capabilities_arg(nb::handle value, const char* name) {
  return instance_arg<TALQDeviceCapabilities>(value, name, "TALQDeviceCapabilities");
}
const TALQDeviceHealthMetrics& metrics_arg(nb::handle value, const char* name) {
  return instance_arg<TALQDeviceHealthMetrics>(value, name, "TALQDeviceHealthMetrics");
}

}  // namespace

// The enum is built with a name string taken from kDeviceTypeNames.
nb::handle device_type_enum_type() {
  nb::handle cls = with_name_str<TALQDeviceType>(
      define_unit_enum<TALQDeviceType>("TALQDeviceType", kDeviceTypeNames, kTypeDoc), kDeviceTypeNames);
  // The hasattr test makes later calls skip adding the factories a second time.
  if (!nb::hasattr(cls, "new_cpu")) {
    // kFactories must list the names in enum order, because index i becomes the type it returns.
    // For example, i = 1 gives new_gpu, which returns GPU.
    static constexpr std::array<const char*, kDeviceTypeCount> kFactories = {
        "new_cpu", "new_gpu", "new_memory", "new_storage", "new_network", "new_sensor", "new_actuator", "new_custom"};
    for (std::size_t i = 0; i < kDeviceTypeCount; ++i) {
      const auto type = static_cast<TALQDeviceType>(i);
      const std::string sig = std::string("def ") + kFactories[i] + "()";
      nb::object factory = nb::cpp_function([type] { return type; }, nb::name(kFactories[i]), nb::sig(sig.c_str()));
      // PyStaticMethod_New wraps the function so it is callable from the class without an
      // instance, and steal takes over the new reference it returns.
      nb::setattr(cls, kFactories[i], nb::steal(PyStaticMethod_New(factory.ptr())));
    }
  }
  return cls;
}

nb::handle device_status_type() {
  // Unlike the type enum, no name string or factories are added here.
  return define_unit_enum<TALQDeviceStatus>("TALQDeviceStatus", kDeviceStatusNames, kStatusDoc);
}

nb::handle device_health_metrics_type() {
  // Only a constructor and default_metrics are bound. The metrics expose no accessors here.
  return define_once<TALQDeviceHealthMetrics>([](nb::handle scope) {
    nb::class_<TALQDeviceHealthMetrics> cls(scope, "TALQDeviceHealthMetrics", nb::is_final(), kMetricsDoc);
    cls.def(nb::init<>(), nb::sig("def __init__(self)"));
    cls.def_static("default_metrics", [] { return TALQDeviceHealthMetrics{}; }, nb::sig("def default_metrics()"));
  });
}

nb::handle device_capabilities_type() {
  return define_once<TALQDeviceCapabilities>([](nb::handle scope) {
    using C = TALQDeviceCapabilities;
    nb::class_<C> cls(scope, "TALQDeviceCapabilities", nb::is_final(), kCapabilitiesDoc);
    cls.def(nb::init<>(), nb::sig("def __init__(self)"));
    cls.def_static("default_capabilities", [] { return C{}; }, nb::sig("def default_capabilities()"));
    // Each with_* method returns a modified copy and leaves the original instance untouched, which
    // allows chained calls.
    cls.def("with_compute_units",
            [](const C& self, nb::handle units) {
              C copy = self;
              // The unit count is checked as a 64-bit unsigned integer.
              copy.compute_units = checked_int<std::uint64_t>(units, "units");
              return copy;
            },
            nb::arg("units").none(), nb::sig("def with_compute_units(self, units)"));
    cls.def("with_memory_gb",
            [](const C& self, nb::handle memory) {
              C copy = self;
              // Memory, storage and bandwidth go through checked_double under their own argument
              // names.
              copy.memory_gb = checked_double(memory, "memory");
              return copy;
            },
            nb::arg("memory").none(), nb::sig("def with_memory_gb(self, memory)"));
    cls.def("with_storage_gb",
            [](const C& self, nb::handle storage) {
              C copy = self;
              copy.storage_gb = checked_double(storage, "storage");
              return copy;
            },
            nb::arg("storage").none(), nb::sig("def with_storage_gb(self, storage)"));
    cls.def("with_bandwidth_gbps",
            [](const C& self, nb::handle bandwidth) {
              C copy = self;
              copy.bandwidth_gbps = checked_double(bandwidth, "bandwidth");
              return copy;
            },
            nb::arg("bandwidth").none(), nb::sig("def with_bandwidth_gbps(self, bandwidth)"));
    cls.def("with_custom_capability",
            [](const C& self, nb::handle key, nb::handle value) {
              // Both strings are checked before the copy is made, so a bad value leaves nothing
              // half-built.
              std::string k = checked_str(key, "key");
              std::string v = checked_str(value, "value");
              C copy = self;
              // insert_or_assign overwrites an existing key's value instead of keeping the first
              // one.
              copy.custom_capabilities.insert_or_assign(std::move(k), std::move(v));
              return copy;
            },
            nb::arg("key").none(), nb::arg("value").none(), nb::sig("def with_custom_capability(self, key, value)"));
    cls.def("get_compute_units", [](const C& self) { return self.compute_units; }, nb::sig("def get_compute_units(self)"));
    cls.def("get_memory_gb", [](const C& self) { return self.memory_gb; }, nb::sig("def get_memory_gb(self)"));
    cls.def("get_storage_gb", [](const C& self) { return self.storage_gb; }, nb::sig("def get_storage_gb(self)"));
    cls.def("get_bandwidth_gbps", [](const C& self) { return self.bandwidth_gbps; },
            nb::sig("def get_bandwidth_gbps(self)"));
    // The map is returned by value, so changes made in Python do not reach the capabilities.
    cls.def("get_custom_capabilities", [](const C& self) { return self.custom_capabilities; },
            nb::sig("def get_custom_capabilities(self)"));
    cls.def("meets_requirements",
            [](const C& self, nb::handle requirements) {
              // The requirements must be a TALQDeviceCapabilities instance, checked by
              // capabilities_arg.
              return self.meets_requirements(capabilities_arg(requirements, "requirements"));
            },
            nb::arg("requirements").none(), nb::sig("def meets_requirements(self, requirements)"));
  });
}

nb::handle device_type() {
  return define_once<TALQDevice>([](nb::handle scope) {
    using D = TALQDevice;
    nb::class_<D> cls(scope, "TALQDevice", nb::is_final(), kDeviceDoc);
    // Shared by __init__ and default_device. The name is checked before the type, and the record
    // is created with device_now() as its time.
    auto make = [](nb::handle name, nb::handle type) {
      std::string text = checked_str(name, "name");
      return D::create(std::move(text), enum_arg<TALQDeviceType>(type, "device_type", "TALQDeviceType"), device_now());
    };
    // Placement new builds the record in nanobind's storage from the value make returns.
    cls.def("__init__", [make](D* self, nb::handle name, nb::handle type) { new (self) D(make(name, type)); },
            nb::arg("name").none(), nb::arg("device_type").none(), nb::sig("def __init__(self, name, device_type)"));
    cls.def_static("default_device", make, nb::arg("name").none(), nb::arg("device_type").none(),
                   nb::sig("def default_device(name, device_type)"));
    // Each accessor returns its field by value, so editing a returned object in Python leaves the
    // device unchanged.
    cls.def("id", [](const D& self) { return self.id; }, nb::sig("def id(self)"));
    cls.def("name", [](const D& self) { return self.name; }, nb::sig("def name(self)"));
    cls.def("device_type", [](const D& self) { return self.device_type; }, nb::sig("def device_type(self)"));
    cls.def("status", [](const D& self) { return self.status; }, nb::sig("def status(self)"));
    cls.def("capabilities", [](const D& self) { return self.capabilities; }, nb::sig("def capabilities(self)"));
    cls.def("health_metrics", [](const D& self) { return self.health_metrics; }, nb::sig("def health_metrics(self)"));
    cls.def("set_status",
            [](D& self, nb::handle status) {
              // Every mutator that takes a time is given device_now(), so the timestamps come from
              // one clock source.
              self.set_status(enum_arg<TALQDeviceStatus>(status, "status", "TALQDeviceStatus"), device_now());
            },
            nb::arg("status").none(), nb::sig("def set_status(self, status)"));
    cls.def("update_health_metrics",
            [](D& self, nb::handle metrics) { self.update_health_metrics(metrics_arg(metrics, "metrics"), device_now()); },
            nb::arg("metrics").none(), nb::sig("def update_health_metrics(self, metrics)"));
    cls.def("increment_error_count", [](D& self) { self.increment_error_count(device_now()); },
            nb::sig("def increment_error_count(self)"));
    cls.def("update_throughput",
            [](D& self, nb::handle throughput) {
              // The throughput is checked as a 64-bit unsigned integer.
              self.update_throughput(checked_int<std::uint64_t>(throughput, "throughput"), device_now());
            },
            nb::arg("throughput").none(), nb::sig("def update_throughput(self, throughput)"));
    cls.def("with_capabilities",
            [](const D& self, nb::handle capabilities) {
              // Returns whatever TALQDevice::with_capabilities returns for the checked
              // capabilities.
              return self.with_capabilities(capabilities_arg(capabilities, "capabilities"));
            },
            nb::arg("capabilities").none(), nb::sig("def with_capabilities(self, capabilities)"));
    // The location is assigned directly, with no time update.
    cls.def("set_location", [](D& self, nb::handle location) { self.location = checked_str(location, "location"); },
            nb::arg("location").none(), nb::sig("def set_location(self, location)"));
    cls.def("add_metadata",
            [](D& self, nb::handle key, nb::handle value) {
              std::string k = checked_str(key, "key");
              std::string v = checked_str(value, "value");
              // insert_or_assign replaces the value of an existing key.
              self.metadata.insert_or_assign(std::move(k), std::move(v));
            },
            nb::arg("key").none(), nb::arg("value").none(), nb::sig("def add_metadata(self, key, value)"));
    cls.def("update_last_seen", [](D& self) { self.update_last_seen(device_now()); },
            nb::sig("def update_last_seen(self)"));
    cls.def("is_available", &D::is_available, nb::sig("def is_available(self)"));
    cls.def("is_allocated", &D::is_allocated, nb::sig("def is_allocated(self)"));
    // The result of TALQDevice::allocate is passed back to Python as it is.
    cls.def("allocate", [](D& self, nb::handle id) { return self.allocate(checked_str_view(id, "allocation_id")); },
            nb::arg("allocation_id").none(), nb::sig("def allocate(self, allocation_id)"));
    cls.def("release", &D::release, nb::sig("def release(self)"));
    cls.def("group", [](const D& self) { return self.group; }, nb::sig("def group(self)"));
    cls.def("set_group",
            [](D& self, nb::handle group) {
              // Passing None clears the group. Any other value must pass the string check.
              if (group.is_none()) {
                self.group.reset();
              } else {
                self.group = checked_str(group, "group");
              }
            },
            nb::arg("group").none(), nb::sig("def set_group(self, group)"));
    cls.def("tags", [](const D& self) { return self.tags; }, nb::sig("def tags(self)"));
    // add_tag, remove_tag and has_tag all check their argument as a string first.
    cls.def("add_tag", [](D& self, nb::handle tag) { self.add_tag(checked_str_view(tag, "tag")); },
            nb::arg("tag").none(), nb::sig("def add_tag(self, tag)"));
    cls.def("remove_tag", [](D& self, nb::handle tag) { return self.remove_tag(checked_str_view(tag, "tag")); },
            nb::arg("tag").none(), nb::sig("def remove_tag(self, tag)"));
    cls.def("has_tag", [](const D& self, nb::handle tag) { return self.has_tag(checked_str_view(tag, "tag")); },
            nb::arg("tag").none(), nb::sig("def has_tag(self, tag)"));
    cls.def("get_allocation_id", [](const D& self) { return self.allocation_id; },
            nb::sig("def get_allocation_id(self)"));
    // The braced int{} widens the uint8_t score to a Python int.
    cls.def("health_score", [](const D& self) { return int{self.health_score()}; }, nb::sig("def health_score(self)"));
    cls.def("is_responsive",
            [](const D& self, nb::handle timeout) {
              // The timeout is checked as a signed 64-bit integer.
              return self.is_responsive(checked_int<std::int64_t>(timeout, "timeout_secs"), device_now());
            },
            nb::arg("timeout_secs").none(), nb::sig("def is_responsive(self, timeout_secs)"));
    cls.def("dynamic_health_score",
            [](const D& self, nb::handle metrics) {
              // The score is computed from the metrics passed in, not from the device's stored
              // metrics.
              return int{self.dynamic_health_score(metrics_arg(metrics, "health_metrics"))};
            },
            nb::arg("health_metrics").none(), nb::sig("def dynamic_health_score(self, health_metrics)"));
    cls.def("is_healthy",
            [](const D& self, nb::handle metrics, nb::handle timeout) {
              // The metrics are checked before the timeout, so a bad metrics argument is reported
              // first.
              const TALQDeviceHealthMetrics& m = metrics_arg(metrics, "health_metrics");
              return self.is_healthy(m, checked_int<std::int64_t>(timeout, "timeout_secs"), device_now());
            },
            nb::arg("health_metrics").none(), nb::arg("timeout_secs").none(),
            nb::sig("def is_healthy(self, health_metrics, timeout_secs)"));
    // A copy of the metadata map is returned.
    cls.def("metadata", [](const D& self) { return self.metadata; }, nb::sig("def metadata(self)"));
  });
}

// Both config classes bind only a constructor and a default_config factory.
nb::handle device_config_type() {
  return define_once<TALQDeviceConfig>([](nb::handle scope) {
    nb::class_<TALQDeviceConfig> cls(scope, "TALQDeviceConfig", nb::is_final(),
                                     "TALQDeviceConfig()\n--\n\nConfiguration for device module");
    cls.def(nb::init<>(), nb::sig("def __init__(self)"));
    cls.def_static("default_config", [] { return TALQDeviceConfig{}; }, nb::sig("def default_config()"));
  });
}

nb::handle device_control_config_type() {
  return define_once<TALQDeviceControlConfig>([](nb::handle scope) {
    nb::class_<TALQDeviceControlConfig> cls(scope, "TALQDeviceControlConfig", nb::is_final(),
                                            "TALQDeviceControlConfig()\n--\n\nConfiguration for device control module");
    cls.def(nb::init<>(), nb::sig("def __init__(self)"));
    cls.def_static("default_config", [] { return TALQDeviceControlConfig{}; }, nb::sig("def default_config()"));
  });
}

nb::handle network_device_info_type() {
  return define_once<NetworkDeviceInfo>([](nb::handle scope) {
    nb::class_<NetworkDeviceInfo> cls(
        scope, "NetworkDeviceInfo", nb::is_final(),
        "NetworkDeviceInfo(id, device_type, source)\n--\n\nNetwork device information for remote device discovery");
    // Shared by __init__ and default_info. All three fields are checked as strings, in the order
    // id, device_type, source. Here device_type is a plain str, not the enum.
    auto make = [](nb::handle id, nb::handle type, nb::handle source) {
      return NetworkDeviceInfo{checked_str(id, "id"), checked_str(type, "device_type"), checked_str(source, "source")};
    };
    cls.def("__init__",
            [make](NetworkDeviceInfo* self, nb::handle id, nb::handle type, nb::handle source) {
              new (self) NetworkDeviceInfo(make(id, type, source));
            },
            nb::arg("id").none(), nb::arg("device_type").none(), nb::arg("source").none(),
            nb::sig("def __init__(self, id, device_type, source)"));
    // A static factory that builds the same value as the constructor.
    cls.def_static("default_info", make, nb::arg("id").none(), nb::arg("device_type").none(),
                   nb::arg("source").none(), nb::sig("def default_info(id, device_type, source)"));
  });
}

}  // namespace talq::py
