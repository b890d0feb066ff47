// Python classes of the service mesh: the mesh and its configuration (which
// Python cannot create, so neither can it create a mesh), the endpoint
// records discovery returns, the discovery component, service instances and
// status, the health checker and the traffic manager (whose operations are
// not offered to Python), and the traffic-route records with the route
// action, an enum with data.
#include "py/toolkit.hpp"
#include "service_mesh/service_mesh.hpp"
#include "service_mesh/service_mesh_py.hpp"

namespace talq::py {
namespace {

constexpr const char* kHealthCheckUnsupported = "Async health check not supported from Python yet";
constexpr const char* kTrafficUnsupported = "Async traffic management not supported from Python yet";

nb::handle service_endpoint_type() {
  return define_opaque<TALQServiceEndpoint>(
      "TALQServiceEndpoint",
      "Service endpoint representation.\n\nThis struct represents a service endpoint with its name, URL, weight, "
      "metadata, health status,\nand last health check time.");
}

// The destinations of a Route action: any sequence of
// TALQWeightedDestination objects, but not a text.
std::vector<TALQWeightedDestination> checked_destinations(nb::handle value, const char* name) {
  // str and bytes pass PySequence_Check, so they are rejected explicitly; otherwise a text would
  // become a sequence of characters.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                               "' object cannot be converted to 'Sequence[TALQWeightedDestination]'");
  }
  // The new reference from PySequence_Fast is stolen so it is released on every path; an invalid
  // result means Python has already set the error, which is rethrown.
  nb::object items = nb::steal(PySequence_Fast(value.ptr(), "a sequence"));
  if (!items.is_valid()) throw nb::python_error();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<TALQWeightedDestination> out;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Each item is checked on its own and errors carry the argument name; the first item of the
    // wrong type stops the conversion.
    out.push_back(checked_instance<TALQWeightedDestination>(PySequence_Fast_GET_ITEM(items.ptr(), i), name));
  }
  return out;
}

struct RouteActionTraits {
  using Value = TALQRouteAction;
  // Must equal the number of alternatives in TALQRouteAction's variant, because index() returns
  // the variant index and name() and fields() look it up directly.
  static constexpr std::size_t kCount = 3;
  static std::size_t index(const Value& action) { return action.value.index(); }
  static std::string_view name(std::size_t i) {
    static constexpr std::string_view kNames[] = {"Route", "Redirect", "DirectResponse"};
    return kNames[i];
  }
  static std::vector<std::string_view> fields(std::size_t i) {
    // DirectResponse (index 2) carries a status and a body; Route and Redirect carry one value
    // each.
    if (i == 2) return {"_0", "_1"};
    return {"_0"};
  }

  template <std::size_t I, typename Cls>
  static void define(Cls& cls) {
    using Variant = DataEnumVariant<RouteActionTraits, I>;
    if constexpr (I == 0) {
      def_init(
          cls, "TALQRouteAction_Route",
          [](Variant* self, nb::handle destinations) {
            // Placement new builds the variant object in the storage nanobind provides for self.
            new (self) Variant{{TALQRouteAction{TALQRouteAction::Route{checked_destinations(destinations, "_0")}}}};
          },
          "_0");
      // A new list of new objects on every read.
      def_ro(cls, "_0",
             [](const Variant& self) { return std::get<TALQRouteAction::Route>(self.value.value).destinations; });
    } else if constexpr (I == 1) {
      def_init(
          cls, "TALQRouteAction_Redirect",
          [](Variant* self, nb::handle location) {
            new (self) Variant{{TALQRouteAction{TALQRouteAction::Redirect{checked_str(location, "_0")}}}};
          },
          "_0");
      def_ro(cls, "_0",
             [](const Variant& self) { return std::get<TALQRouteAction::Redirect>(self.value.value).location; });
    } else {
      def_init(
          cls, "TALQRouteAction_DirectResponse",
          [](Variant* self, nb::handle status, nb::handle body) {
            // The status is checked in its own statement so a bad _0 is always reported before a
            // bad _1; the order in which function arguments are evaluated is unspecified.
            const auto code = checked_int<std::uint16_t>(status, "_0");
            new (self) Variant{{TALQRouteAction{TALQRouteAction::DirectResponse{code, checked_str(body, "_1")}}}};
          },
          "_0", "_1");
      def_ro(cls, "_0",
             [](const Variant& self) { return std::get<TALQRouteAction::DirectResponse>(self.value.value).status; });
      def_ro(cls, "_1",
             [](const Variant& self) { return std::get<TALQRouteAction::DirectResponse>(self.value.value).body; });
    }
  }
};

}  // namespace

nb::handle service_mesh_type() {
  return define_once<TALQServiceMesh>([](nb::handle scope) {
    // The endpoint type is defined before the mesh class, whose discover_service returns vectors
    // of these records.
    service_endpoint_type();
    using M = TALQServiceMesh;
    nb::class_<M> cls(scope, "TALQServiceMesh", nb::is_final(),
                      "TALQServiceMesh(config)\n--\n\n"
                      "Main service mesh struct implementing the TALQModule trait.\n\nThis struct provides "
                      "comprehensive service mesh functionality, including service discovery,\nhealth checking, "
                      "traffic management, load balancing, and circuit breaking.");
    def_init(
        cls, "TALQServiceMesh",
        [](M* self, nb::handle config) { new (self) M(checked_instance<TALQServiceMeshConfig>(config, "config")); },
        "config");
    def_method(
        cls, "register_service",
        [](M& self, nb::handle service_name, nb::handle endpoint, nb::handle weight) {
          std::string name = checked_str(service_name, "service_name");
          std::string address = checked_str(endpoint, "endpoint");
          const auto w = checked_int<std::uint32_t>(weight, "weight");
          // This overload fails only when its io_context or the check's timer cannot be set up,
          // hence the runtime prefix.
          unwrap(self.register_service(std::move(name), std::move(address), w), "Failed to create runtime: ");
        },
        "Register a service from Python", "service_name", "endpoint", "weight");
    def_method(
        cls, "discover_service",
        [](M& self, nb::handle service_name) {
          // The view refers to the Python string, which outlives this call; discover_service
          // copies the name itself when it caches.
          return unwrap(self.discover_service(checked_str_view(service_name, "service_name")),
                        "Failed to discover service: ");
        },
        "Discover services from Python", "service_name");
    def_method(
        cls, "update_service_health",
        [](M& self, nb::handle service_name, nb::handle endpoint, nb::handle is_healthy) {
          const std::string_view name = checked_str_view(service_name, "service_name");
          const std::string_view address = checked_str_view(endpoint, "endpoint");
          // An unknown service or endpoint changes nothing and raises nothing.
          self.update_service_health(name, address, checked_bool(is_healthy, "is_healthy"));
        },
        "Update service health from Python", "service_name", "endpoint", "is_healthy");
    // Returns the configuration by value, so Python receives a copy that cannot change the mesh.
    def_method(
        cls, "get_config", [](const M& self) { return self.get_config(); }, "Get the service mesh configuration");
  });
}

nb::handle service_mesh_config_type() {
  return define_opaque<TALQServiceMeshConfig>(
      "TALQServiceMeshConfig",
      "Configuration for the service mesh.\n\nThis struct defines the configuration options for the service mesh, "
      "including service discovery,\nhealth checking, traffic management, circuit breaking, and load balancing "
      "settings.");
}

nb::handle service_discovery_type() { return define_opaque<TALQServiceDiscovery>("TALQServiceDiscovery"); }

nb::handle service_instance_type() { return define_opaque<TALQServiceInstance>("TALQServiceInstance"); }

nb::handle service_status_type() {
  // Names are taken by enum value, so kServiceStatusNames must keep the order of
  // TALQServiceStatus.
  return define_unit_enum<TALQServiceStatus>("TALQServiceStatus", kServiceStatusNames, nullptr);
}

nb::handle health_checker_type() {
  return define_once<TALQHealthChecker>([](nb::handle scope) {
    using H = TALQHealthChecker;
    nb::class_<H> cls(scope, "TALQHealthChecker", nb::is_final(),
                      "TALQHealthChecker(check_interval)\n--\n\n"
                      "Main health checker service.\n\nThis struct provides the core functionality for managing "
                      "health checks, including\nregistering health checks, starting background monitoring, and "
                      "retrieving health status.");
    def_init(
        cls, "TALQHealthChecker",
        [](H* self, nb::handle check_interval) {
          // Python passes whole seconds; a value too large for the clock saturates rather than
          // wrapping.
          new (self) H(interval_from_seconds(checked_int<std::uint64_t>(check_interval, "check_interval")));
        },
        "check_interval");
    def_method(
        cls, "get_service_health_summary",
        [](const H&, nb::handle service_name) {
          // The argument is still checked, so a wrong type raises TypeError before the
          // RuntimeError about the missing support.
          checked_str_view(service_name, "_service_name");
          raise(PyExc_RuntimeError, kHealthCheckUnsupported);
        },
        "Get service health summary from Python", "_service_name");
  });
}

nb::handle traffic_manager_type() {
  return define_once<TALQTrafficManager>([](nb::handle scope) {
    using T = TALQTrafficManager;
    nb::class_<T> cls(scope, "TALQTrafficManager", nb::is_final(),
                      "TALQTrafficManager(enabled)\n--\n\n"
                      "The service mesh's store of traffic routes per service.");
    def_init(
        cls, "TALQTrafficManager", [](T* self, nb::handle enabled) { new (self) T(checked_bool(enabled, "enabled")); },
        "enabled");
    def_method(
        cls, "add_traffic_route",
        [](T&, nb::handle route) {
          // The route is converted only so that a wrong argument raises TypeError first; the copy
          // is discarded.
          [[maybe_unused]] TALQTrafficRoute copy = checked_instance<TALQTrafficRoute>(route, "_route");
          raise(PyExc_RuntimeError, kTrafficUnsupported);
        },
        "Add traffic route from Python", "_route");
    def_method(
        cls, "get_traffic_routes",
        [](const T&, nb::handle service_name) {
          // As in add_traffic_route, a non-text name raises TypeError before the RuntimeError.
          checked_str_view(service_name, "_service_name");
          raise(PyExc_RuntimeError, kTrafficUnsupported);
        },
        "Get traffic routes from Python", "_service_name");
  });
}

nb::handle traffic_route_type() {
  return define_opaque<TALQTrafficRoute>("TALQTrafficRoute",
                                         "A traffic route: match criteria, an action and an optional retry policy.");
}

nb::handle match_criteria_type() {
  return define_opaque<TALQMatchCriteria>("TALQMatchCriteria", "What traffic a traffic route matches.");
}

nb::handle weighted_destination_type() {
  return define_opaque<TALQWeightedDestination>("TALQWeightedDestination",
                                                "One weighted forwarding target of a Route action.");
}

// The empty callback adds nothing beyond the three variants that RouteActionTraits defines.
nb::handle route_action_type() {
  return define_data_enum<RouteActionTraits>(
      "TALQRouteAction",
      "What a traffic route does with matching traffic: Route(destinations), Redirect(location) or "
      "DirectResponse(status, body).",
      [](auto&) {});
}

}  // namespace talq::py
