// Modules for runtime and builder tests: they record each phase call as
// "{name}.{phase}" in a shared list, and can fail a phase or act mid-run.
// Used on the run's thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/service_module.hpp"

namespace talq::testing {

using Calls = std::vector<std::string>;

// A synchronous module that records its phase calls and can fail one phase.
class FakeModule : public ServiceModule {
 public:
  FakeModule(std::string name, bool critical, Calls& calls, std::string failing_phase = "")
      : name_(std::move(name)), critical_(critical), calls_(calls), failing_(std::move(failing_phase)) {}
  std::string_view name() const override { return name_; }
  bool is_critical() const override { return critical_; }
  TALQResult<> init(TALQServiceContext&) override { return call("init"); }
  TALQResult<> before_start(TALQServiceContext&) override { return call("before_start"); }
  TALQResult<> start(TALQServiceContext&) override { return call("start"); }
  TALQResult<> after_start(TALQServiceContext&) override { return call("after_start"); }
  TALQResult<> before_shutdown(TALQServiceContext&) override { return call("before_shutdown"); }
  TALQResult<> shutdown(TALQServiceContext&) override { return call("shutdown"); }
  TALQResult<> after_shutdown(TALQServiceContext&) override { return call("after_shutdown"); }

 private:
  TALQResult<> call(const std::string& phase) {
    calls_.push_back(name_ + "." + phase);
    if (phase == failing_) return fail(TALQError::Other(phase + " broke"));
    return {};
  }
  std::string name_;
  bool critical_;
  Calls& calls_;
  std::string failing_;
};

// An asynchronous module that records its phase calls; `during_phase`, when
// set, runs inside every phase (to act on the runtime mid-run).
class FakeAsyncModule : public AsyncServiceModule {
 public:
  FakeAsyncModule(std::string name, Calls& calls, std::function<void()> during_phase = {})
      : name_(std::move(name)), calls_(calls), during_phase_(std::move(during_phase)) {}
  std::string_view name() const override { return name_; }
  bool is_critical() const override { return true; }
  std::int32_t priority() const override { return 0; }
  std::vector<std::string_view> dependencies() const override { return {}; }
  TALQAsyncPhase init(TALQServiceContext&) override { co_return call("async_init"); }
  TALQAsyncPhase before_start(TALQServiceContext&) override { co_return call("async_before_start"); }
  TALQAsyncPhase start(TALQServiceContext&) override { co_return call("async_start"); }
  TALQAsyncPhase after_start(TALQServiceContext&) override { co_return call("async_after_start"); }
  TALQAsyncPhase before_shutdown(TALQServiceContext&) override { co_return call("async_before_shutdown"); }
  TALQAsyncPhase shutdown(TALQServiceContext&) override { co_return call("async_shutdown"); }
  TALQAsyncPhase after_shutdown(TALQServiceContext&) override { co_return call("async_after_shutdown"); }

 private:
  TALQResult<> call(const std::string& phase) {
    calls_.push_back(name_ + "." + phase);
    if (during_phase_) during_phase_();
    return {};
  }
  std::string name_;
  Calls& calls_;
  std::function<void()> during_phase_;
};

}  // namespace talq::testing
