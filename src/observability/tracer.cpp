/*
 * Implements the tracer and its span types. start_trace samples a new trace, puts its root span in
 * the open-span table and an empty list in the trace table, and makes the root the thread's
 * current context. start_span_from_context opens a child of the thread's current span, and
 * end_span moves a span from the open table into its trace's list, then points the thread's
 * context at the parent. Attribute and event calls change a span only while it is open, and only
 * under the open-span write lock. A thread-local record of the last trace checked, keyed by tracer
 * serial, lets later child spans skip the trace-table lock.
 */
#include "observability/tracer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "observability/tracing_context.hpp"

namespace talq {
namespace {

// A number for the calling thread, fixed for the life of the process.
std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  // Each thread draws its number on its first call, starting from 1, so the deterministic strategy
  // always hashes the same text for a given thread.
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// Tracer serials: unique for the life of the process, unlike addresses.
std::uint64_t next_serial() {
  // Starting at 1 means a default KnownTrace, whose serial is 0, never matches a tracer.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

TALQSpanKind span_kind_from_text(std::string_view text) {
  // The loop stops before the last name, "Internal", because that is also the fallback below.
  for (std::size_t i = 0; i + 1 < kSpanKindNames.size(); ++i) {
    if (text == kSpanKindNames[i]) return static_cast<TALQSpanKind>(i);
  }
  return TALQSpanKind::Internal;
}

TALQSpanStatus TALQSpanStatus::from_text(std::string_view text) {
  if (text == "Ok") return Ok();
  // Python passes only the status word, so an Error from text always carries this fixed message.
  if (text == "Error") return Error("Python error");
  return Unset();
}

std::string TALQSpanStatus::text() const {
  switch (code) {
    case Code::Unset: return "Unset";
    case Code::Ok: return "Ok";
    case Code::Error: break;
  }
  // Example: the message a"b gives the text Error("a\"b").
  std::string out = "Error(\"";
  for (char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

TALQSpan TALQSpan::create(const Env& env, const TALQTraceId& trace_id, std::optional<TALQSpanId> parent,
                          std::string name, TALQSpanKind kind) {
  TALQSpan span;
  span.trace_id = trace_id;
  span.span_id = TALQUuid::generate_v4(env);
  span.parent_span_id = parent;
  span.name = std::move(name);
  span.kind = kind;
  span.start_time = unix_now_micros(env);
  return span;
}

TALQSpanAttributes::TALQSpanAttributes(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) set(entry.first, entry.second);
}

template <typename Self>
auto* TALQSpanAttributes::lookup(Self& self, std::string_view key) {
  // Below kIndexFrom entries the index is empty, so a linear scan finds the key.
  if (self.index_.empty()) {
    for (auto& entry : self.entries_) {
      if (entry.first == key) return &entry.second;
    }
    // Every return is cast to the same pointer type so that auto* deduces one type: const
    // std::string* for a const self, std::string* otherwise.
    return static_cast<decltype(&self.entries_.front().second)>(nullptr);
  }
  // Several keys may share a hash, so each candidate is checked against the key itself.
  const auto [first, last] = self.index_.equal_range(std::hash<std::string_view>{}(key));
  for (auto it = first; it != last; ++it) {
    auto& entry = self.entries_[it->second];
    if (entry.first == key) return &entry.second;
  }
  return static_cast<decltype(&self.entries_.front().second)>(nullptr);
}

const std::string* TALQSpanAttributes::find(std::string_view key) const { return lookup(*this, key); }

void TALQSpanAttributes::set(std::string key, std::string value) {
  if (std::string* existing = lookup(*this, key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  // Once the index exists, each new key is added to it alone.
  if (entries_.size() > kIndexFrom) {
    index_.emplace(std::hash<std::string_view>{}(entries_.back().first), entries_.size() - 1);
  } else if (entries_.size() == kIndexFrom) {
    index_.reserve(2 * kIndexFrom);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      index_.emplace(std::hash<std::string_view>{}(entries_[i].first), i);
    }
  }
}

void TALQSpan::set_attribute(std::string key, std::string value) { attributes.set(std::move(key), std::move(value)); }

double deterministic_sample_point(std::uint64_t thread_number, std::uint64_t nanos) {
  char text[48];
  // format_to_n stops at the 48-byte buffer, and the hash covers only the characters written, up
  // to `end`.
  const auto end = fmt::format_to_n(text, sizeof text, "ThreadId({})", thread_number).out;
  std::uint64_t h = 0;
  for (const char* p = text; p != end; ++p) h = h * 31 + static_cast<unsigned char>(*p);
  // Adding the clock reading gives a new point for each nanosecond; the product wraps modulo 2^64,
  // and dividing by 2^64 scales it to the unit interval.
  const std::uint64_t x = (h + nanos) * 0x517CC1B727220A95ULL;
  return static_cast<double>(x) / 18446744073709551616.0;
}

double adaptive_sampling_rate(double rate, double mean_open_spans) {
  // Example: a rate of 0.5 with a mean of 20 open spans gives 0.5 × 1.8 = 0.9. With no open spans
  // the rate doubles; at 100 it is unchanged; at a mean of 250 the result is −0.25, which is
  // raised to 0.01.
  const double effective = rate * ((100.0 - mean_open_spans) / 100.0 + 1.0);
  if (effective < 0.01) return 0.01;
  if (effective > 1.0) return 1.0;
  return effective;
}

// One slot per thread, shared by every tracer; the serial tells whose trace it records.
thread_local TALQTracer::KnownTrace TALQTracer::known_trace_;

TALQTracer::TALQTracer(double sampling_rate, TALQSamplingStrategy strategy, std::shared_ptr<const Env> env)
    : spans(std::make_shared<PoisonableRwLock<TraceMap>>()),
      active_spans(std::make_shared<PoisonableRwLock<SpanMap>>()),
      adaptive_window(std::make_shared<PoisonableRwLock<std::deque<std::uint64_t>>>()),
      sampling_strategy_(strategy),
      sampling_rate_(sampling_rate < 0.0   ? 0.0
                     : sampling_rate > 1.0 ? 1.0
                                           : sampling_rate),
      env_(std::move(env)),
      serial_(next_serial()) {}

// The top 53 bits times 2^-53 give a double in [0, 1) with full mantissa resolution.
double TALQTracer::uniform() { return static_cast<double>(env_->random_u64() >> 11) * 0x1.0p-53; }

bool TALQTracer::should_sample() {
  const double r = sampling_rate_;
  // Rates of 0 or 1 decide at once, without drawing a random number or reading the clock.
  if (std::isnan(r) || r <= 0.0) return false;
  if (r >= 1.0) return true;
  switch (sampling_strategy_) {
    case TALQSamplingStrategy::Rate: return uniform() < r;
    case TALQSamplingStrategy::Deterministic: return sample_deterministic();
    case TALQSamplingStrategy::Adaptive: return sample_adaptive();
  }
  return false;
}

bool TALQTracer::sample_deterministic() {
  const std::int64_t nanos = unix_nanos(*env_);
  // A clock reading before the epoch counts as 0.
  const std::uint64_t n = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  return deterministic_sample_point(thread_number(), n) < sampling_rate_;
}

bool TALQTracer::sample_adaptive() {
  std::uint64_t open = 0;
  // If the open-span lock is poisoned, the count stays 0 and sampling goes on. The read guard
  // lives only for this if statement, so it is released before the window lock is taken.
  if (auto active = active_spans->read_safe("active spans for sampling")) open = (*active)->size();
  auto window = adaptive_window->write_safe("adaptive window for sampling");
  if (!window) return false;
  (*window)->push_back(open);
  // The window grows by one per decision and drops one old entry each time, so the mean covers at
  // most adaptive_window_size recent decisions, including this one.
  if ((*window)->size() > adaptive_window_size) (*window)->pop_front();
  const std::uint64_t total = std::accumulate((*window)->begin(), (*window)->end(), std::uint64_t{0});
  const double mean = static_cast<double>(total) / static_cast<double>((*window)->size());
  return uniform() < adaptive_sampling_rate(sampling_rate_, mean);
}

std::optional<TALQTraceId> TALQTracer::start_trace(std::string name) {
  if (!should_sample()) return std::nullopt;
  const TALQTraceId trace_id = TALQUuid::generate_v4(*env_);
  auto root = std::make_shared<TALQSpan>(
      TALQSpan::create(*env_, trace_id, std::nullopt, std::move(name), TALQSpanKind::Server));
  const TALQSpanId root_id = root->span_id;
  {
    // The root goes into the open-span table before the trace gets its entry in the trace table.
    auto active = active_spans->write_safe("active spans for new trace");
    if (!active) return std::nullopt;
    (*active)->insert_or_assign(root_id, std::move(root));
  }
  {
    auto traces = spans->write_safe("spans for new trace");
    if (!traces) return std::nullopt;
    (*traces)->insert_or_assign(trace_id, TraceMap::mapped_type{});
  }
  TALQTracingContext{trace_id, root_id, {}}.set_as_current();
  // Recording the trace here lets the first child span skip the trace-table read.
  known_trace_.remember(serial_, trace_id);
  return trace_id;
}

std::optional<TALQSpanId> TALQTracer::start_span_from_context(std::string name, TALQSpanKind kind) {
  std::optional<TALQTracingContext> context = TALQTracingContext::current();
  if (!context || !context->trace_id) return std::nullopt;
  const TALQTraceId trace_id = *context->trace_id;

  // A trace, once in the table, stays there: a thread that has seen its
  // current trace in this tracer's table need not look again (unless the
  // lock is poisoned, which must still refuse the span).
  std::optional<PoisonableRwLock<TraceMap>::ReadGuard> traces;
  // On a match the trace table is not locked at all. Otherwise the read guard is moved into
  // `traces` and held while the open-span write lock is taken below.
  if (!known_trace_.matches(serial_, trace_id) || spans->is_poisoned()) {
    auto guard = spans->read_safe("spans for span check");
    if (!guard || !(*guard)->contains(trace_id)) return std::nullopt;
    traces.emplace(std::move(*guard));
    known_trace_.remember(serial_, trace_id);
  }

  auto span = std::make_shared<TALQSpan>(TALQSpan::create(*env_, trace_id, context->span_id, std::move(name), kind));
  const TALQSpanId span_id = span->span_id;
  {
    auto active = active_spans->write_safe("active spans for new span");
    if (!active) return std::nullopt;
    (*active)->insert_or_assign(span_id, std::move(span));
  }
  // Nothing between the read above and here touches this thread's slot, so
  // the context read is still the current one.
  TALQTracingContext::new_child(*context, span_id).set_as_current();
  return span_id;
}

TALQResult<void> TALQTracer::end_span(std::string_view span_id, TALQSpanStatus status) {
  const std::optional<TALQSpanId> id = TALQUuid::parse(span_id);
  std::shared_ptr<TALQSpan> span;
  bool parent_open = false;
  {
    auto active = active_spans->write_safe("active spans for end span");
    // The lock is checked before the id, so a poisoned table fails even when the id does not
    // parse.
    if (!active) return fail(active.error().to_error());
    // An id that does not parse, or a span that is no longer open, counts as already ended and
    // succeeds.
    if (!id) return {};
    auto node = (*active)->extract(*id);
    if (node.empty()) return {};
    span = std::move(node.mapped());
    span->end_time = unix_now_micros(*env_);
    span->status = std::move(status);
    // Whether the parent is still open, seen while the table is at hand
    // rather than under a lock of its own afterwards.
    parent_open = span->parent_span_id && (*active)->contains(*span->parent_span_id);
  }
  const TALQTraceId trace_id = span->trace_id;
  const std::optional<TALQSpanId> parent = span->parent_span_id;
  {
    auto traces = spans->write_safe("spans for end span");
    if (!traces) return fail(traces.error().to_error());
    auto it = (*traces)->find(trace_id);
    // A span whose trace is missing from the table is dropped.
    if (it != (*traces)->end()) it->second.push_back(std::move(span));
  }
  // Ending a root clears the thread's context, and ending a child makes an open parent current
  // again. If the parent has already ended, the context is left as it is.
  if (!parent) {
    TALQTracingContext{}.set_as_current();
  } else if (parent_open) {
    TALQTracingContext{trace_id, *parent, {}}.set_as_current();
  }
  return {};
}

TALQResult<void> TALQTracer::span_set_attribute(std::string_view span_id, std::string key, std::string value) {
  const std::optional<TALQSpanId> id = TALQUuid::parse(span_id);
  auto active = active_spans->write_safe("active spans for span_mut");
  if (!active) return fail(active.error().to_error());
  // An id that does not parse is looked up as the end iterator, so it fails the same way as an
  // unknown span.
  auto it = id ? (*active)->find(*id) : (*active)->end();
  if (it == (*active)->end()) return fail(TALQError::Other("Span not found"));
  it->second->set_attribute(std::move(key), std::move(value));
  return {};
}

TALQResult<void> TALQTracer::span_add_event(std::string_view span_id, std::string name, TALQAttributes attributes) {
  const std::optional<TALQSpanId> id = TALQUuid::parse(span_id);
  auto active = active_spans->write_safe("active spans for span_mut");
  if (!active) return fail(active.error().to_error());
  auto it = id ? (*active)->find(*id) : (*active)->end();
  if (it == (*active)->end()) return fail(TALQError::Other("Span not found"));
  // The event is stamped with the current time while the write lock is held.
  it->second->events.push_back(TALQSpanEvent{std::move(name), std::move(attributes), unix_now_micros(*env_)});
  return {};
}

TALQTracer::TraceMap TALQTracer::export_traces() const {
  auto traces = spans->read_safe("spans for export");
  if (!traces) return {};
  // Copies the map under the read lock; the span pointers are shared, not the spans. A poisoned
  // lock gives an empty map.
  return **traces;
}

std::size_t TALQTracer::active_trace_count() const {
  auto traces = spans->read_safe("spans for count");
  // A poisoned lock reads as 0 rather than as an error.
  return traces ? (*traces)->size() : 0;
}

std::size_t TALQTracer::active_span_count() const {
  auto active = active_spans->read_safe("active spans for count");
  return active ? (*active)->size() : 0;
}

}  // namespace talq
