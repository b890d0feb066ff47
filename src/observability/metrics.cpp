/*
 * Computes summary statistics of a metric's sliding window, and answers the registry's read
 * queries and its text export. window_stats flattens a window's samples into one vector, sorts it
 * and derives the count, sum, extremes, mean and interpolated percentiles. export_prometheus runs
 * that for each non-counter metric while it holds the map's read lock, and writes HELP, TYPE and
 * value lines through the escaping helpers. Reads that reach a metric take the map lock before the
 * metric's own lock. A lock that cannot be taken yields a fallback value rather than an error.
 */
#include "observability/metrics.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/float_text.hpp"

namespace talq {
namespace {

// Needs a non-empty ascending vector and p in 0..1, and interpolates between the two ranks around
// (size - 1) * p. For {10, 20, 30, 40} and p = 0.5 the position is 1.5, so the result is 0.5 * 20
// + 0.5 * 30 = 25. A whole-number position, as for any p on a single value, returns that element
// directly.
double percentile(const std::vector<double>& sorted, double p) {
  const double position = static_cast<double>(sorted.size() - 1) * p;
  const double lower = std::floor(position);
  const double upper = std::ceil(position);
  const auto lo = static_cast<std::size_t>(lower);
  const auto hi = static_cast<std::size_t>(upper);
  if (lo == hi) return sorted[lo];
  const double weight = position - lower;
  return (1.0 - weight) * sorted[lo] + weight * sorted[hi];
}

// Ascending and stable: a value moves before another only when it compares
// less, so a NaN stays where it is relative to its neighbours. Small windows
// are sorted in place without the merge sort's buffer.
void stable_sort_values(std::vector<double>& values) {
  // Above 32 values the library's stable sort is used, with the same strict less-than as the
  // insertion loop below, so both paths give one order.
  if (values.size() > 32) {
    std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
    return;
  }
  for (std::size_t i = 1; i < values.size(); ++i) {
    const double v = values[i];
    std::size_t j = i;
    // Shifts larger elements right until v's slot is found; an equal value stops the shift, which
    // keeps equal elements in input order.
    for (; j > 0 && v < values[j - 1]; --j) values[j] = values[j - 1];
    values[j] = v;
  }
}

// Names and help texts as the text format writes them: a backslash as "\\"
// and a line feed as "\n", so that a metric always stays on its own lines
// whatever text a caller gave it. Ordinary texts are copied unchanged.
void append_escaped(std::string& out, std::string_view text) {
  // run marks the start of the text not yet copied, and each escaped character flushes it. For a,
  // line feed, b the output gets a, then backslash and n, then b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n') continue;
    out.append(text, run, i - run);
    out += c == '\n' ? "\\n" : "\\\\";
    run = i + 1;
  }
  // Copies the tail after the last escaped character, or the whole text when none occurred.
  out.append(text, run, std::string_view::npos);
}

// One sample line: the escaped name, the suffix as given and not escaped, a space, the value in
// the plain float layout and a line feed.
void append_line(std::string& out, std::string_view name, std::string_view suffix, double value) {
  append_escaped(out, name);
  out += suffix;
  out += ' ';
  append_float(out, value, FloatLayout::Plain);
  out += '\n';
}

}  // namespace

// Uses a fresh vector; a caller computing many windows passes its own to keep its capacity.
TALQWindowStats window_stats(const TALQSlidingWindow& window) {
  std::vector<double> values;
  return window_stats(window, values);
}

TALQWindowStats window_stats(const TALQSlidingWindow& window, std::vector<double>& values) {
  // Clearing first keeps a previous window's values out of these statistics.
  values.clear();
  for (const auto& bucket : window.buckets) {
    for (const auto& sample : bucket) values.push_back(sample.value);
  }
  for (const auto& sample : window.current_bucket) values.push_back(sample.value);
  TALQWindowStats stats;
  // An empty window returns the all-zero statistics, which also keeps percentile away from an
  // empty vector.
  if (values.empty()) return stats;

  stable_sort_values(values);
  stats.count = values.size();
  for (double v : values) stats.sum += v;
  // After the sort the extremes are the first and last values.
  stats.min = values.front();
  stats.max = values.back();
  stats.mean = stats.sum / static_cast<double>(stats.count);
  stats.p50 = percentile(values, 0.5);
  stats.p90 = percentile(values, 0.9);
  stats.p95 = percentile(values, 0.95);
  stats.p99 = percentile(values, 0.99);
  return stats;
}

std::size_t TALQMetricsRegistry::get_metric_count() const {
  auto map = metrics->read_safe("metrics registry for count");
  // A lock that cannot be taken answers 0, the same as an empty registry.
  return map ? (*map)->size() : 0;
}

std::vector<std::string> TALQMetricsRegistry::get_all_metric_names() const {
  std::vector<std::string> names;
  auto map = metrics->read_safe("metrics registry for names");
  if (!map) return names;
  names.reserve((*map)->size());
  // Names come out in the map's key order.
  for (const auto& [name, metric] : **map) names.push_back(name);
  return names;
}

std::optional<double> TALQMetricsRegistry::get_metric_value(std::string_view name) const {
  std::shared_ptr<TALQMetric> metric;
  {
    auto map = metrics->read_safe("metrics registry");
    if (!map) return std::nullopt;
    auto it = (*map)->find(name);
    if (it == (*map)->end()) return std::nullopt;
    // Copying the shared pointer keeps the metric alive after the map lock is released at the end
    // of this block, so the total is read without holding both locks.
    metric = it->second;
  }
  auto total = metric->total_count.read_safe("total count value");
  // A lock that cannot be taken gives 0.0, while an unknown name gives no value.
  return total ? static_cast<double>(**total) : 0.0;
}

std::string TALQMetricsRegistry::export_prometheus() const {
  std::string out;
  auto map = metrics->read_safe("metrics registry for export");
  // The error text is returned in place of the export.
  if (!map) return "# Error: Failed to acquire metrics registry lock";

  // One allocation for the whole text: the lines are short and predictable.
  std::size_t estimate = 0;
  for (const auto& [name, metric] : **map) {
    const bool histogram = metric->config.metric_type == TALQMetricType::Histogram;
    // A histogram writes eleven lines (HELP, TYPE and nine values) and other types write three;
    // each line is counted as the name plus 24 characters, and the help text is added once.
    estimate += (histogram ? 11 : 3) * (name.size() + 24) + metric->config.help.size();
  }
  out.reserve(estimate);

  std::vector<double> scratch;
  for (const auto& [name, metric] : **map) {
    const TALQMetricType type = metric->config.metric_type;
    out += "# HELP ";
    append_escaped(out, name);
    out += ' ';
    append_escaped(out, metric->config.help);
    out += "\n# TYPE ";
    append_escaped(out, name);
    out += ' ';
    // The enum value indexes the name table directly; the static_assert in the header ties the
    // table to the enum.
    out += kMetricTypeNames[static_cast<std::size_t>(type)];
    out += '\n';

    if (type == TALQMetricType::Counter) {
      // A counter prints its total; its window statistics would go unused.
      auto total = metric->total_count.read_safe("total count");
      append_escaped(out, name);
      out += ' ';
      // If the lock cannot be taken the line prints 0.
      fmt::format_to(std::back_inserter(out), "{}", total ? **total : 0);
      out += '\n';
    } else {
      TALQWindowStats stats;
      // If the window lock cannot be taken, stats stay at zero; scratch is reused across every
      // metric of this export.
      if (auto window = metric->window.read_safe("sliding window stats")) stats = window_stats(**window, scratch);
      if (type == TALQMetricType::Histogram) {
        append_escaped(out, name);
        fmt::format_to(std::back_inserter(out), "_count {}\n", stats.count);
        append_line(out, name, "_sum", stats.sum);
        append_line(out, name, "_min", stats.min);
        append_line(out, name, "_max", stats.max);
        append_line(out, name, "_avg", stats.mean);
        append_line(out, name, "_p50", stats.p50);
        append_line(out, name, "_p90", stats.p90);
        append_line(out, name, "_p95", stats.p95);
        append_line(out, name, "_p99", stats.p99);
      } else {
        // Gauges and summaries both print only the window's mean, with no suffix.
        append_line(out, name, "", stats.mean);
      }
    }
    // A blank line ends each metric's block.
    out += '\n';
  }
  return out;
}

}  // namespace talq
