// Python class TALQDeviceController. Calls run synchronously with the
// interpreter lock held, so calls on one controller never overlap; every
// device handed to Python is a copy.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/unordered_map.h>

#include "device/controller.hpp"
#include "device/device_py.hpp"
#include "py/bindings.hpp"

namespace talq::py {

// define_once builds the class body a single time.
nb::handle device_controller_type() {
  return define_once<TALQDeviceController>([](nb::handle scope) {
    using C = TALQDeviceController;
    nb::class_<C> cls(scope, "TALQDeviceController", nb::is_final(),
                      "Device controller - manages device lifecycle and state");
    // nanobind hands over uninitialised storage, and placement new constructs the controller in
    // it.
    cls.def("__init__", [](C* self) { new (self) C(); }, nb::sig("def __init__(self)"));
    // take_ownership makes Python responsible for deleting the controller returned by new.
    cls.def_static("default_controller", [] { return new C(); }, nb::rv_policy::take_ownership,
                   nb::sig("def default_controller()"));
    cls.def("device_count", &C::device_count, nb::sig("def device_count(self)"));
    cls.def("get_all_devices", &C::get_all_devices, nb::sig("def get_all_devices(self)"));
    // .none() lets None through nanobind's own conversion, so enum_arg receives every value along
    // with the argument name and the expected class name to check it against.
    cls.def("get_devices_by_type",
            [](const C& self, nb::handle type) {
              return self.get_devices_by_type(enum_arg<TALQDeviceType>(type, "device_type", "TALQDeviceType"));
            },
            nb::arg("device_type").none(), nb::sig("def get_devices_by_type(self, device_type)"));
    cls.def("allocate_device",
            [](C& self, nb::handle device_id, nb::handle allocation_id) {
              // Both identifiers are checked before the controller is called, so a bad
              // allocation_id fails before any allocation is attempted.
              const std::string_view device = checked_str_view(device_id, "device_id");
              const std::string_view allocation = checked_str_view(allocation_id, "allocation_id");
              // unwrap is given the text to put in front of the controller's error when the
              // allocation fails.
              unwrap(self.allocate_device(device, allocation), "Device allocation failed: ");
            },
            nb::arg("device_id").none(), nb::arg("allocation_id").none(),
            nb::sig("def allocate_device(self, device_id, allocation_id)"));
    cls.def("release_device_by_allocation",
            [](C& self, nb::handle allocation_id) {
              // The allocation id is checked first, and a failed release goes to unwrap with its
              // own leading text.
              unwrap(self.release_device_by_allocation(checked_str_view(allocation_id, "allocation_id")),
                     "Device release failed: ");
            },
            nb::arg("allocation_id").none(), nb::sig("def release_device_by_allocation(self, allocation_id)"));
    cls.def("release_all_devices", &C::release_all_devices, nb::sig("def release_all_devices(self)"));
    cls.def("find_suitable_device",
            [](const C& self, nb::handle type, nb::handle requirements) {
              // The type is converted before the requirements, so a bad device_type is reported
              // first.
              const TALQDeviceType device_type = enum_arg<TALQDeviceType>(type, "device_type", "TALQDeviceType");
              return self.find_suitable_device(
                  device_type, instance_arg<TALQDeviceCapabilities>(requirements, "requirements", "TALQDeviceCapabilities"));
            },
            nb::arg("device_type").none(), nb::arg("requirements").none(),
            nb::sig("def find_suitable_device(self, device_type, requirements)"));
    cls.def("perform_health_checks",
            [](C& self) {
              nb::list out;
              // The braced int{score} widens the uint8_t score without narrowing. The result is a
              // Python list of (id, score) tuples in the order the controller returned them.
              for (auto& [id, score] : self.perform_health_checks()) out.append(nb::make_tuple(id, int{score}));
              return out;
            },
            nb::sig("def perform_health_checks(self)"));
    cls.def("get_device_health",
            [](const C& self, nb::handle device_id) {
              return unwrap(self.get_device_health(checked_str_view(device_id, "device_id")),
                            "Failed to get device health: ");
            },
            nb::arg("device_id").none(), nb::sig("def get_device_health(self, device_id)"));
    cls.def("get_all_device_health", &C::get_all_device_health, nb::sig("def get_all_device_health(self)"));
    // Bound as an instance method, but self is ignored because start_health_checks is static and
    // only formats a message.
    cls.def("start_health_checks",
            [](const C&, nb::handle interval) {
              // The interval goes through checked_int as a 64-bit unsigned value.
              return C::start_health_checks(checked_int<std::uint64_t>(interval, "interval_secs"));
            },
            nb::arg("interval_secs").none(), nb::sig("def start_health_checks(self, interval_secs)"));
    cls.def("discover_system_devices",
            [](C& self, nb::handle config) {
              // The config is taken by reference from the Python instance, not copied, for the
              // length of the call.
              const auto& settings = instance_arg<TALQDeviceControlConfig>(config, "config", "TALQDeviceControlConfig");
              // Only the config is passed, so the controller's default probe sources are used.
              unwrap(self.discover_system_devices(settings), "System device discovery failed: ");
            },
            nb::arg("config").none(), nb::sig("def discover_system_devices(self, config)"));
    // Called with default sources. Any retry pauses run inside this call.
    cls.def("discover_devices", [](C& self) { return unwrap(self.discover_devices(), "Device discovery failed: "); },
            nb::sig("def discover_devices(self)"));
  });
}

}  // namespace talq::py
