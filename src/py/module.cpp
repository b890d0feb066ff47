// The extension's single entry, PyInit_talq, and the module tree: the one
// ordered table of every class registration on `talq` and on its twelve
// submodules.
//
// Initialisation is single-phase and hand-written (not NB_MODULE): the module
// object is made once per process and handed out again when `talq` is
// imported anew after leaving sys.modules. Submodules are plain module objects
// set as attributes of `talq`; they are not entered in sys.modules, so
// `import talq.hooks` fails while `from talq import hooks` works.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>

#include "log/log.hpp"
#include "py/bindings.hpp"
#include "py/common.hpp"

namespace talq::py {
namespace {

using TypeFactory = nb::handle (*)();

// Top-level registrations, in order. A class registered twice is listed
// twice. Classes enter this table as their components are built.
const std::initializer_list<TypeFactory> kTopLevel = {
    // application builder and runtime
    app_builder_type,
    app_runtime_type,
    // configuration
    config_type,
    config_manager_type,
    // error
    error_type,
    // service context
    service_context_type,
    // module descriptors
    python_module_type,
    python_module_adapter_type,
    python_service_module_type,
    python_async_service_module_type,
    // logging
    logger_type,
    log_config_type,
    log_level_type,
    // file system
    file_system_type,
    // hooks
    hook_bus_type,
    hook_event_type,
    hook_kind_type,
    module_phase_type,
    // cache
    cache_module_type,
    cache_manager_type,
    cache_config_type,
    cache_backend_type_type,
    cache_policy_type,
    cache_stats_type,
    cached_value_type,
    cache_event_type,
    // queue
    queue_module_type,
    queue_config_type,
    queue_manager_type,
    queue_message_type,
    queue_stats_type,
    queue_backend_type_type,
    retry_policy_type,
    dead_letter_config_type,
    // gateway
    gateway_type,
    gateway_config_type,
    router_type,
    route_type,
    rate_limiter_type,
    rate_limit_config_type,
    rate_limit_stats_type,
    sliding_window_rate_limiter_type,
    circuit_breaker_type,
    circuit_breaker_config_type,
    circuit_breaker_state_type,
    circuit_breaker_metrics_type,
    // service mesh
    service_mesh_type,
    service_mesh_config_type,
    service_discovery_type,
    service_instance_type,
    service_status_type,
    health_checker_type,
    traffic_route_type,
    match_criteria_type,
    route_action_type,
    weighted_destination_type,
    // auth
    auth_module_type,
    auth_config_type,
    jwt_manager_type,
    session_manager_type,
    permission_manager_type,
    oauth_manager_type,
    oauth_token_type,
    oauth_user_info_type,
    permission_type,
    role_type,
    revocation_list_type,
    // observability
    observability_module_type,
    observability_config_type,
    metrics_registry_type,
    tracer_type,
    metric_type_enum_type,
    metric_config_type,
    metric_sample_type,
    metric_type,
    observability_data_type,
    // protocol
    protocol_manager_type,
    protocol_type_type,
    protocol_config_type,
    protocol_status_type,
    protocol_stats_type,
    connection_state_type,
    connection_stats_type,
    protocol_health_type,
    frame_class_type,
    frame_header_type,
    frame_type_type,
    connection_info_type,
    message_flags_type,
    security_level_type,
    // database
    database_config_type,
    database_pool_type,
    db_row_type,
    db_result_type,
    database_type_enum_type,
    // module RPC
    module_rpc_type,
    module_client_type,
    module_endpoint_type,
    method_call_type,
    method_response_type,
    // second registrations
    service_instance_type,
    service_status_type,
    health_checker_type,
    auth_module_type,
    // device control
    device_type,
    device_type_enum_type,
    device_status_type,
    device_capabilities_type,
    device_health_metrics_type,
    device_controller_type,
    device_config_type,
    device_control_config_type,
    network_device_info_type,
    discovery_result_type,
    resource_request_type,
    resource_allocation_type,
    request_sla_class_type,
    resource_weights_type,
    affinity_rules_type,
    resource_pool_type,
    resource_pool_config_type,
    resource_pool_statistics_type,
    resource_pool_manager_type,
};

struct Submodule {
  const char* name;
  std::initializer_list<TypeFactory> classes;
};

// Submodules in creation order, each with its classes in registration order.
const std::initializer_list<Submodule> kSubmodules = {
    {"device",
     {device_control_module_type,
      device_type,
      device_type_enum_type,
      device_status_type,
      device_capabilities_type,
      device_health_metrics_type,
      device_controller_type,
      device_config_type,
      device_control_config_type,
      network_device_info_type,
      discovery_result_type,
      resource_request_type,
      resource_allocation_type,
      request_sla_class_type,
      resource_weights_type,
      affinity_rules_type,
      resource_pool_type,
      resource_pool_config_type,
      resource_pool_statistics_type,
      resource_pool_manager_type}},
    {"cache",
     {cache_module_type, cache_manager_type, cache_config_type, cache_backend_type_type, cache_policy_type,
      cache_stats_type, cached_value_type, cache_event_type}},
    {"fs", {file_system_type}},
    {"hooks", {hook_kind_type, module_phase_type, hook_event_type, hook_bus_type}},
    {"observability",
     {observability_module_type, observability_config_type, observability_data_type, metrics_registry_type,
      tracer_type}},
    {"queue",
     {queue_module_type, queue_config_type, queue_manager_type, queue_message_type, queue_stats_type,
      queue_backend_type_type, retry_policy_type, dead_letter_config_type}},
    {"gateway", {gateway_type, gateway_config_type, route_type, router_type}},
    {"service_mesh",
     {service_mesh_type, service_mesh_config_type, service_discovery_type, service_instance_type, health_checker_type,
      traffic_manager_type}},
    {"auth",
     {auth_module_type, auth_config_type, jwt_manager_type, session_manager_type, permission_manager_type,
      oauth_manager_type}},
    {"database",
     {database_config_type, db_row_type, db_result_type, column_definition_type, index_definition_type,
      foreign_key_definition_type, comparison_operator_type, sort_order_type, pagination_type, query_builder_type,
      join_type_type}},
    {"validation",
     {validation_error_type, validation_result_type, validation_severity_type, validator_builder_type,
      validation_runner_type, sanitizer_type, sanitization_config_type, schema_validator_type, validation_module_type}},
    {"protocol",
     {protocol_manager_type, protocol_type_type, protocol_config_type, protocol_status_type, protocol_stats_type,
      connection_state_type, connection_stats_type, protocol_health_type, frame_class_type, frame_header_type,
      frame_type_type, connection_info_type, message_flags_type, security_level_type}},
};

// Appends `name` to the module's __all__, creating the list on first use.
void append_to_all(nb::handle module, nb::handle name) {
  nb::object all = nb::getattr(module, "__all__", nb::none());
  if (all.is_none()) {
    all = nb::list();
    nb::setattr(module, "__all__", all);
  }
  if (PyList_Append(all.ptr(), name.ptr()) != 0) throw nb::python_error();
}

void register_class(nb::handle module, TypeFactory factory) {
  nb::handle type = factory();
  nb::object name = nb::getattr(type, "__name__");
  append_to_all(module, name);
  if (PyObject_SetAttr(module.ptr(), name.ptr(), type.ptr()) != 0) throw nb::python_error();
}

// Fills a submodule completely before attaching it: a failure leaves `talq`
// without it.
void create_submodule(nb::handle top, const Submodule& entry) {
  nb::object submodule = nb::steal(PyModule_New(entry.name));
  if (!submodule.is_valid()) throw nb::python_error();
  for (TypeFactory factory : entry.classes) register_class(submodule, factory);
  nb::str name(entry.name);
  append_to_all(top, name);
  if (PyObject_SetAttr(top.ptr(), name.ptr(), submodule.ptr()) != 0) throw nb::python_error();
}

// Interpreter exit may leave logger objects alive (module globals, cycles);
// their records must still reach the file before the process ends. The
// writers never take the interpreter lock, so joining them while holding it
// is safe; releasing it here could not be undone during finalisation of
// another interpreter.
void register_exit_hook() {
  nb::object hook = nb::cpp_function([] { stop_all_log_writers(); });
  nb::module_::import_("atexit").attr("register")(hook);
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "talq",
    "Initialize the Python module",
    0,  // no per-module state: a re-import calls PyInit_talq again
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* the_module = nullptr;  // one reference kept for the life of the process
int64_t first_interpreter = -1;

PyObject* init_module() {
  const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (first_interpreter != -1 && interpreter != first_interpreter) {
    PyErr_SetString(PyExc_ImportError, "talq can only be initialised once per process, by one interpreter");
    return nullptr;
  }
  if (the_module != nullptr) return Py_NewRef(the_module);

  nanobind::detail::init(NB_DOMAIN_STR);
  // The module and its types live until the process ends on purpose.
  nb::set_leak_warnings(false);

  nb::object module = nb::steal(PyModule_Create(&module_def));
  if (!module.is_valid()) return nullptr;
  for (TypeFactory factory : kTopLevel) register_class(module, factory);
  for (const Submodule& submodule : kSubmodules) create_submodule(module, submodule);
  register_exit_hook();

  the_module = module.release().ptr();
  first_interpreter = interpreter;  // a failed attempt leaves the process uninitialised
  return Py_NewRef(the_module);
}

}  // namespace
}  // namespace talq::py

extern "C" NB_EXPORT PyObject* PyInit_talq() noexcept {
  // No fault may unwind into the interpreter: a C++ exception becomes the
  // import's Python exception; one that escapes even that ends the process.
  try {
    try {
      return talq::py::init_module();
    } catch (nanobind::python_error& e) {
      e.restore();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
      PyErr_SetString(PyExc_ImportError, "internal fault during initialisation");
    }
    return nullptr;
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}
