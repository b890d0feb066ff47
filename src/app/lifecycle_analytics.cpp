/*
 * Counts every hook event into a shared state and writes the totals as JSON at after_shutdown.
 * init registers one handler per hook kind on the context's bus. Each handler holds the shared
 * state rather than the module and updates the counts under its mutex, which snapshot and
 * after_shutdown also take. Nothing resets the counts, so a later run on the same bus keeps adding
 * to them.
 */
#include "app/lifecycle_analytics.hpp"
#include "base/env.hpp"
#include "base/json_text.hpp"

#include <chrono>

#include "config/config.hpp"
#include "config/config_manager.hpp"
#include "app/service_context.hpp"
#include "log/log.hpp"

namespace talq {
namespace {

// Saturates at the maximum instead of wrapping back to zero.
void increment(std::uint64_t& count) {
  if (count != UINT64_MAX) ++count;
}

}  // namespace

TALQLogAnalyticsModule::TALQLogAnalyticsModule() : state_(std::make_shared<SharedState>()) {}

AnalyticsState TALQLogAnalyticsModule::snapshot() const {
  std::lock_guard hold(state_->mutex);
  return state_->counts;
}

TALQResult<> TALQLogAnalyticsModule::init(TALQServiceContext& context) {
  // One key, read in place: a copy of the whole configuration per run would
  // cost as much as the configuration is large.
  const std::optional<std::string> setting = context.config().get("analytics.enabled");
  // A missing key, or text that parse_bool_text cannot read, leaves analytics on; only a value
  // parsed as false turns it off.
  enabled_ = setting ? parse_bool_text(*setting).value_or(true) : true;
  if (!enabled_) return {};
  auto bus = context.hooks_mut();
  if (!bus) return fail(std::move(bus.error()));
  // The bus address is the identity: a second init on the same bus registers nothing more, so each
  // event is counted once.
  if (registered_on_ == *bus) return {};
  for (std::size_t k = 0; k < kHookKindCount; ++k) {
    const auto kind = static_cast<TALQHookKind>(k);
    (*bus)->register_handler(kind, "tqx.analytics." + std::string(hook_kind_name(kind)),
                             [state = state_](const TALQServiceContext&, const TALQHookEvent& event) {
                               std::lock_guard hold(state->mutex);
                               AnalyticsState& counts = state->counts;
                               increment(counts.total_events);
                               increment(counts.per_kind[std::string(hook_kind_name(event.kind))]);
                               if (event.phase)
                                 increment(counts.per_phase[std::string(module_phase_label(*event.phase))]);
                               if (event.module) increment(counts.per_module[*event.module]);
                               return TALQResult<>{};
                             });
  }
  registered_on_ = *bus;
  return {};
}

TALQResult<> TALQLogAnalyticsModule::after_shutdown(TALQServiceContext& context) {
  if (!enabled_) return {};
  nlohmann::json summary = nlohmann::json::object();
  {
    std::lock_guard hold(state_->mutex);
    const AnalyticsState& counts = state_->counts;
    summary["per_kind"] = nlohmann::json(counts.per_kind);
    summary["per_module"] = nlohmann::json(counts.per_module);
    summary["per_phase"] = nlohmann::json(counts.per_phase);
    summary["total_events"] = counts.total_events;
  }
  // The timestamp is added outside the lock and read through the standard environment.
  summary["timestamp"] = unix_now_seconds(*Env::standard());

  const auto path = context.fs().category_dir(kCategoryObservability) / "lifecycle_analytics.json";
  // A failed write is returned as this hook's error, and no summary path is logged.
  if (auto written = context.fs().write_json(path, summary); !written) return written;
  (void)context.logger().log_message(TALQLogLevel::Info, "TALQ.LogAnalytics", "summary_path=" + path.string());
  return {};
}

}  // namespace talq
