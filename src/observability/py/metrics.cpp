// Python classes of the metrics registry. A registry made in Python is empty:
// metrics are added by native code only.
#include "observability/metrics.hpp"
#include "observability/py/observability_py.hpp"
#include "py/toolkit.hpp"

namespace talq::py {

nb::handle metrics_registry_type() {
  return define_once<TALQMetricsRegistry>([](nb::handle scope) {
    using R = TALQMetricsRegistry;
    nb::class_<R> cls(scope, "TALQMetricsRegistry", nb::is_final(),
                      "TALQMetricsRegistry()\n--\n\nMetrics registry to manage multiple metrics");
    // A registry built here starts with its own empty map, shared only with copies of that
    // registry.
    def_init(cls, "TALQMetricsRegistry");
    def_method(cls, "get_metric_count", &R::get_metric_count, "Get metric count from Python");
    def_method(
        cls, "get_metric_value",
        [](const R& self, nb::handle name) { return self.get_metric_value(checked_str(name, "name")); },
        "Get a metric's current value by name from Python", "name");
    // Returns the whole export text; a registry lock that cannot be taken yields the error text,
    // not an exception.
    def_method(cls, "export_prometheus", &R::export_prometheus, "Export metrics in Prometheus format from Python");
    def_method(cls, "get_all_metric_names", &R::get_all_metric_names, "Get all metric names from Python");
  });
}

nb::handle metric_type_enum_type() {
  // The Python member names come from the same table that the export prints as metric types.
  return define_unit_enum<TALQMetricType>("TALQMetricType", kMetricTypeNames, "Metric types supported");
}

nb::handle metric_config_type() {
  return define_once<TALQMetricConfig>([](nb::handle scope) {
    // This type and the two below are registered as types only, with no constructor or attributes
    // bound.
    nb::class_<TALQMetricConfig>(scope, "TALQMetricConfig", nb::is_final(), "Metric configuration");
  });
}

nb::handle metric_sample_type() {
  return define_once<TALQMetricSample>([](nb::handle scope) {
    nb::class_<TALQMetricSample>(scope, "TALQMetricSample", nb::is_final(), "A single metric sample");
  });
}

nb::handle metric_type() {
  return define_once<TALQMetric>([](nb::handle scope) {
    nb::class_<TALQMetric>(scope, "TALQMetric", nb::is_final(), "A single metric with sliding window aggregation");
  });
}

}  // namespace talq::py
