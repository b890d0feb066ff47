// Resource scheduling descriptors: a resource request with its scheduling
// preferences (weights, affinity rules, service-level class), an allocation
// with its expiry, and the result of a device discovery. Plain values that
// callers build and read; no scheduler evaluates them. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "device/capabilities.hpp"
#include "device/record.hpp"
#include "device/kinds.hpp"
#include "base/system_time.hpp"

namespace talq {

struct TALQResourceWeights {
  double compute_weight = 1.0;
  double memory_weight = 1.0;
  double storage_weight = 1.0;
  double bandwidth_weight = 1.0;

  // "TALQResourceWeights(compute: 1, memory: 1, storage: 1, bandwidth: 1)":
  // shortest round-trip decimals, never an exponent.
  std::string text() const;
};

struct TALQAffinityRules {
  std::unordered_map<std::string, std::string> required_labels;
  std::unordered_map<std::string, std::string> preferred_labels;
  std::unordered_map<std::string, std::string> forbidden_labels;

  // "TALQAffinityRules(required: 0, preferred: 0, forbidden: 0)"
  std::string text() const;
};

struct TALQResourceRequest {
  std::string request_id;
  TALQDeviceType device_type = TALQDeviceType::CPU;
  TALQDeviceCapabilities required_capabilities;
  std::uint8_t priority = 5;
  std::uint64_t timeout_secs = 60;
  std::optional<TALQRequestSlaClass> sla_class;
  std::optional<TALQResourceWeights> resource_weights;
  std::optional<TALQAffinityRules> affinity;
  std::optional<TALQAffinityRules> anti_affinity;

  // "TALQResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)"
  std::string text() const;
};

class TALQResourceAllocation {
 public:
  // Starts at `now` and expires timeout_secs later; fails with InvalidInput
  // when that expiry is past the last representable time.
  static TALQResult<TALQResourceAllocation> create(std::string allocation_id, std::string device_id,
                                                   std::string device_name, TALQResourceRequest request,
                                                   TALQSystemTime now);

  const std::string& allocation_id() const { return allocation_id_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& device_name() const { return device_name_; }
  const TALQResourceRequest& request() const { return request_; }
  TALQSystemTime allocated_at() const { return allocated_at_; }
  TALQSystemTime expires_at() const { return expires_at_; }

  bool is_expired(TALQSystemTime now) const { return now > expires_at_; }
  // Whole seconds until the expiry, truncated toward zero; negative after it.
  std::int64_t remaining_time(TALQSystemTime now) const { return whole_seconds_between(now, expires_at_); }

  // "TALQResourceAllocation(id: a, device: n (d), expires: 2025-03-01 12:00:05.250 UTC)"
  std::string text() const;

 private:
  TALQResourceAllocation() = default;

  std::string allocation_id_;
  std::string device_id_;
  std::string device_name_;
  TALQResourceRequest request_;
  TALQSystemTime allocated_at_;
  TALQSystemTime expires_at_;
};

struct TALQDiscoveryResult {
  std::vector<TALQDevice> discovered_devices;
  std::vector<TALQDevice> updated_devices;
  std::vector<std::string> removed_devices;
  std::uint64_t total_devices = 0;

  // "TALQDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)"
  std::string text() const;
};

}  // namespace talq
