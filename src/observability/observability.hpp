// Observability settings, the exported data record and the observability
// module object. Plain values without locks of their own: whoever shares
// one must not change it while another thread reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "observability/metrics.hpp"
#include "observability/tracer.hpp"

namespace talq {

struct TALQObservabilityConfig {
  bool tracing_enabled = true;
  bool metrics_enabled = true;
  double tracing_sampling_rate = 0.1;
  std::string tracing_sampling_strategy = "rate";
  std::uint64_t metrics_window_size_secs = 300;
  std::uint64_t metrics_bucket_size_secs = 10;

  static bool is_valid_sampling_rate(double rate) { return rate >= 0.0 && rate <= 1.0; }
  // Stores the rate when it lies in 0.0..1.0 (NaN does not); false otherwise.
  bool set_tracing_sampling_rate(double rate);

  // TALQObservabilityConfig { tracing_enabled: true, ... }
  std::string debug() const;
};

struct TALQObservabilityData {
  std::string metrics;
  std::uint64_t active_traces = 0;
  std::uint64_t active_spans = 0;
};

class TALQObservabilityModule {
 public:
  explicit TALQObservabilityModule(TALQObservabilityConfig config, std::shared_ptr<TALQTracer> tracer = nullptr,
                                   std::shared_ptr<TALQMetricsRegistry> metrics_registry = nullptr)
      : config_(std::move(config)), tracer_(std::move(tracer)), metrics_registry_(std::move(metrics_registry)) {}

  const TALQObservabilityConfig& config() const { return config_; }
  const std::shared_ptr<TALQTracer>& tracer() const { return tracer_; }
  const std::shared_ptr<TALQMetricsRegistry>& metrics_registry() const { return metrics_registry_; }

  // "ObservabilityModule with config: " and the configuration's debug text.
  std::string get_metrics() const;

 private:
  TALQObservabilityConfig config_;
  std::shared_ptr<TALQTracer> tracer_;
  std::shared_ptr<TALQMetricsRegistry> metrics_registry_;
};

}  // namespace talq
