/*
 * Checks the number text used in metric output, the metrics registry and the observability
 * config's debug text. The registry tests cover Prometheus-style export, reads of counts, names
 * and values, window statistics, and the fallbacks when a lock is poisoned. The add_metric helper
 * writes samples straight into a metric's window and total count and then puts the metric in the
 * registry's shared map, so each test controls every value. Tests compare whole export strings, so
 * any change to line order, spacing or number form fails them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/poison_lock.hpp"
#include "observability/metrics.hpp"
#include "base/float_text.hpp"
#include "observability/observability.hpp"

namespace talq {
namespace {

using talq::testing::poison;

// Every list but the last becomes a closed bucket, in order, and the last becomes the current
// bucket; an empty outer list leaves the window as constructed. Each sample sets only its value.
// The metric is stored under its name, replacing any earlier entry, and is returned so a test can
// edit its config or poison its locks.
std::shared_ptr<TALQMetric> add_metric(TALQMetricsRegistry& registry, std::string name, TALQMetricType type,
                                       std::vector<std::vector<double>> buckets, std::uint64_t total = 0) {
  auto metric =
      std::make_shared<TALQMetric>(TALQMetricConfig{.name = name, .help = name + " help", .metric_type = type});
  {
    auto window = metric->window.write_safe("test");
    // The last list is the bucket being filled.
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      std::vector<TALQMetricSample> samples;
      for (double v : buckets[i]) samples.push_back({{}, 0, v});
      if (i + 1 == buckets.size()) {
        (*window)->current_bucket = std::move(samples);
      } else {
        (*window)->buckets.push_back(std::move(samples));
      }
    }
    **metric->total_count.write_safe("test") = total;
  }
  (**registry.metrics->write_safe("test"))[name] = metric;
  return metric;
}

// Both helpers render one double into a fresh string through append_float, in the plain or the
// debug layout.
std::string plain(double v) {
  std::string out;
  append_float(out, v, FloatLayout::Plain);
  return out;
}

std::string debug(double v) {
  std::string out;
  append_float(out, v, FloatLayout::Debug);
  return out;
}

// Plain never uses an exponent and writes whole numbers without a fraction. Debug adds .0 to whole
// numbers and uses an exponent for 1e20, 1e-7 and 0.00005, while 0.0001 stays positional. NaN and
// the infinities print alike in both.
TEST(NumberText, PlainAndDebugForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* plain;
    const char* debug;
  } cases[] = {
      {3, "3", "3.0"},
      {4.6, "4.6", "4.6"},
      {0.1, "0.1", "0.1"},
      {0, "0", "0.0"},
      {-2.5, "-2.5", "-2.5"},
      {1e20, "100000000000000000000", "1e20"},
      {1e-7, "0.0000001", "1e-7"},
      {0.0001, "0.0001", "0.0001"},
      {0.00005, "0.00005", "5e-5"},
      {1.5e-5, "0.000015", "1.5e-5"},
      {123456.789, "123456.789", "123456.789"},
      {4.96, "4.96", "4.96"},
      {nan, "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain(c.value), c.plain) << c.plain;
    EXPECT_EQ(debug(c.value), c.debug) << c.debug;
  }
}

TEST(MetricsRegistry, EmptyRegistry) {
  TALQMetricsRegistry registry;
  EXPECT_EQ(registry.get_metric_count(), 0u);
  EXPECT_TRUE(registry.get_all_metric_names().empty());
  EXPECT_EQ(registry.get_metric_value("anything"), std::nullopt);
  EXPECT_EQ(registry.export_prometheus(), "");
}

TEST(MetricsRegistry, HistogramExportInAnyBuckets) {
  TALQMetricsRegistry registry;
  add_metric(registry, "lat", TALQMetricType::Histogram, {{4, 1}, {}, {5, 2}, {3}});
  EXPECT_EQ(registry.export_prometheus(),
            "# HELP lat lat help\n"
            "# TYPE lat Histogram\n"
            "lat_count 5\n"
            "lat_sum 15\n"
            "lat_min 1\n"
            "lat_max 5\n"
            "lat_avg 3\n"
            "lat_p50 3\n"
            "lat_p90 4.6\n"
            "lat_p95 4.8\n"
            "lat_p99 4.96\n"
            "\n");
}

// With one sample every statistic equals it. With none, every statistic and the summary's value
// are written as 0 rather than left out.
TEST(MetricsRegistry, SingleAndEmptyWindows) {
  TALQMetricsRegistry one;
  add_metric(one, "h", TALQMetricType::Histogram, {{10}});
  EXPECT_EQ(one.export_prometheus(),
            "# HELP h h help\n# TYPE h Histogram\nh_count 1\nh_sum 10\nh_min 10\nh_max 10\nh_avg 10\n"
            "h_p50 10\nh_p90 10\nh_p95 10\nh_p99 10\n\n");

  TALQMetricsRegistry empty;
  add_metric(empty, "h", TALQMetricType::Histogram, {});
  add_metric(empty, "s", TALQMetricType::Summary, {});
  EXPECT_EQ(empty.export_prometheus(),
            "# HELP h h help\n# TYPE h Histogram\nh_count 0\nh_sum 0\nh_min 0\nh_max 0\nh_avg 0\n"
            "h_p50 0\nh_p90 0\nh_p95 0\nh_p99 0\n\n"
            "# HELP s s help\n# TYPE s Summary\ns 0\n\n");
}

// A counter exports its total count, 42. A gauge and a summary export the mean of their window: (1
// + 2) / 2 = 1.5 and (0.5 + 0.25) / 2 = 0.375.
TEST(MetricsRegistry, CounterGaugeSummaryAndReads) {
  TALQMetricsRegistry registry;
  add_metric(registry, "c", TALQMetricType::Counter, {{1, 2}}, 42);
  add_metric(registry, "g", TALQMetricType::Gauge, {{1}, {2}}, 7);
  add_metric(registry, "s", TALQMetricType::Summary, {{0.5, 0.25}});
  EXPECT_EQ(registry.export_prometheus(),
            "# HELP c c help\n# TYPE c Counter\nc 42\n\n"
            "# HELP g g help\n# TYPE g Gauge\ng 1.5\n\n"
            "# HELP s s help\n# TYPE s Summary\ns 0.375\n\n");
  EXPECT_EQ(registry.get_metric_count(), 3u);
  EXPECT_EQ(registry.get_all_metric_names(), (std::vector<std::string>{"c", "g", "s"}));
  // The total count, not the window mean, whatever the type.
  EXPECT_EQ(registry.get_metric_value("g"), 7.0);
  EXPECT_EQ(registry.get_metric_value("c"), 42.0);

  // Copies share the one map.
  TALQMetricsRegistry copy = registry;
  add_metric(copy, "late", TALQMetricType::Counter, {});
  // The insert through the copy raises the original's count from 3 to 4.
  EXPECT_EQ(registry.get_metric_count(), 4u);
}

// A NaN sample is still counted and spreads into the sum, and computing the statistics does not
// throw.
TEST(MetricsRegistry, NotANumberSamplesDoNotBreakTheStatistics) {
  TALQSlidingWindow window;
  for (double v : {3.0, std::nan(""), 1.0, 2.0}) window.current_bucket.push_back({{}, 0, v});
  const TALQWindowStats stats = window_stats(window);
  EXPECT_EQ(stats.count, 4u);
  EXPECT_TRUE(std::isnan(stats.sum));
}

// A poisoned per-metric lock only affects what is read through that lock. The counter reads and
// exports 0. The histogram's value still comes from its intact total count, 3, while its
// statistics fall back to zeros.
TEST(MetricsRegistry, PoisonedLocksGiveTheFallbacks) {
  TALQMetricsRegistry registry;
  auto counter = add_metric(registry, "c", TALQMetricType::Counter, {}, 5);
  auto histogram = add_metric(registry, "h", TALQMetricType::Histogram, {{1, 2, 3}}, 3);
  poison(counter->total_count);
  poison(histogram->window);
  EXPECT_EQ(registry.get_metric_value("c"), 0.0);
  EXPECT_EQ(registry.get_metric_value("h"), 3.0);
  EXPECT_EQ(registry.export_prometheus(),
            "# HELP c c help\n# TYPE c Counter\nc 0\n\n"
            "# HELP h h help\n# TYPE h Histogram\nh_count 0\nh_sum 0\nh_min 0\nh_max 0\nh_avg 0\n"
            "h_p50 0\nh_p90 0\nh_p95 0\nh_p99 0\n\n");

  // With the registry map itself poisoned, export gives one error line and every read gives its
  // empty result.
  poison(*registry.metrics);
  EXPECT_EQ(registry.export_prometheus(), "# Error: Failed to acquire metrics registry lock");
  EXPECT_EQ(registry.get_metric_count(), 0u);
  EXPECT_TRUE(registry.get_all_metric_names().empty());
  EXPECT_EQ(registry.get_metric_value("c"), std::nullopt);
}

// Rates above 1, below 0 and NaN are refused and leave 0.1 stored, while 1.0 is accepted and
// printed as 1.0. Quote, backslash and line feed in the strategy are escaped in the debug text,
// which get_metrics prefixes with a label.
TEST(ObservabilityConfig, DebugTextAndRateCheck) {
  TALQObservabilityConfig config;
  EXPECT_EQ(config.debug(),
            "TALQObservabilityConfig { tracing_enabled: true, metrics_enabled: true, tracing_sampling_rate: 0.1, "
            "tracing_sampling_strategy: \"rate\", metrics_window_size_secs: 300, metrics_bucket_size_secs: 10 }");

  for (double bad : {1.5, -0.1, std::nan("")}) EXPECT_FALSE(config.set_tracing_sampling_rate(bad));
  EXPECT_EQ(config.tracing_sampling_rate, 0.1);
  EXPECT_TRUE(config.set_tracing_sampling_rate(1.0));
  config.tracing_enabled = false;
  config.tracing_sampling_strategy = "a\"b\\\n";
  config.metrics_bucket_size_secs = 0;
  EXPECT_EQ(TALQObservabilityModule(config).get_metrics(),
            "ObservabilityModule with config: TALQObservabilityConfig { tracing_enabled: false, metrics_enabled: "
            "true, tracing_sampling_rate: 1.0, tracing_sampling_strategy: \"a\\\"b\\\\\\n\", "
            "metrics_window_size_secs: 300, metrics_bucket_size_secs: 0 }");
  config.tracing_sampling_rate = 0.00005;
  EXPECT_NE(config.debug().find("tracing_sampling_rate: 5e-5,"), std::string::npos);
}

TEST(MetricsExport, NamesAndHelpTextsStayOnTheirOwnLines) {
  // A line feed or backslash from a caller is escaped as the text format
  // writes it; ordinary texts export unchanged.
  struct Case {
    std::string name, help, expected;
  };
  const std::vector<Case> cases = {
      {"requests_total", "Requests served: 100% of them, C:/x",
       "# HELP requests_total Requests served: 100% of them, C:/x\n"
       "# TYPE requests_total Counter\nrequests_total 7\n\n"},
      {"evil", "one\n# TYPE evil Gauge\nevil 1e9",
       "# HELP evil one\\n# TYPE evil Gauge\\nevil 1e9\n"
       "# TYPE evil Counter\nevil 7\n\n"},
      {"back\\slash\nname 42", "ends in \\",
       "# HELP back\\\\slash\\nname 42 ends in \\\\\n"
       "# TYPE back\\\\slash\\nname 42 Counter\nback\\\\slash\\nname 42 7\n\n"},
  };
  for (const Case& c : cases) {
    TALQMetricsRegistry registry;
    auto metric = add_metric(registry, c.name, TALQMetricType::Counter, {{}}, 7);
    // Editing the help after insertion still shows in the export, because the registry holds this
    // same shared metric.
    metric->config.help = c.help;
    EXPECT_EQ(registry.export_prometheus(), c.expected) << c.name;
  }
  // The escaped name is used in all nine stat lines, so the output has 2 header lines, 9 stat
  // lines and 1 blank line.
  TALQMetricsRegistry registry;
  add_metric(registry, "lat\nx", TALQMetricType::Histogram, {{1}});
  const std::string text = registry.export_prometheus();
  EXPECT_NE(text.find("lat\\nx_count 1\nlat\\nx_sum 1\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 9 + 1);
}

}  // namespace
}  // namespace talq
