// Text export of a registry holding 10,000 metrics of one type, each window
// holding 10 samples over two buckets. Compare with
// bench/observability.py, which runs this binary beside a Python peer.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
//   cmake --build build/bench --target metrics_export_bench && build/bench/metrics_export_bench
#include <benchmark/benchmark.h>

#include <string>

#include "observability/metrics.hpp"

namespace {

using namespace talq;

constexpr int kMetrics = 10'000;
constexpr int kSamples = 10;

// Fills the registry's map directly through write_safe guards rather than by recording samples, so
// every metric has the same shape: five samples in one older bucket, five in current_bucket, and a
// total count of i*3.
TALQMetricsRegistry make_registry(TALQMetricType type) {
  TALQMetricsRegistry registry;
  auto map = registry.metrics->write_safe("bench");
  for (int i = 0; i < kMetrics; ++i) {
    const std::string name = "talq_bench_metric_" + std::to_string(i);
    auto metric =
        std::make_shared<TALQMetric>(TALQMetricConfig{.name = name, .help = "A benchmark metric", .metric_type = type});
    {
      // The enclosing block releases the window and total_count guards before the metric is moved
      // into the map.
      auto window = metric->window.write_safe("bench");
      std::vector<TALQMetricSample> older, current;
      for (int s = 0; s < kSamples; ++s) {
        // Values repeat every 97 metrics: metric 5, sample 3 holds 5*1.25 + 3*0.5 = 7.75, and
        // metric 97 starts again at 0.
        TALQMetricSample sample{{}, 0, (i % 97) * 1.25 + s * 0.5};
        (s < kSamples / 2 ? older : current).push_back(sample);
      }
      (*window)->buckets.push_back(std::move(older));
      (*window)->current_bucket = std::move(current);
      **metric->total_count.write_safe("bench") = static_cast<std::uint64_t>(i) * 3;
    }
    (*map)->emplace(name, std::move(metric));
  }
  return registry;
}

void export_registry(benchmark::State& state, TALQMetricType type) {
  // The registry is built once, outside the timed loop, so only the export is measured.
  const TALQMetricsRegistry registry = make_registry(type);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = registry.export_prometheus();
    // Only the last export's size survives the loop and is reported as the bytes counter.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["metrics"] = kMetrics;
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The three cases build the same registry and differ only in metric_type.
void BM_ExportCounters(benchmark::State& state) { export_registry(state, TALQMetricType::Counter); }
void BM_ExportGauges(benchmark::State& state) { export_registry(state, TALQMetricType::Gauge); }
void BM_ExportHistograms(benchmark::State& state) { export_registry(state, TALQMetricType::Histogram); }

BENCHMARK(BM_ExportCounters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportGauges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportHistograms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
