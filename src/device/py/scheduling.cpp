// Python classes of the scheduling descriptors: TALQResourceRequest,
// TALQResourceWeights, TALQAffinityRules, TALQRequestSlaClass,
// TALQResourceAllocation, TALQDiscoveryResult and TALQDeviceControlModule.
// Accessors are methods; setters copy in and getters copy out.
#include <nanobind/stl/unordered_map.h>

#include "device/device.hpp"
#include "device/py/device_py.hpp"
#include "device/scheduling.hpp"

namespace talq::py {
namespace {

// The defaults in this signature, priority=5 and timeout_secs=60, repeat the parameter strings
// given to def_init below. The two must change together.
constexpr const char* kRequestDoc =
    "TALQResourceRequest(request_id, device_type, required_capabilities, priority=5, timeout_secs=60)\n--\n\n"
    "Request structure for resource allocation.\n\nThis struct defines the requirements for resource allocation, "
    "including device type, capabilities,\npriority, timeout, and advanced scheduling preferences such as SLA, "
    "resource weights,\nand affinity rules. New fields are optional to preserve backward compatibility.";
constexpr const char* kWeightsDoc =
    "TALQResourceWeights(compute_weight=1.0, memory_weight=1.0, storage_weight=1.0, bandwidth_weight=1.0)\n--\n\n"
    "Multi-dimensional resource weights for scheduling.\n\nThis struct allows callers to express how important "
    "different resource dimensions are\n(compute, memory, storage, bandwidth) for a specific request. Schedulers "
    "can use these\nweights when computing fitness scores.";
constexpr const char* kRulesDoc =
    "TALQAffinityRules()\n--\n\n"
    "Affinity and anti-affinity rules for device selection.\n\nRules are expressed as label key/value pairs. "
    "Implementations can interpret labels\nusing device metadata such as location, zone, rack, tenant, etc.";
constexpr const char* kSlaDoc =
    "SLA class for a resource request.\n\nThis enum describes the service level expectations for a request. "
    "Schedulers can\nuse this information to trade off between latency, availability, and resource usage.";
constexpr const char* kAllocationDoc =
    "TALQResourceAllocation(allocation_id, device_id, device_name, request)\n--\n\n"
    "Result structure for resource allocation.\n\nThis struct contains information about a successful resource "
    "allocation, including the allocated\ndevice, allocation time, and expiration time.";
constexpr const char* kResultDoc =
    "TALQDiscoveryResult()\n--\n\n"
    "Result structure for device discovery operations.\n\nThis struct contains information about the results of a "
    "device discovery scan, including\ndiscovered, updated, and removed devices.";
constexpr const char* kModuleDoc =
    "Main device control module for TALQ.\n\nThis module provides comprehensive smart device control "
    "functionality, including device discovery,\ncontrol, and resource scheduling. It manages devices and their "
    "resources across distributed environments.";

}  // namespace

nb::handle request_sla_class_type() {
  // This follows the TALQDeviceType pattern of a unit enum wrapped by with_name_str, but without
  // static factories.
  return with_name_str<TALQRequestSlaClass>(
      define_unit_enum<TALQRequestSlaClass>("TALQRequestSlaClass", kRequestSlaClassNames, kSlaDoc),
      kRequestSlaClassNames);
}

nb::handle resource_weights_type() {
  return define_once<TALQResourceWeights>([](nb::handle scope) {
    using W = TALQResourceWeights;
    nb::class_<W> cls(scope, "TALQResourceWeights", nb::is_final(), kWeightsDoc);
    def_init(
        cls, "TALQResourceWeights",
        [](W* self, nb::handle compute, nb::handle memory, nb::handle storage, nb::handle bandwidth) {
          // Braced initialisation converts left to right: compute, memory, storage, then
          // bandwidth. The object is built only after all four conversions have returned.
          new (self) W{checked_double(compute, "compute_weight"), checked_double(memory, "memory_weight"),
                       checked_double(storage, "storage_weight"), checked_double(bandwidth, "bandwidth_weight")};
        },
        "compute_weight=1.0", "memory_weight=1.0", "storage_weight=1.0", "bandwidth_weight=1.0");
    def_static_method(
        cls, "default_weights", [] { return W{}; }, nullptr);
    def_method(
        cls, "compute_weight", [](const W& self) { return self.compute_weight; }, nullptr);
    def_method(
        cls, "memory_weight", [](const W& self) { return self.memory_weight; }, nullptr);
    def_method(
        cls, "storage_weight", [](const W& self) { return self.storage_weight; }, nullptr);
    def_method(
        cls, "bandwidth_weight", [](const W& self) { return self.bandwidth_weight; }, nullptr);
    // Unlike the with_* builders of TALQDeviceCapabilities, these setters change the object in
    // place.
    def_method(
        cls, "set_compute_weight", [](W& self, nb::handle w) { self.compute_weight = checked_double(w, "weight"); },
        nullptr, "weight");
    def_method(
        cls, "set_memory_weight", [](W& self, nb::handle w) { self.memory_weight = checked_double(w, "weight"); },
        nullptr, "weight");
    def_method(
        cls, "set_storage_weight", [](W& self, nb::handle w) { self.storage_weight = checked_double(w, "weight"); },
        nullptr, "weight");
    def_method(
        cls, "set_bandwidth_weight", [](W& self, nb::handle w) { self.bandwidth_weight = checked_double(w, "weight"); },
        nullptr, "weight");
    // __str__ uses TALQResourceWeights::text, so Python's str() shows the C++ text form.
    def_method(cls, "__str__", &W::text, nullptr);
  });
}

nb::handle affinity_rules_type() {
  return define_once<TALQAffinityRules>([](nb::handle scope) {
    using R = TALQAffinityRules;
    nb::class_<R> cls(scope, "TALQAffinityRules", nb::is_final(), kRulesDoc);
    def_init(cls, "TALQAffinityRules");
    // From Python, the rules can be default-constructed, read as copies of the three label maps,
    // or printed. No setter is bound here.
    def_static_method(
        cls, "default_rules", [] { return R{}; }, nullptr);
    def_method(
        cls, "required_labels", [](const R& self) { return self.required_labels; }, nullptr);
    def_method(
        cls, "preferred_labels", [](const R& self) { return self.preferred_labels; }, nullptr);
    def_method(
        cls, "forbidden_labels", [](const R& self) { return self.forbidden_labels; }, nullptr);
    def_method(cls, "__str__", &R::text, nullptr);
  });
}

nb::handle resource_request_type() {
  return define_once<TALQResourceRequest>([](nb::handle scope) {
    using R = TALQResourceRequest;
    nb::class_<R> cls(scope, "TALQResourceRequest", nb::is_final(), kRequestDoc);
    def_init(
        cls, "TALQResourceRequest",
        [](R* self, nb::handle id, nb::handle type, nb::handle capabilities, nb::handle priority, nb::handle timeout) {
          // Every argument is converted into a local request first, and self is constructed from
          // it only at the end. sla_class, resource_weights, affinity and anti_affinity keep the
          // defaults of TALQResourceRequest until their setters are called.
          R request;
          request.request_id = checked_str(id, "request_id");
          request.device_type = checked_enum<TALQDeviceType>(type, "device_type");
          // Assigning from the checked instance copies the capabilities, so the request holds its
          // own value.
          request.required_capabilities =
              checked_instance<TALQDeviceCapabilities>(capabilities, "required_capabilities");
          // The priority is stored as std::uint8_t, so it ranges from 0 to 255. The priority
          // getter widens it back to int.
          request.priority = checked_int<std::uint8_t>(priority, "priority");
          request.timeout_secs = checked_int<std::uint64_t>(timeout, "timeout_secs");
          new (self) R(std::move(request));
        },
        "request_id", "device_type", "required_capabilities", "priority=5", "timeout_secs=60");
    def_method(
        cls, "request_id", [](const R& self) { return self.request_id; }, nullptr);
    def_method(
        cls, "device_type", [](const R& self) { return self.device_type; }, nullptr);
    def_method(
        cls, "required_capabilities", [](const R& self) { return self.required_capabilities; }, nullptr);
    def_method(
        cls, "priority", [](const R& self) { return int{self.priority}; }, nullptr);
    def_method(
        cls, "timeout_secs", [](const R& self) { return self.timeout_secs; }, nullptr);
    def_method(
        cls, "sla_class", [](const R& self) { return self.sla_class; }, nullptr);
    def_method(
        cls, "resource_weights", [](const R& self) { return self.resource_weights; }, nullptr);
    def_method(
        cls, "affinity", [](const R& self) { return self.affinity; }, nullptr);
    def_method(
        cls, "anti_affinity", [](const R& self) { return self.anti_affinity; }, nullptr);
    def_method(
        cls, "set_priority", [](R& self, nb::handle p) { self.priority = checked_int<std::uint8_t>(p, "priority"); },
        nullptr, "priority");
    def_method(
        cls, "set_timeout_secs",
        [](R& self, nb::handle t) { self.timeout_secs = checked_int<std::uint64_t>(t, "timeout_secs"); }, nullptr,
        "timeout_secs");
    def_method(
        cls, "set_sla_class",
        [](R& self, nb::handle sla) {
          // None resets the optional SLA class. Anything else must convert to TALQRequestSlaClass.
          if (sla.is_none()) {
            self.sla_class.reset();
          } else {
            self.sla_class = checked_enum<TALQRequestSlaClass>(sla, "sla_class");
          }
        },
        nullptr, "sla_class");
    def_method(
        cls, "set_resource_weights",
        [](R& self, nb::handle w) {
          // The optional weights and both affinity setters go through checked_optional; this one
          // has no explicit None branch, unlike set_sla_class.
          self.resource_weights = checked_optional<TALQResourceWeights>(w, "resource_weights");
        },
        nullptr, "resource_weights");
    def_method(
        cls, "set_affinity",
        [](R& self, nb::handle a) { self.affinity = checked_optional<TALQAffinityRules>(a, "affinity"); }, nullptr,
        "affinity");
    def_method(
        cls, "set_anti_affinity",
        [](R& self, nb::handle a) { self.anti_affinity = checked_optional<TALQAffinityRules>(a, "anti_affinity"); },
        nullptr, "anti_affinity");
    def_method(cls, "__str__", &R::text, nullptr);
  });
}

nb::handle resource_allocation_type() {
  return define_once<TALQResourceAllocation>([](nb::handle scope) {
    using A = TALQResourceAllocation;
    nb::class_<A> cls(scope, "TALQResourceAllocation", nb::is_final(), kAllocationDoc);
    def_init(
        cls, "TALQResourceAllocation",
        [](A* self, nb::handle id, nb::handle device_id, nb::handle name, nb::handle request) {
          // The three strings are converted in order, each in its own statement, before the
          // request is checked.
          std::string allocation_id = checked_str(id, "allocation_id");
          std::string device = checked_str(device_id, "device_id");
          std::string device_name = checked_str(name, "device_name");
          const auto& r = checked_instance<TALQResourceRequest>(request, "request");
          // create takes the current time from device_now. It reports failure through its result
          // instead of throwing.
          auto created =
              A::create(std::move(allocation_id), std::move(device), std::move(device_name), r, device_now());
          // A failed result raises OverflowError carrying the error's text. self is
          // placement-constructed only when creation succeeds.
          if (!created) raise(PyExc_OverflowError, created.error().text());
          new (self) A(std::move(*created));
        },
        "allocation_id", "device_id", "device_name", "request");
    // These bind the member functions directly, so Python receives exactly what they return.
    def_method(cls, "allocation_id", &A::allocation_id, nullptr);
    def_method(cls, "device_id", &A::device_id, nullptr);
    def_method(cls, "device_name", &A::device_name, nullptr);
    def_method(
        cls, "allocated_at", [](const A& self) { return rfc3339_text(self.allocated_at()); }, nullptr);
    def_method(
        cls, "expires_at", [](const A& self) { return rfc3339_text(self.expires_at()); }, nullptr);
    def_method(
        cls, "request", [](const A& self) { return self.request(); }, nullptr);
    // is_expired and remaining_time read device_now on every call, so the same allocation gives
    // different answers as time passes.
    def_method(
        cls, "is_expired", [](const A& self) { return self.is_expired(device_now()); }, nullptr);
    def_method(
        cls, "remaining_time", [](const A& self) { return self.remaining_time(device_now()); }, nullptr);
    def_method(cls, "__str__", &A::text, nullptr);
  });
}

nb::handle discovery_result_type() {
  return define_once<TALQDiscoveryResult>([](nb::handle scope) {
    using R = TALQDiscoveryResult;
    nb::class_<R> cls(scope, "TALQDiscoveryResult", nb::is_final(), kResultDoc);
    def_init(cls, "TALQDiscoveryResult");
    def_static_method(
        cls, "default_result", [] { return R{}; }, nullptr);
    def_method(
        cls, "discovered_devices_impl", [](const R& self) { return self.discovered_devices; }, nullptr);
    def_method(
        cls, "updated_devices_impl", [](const R& self) { return self.updated_devices; }, nullptr);
    def_method(
        cls, "removed_devices_impl", [](const R& self) { return self.removed_devices; }, nullptr);
    def_method(
        cls, "total_devices_impl", [](const R& self) { return self.total_devices; }, nullptr);
    def_method(cls, "__str__", &R::text, nullptr);
  });
}

nb::handle device_control_module_type() {
  return define_once<TALQDeviceControlModule>([](nb::handle scope) {
    nb::class_<TALQDeviceControlModule> cls(scope, "TALQDeviceControlModule", nb::is_final(), kModuleDoc);
    // get_config is bound straight to the member function, and it is the only method this class
    // exposes in this binding.
    def_method(cls, "get_config", &TALQDeviceControlModule::get_config, nullptr);
  });
}

}  // namespace talq::py
