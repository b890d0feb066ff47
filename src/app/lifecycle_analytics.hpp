// The built-in module that counts the hook events of runs and, at
// after_shutdown, writes the counts to observability/lifecycle_analytics.json
// under the data root, unless analytics.enabled reads false.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/service_module.hpp"

namespace talq {

struct AnalyticsState {
  std::map<std::string, std::uint64_t> per_kind;
  std::map<std::string, std::uint64_t> per_phase;
  std::map<std::string, std::uint64_t> per_module;
  std::uint64_t total_events = 0;
};

class TALQLogAnalyticsModule final : public ServiceModule {
 public:
  TALQLogAnalyticsModule();

  std::string_view name() const override { return "TALQ.LogAnalytics"; }
  bool is_critical() const override { return false; }
  // Re-reads analytics.enabled; registers the counting handlers once per bus.
  TALQResult<> init(TALQServiceContext& context) override;
  TALQResult<> after_shutdown(TALQServiceContext& context) override;

  bool enabled() const { return enabled_; }
  AnalyticsState snapshot() const;

 private:
  struct SharedState {
    std::mutex mutex;
    AnalyticsState counts;
  };
  std::shared_ptr<SharedState> state_;
  bool enabled_ = true;
  const void* registered_on_ = nullptr;
};

}  // namespace talq
