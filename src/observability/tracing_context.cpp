/*
 * Each thread has its own optional context slot: set_as_current overwrites it with a copy, current
 * returns a copy, and new_child leaves the slot untouched.
 */
#include "observability/tracing_context.hpp"

namespace talq {
namespace {

thread_local std::optional<TALQTracingContext> current_context;

}  // namespace

void TALQTracingContext::set_as_current() const { current_context = *this; }

std::optional<TALQTracingContext> TALQTracingContext::current() { return current_context; }

TALQTracingContext TALQTracingContext::new_child(const TALQTracingContext& parent, const TALQSpanId& span_id) {
  return TALQTracingContext{parent.trace_id, span_id, parent.baggage};
}

}  // namespace talq
