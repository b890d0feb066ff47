// The metrics registry: named metrics of four types, each with its
// configuration, a sliding window of samples and a total count, and the text
// export of all of them.
//
// TALQMetricsRegistry is a handle: copies share one map of metrics, so the
// service context, the observability module and every Python object made
// from a handle see the same content. It is safe to use from any thread. The
// map, each window and each total count have read-write locks of their own;
// the reading operations never pass a poisoned lock on as an error but
// answer a fixed fallback instead.
//
// Writers (code that adds metrics or records samples) fill the data model
// directly: insert into `metrics` under its write lock, then update a
// metric's `window` and `total_count` under theirs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/enum_table.hpp"
#include "base/lock.hpp"

namespace talq {

enum class TALQMetricType : std::uint8_t { Counter, Gauge, Histogram, Summary };
inline constexpr std::array<std::string_view, 4> kMetricTypeNames = {"Counter", "Gauge", "Histogram", "Summary"};
static_assert(covers_enum<TALQMetricType::Summary>(kMetricTypeNames));

struct TALQMetricSample {
  std::vector<std::pair<std::string, std::string>> labels;
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  double value = 0;
};

struct TALQMetricConfig {
  std::string name;
  std::string help;
  TALQMetricType metric_type = TALQMetricType::Counter;
  // Kept with the description; the export does not use them.
  std::string unit;
  std::string namespace_name;
  std::uint64_t window_size_secs = 300;
  std::uint64_t bucket_size_secs = 10;
  std::uint64_t max_samples = 0;
};

// Samples in window order: every bucket from front to back, then the bucket
// being filled.
struct TALQSlidingWindow {
  std::deque<std::vector<TALQMetricSample>> buckets;
  std::vector<TALQMetricSample> current_bucket;
  std::uint64_t window_size_secs = 300;
  std::uint64_t bucket_size_secs = 10;
  std::uint64_t current_bucket_start = 0;
};

struct TALQWindowStats {
  std::uint64_t count = 0;
  double sum = 0, min = 0, max = 0, mean = 0, p50 = 0, p90 = 0, p95 = 0, p99 = 0;
};

// Statistics of the window's sample values (all zero for an empty window).
// Percentiles interpolate linearly between the two nearest ranks.
TALQWindowStats window_stats(const TALQSlidingWindow& window);
// The same, reusing `scratch` for the sorted values.
TALQWindowStats window_stats(const TALQSlidingWindow& window, std::vector<double>& scratch);

struct TALQMetric {
  explicit TALQMetric(TALQMetricConfig config) : config(std::move(config)) {}

  TALQMetricConfig config;
  PoisonableRwLock<TALQSlidingWindow> window;
  PoisonableRwLock<std::uint64_t> total_count;
};

using TALQMetricMap = std::map<std::string, std::shared_ptr<TALQMetric>, std::less<>>;

class TALQMetricsRegistry {
 public:
  TALQMetricsRegistry() : metrics(std::make_shared<PoisonableRwLock<TALQMetricMap>>()) {}

  std::size_t get_metric_count() const;
  std::vector<std::string> get_all_metric_names() const;
  // The total count of the named metric, whatever its type.
  std::optional<double> get_metric_value(std::string_view name) const;
  std::string export_prometheus() const;

  // Shared by every copy of the registry.
  std::shared_ptr<PoisonableRwLock<TALQMetricMap>> metrics;
};

}  // namespace talq
