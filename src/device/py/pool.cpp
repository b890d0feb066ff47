// Python classes of the pool records: TALQResourcePoolConfig,
// TALQResourcePoolStatistics and TALQConnectionPoolStatistics with
// read-write properties, TALQResourcePoolManager and TALQResourcePool.
#include "device/py/device_py.hpp"
#include "device/pool.hpp"

namespace talq::py {
nb::handle resource_pool_config_type() {
  // Each setting is bound with def_field, so Python can read and change any of them after
  // construction.
  return define_once<TALQResourcePoolConfig>([](nb::handle scope) {
    using C = TALQResourcePoolConfig;
    nb::class_<C> cls(scope, "TALQResourcePoolConfig", nb::is_final(),
                      "TALQResourcePoolConfig()\n--\n\nConfiguration for a resource pool");
    def_init(cls, "TALQResourcePoolConfig");
    // This starts from a default-constructed config and overwrites only name and device_type.
    // max_concurrent_allocations, allocation_timeout_secs and health_check_interval_secs keep
    // whatever values TALQResourcePoolConfig gives them by default.
    def_static_method(
        cls, "py_new_with_name",
        [](nb::handle name, nb::handle type) {
          C config;
          config.name = checked_str(name, "name");
          // device_type is converted as the TALQDeviceType enum, unlike NetworkDeviceInfo, which
          // stores it as a string.
          config.device_type = checked_enum<TALQDeviceType>(type, "device_type");
          return config;
        },
        nullptr, "name", "device_type");
    def_field(cls, "name", &C::name, "Name of the resource pool");
    def_field(cls, "device_type", &C::device_type, "Type of devices that will be in the pool");
    def_field(cls, "max_concurrent_allocations", &C::max_concurrent_allocations,
              "Maximum number of concurrent allocations allowed");
    def_field(cls, "allocation_timeout_secs", &C::allocation_timeout_secs, "Timeout for device allocation in seconds");
    def_field(cls, "health_check_interval_secs", &C::health_check_interval_secs,
              "Interval for health checks in seconds");
  });
}

nb::handle connection_pool_statistics_type() {
  // This class exposes only fields, each bound with def_field. resource_pool_statistics_type asks
  // for this class before using it as the type of one of its own fields.
  return define_once<TALQConnectionPoolStatistics>([](nb::handle scope) {
    using S = TALQConnectionPoolStatistics;
    nb::class_<S> cls(scope, "TALQConnectionPoolStatistics", nb::is_final(), "Connection pool statistics");
    def_field(cls, "total_connections", &S::total_connections, "Total number of connections");
    def_field(cls, "active_connections", &S::active_connections, "Number of active connections");
    def_field(cls, "idle_connections", &S::idle_connections, "Number of idle connections");
    def_field(cls, "unhealthy_connections", &S::unhealthy_connections, "Number of unhealthy connections");
    def_field(cls, "available_slots", &S::available_slots, "Number of available connection slots");
    def_field(cls, "total_successful_operations", &S::total_successful_operations,
              "Total successful operations across all connections");
    def_field(cls, "total_failed_operations", &S::total_failed_operations,
              "Total failed operations across all connections");
    def_field(cls, "average_response_time_ms", &S::average_response_time_ms,
              "Average response time across all connections");
    def_field(cls, "health_check_interval_secs", &S::health_check_interval_secs, "Health check interval in seconds");
    def_field(cls, "last_health_check_secs", &S::last_health_check_secs,
              "Last health check timestamp (seconds since Unix epoch)");
  });
}

nb::handle resource_pool_statistics_type() {
  return define_once<TALQResourcePoolStatistics>([](nb::handle scope) {
    // The nested statistics class is registered first, so connection_pool_stats has a Python type
    // to convert to and from when the field is defined.
    connection_pool_statistics_type();
    using S = TALQResourcePoolStatistics;
    nb::class_<S> cls(scope, "TALQResourcePoolStatistics", nb::is_final(),
                      "TALQResourcePoolStatistics()\n--\n\nResource pool statistics structure");
    def_init(cls, "TALQResourcePoolStatistics");
    def_field(cls, "total_devices", &S::total_devices, "Total number of devices in the pool");
    def_field(cls, "available_devices", &S::available_devices, "Number of available devices in the pool");
    def_field(cls, "allocated_devices", &S::allocated_devices, "Number of allocated devices in the pool");
    def_field(cls, "utilization_rate", &S::utilization_rate, "Utilization rate of the pool (0.0 - 1.0)");
    def_field(cls, "total_compute_units", &S::total_compute_units, "Total compute units across all devices");
    def_field(cls, "total_memory_gb", &S::total_memory_gb, "Total memory in gigabytes across all devices");
    def_field(cls, "total_storage_gb", &S::total_storage_gb, "Total storage in gigabytes across all devices");
    def_field(cls, "total_bandwidth_gbps", &S::total_bandwidth_gbps,
              "Total bandwidth in gigabits per second across all devices");
    def_field(cls, "average_health_score", &S::average_health_score, "Average health score across all devices");
    def_field(cls, "device_type", &S::device_type, "Type of devices in the pool");
    // None clears the field.
    def_field(cls, "connection_pool_stats", &S::connection_pool_stats, "Connection pool statistics");
    // status_distribution uses a getter and setter pair instead of def_field because its std::map
    // must be turned into and out of a Python dict.
    def_rw(
        cls, "status_distribution",
        [](const S& self) {
          // The getter builds a new dict on every read, with each status cast through the
          // TALQDeviceStatus enum caster. Editing the returned dict leaves the record untouched;
          // the dict must be assigned back. Keys appear in the std::map's status order.
          nb::dict out;
          for (const auto& [status, count] : self.status_distribution) out[nb::cast(status)] = count;
          return out;
        },
        [](S& self, nb::handle v) {
          // PyDict_Check accepts dict and its subclasses. Any other object raises TypeError, and
          // the message names the type that was received.
          if (!PyDict_Check(v.ptr())) {
            raise(PyExc_TypeError, "argument 'status_distribution': '" + python_type_name(v) +
                                       "' object cannot be converted to 'PyDict'");
          }
          // Entries are collected in a local map, and the field is replaced only after the loop
          // finishes. The new dict replaces the old distribution whole: a record holding counts
          // for two statuses keeps only one after being assigned {s: 3}.
          std::map<TALQDeviceStatus, std::size_t> distribution;
          for (auto [key, count] : nb::borrow<nb::dict>(v)) {
            // If two dict keys convert to the same status, insert_or_assign keeps the count of the
            // later key in the dict's iteration order.
            distribution.insert_or_assign(checked_enum<TALQDeviceStatus>(key, "status_distribution"),
                                          checked_int<std::size_t>(count, "status_distribution"));
          }
          self.status_distribution = std::move(distribution);
        },
        "Device status distribution");
    def_field(cls, "average_response_time_ms", &S::average_response_time_ms, "Average response time in milliseconds");
    def_field(cls, "average_network_latency_ms", &S::average_network_latency_ms,
              "Average network latency in milliseconds (for network devices)");
    def_field(cls, "average_disk_iops", &S::average_disk_iops, "Average disk IOPS (for storage devices)");
    def_field(cls, "average_battery_level_percent", &S::average_battery_level_percent,
              "Average battery level percentage (for battery-powered devices)");
    def_field(cls, "average_cpu_usage_percent", &S::average_cpu_usage_percent, "Average CPU usage percentage");
    def_field(cls, "average_memory_usage_percent", &S::average_memory_usage_percent, "Average memory usage percentage");
    def_field(cls, "average_temperature_celsius", &S::average_temperature_celsius, "Average temperature in Celsius");
    def_field(cls, "total_error_count", &S::total_error_count, "Total error count across all devices");
    def_field(cls, "average_throughput", &S::average_throughput, "Average throughput across all devices");
    def_field(cls, "average_uptime_seconds", &S::average_uptime_seconds, "Average uptime in seconds");
  });
}

nb::handle resource_pool_manager_type() {
  return define_once<TALQResourcePoolManager>([](nb::handle scope) {
    // Only the default constructor is exposed to Python.
    nb::class_<TALQResourcePoolManager> cls(scope, "TALQResourcePoolManager", nb::is_final(),
                                            "TALQResourcePoolManager()\n--\n\n"
                                            "Resource pool manager for managing multiple resource pools");
    def_init(cls, "TALQResourcePoolManager");
  });
}

nb::handle resource_pool_type() {
  return define_once<TALQResourcePool>([](nb::handle scope) {
    // No methods or constructor are added in this function, so the temporary class_ object needs
    // no name.
    nb::class_<TALQResourcePool>(scope, "TALQResourcePool", nb::is_final(),
                                 "Resource pool for managing multiple similar devices");
  });
}

}  // namespace talq::py
