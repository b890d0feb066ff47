// Python classes of the scheduling descriptors: TALQResourceRequest,
// TALQResourceWeights, TALQAffinityRules, TALQRequestSlaClass,
// TALQResourceAllocation, TALQDiscoveryResult and TALQDeviceControlModule.
// Accessors are methods; setters copy in and getters copy out.
#include <nanobind/stl/unordered_map.h>

#include "device/device_control_module.hpp"
#include "device/device_py.hpp"
#include "device/scheduling.hpp"
#include "py/bindings.hpp"

namespace talq::py {
namespace {

// kRequestDoc, kWeightsDoc, kRulesDoc, kAllocationDoc and kResultDoc open with a call form, a line
// of two dashes and a blank line. CPython reads that layout as a text signature and keeps the rest
// as the docstring. kSlaDoc and kModuleDoc have no such line.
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

// Maps Python None to an empty optional and converts any other object through instance_arg under
// the given argument and class names. The optional owns its value, so later changes to the Python
// object do not reach the field it is stored in.
template <typename T>
std::optional<T> optional_arg(nb::handle value, const char* name, const char* class_name) {
  if (value.is_none()) return std::nullopt;
  return instance_arg<T>(value, name, class_name);
}

}  // namespace

nb::handle request_sla_class_type() {
  // Builds the enum from the kRequestSlaClassNames table, then passes the result through
  // with_name_str with the same table.
  return with_name_str<TALQRequestSlaClass>(
      define_unit_enum<TALQRequestSlaClass>("TALQRequestSlaClass", kRequestSlaClassNames, kSlaDoc), kRequestSlaClassNames);
}

nb::handle resource_weights_type() {
  // define_once hands the lambda the scope in which the class is registered.
  return define_once<TALQResourceWeights>([](nb::handle scope) {
    using W = TALQResourceWeights;
    // nb::is_final() keeps Python classes from subclassing this type.
    nb::class_<W> cls(scope, "TALQResourceWeights", nb::is_final(), kWeightsDoc);
    cls.def("__init__",
            [](W* self, nb::handle compute, nb::handle memory, nb::handle storage, nb::handle bandwidth) {
              // Each argument arrives as a raw handle and is converted by checked_double, which is
              // told the keyword the value came from. nb::sig replaces the signature nanobind
              // would otherwise build from the handle parameters.
              new (self) W{checked_double(compute, "compute_weight"), checked_double(memory, "memory_weight"),
                           checked_double(storage, "storage_weight"), checked_double(bandwidth, "bandwidth_weight")};
            },
            nb::arg("compute_weight") = 1.0, nb::arg("memory_weight") = 1.0, nb::arg("storage_weight") = 1.0,
            nb::arg("bandwidth_weight") = 1.0,
            nb::sig("def __init__(self, compute_weight=1.0, memory_weight=1.0, storage_weight=1.0, bandwidth_weight=1.0)"));
    // Gives a fresh struct with all four weights at 1.0, the same as calling the constructor with
    // no arguments.
    cls.def_static("default_weights", [] { return W{}; }, nb::sig("def default_weights()"));
    cls.def("compute_weight", [](const W& self) { return self.compute_weight; }, nb::sig("def compute_weight(self)"));
    cls.def("memory_weight", [](const W& self) { return self.memory_weight; }, nb::sig("def memory_weight(self)"));
    cls.def("storage_weight", [](const W& self) { return self.storage_weight; }, nb::sig("def storage_weight(self)"));
    cls.def("bandwidth_weight", [](const W& self) { return self.bandwidth_weight; },
            nb::sig("def bandwidth_weight(self)"));
    // .none() lets None pass nanobind's dispatch and reach checked_double, which then handles it
    // under the name weight; the other three setters follow the same rule.
    cls.def("set_compute_weight", [](W& self, nb::handle w) { self.compute_weight = checked_double(w, "weight"); },
            nb::arg("weight").none(), nb::sig("def set_compute_weight(self, weight)"));
    cls.def("set_memory_weight", [](W& self, nb::handle w) { self.memory_weight = checked_double(w, "weight"); },
            nb::arg("weight").none(), nb::sig("def set_memory_weight(self, weight)"));
    cls.def("set_storage_weight", [](W& self, nb::handle w) { self.storage_weight = checked_double(w, "weight"); },
            nb::arg("weight").none(), nb::sig("def set_storage_weight(self, weight)"));
    cls.def("set_bandwidth_weight", [](W& self, nb::handle w) { self.bandwidth_weight = checked_double(w, "weight"); },
            nb::arg("weight").none(), nb::sig("def set_bandwidth_weight(self, weight)"));
    cls.def("__str__", &W::text, nb::sig("def __str__(self)"));
  });
}

nb::handle affinity_rules_type() {
  return define_once<TALQAffinityRules>([](nb::handle scope) {
    using R = TALQAffinityRules;
    nb::class_<R> cls(scope, "TALQAffinityRules", nb::is_final(), kRulesDoc);
    cls.def(nb::init<>(), nb::sig("def __init__(self)"));
    cls.def_static("default_rules", [] { return R{}; }, nb::sig("def default_rules()"));
    // Returns a copy of the map as a Python dict, so editing that dict leaves the rules unchanged.
    cls.def("required_labels", [](const R& self) { return self.required_labels; }, nb::sig("def required_labels(self)"));
    cls.def("preferred_labels", [](const R& self) { return self.preferred_labels; },
            nb::sig("def preferred_labels(self)"));
    cls.def("forbidden_labels", [](const R& self) { return self.forbidden_labels; },
            nb::sig("def forbidden_labels(self)"));
    cls.def("__str__", &R::text, nb::sig("def __str__(self)"));
  });
}

nb::handle resource_request_type() {
  return define_once<TALQResourceRequest>([](nb::handle scope) {
    using R = TALQResourceRequest;
    nb::class_<R> cls(scope, "TALQResourceRequest", nb::is_final(), kRequestDoc);
    cls.def("__init__",
            [](R* self, nb::handle id, nb::handle type, nb::handle capabilities, nb::handle priority,
               nb::handle timeout) {
              // Fills a local request and only then constructs it in self's storage, so a
              // conversion that throws part way leaves self unconstructed rather than half filled.
              R request;
              request.request_id = checked_str(id, "request_id");
              request.device_type = enum_arg<TALQDeviceType>(type, "device_type", "TALQDeviceType");
              request.required_capabilities =
                  instance_arg<TALQDeviceCapabilities>(capabilities, "required_capabilities", "TALQDeviceCapabilities");
              // priority goes through checked_int as std::uint8_t and timeout_secs as
              // std::uint64_t, matching the widths of the fields.
              request.priority = checked_int<std::uint8_t>(priority, "priority");
              request.timeout_secs = checked_int<std::uint64_t>(timeout, "timeout_secs");
              new (self) R(std::move(request));
            },
            nb::arg("request_id").none(), nb::arg("device_type").none(), nb::arg("required_capabilities").none(),
            nb::arg("priority") = 5, nb::arg("timeout_secs") = 60,
            nb::sig("def __init__(self, request_id, device_type, required_capabilities, priority=5, timeout_secs=60)"));
    cls.def("request_id", [](const R& self) { return self.request_id; }, nb::sig("def request_id(self)"));
    cls.def("device_type", [](const R& self) { return self.device_type; }, nb::sig("def device_type(self)"));
    cls.def("required_capabilities", [](const R& self) { return self.required_capabilities; },
            nb::sig("def required_capabilities(self)"));
    // Widens the std::uint8_t to int before it reaches Python.
    cls.def("priority", [](const R& self) { return int{self.priority}; }, nb::sig("def priority(self)"));
    cls.def("timeout_secs", [](const R& self) { return self.timeout_secs; }, nb::sig("def timeout_secs(self)"));
    // These optional getters return None while the field is empty.
    cls.def("sla_class", [](const R& self) { return self.sla_class; }, nb::sig("def sla_class(self)"));
    cls.def("resource_weights", [](const R& self) { return self.resource_weights; },
            nb::sig("def resource_weights(self)"));
    cls.def("affinity", [](const R& self) { return self.affinity; }, nb::sig("def affinity(self)"));
    cls.def("anti_affinity", [](const R& self) { return self.anti_affinity; }, nb::sig("def anti_affinity(self)"));
    cls.def("set_priority", [](R& self, nb::handle p) { self.priority = checked_int<std::uint8_t>(p, "priority"); },
            nb::arg("priority").none(), nb::sig("def set_priority(self, priority)"));
    // A new timeout affects only allocations created afterwards, since each allocation copies its
    // request when it is created.
    cls.def("set_timeout_secs",
            [](R& self, nb::handle t) { self.timeout_secs = checked_int<std::uint64_t>(t, "timeout_secs"); },
            nb::arg("timeout_secs").none(), nb::sig("def set_timeout_secs(self, timeout_secs)"));
    cls.def("set_sla_class",
            [](R& self, nb::handle sla) {
              // None clears the class, so a request can return to having none; any other value
              // must convert through enum_arg.
              if (sla.is_none()) {
                self.sla_class.reset();
              } else {
                self.sla_class = enum_arg<TALQRequestSlaClass>(sla, "sla_class", "TALQRequestSlaClass");
              }
            },
            nb::arg("sla_class").none(), nb::sig("def set_sla_class(self, sla_class)"));
    cls.def("set_resource_weights",
            [](R& self, nb::handle w) {
              // None clears the weights; any other value stores a copy of the given weights.
              self.resource_weights = optional_arg<TALQResourceWeights>(w, "resource_weights", "TALQResourceWeights");
            },
            nb::arg("resource_weights").none(), nb::sig("def set_resource_weights(self, resource_weights)"));
    cls.def("set_affinity",
            [](R& self, nb::handle a) { self.affinity = optional_arg<TALQAffinityRules>(a, "affinity", "TALQAffinityRules"); },
            nb::arg("affinity").none(), nb::sig("def set_affinity(self, affinity)"));
    cls.def("set_anti_affinity",
            [](R& self, nb::handle a) {
              self.anti_affinity = optional_arg<TALQAffinityRules>(a, "anti_affinity", "TALQAffinityRules");
            },
            nb::arg("anti_affinity").none(), nb::sig("def set_anti_affinity(self, anti_affinity)"));
    cls.def("__str__", &R::text, nb::sig("def __str__(self)"));
  });
}

nb::handle resource_allocation_type() {
  return define_once<TALQResourceAllocation>([](nb::handle scope) {
    using A = TALQResourceAllocation;
    nb::class_<A> cls(scope, "TALQResourceAllocation", nb::is_final(), kAllocationDoc);
    cls.def("__init__",
            [](A* self, nb::handle id, nb::handle device_id, nb::handle name, nb::handle request) {
              std::string allocation_id = checked_str(id, "allocation_id");
              std::string device = checked_str(device_id, "device_id");
              std::string device_name = checked_str(name, "device_name");
              const auto& r = instance_arg<TALQResourceRequest>(request, "request", "TALQResourceRequest");
              // The start time is device_now() at construction, not a Python argument, so the
              // expiry is that moment plus the request's timeout_secs. create takes the request by
              // value, so the allocation keeps its own copy.
              auto created = A::create(std::move(allocation_id), std::move(device), std::move(device_name), r, device_now());
              // create fails only when the expiry lies past the last representable time, for
              // example with timeout_secs of 2^64 - 1. That failure surfaces as OverflowError
              // carrying the error's text.
              if (!created) raise(PyExc_OverflowError, created.error().text());
              new (self) A(std::move(*created));
            },
            nb::arg("allocation_id").none(), nb::arg("device_id").none(), nb::arg("device_name").none(),
            nb::arg("request").none(), nb::sig("def __init__(self, allocation_id, device_id, device_name, request)"));
    cls.def("allocation_id", &A::allocation_id, nb::sig("def allocation_id(self)"));
    cls.def("device_id", &A::device_id, nb::sig("def device_id(self)"));
    cls.def("device_name", &A::device_name, nb::sig("def device_name(self)"));
    // Times cross to Python as RFC 3339 strings rather than time objects, with a fraction only
    // when it is not zero.
    cls.def("allocated_at", [](const A& self) { return rfc3339_text(self.allocated_at()); },
            nb::sig("def allocated_at(self)"));
    cls.def("expires_at", [](const A& self) { return rfc3339_text(self.expires_at()); }, nb::sig("def expires_at(self)"));
    cls.def("request", [](const A& self) { return self.request(); }, nb::sig("def request(self)"));
    // Each call reads device_now() afresh, so is_expired turns true once now passes the expiry.
    cls.def("is_expired", [](const A& self) { return self.is_expired(device_now()); }, nb::sig("def is_expired(self)"));
    // remaining_time counts down between calls and goes negative after the expiry.
    cls.def("remaining_time", [](const A& self) { return self.remaining_time(device_now()); },
            nb::sig("def remaining_time(self)"));
    cls.def("__str__", &A::text, nb::sig("def __str__(self)"));
  });
}

nb::handle discovery_result_type() {
  return define_once<TALQDiscoveryResult>([](nb::handle scope) {
    using R = TALQDiscoveryResult;
    nb::class_<R> cls(scope, "TALQDiscoveryResult", nb::is_final(), kResultDoc);
    cls.def(nb::init<>(), nb::sig("def __init__(self)"));
    // Gives the same empty result as the constructor: three empty lists and a total of 0.
    cls.def_static("default_result", [] { return R{}; }, nb::sig("def default_result()"));
    // Each _impl getter copies the whole vector out, devices included, on every call.
    cls.def("discovered_devices_impl", [](const R& self) { return self.discovered_devices; },
            nb::sig("def discovered_devices_impl(self)"));
    cls.def("updated_devices_impl", [](const R& self) { return self.updated_devices; },
            nb::sig("def updated_devices_impl(self)"));
    cls.def("removed_devices_impl", [](const R& self) { return self.removed_devices; },
            nb::sig("def removed_devices_impl(self)"));
    cls.def("total_devices_impl", [](const R& self) { return self.total_devices; },
            nb::sig("def total_devices_impl(self)"));
    cls.def("__str__", &R::text, nb::sig("def __str__(self)"));
  });
}

nb::handle device_control_module_type() {
  return define_once<TALQDeviceControlModule>([](nb::handle scope) {
    // No __init__ is defined, so Python code cannot construct this class; get_config is its only
    // method.
    nb::class_<TALQDeviceControlModule> cls(scope, "TALQDeviceControlModule", nb::is_final(), kModuleDoc);
    cls.def("get_config", &TALQDeviceControlModule::get_config, nb::sig("def get_config(self)"));
  });
}

}  // namespace talq::py
