// The type factories of every Python class, one per class: each returns the
// class's type object, creating it at its first registration. The module
// tree (module.cpp) registers them in its fixed order.
#pragma once

#include <nanobind/nanobind.h>

namespace talq::py {

namespace nb = nanobind;

// application builder and runtime, service context, and the hook bus that
// takes that context
nb::handle app_builder_type();
// As with every factory here, the returned handle does not own a reference: the type object is
// kept for the whole process, and a later call returns that same object instead of defining the
// class again.
nb::handle app_runtime_type();
nb::handle service_context_type();
nb::handle hook_bus_type();

// cache
nb::handle cache_module_type();
nb::handle cache_manager_type();
nb::handle cache_config_type();
nb::handle cache_backend_type_type();  // TALQCacheBackendType
nb::handle cache_policy_type();
nb::handle cache_stats_type();
nb::handle cached_value_type();
nb::handle cache_event_type();

// configuration
nb::handle config_type();
nb::handle config_manager_type();

// error
nb::handle error_type();

// module descriptors
nb::handle python_module_type();
nb::handle python_module_adapter_type();
nb::handle python_service_module_type();
nb::handle python_async_service_module_type();

// logging
nb::handle logger_type();
nb::handle log_config_type();
nb::handle log_level_type();

// file system
nb::handle file_system_type();

// hooks
nb::handle hook_event_type();
nb::handle hook_kind_type();
nb::handle module_phase_type();

// gateway
nb::handle gateway_type();
nb::handle gateway_config_type();
nb::handle router_type();
nb::handle route_type();
nb::handle rate_limiter_type();
nb::handle rate_limit_config_type();
nb::handle rate_limit_stats_type();
nb::handle sliding_window_rate_limiter_type();
nb::handle circuit_breaker_type();
nb::handle circuit_breaker_config_type();
nb::handle circuit_breaker_state_type();
nb::handle circuit_breaker_metrics_type();

// service mesh
nb::handle service_mesh_type();
nb::handle service_mesh_config_type();
nb::handle service_discovery_type();
nb::handle service_instance_type();
nb::handle service_status_type();
nb::handle health_checker_type();
nb::handle traffic_route_type();
nb::handle match_criteria_type();
nb::handle route_action_type();
nb::handle weighted_destination_type();
nb::handle traffic_manager_type();

// observability
nb::handle observability_module_type();
nb::handle observability_config_type();
nb::handle metrics_registry_type();
nb::handle tracer_type();
nb::handle metric_type_enum_type();  // TALQMetricType
nb::handle metric_config_type();
nb::handle metric_sample_type();
// The TALQMetric class itself, as opposed to metric_type_enum_type just above, which returns the
// enumeration of metric kinds.
nb::handle metric_type();  // TALQMetric
nb::handle observability_data_type();

// protocol
nb::handle protocol_manager_type();
// Six protocol enumerations without data (protocol type, status, connection state, health, frame
// type and security level) have casters declared in protocol/protocol_py.hpp, so a bound function
// taking or returning them sees the singletons of these classes.
nb::handle protocol_type_type();  // TALQProtocolType
nb::handle protocol_config_type();
nb::handle protocol_status_type();
// The statistics record counts messages, bytes (the total length of the frames' JSON texts) and
// send and receive errors.
nb::handle protocol_stats_type();
nb::handle connection_state_type();
// Counts of active, total and failed connections, kept apart from the message statistics.
nb::handle connection_stats_type();
nb::handle protocol_health_type();
// Two distinct factories: this one for the TALQFrame record, and frame_type_type for the
// TALQFrameType enumeration, whose member names are also its JSON form.
nb::handle frame_class_type();  // TALQFrame
// The header record carries frame type, sequence number, payload length in bytes, a millisecond
// Unix timestamp and 16 bits of flags.
nb::handle frame_header_type();
nb::handle frame_type_type();  // TALQFrameType
nb::handle connection_info_type();
// Three bool flags (requires_ack, compressed, encrypted) plus a one-byte priority.
nb::handle message_flags_type();
nb::handle security_level_type();

// module RPC
nb::handle module_rpc_type();
nb::handle module_client_type();
nb::handle module_endpoint_type();
nb::handle method_call_type();
nb::handle method_response_type();

// auth
nb::handle auth_module_type();
nb::handle auth_config_type();
nb::handle jwt_manager_type();
nb::handle session_manager_type();
nb::handle permission_manager_type();
nb::handle oauth_manager_type();
nb::handle oauth_token_type();
nb::handle oauth_user_info_type();
nb::handle permission_type();
nb::handle role_type();
nb::handle revocation_list_type();

// database
nb::handle database_config_type();
nb::handle database_pool_type();
nb::handle db_row_type();
nb::handle db_result_type();
// The DatabaseType enumeration, as opposed to database_config_type and database_pool_type above.
nb::handle database_type_enum_type();  // DatabaseType
nb::handle column_definition_type();
nb::handle index_definition_type();
nb::handle foreign_key_definition_type();
nb::handle comparison_operator_type();
nb::handle sort_order_type();
nb::handle pagination_type();
nb::handle query_builder_type();
nb::handle join_type_type();

// validation
nb::handle validation_error_type();
nb::handle validation_result_type();
nb::handle validation_severity_type();
nb::handle validator_builder_type();
nb::handle validation_runner_type();
nb::handle sanitizer_type();
nb::handle sanitization_config_type();
nb::handle schema_validator_type();
nb::handle validation_module_type();
// queue
nb::handle queue_module_type();
nb::handle queue_config_type();
nb::handle queue_manager_type();
nb::handle queue_message_type();
nb::handle queue_stats_type();
nb::handle queue_backend_type_type();  // TALQQueueBackendType
nb::handle retry_policy_type();
nb::handle dead_letter_config_type();

// device control
nb::handle device_type();            // TALQDevice
// The TALQDeviceType enumeration; device_type on the line before is the TALQDevice class, not this
// one.
nb::handle device_type_enum_type();  // TALQDeviceType
nb::handle device_status_type();
nb::handle device_capabilities_type();
nb::handle device_health_metrics_type();
nb::handle device_controller_type();
nb::handle device_config_type();
nb::handle device_control_config_type();
nb::handle network_device_info_type();
nb::handle discovery_result_type();
nb::handle resource_request_type();
nb::handle resource_allocation_type();
nb::handle request_sla_class_type();
nb::handle resource_weights_type();
nb::handle affinity_rules_type();
nb::handle resource_pool_type();
nb::handle resource_pool_config_type();
nb::handle resource_pool_statistics_type();
nb::handle resource_pool_manager_type();
nb::handle device_control_module_type();
nb::handle connection_pool_statistics_type();

}  // namespace talq::py
