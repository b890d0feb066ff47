/*
 * Validates and stores the tracing sampling rate, renders the settings as one line of debug text,
 * and wraps that text for the observability module.
 */
#include "observability/observability.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/float_text.hpp"

namespace talq {

bool TALQObservabilityConfig::set_tracing_sampling_rate(double rate) {
  // A NaN fails both comparisons and is rejected; a rejected rate leaves the stored one unchanged.
  if (!is_valid_sampling_rate(rate)) return false;
  tracing_sampling_rate = rate;
  return true;
}

std::string TALQObservabilityConfig::debug() const {
  std::string out = "TALQObservabilityConfig { tracing_enabled: ";
  out += tracing_enabled ? "true" : "false";
  out += ", metrics_enabled: ";
  out += metrics_enabled ? "true" : "false";
  out += ", tracing_sampling_rate: ";
  append_float(out, tracing_sampling_rate, FloatLayout::Debug);
  out += ", tracing_sampling_strategy: ";
  append_debug_quoted(out, tracing_sampling_strategy);
  // The doubled brace is fmt's escape for a literal closing brace.
  fmt::format_to(std::back_inserter(out), ", metrics_window_size_secs: {}, metrics_bucket_size_secs: {} }}",
                 metrics_window_size_secs, metrics_bucket_size_secs);
  return out;
}

std::string TALQObservabilityModule::get_metrics() const {
  return "ObservabilityModule with config: " + config_.debug();
}

}  // namespace talq
