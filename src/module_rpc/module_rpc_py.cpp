// Python classes of the module-RPC descriptors. Calls, responses and
// endpoints can be made and kept; registries and clients cannot be made from
// Python.
#include "module_rpc/module_rpc.hpp"
#include "py/toolkit.hpp"

namespace talq::py {

nb::handle module_rpc_type() {
  return define_once<TALQModuleRPC>([](nb::handle scope) {
    // No constructor is bound, so Python cannot create instances; they come only from C++.
    nb::class_<TALQModuleRPC>(scope, "TALQModuleRPC", nb::is_final(),
                              "Registry of module endpoints by module name. Not constructible from Python.");
  });
}

nb::handle module_client_type() {
  return define_once<TALQModuleClient>([](nb::handle scope) {
    nb::class_<TALQModuleClient>(scope, "TALQModuleClient", nb::is_final(),
                                 "Client of a module endpoint registry. Not constructible from Python.");
  });
}

nb::handle module_endpoint_type() {
  return define_once<TALQModuleEndpoint>([](nb::handle scope) {
    nb::class_<TALQModuleEndpoint> cls(scope, "TALQModuleEndpoint", nb::is_final(),
                                       "TALQModuleEndpoint(module_name)\n--\n\n"
                                       "A module's name and its table of callable methods.");
    // The endpoint is built in place with a new empty method table that it does not share with
    // anything.
    def_init(
        cls, "TALQModuleEndpoint",
        [](TALQModuleEndpoint* self, nb::handle module_name) {
          new (self) TALQModuleEndpoint(checked_str(module_name, "module_name"));
        },
        "module_name");
    // module_name() returns a const reference, which is converted into a new Python str.
    def_method(
        cls, "get_module_name", [](const TALQModuleEndpoint& self) { return self.module_name(); },
        "The endpoint's module name.");
    // Returns a new Python list of the names, built while the table's shared lock is held.
    def_method(cls, "list_methods", &TALQModuleEndpoint::list_methods,
               "Names of the methods registered on the endpoint.");
  });
}

nb::handle method_call_type() {
  return define_once<TALQMethodCall>([](nb::handle scope) {
    nb::class_<TALQMethodCall> cls(scope, "TALQMethodCall", nb::is_final(),
                                   "TALQMethodCall(method_name, params)\n--\n\n"
                                   "A call of a module method by name with its parameter bytes.");
    def_init(
        cls, "TALQMethodCall",
        [](TALQMethodCall* self, nb::handle method_name, nb::handle params) {
          // The name is checked before params, so a bad method_name is reported even when params
          // is also wrong.
          std::string name = checked_str(method_name, "method_name");
          // timeout_ms keeps its default of 5000, because this constructor offers no way to set
          // it.
          new (self) TALQMethodCall(std::move(name), checked_bytes(params, "params"));
        },
        "method_name", "params");
  });
}

nb::handle method_response_type() {
  return define_once<TALQMethodResponse>([](nb::handle scope) {
    nb::class_<TALQMethodResponse> cls(scope, "TALQMethodResponse", nb::is_final(),
                                       "TALQMethodResponse()\n--\n\nThe response to a module method call.");
    // With no lambda given, the response is default-constructed: empty result and error bytes, and
    // both flags false.
    def_init(cls, "TALQMethodResponse");
  });
}

}  // namespace talq::py
