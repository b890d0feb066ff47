// Python classes of the observability settings, the data record and the
// module object.
#include "observability/observability.hpp"
#include "py/toolkit.hpp"

namespace talq::py {

nb::handle observability_config_type() {
  return define_once<TALQObservabilityConfig>([](nb::handle scope) {
    nb::class_<TALQObservabilityConfig> cls(
        scope, "TALQObservabilityConfig", nb::is_final(),
        "TALQObservabilityConfig()\n--\n\n"
        "Configuration for the observability module.\n\n"
        "Tracing and metrics switches, the tracing sampling rate (0.0 to 1.0) and strategy, and the metrics "
        "window and bucket sizes in seconds.");
    def_init(cls, "TALQObservabilityConfig");
    using C = TALQObservabilityConfig;
    // Each setter converts through a checked helper before assigning, so a wrong type raises
    // TypeError naming the attribute and leaves the field unchanged.
    def_get_set(
        cls, "tracing_enabled", [](const C& self) { return self.tracing_enabled; },
        [](C& self, nb::handle value) { self.tracing_enabled = checked_bool(value, "tracing_enabled"); });
    // Only real bools are accepted, so assigning 1 raises TypeError.
    def_get_set(
        cls, "metrics_enabled", [](const C& self) { return self.metrics_enabled; },
        [](C& self, nb::handle value) { self.metrics_enabled = checked_bool(value, "metrics_enabled"); });
    def_get_set(
        cls, "tracing_sampling_rate", [](const C& self) { return self.tracing_sampling_rate; },
        [](C& self, nb::handle value) {
          // Two steps: checked_double rejects a non-number with TypeError, then the range check
          // rejects values such as 1.5, -0.1 or NaN with ValueError. An int such as 1 is accepted
          // as 1.0.
          if (!self.set_tracing_sampling_rate(checked_double(value, "tracing_sampling_rate"))) {
            raise(PyExc_ValueError, "Tracing sampling rate must be between 0.0 and 1.0");
          }
        });
    def_get_set(
        cls, "tracing_sampling_strategy", [](const C& self) { return self.tracing_sampling_strategy; },
        [](C& self, nb::handle value) {
          // Any str is accepted; the text is not checked against a set of strategies.
          self.tracing_sampling_strategy = checked_str(value, "tracing_sampling_strategy");
        });
    def_get_set(
        cls, "metrics_window_size_secs", [](const C& self) { return self.metrics_window_size_secs; },
        [](C& self, nb::handle value) {
          // Converted by checked_int for the unsigned 64-bit field; the window and bucket sizes
          // are not checked against each other.
          self.metrics_window_size_secs = checked_int<std::uint64_t>(value, "metrics_window_size_secs");
        });
    def_get_set(
        cls, "metrics_bucket_size_secs", [](const C& self) { return self.metrics_bucket_size_secs; },
        [](C& self, nb::handle value) {
          self.metrics_bucket_size_secs = checked_int<std::uint64_t>(value, "metrics_bucket_size_secs");
        });
  });
}

nb::handle observability_data_type() {
  return define_once<TALQObservabilityData>([](nb::handle scope) {
    using D = TALQObservabilityData;
    nb::class_<D> cls(scope, "TALQObservabilityData", nb::is_final(),
                      "TALQObservabilityData(metrics, active_traces, active_spans)\n--\n\n"
                      "Exported observability data structure.\n\n"
                      "A metrics export text with the numbers of active traces and spans.");
    def_init(
        cls, "TALQObservabilityData",
        [](D* self, nb::handle metrics, nb::handle active_traces, nb::handle active_spans) {
          // All three arguments are converted before the placement new, so a bad argument raises
          // before any object is constructed in self.
          std::string text = checked_str(metrics, "metrics");
          const auto traces = checked_int<std::uint64_t>(active_traces, "active_traces");
          const auto spans = checked_int<std::uint64_t>(active_spans, "active_spans");
          new (self) D{std::move(text), traces, spans};
        },
        "metrics", "active_traces", "active_spans");
    // These three getters return copies of the fields and bind no docstring.
    def_method(
        cls, "get_metrics", [](const D& self) { return self.metrics; }, nullptr);
    def_method(
        cls, "get_active_traces", [](const D& self) { return self.active_traces; }, nullptr);
    def_method(
        cls, "get_active_spans", [](const D& self) { return self.active_spans; }, nullptr);
  });
}

nb::handle observability_module_type() {
  return define_once<TALQObservabilityModule>([](nb::handle scope) {
    nb::class_<TALQObservabilityModule> cls(scope, "TALQObservabilityModule", nb::is_final(),
                                            "Main observability module for TALQ.\n\n"
                                            "Its configuration with an optional tracer and metrics registry. Not "
                                            "constructible from Python.");
    // Returns the configuration's debug text, not a metrics export. No constructor is bound, so
    // instances come only from native code.
    def_method(cls, "get_metrics", &TALQObservabilityModule::get_metrics, "The module's configuration as debug text.");
  });
}

}  // namespace talq::py
