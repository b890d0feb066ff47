// Python class TALQDeviceController. Calls run synchronously; the two
// discovery calls let go of the interpreter lock while they probe the
// machine (files, the GPU tool, retry pauses), and the controller's own
// mutex orders them against calls from other threads. Every device handed
// to Python is a copy.
#include <memory>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/unordered_map.h>

#include "device/controller.hpp"
#include "device/py/device_py.hpp"

namespace talq::py {

nb::handle device_controller_type() {
  return define_once<TALQDeviceController>([](nb::handle scope) {
    using C = TALQDeviceController;
    nb::class_<C> cls(scope, "TALQDeviceController", nb::is_final(),
                      "Device controller - manages device lifecycle and state");
    // Constructs the controller in place, in the storage the Python object provides.
    def_init(cls, "TALQDeviceController", [](C* self) { new (self) C(); });
    // Each call returns a new controller, whose ownership passes to Python.
    def_static_method(
        cls, "default_controller", [] { return std::make_unique<C>(); }, nullptr);
    def_method(cls, "device_count", &C::device_count, nullptr);
    def_method(cls, "get_all_devices", &C::get_all_devices, nullptr);
    def_method(
        cls, "get_devices_by_type",
        [](const C& self, nb::handle type) {
          // The argument is converted before the call, and the name "device_type" labels a failed
          // conversion.
          return self.get_devices_by_type(checked_enum<TALQDeviceType>(type, "device_type"));
        },
        nullptr, "device_type");
    def_method(
        cls, "allocate_device",
        [](C& self, nb::handle device_id, nb::handle allocation_id) {
          // Both ids are converted before the call, so a bad allocation_id fails before anything
          // is allocated.
          const std::string_view device = checked_str_view(device_id, "device_id");
          const std::string_view allocation = checked_str_view(allocation_id, "allocation_id");
          // A failed allocation is reported with this prefix; on success the result is dropped and
          // Python gets None.
          unwrap(self.allocate_device(device, allocation), "Device allocation failed: ");
        },
        nullptr, "device_id", "allocation_id");
    def_method(
        cls, "release_device_by_allocation",
        [](C& self, nb::handle allocation_id) {
          unwrap(self.release_device_by_allocation(checked_str_view(allocation_id, "allocation_id")),
                 "Device release failed: ");
        },
        nullptr, "allocation_id");
    def_method(cls, "release_all_devices", &C::release_all_devices, nullptr);
    def_method(
        cls, "find_suitable_device",
        [](const C& self, nb::handle type, nb::handle requirements) {
          // The type is converted before the requirements, so a bad type is reported first.
          const TALQDeviceType device_type = checked_enum<TALQDeviceType>(type, "device_type");
          return self.find_suitable_device(device_type,
                                           checked_instance<TALQDeviceCapabilities>(requirements, "requirements"));
        },
        nullptr, "device_type", "requirements");
    def_method(
        cls, "perform_health_checks",
        [](C& self) {
          nb::list out;
          // Each pair becomes a tuple, with the score widened to int so that Python receives a
          // number.
          for (auto& [id, score] : self.perform_health_checks()) out.append(nb::make_tuple(id, int{score}));
          return out;
        },
        nullptr);
    def_method(
        cls, "get_device_health",
        [](const C& self, nb::handle device_id) {
          return unwrap(self.get_device_health(checked_str_view(device_id, "device_id")),
                        "Failed to get device health: ");
        },
        nullptr, "device_id");
    def_method(cls, "get_all_device_health", &C::get_all_device_health, nullptr);
    def_method(
        cls, "start_health_checks",
        [](const C&, nb::handle interval) {
          // The method is static, so the controller argument is ignored; the interval must fit in
          // an unsigned 64-bit value.
          return C::start_health_checks(checked_int<std::uint64_t>(interval, "interval_secs"));
        },
        nullptr, "interval_secs");
    // The GPU tool's path and environment are read before the interpreter
    // lock goes: os.environ writes are ordered by it, not by the C library.
    def_method(
        cls, "discover_system_devices",
        [](C& self, nb::handle config) {
          // The config is copied by value while the lock is held, so the Python object is never
          // touched without it.
          const TALQDeviceControlConfig settings = checked_instance<TALQDeviceControlConfig>(config, "config");
          const ProbeSources sources = self.probe_sources();
          // The lambda captures locals by reference; they stay alive because without_gil returns
          // before this statement ends.
          unwrap(without_gil([&] { return self.discover_system_devices(settings, sources); }),
                 "System device discovery failed: ");
        },
        nullptr, "config");
    def_method(
        cls, "discover_devices",
        [](C& self) {
          const ProbeSources sources = self.probe_sources();
          // Unlike discover_system_devices, this call hands the discovery result back to Python.
          return unwrap(without_gil([&] { return self.discover_devices(sources); }), "Device discovery failed: ");
        },
        nullptr);
  });
}

}  // namespace talq::py
