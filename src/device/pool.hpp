// Resource pool records: how a pool is set up, a snapshot of its statistics
// (with the nested connection-pool figures), a pool and a manager of pools.
// Plain records that callers fill and read; nothing in the system fills a
// pool or computes its statistics. Any thread, one writer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "device/record.hpp"
#include "device/kinds.hpp"

namespace talq {

struct TALQResourcePoolConfig {
  std::string name = "default_pool";
  TALQDeviceType device_type = TALQDeviceType::CPU;
  std::size_t max_concurrent_allocations = 10;
  std::uint64_t allocation_timeout_secs = 60;
  std::uint64_t health_check_interval_secs = 30;
};

struct TALQConnectionPoolStatistics {
  std::size_t total_connections = 0;
  std::size_t active_connections = 0;
  std::size_t idle_connections = 0;
  std::size_t unhealthy_connections = 0;
  std::size_t available_slots = 0;
  std::uint64_t total_successful_operations = 0;
  std::uint64_t total_failed_operations = 0;
  double average_response_time_ms = 0;
  std::uint64_t health_check_interval_secs = 0;
  std::uint64_t last_health_check_secs = 0;
};

struct TALQResourcePoolStatistics {
  std::size_t total_devices = 0;
  std::size_t available_devices = 0;
  std::size_t allocated_devices = 0;
  double utilization_rate = 0;
  std::size_t total_compute_units = 0;
  double total_memory_gb = 0;
  double total_storage_gb = 0;
  double total_bandwidth_gbps = 0;
  double average_health_score = 0;
  TALQDeviceType device_type = TALQDeviceType::CPU;
  std::optional<TALQConnectionPoolStatistics> connection_pool_stats;
  std::map<TALQDeviceStatus, std::size_t> status_distribution;
  double average_response_time_ms = 0;
  double average_network_latency_ms = 0;
  double average_disk_iops = 0;
  double average_battery_level_percent = 0;
  double average_cpu_usage_percent = 0;
  double average_memory_usage_percent = 0;
  double average_temperature_celsius = 0;
  std::uint32_t total_error_count = 0;
  double average_throughput = 0;
  double average_uptime_seconds = 0;
};

// One pool of similar devices. Nothing in the system creates one.
struct TALQResourcePool {
  std::string name;
  std::unordered_map<std::string, std::shared_ptr<TALQDevice>> devices;
  std::shared_ptr<std::unordered_map<std::string, std::string>> allocations;  // allocation id -> device id
  std::size_t max_concurrent_allocations = 0;
  std::uint64_t allocation_timeout_secs = 0;
};

struct TALQResourcePoolManager {
  std::unordered_map<std::string, std::shared_ptr<TALQResourcePool>> pools;
};

}  // namespace talq
