// The calling thread's current tracing context: which trace and span are
// current on this thread, plus baggage carried from a context to its
// children. One slot per thread, empty until the first set_as_current and
// discarded when the thread ends; contexts never pass between threads. The
// tracer sets the slot as spans start and end and reads it to find a new
// span's parent. Separate from the log context the logger reads.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "observability/trace_id.hpp"

namespace talq {

struct TALQTracingContext {
  std::optional<TALQTraceId> trace_id;
  std::optional<TALQSpanId> span_id;
  std::map<std::string, std::string> baggage;

  // Stores a copy in the calling thread's slot.
  void set_as_current() const;
  // A copy of the calling thread's context; nullopt on a thread that never
  // set one.
  static std::optional<TALQTracingContext> current();
  // Same trace id and baggage as `parent`, with `span_id` as the span.
  static TALQTracingContext new_child(const TALQTracingContext& parent, const TALQSpanId& span_id);
};

}  // namespace talq
