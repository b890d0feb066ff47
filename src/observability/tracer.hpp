// The tracer: decides whether a new trace is sampled, keeps the open spans
// and every ended span grouped by trace, and keeps the calling thread's
// current tracing context up to date as spans start and end.
//
// A tracer is a handle: copies share the span tables and the sampling
// window. It is safe to use from any thread. Each shared table has its own
// poisonable read-write lock; only start_span_from_context holds two at once
// (the trace table for reading, then the open spans for writing), so there is
// no lock-order cycle. Traces and ended spans are kept until the last handle
// goes; spans that are never ended stay open. A start and end of a child
// span take four locks: the trace table and the open spans on each side.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/lock.hpp"
#include "observability/trace_id.hpp"
#include "base/env.hpp"

namespace talq {

enum class TALQSpanKind : std::uint8_t { Server, Client, Producer, Consumer, Internal };
inline constexpr std::array<std::string_view, 5> kSpanKindNames = {"Server", "Client", "Producer", "Consumer",
                                                                   "Internal"};
static_assert(covers_enum<TALQSpanKind::Internal>(kSpanKindNames));
// Exact, case-sensitive names; anything else is Internal.
TALQSpanKind span_kind_from_text(std::string_view text);

struct TALQSpanStatus {
  enum class Code : std::uint8_t { Unset, Ok, Error };
  Code code = Code::Unset;
  std::string message;  // for Error only

  static TALQSpanStatus Unset() { return {}; }
  static TALQSpanStatus Ok() { return {Code::Ok, {}}; }
  static TALQSpanStatus Error(std::string message) { return {Code::Error, std::move(message)}; }
  // "Ok" and "Error" (with the message "Python error"), exactly; anything
  // else is Unset.
  static TALQSpanStatus from_text(std::string_view text);

  // "Unset", "Ok" or Error("message") with the message's quotes and
  // backslashes escaped.
  std::string text() const;
};

// An event's attributes, as given (a Python dict: keys unique, in its order).
using TALQAttributes = std::vector<std::pair<std::string, std::string>>;

// A span's attributes: unique keys in the order they were first set; setting
// a key again replaces its value in place. Past a few entries a hash index
// finds a key, so setting n distinct keys costs time linear in n. Not
// synchronised: the tracer changes a span only under its open-span lock.
class TALQSpanAttributes {
 public:
  using Entry = std::pair<std::string, std::string>;

  TALQSpanAttributes() = default;
  TALQSpanAttributes(std::initializer_list<Entry> entries);

  void set(std::string key, std::string value);
  // The value of `key`, or null.
  const std::string* find(std::string_view key) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const TALQSpanAttributes& a, const TALQSpanAttributes& b) { return a.entries_ == b.entries_; }

 private:
  // The value of `key` in `self` (const or not), or null.
  template <typename Self>
  static auto* lookup(Self& self, std::string_view key);

  // Below this many entries a scan is cheaper than hashing.
  static constexpr std::size_t kIndexFrom = 8;

  std::vector<Entry> entries_;
  // Hash of a key to its position in entries_ (several keys may share a
  // hash); empty until entries_ reaches kIndexFrom.
  std::unordered_multimap<std::size_t, std::size_t> index_;
};

struct TALQSpanEvent {
  std::string name;
  TALQAttributes attributes;
  std::uint64_t timestamp = 0;  // microseconds since the Unix epoch
};

struct TALQSpan {
  TALQTraceId trace_id;
  TALQSpanId span_id;
  std::optional<TALQSpanId> parent_span_id;
  std::string name;
  TALQSpanKind kind = TALQSpanKind::Internal;
  std::uint64_t start_time = 0;  // microseconds since the Unix epoch
  std::optional<std::uint64_t> end_time;
  TALQSpanAttributes attributes;
  std::vector<TALQSpanEvent> events;
  TALQSpanStatus status;

  // An open span with a fresh id, started now.
  static TALQSpan create(const Env& env, const TALQTraceId& trace_id, std::optional<TALQSpanId> parent,
                         std::string name, TALQSpanKind kind);
  void set_attribute(std::string key, std::string value);
};

enum class TALQSamplingStrategy : std::uint8_t { Rate, Deterministic, Adaptive };

// The adaptive strategy's rate for one decision: the base rate scaled by how
// far the mean number of open spans is from 100, kept within 0.01 and 1.0.
double adaptive_sampling_rate(double rate, double mean_open_spans);

// The deterministic strategy's point in [0, 1) for a thread and a clock
// reading: a hash of "ThreadId({thread_number})" plus the nanoseconds,
// spread by a multiplication; sampled when below the rate.
double deterministic_sample_point(std::uint64_t thread_number, std::uint64_t nanos);

class TALQTracer {
 public:
  // Spans are held by pointer: ending one moves a pointer, not the span, and
  // an ended span never changes again, so an export shares it instead of
  // copying it.
  using TraceMap = std::unordered_map<TALQTraceId, std::vector<std::shared_ptr<const TALQSpan>>, TALQUuidHash>;
  using SpanMap = std::unordered_map<TALQSpanId, std::shared_ptr<TALQSpan>, TALQUuidHash>;

  // The rate is clamped to 0.0..1.0; NaN stays NaN and never samples.
  explicit TALQTracer(double sampling_rate, TALQSamplingStrategy strategy = TALQSamplingStrategy::Rate,
                      std::shared_ptr<const Env> env = Env::standard());

  // A new sampled trace with an open root span (kind Server) that becomes the
  // thread's current span; nullopt when not sampled or a lock is poisoned.
  std::optional<TALQTraceId> start_trace(std::string name);
  // A child of the thread's current span; nullopt without a current trace.
  std::optional<TALQSpanId> start_span_from_context(std::string name, TALQSpanKind kind);
  // Moves an open span to its trace's ended spans. An unknown id is no error.
  TALQResult<void> end_span(std::string_view span_id, TALQSpanStatus status);
  // Fail with Other("Span not found") unless the span is open.
  TALQResult<void> span_set_attribute(std::string_view span_id, std::string key, std::string value);
  TALQResult<void> span_add_event(std::string_view span_id, std::string name, TALQAttributes attributes);

  // Every trace with its ended spans, in the order they ended (the spans
  // shared, not copied).
  TraceMap export_traces() const;
  std::size_t active_trace_count() const;
  std::size_t active_span_count() const;

  // The sampling decision of start_trace.
  bool should_sample();

  double sampling_rate() const { return sampling_rate_; }
  TALQSamplingStrategy sampling_strategy() const { return sampling_strategy_; }

  // The shared state, open to native code that inspects it.
  std::shared_ptr<PoisonableRwLock<TraceMap>> spans;
  std::shared_ptr<PoisonableRwLock<SpanMap>> active_spans;
  // Open-span counts seen by recent adaptive decisions, oldest first.
  std::shared_ptr<PoisonableRwLock<std::deque<std::uint64_t>>> adaptive_window;
  std::size_t adaptive_window_size = 100;

 private:
  double uniform();
  bool sample_deterministic();
  bool sample_adaptive();

  // The last trace the calling thread saw in a tracer's table (by the
  // tracer's serial, which its copies share).
  struct KnownTrace {
    std::uint64_t serial = 0;
    TALQTraceId trace;
    bool matches(std::uint64_t s, const TALQTraceId& t) const { return serial == s && trace == t; }
    void remember(std::uint64_t s, const TALQTraceId& t) {
      serial = s;
      trace = t;
    }
  };
  static thread_local KnownTrace known_trace_;

  TALQSamplingStrategy sampling_strategy_;
  double sampling_rate_;
  std::shared_ptr<const Env> env_;
  std::uint64_t serial_;
};

}  // namespace talq
