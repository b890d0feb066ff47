/*
 * Builds the readable text forms of the scheduling descriptors and creates allocations. An
 * allocation's expiry is its start plus the request's timeout. A timeout that would carry the
 * expiry past the last representable time is refused, so every allocation holds a valid expiry.
 */
#include "device/scheduling.hpp"

#include <fmt/format.h>

#include "base/float_text.hpp"

namespace talq {

std::string TALQResourceWeights::text() const {
  std::string out = "TALQResourceWeights(compute: ";
  // FloatLayout::Plain keeps the weights free of exponents, so a weight of 1.0 prints as 1.
  append_float(out, compute_weight, FloatLayout::Plain);
  out += ", memory: ";
  append_float(out, memory_weight, FloatLayout::Plain);
  out += ", storage: ";
  append_float(out, storage_weight, FloatLayout::Plain);
  out += ", bandwidth: ";
  append_float(out, bandwidth_weight, FloatLayout::Plain);
  out += ')';
  return out;
}

std::string TALQAffinityRules::text() const {
  // Only the number of labels in each map is shown, not the labels themselves.
  return fmt::format("TALQAffinityRules(required: {}, preferred: {}, forbidden: {})", required_labels.size(),
                     preferred_labels.size(), forbidden_labels.size());
}

std::string TALQResourceRequest::text() const {
  return fmt::format("TALQResourceRequest(id: {}, type: {}, priority: {}, timeout: {}s)", request_id,
                     device_type_name(device_type), priority, timeout_secs);
}

TALQResult<TALQResourceAllocation> TALQResourceAllocation::create(std::string allocation_id, std::string device_id,
                                                                  std::string device_name, TALQResourceRequest request,
                                                                  TALQSystemTime now) {
  // add_seconds gives nullopt when the sum lies after the last representable time, so a timeout of
  // 2^64 - 1 seconds fails here from any start.
  const std::optional<TALQSystemTime> expiry = add_seconds(now, request.timeout_secs);
  if (!expiry) {
    return fail(TALQError::InvalidInput(
        fmt::format("allocation expiry out of range: timeout of {} seconds", request.timeout_secs)));
  }
  TALQResourceAllocation allocation;
  // Only this factory fills the fields, since the default constructor is private.
  allocation.allocation_id_ = std::move(allocation_id);
  allocation.device_id_ = std::move(device_id);
  allocation.device_name_ = std::move(device_name);
  allocation.request_ = std::move(request);
  allocation.allocated_at_ = now;
  allocation.expires_at_ = *expiry;
  return allocation;
}

std::string TALQResourceAllocation::text() const {
  // Only the expiry is printed, in UTC text; the start time is left out.
  return fmt::format("TALQResourceAllocation(id: {}, device: {} ({}), expires: {})", allocation_id_, device_name_,
                     device_id_, utc_text(expires_at_));
}

std::string TALQDiscoveryResult::text() const {
  return fmt::format("TALQDiscoveryResult(discovered: {}, updated: {}, removed: {}, total: {})",
                     discovered_devices.size(), updated_devices.size(), removed_devices.size(), total_devices);
}

}  // namespace talq
