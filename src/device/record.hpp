// TALQDevice: one device that device control knows of (a processor, a GPU,
// the system memory, a storage device, a network interface, or a sensor,
// actuator or custom device a caller describes), with its latest health
// measurements and its allocation.
//
// A plain value: copying it copies every field, the id included, so a copy
// is a second record of the same device. The record never reads a clock;
// operations that stamp `last_seen` take the current time from the caller.
// The id must not change after creation. No lock of its own: the controller
// keeps each registered record behind a lock of its cell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "device/capabilities.hpp"
#include "device/kinds.hpp"
#include "base/system_time.hpp"

namespace talq {

struct TALQDeviceHealthMetrics {
  double cpu_usage_percent = 0;
  double memory_usage_percent = 0;
  double temperature_celsius = 0;
  std::uint64_t throughput = 0;
  double network_latency_ms = 0;
  std::uint64_t disk_iops = 0;
  double battery_level_percent = 0;
  double response_time_ms = 0;
  std::uint64_t uptime_seconds = 0;
  std::uint32_t error_count = 0;

  friend bool operator==(const TALQDeviceHealthMetrics&, const TALQDeviceHealthMetrics&) = default;
};

// A device's tags: insertion order, no two equal, with an index beside the
// list so adding and looking up a tag cost the same however many there are.
class TALQDeviceTags {
 public:
  const std::vector<std::string>& list() const { return list_; }
  void add(std::string_view tag);     // unless an equal tag is present
  bool remove(std::string_view tag);  // true when it was present
  bool contains(std::string_view tag) const { return index_.find(tag) != index_.end(); }

  friend bool operator==(const TALQDeviceTags& tags, const std::vector<std::string>& list) {
    return tags.list_ == list;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::vector<std::string> list_;
  std::unordered_set<std::string, Hash, std::equal_to<>> index_;
};

struct TALQDevice {
  std::string id;
  std::string name;
  TALQDeviceType device_type = TALQDeviceType::CPU;
  TALQDeviceStatus status = TALQDeviceStatus::Unknown;
  TALQDeviceCapabilities capabilities;
  std::optional<std::string> location;
  std::optional<std::string> group;
  TALQDeviceTags tags;
  std::unordered_map<std::string, std::string> metadata;
  std::optional<std::string> allocation_id;
  TALQDeviceHealthMetrics health_metrics;
  TALQSystemTime last_seen;

  // A new record with a fresh UUID v4 id, status Unknown, seen at `now`.
  static TALQDevice create(std::string name, TALQDeviceType type, TALQSystemTime now);

  // A copy whose capabilities are `capabilities` (same id).
  TALQDevice with_capabilities(TALQDeviceCapabilities capabilities) const&;
  TALQDevice with_capabilities(TALQDeviceCapabilities capabilities) &&;

  // Signs of life: each stamps `last_seen` with `now`.
  void set_status(TALQDeviceStatus new_status, TALQSystemTime now);
  void update_health_metrics(const TALQDeviceHealthMetrics& metrics, TALQSystemTime now);
  void increment_error_count(TALQSystemTime now);  // modulo 2^32
  void update_throughput(std::uint64_t value, TALQSystemTime now);
  void update_last_seen(TALQSystemTime now) { last_seen = now; }

  bool is_available() const { return status == TALQDeviceStatus::Available && !allocation_id; }
  bool is_allocated() const { return allocation_id.has_value(); }
  // An Available device without allocation becomes Busy under `id`; false
  // and no change otherwise.
  bool allocate(std::string_view id);
  // Drops the allocation; Busy becomes Available, any other status stays.
  void release();

  void add_tag(std::string_view tag) { tags.add(tag); }               // unless an equal tag is present
  bool remove_tag(std::string_view tag) { return tags.remove(tag); }  // true when present
  bool has_tag(std::string_view tag) const { return tags.contains(tag); }

  // The status score alone.
  std::uint8_t health_score() const { return status_score(status); }
  // The score 0 to 100 of this device's type and status for `metrics`.
  std::uint8_t dynamic_health_score(const TALQDeviceHealthMetrics& metrics) const;
  // Seen less than `timeout_secs` whole seconds before `now`.
  bool is_responsive(std::int64_t timeout_secs, TALQSystemTime now) const;
  // Responsive, scoring above 50 for `metrics`, and neither Error nor Offline.
  bool is_healthy(const TALQDeviceHealthMetrics& metrics, std::int64_t timeout_secs, TALQSystemTime now) const;
};

}  // namespace talq
