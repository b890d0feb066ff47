#include "app/app.hpp"

#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "log/log.hpp"

namespace talq {
namespace {

struct SnapshotEntry {
  std::string name;
  bool critical = false;
};

// Where in a stage a phase failed, for the failure log.
struct PhaseFailure {
  std::string_view label;
  TALQError error;
};

using SyncPhase = TALQResult<> (ServiceModule::*)(TALQServiceContext&);
using AsyncPhase = TALQAsyncPhase (AsyncServiceModule::*)(TALQServiceContext&);

struct StageStep {
  SyncPhase sync;
  AsyncPhase async;
  TALQModulePhase sync_phase;
  TALQModulePhase async_phase;
};

constexpr StageStep kStartSteps[] = {
    {&ServiceModule::init, &AsyncServiceModule::init, TALQModulePhase::Init, TALQModulePhase::AsyncInit},
    {&ServiceModule::before_start, &AsyncServiceModule::before_start, TALQModulePhase::BeforeStart,
     TALQModulePhase::AsyncBeforeStart},
    {&ServiceModule::start, &AsyncServiceModule::start, TALQModulePhase::Start, TALQModulePhase::AsyncStart},
    {&ServiceModule::after_start, &AsyncServiceModule::after_start, TALQModulePhase::AfterStart,
     TALQModulePhase::AsyncAfterStart},
};
constexpr StageStep kShutdownSteps[] = {
    {&ServiceModule::before_shutdown, &AsyncServiceModule::before_shutdown, TALQModulePhase::BeforeShutdown,
     TALQModulePhase::AsyncBeforeShutdown},
    {&ServiceModule::shutdown, &AsyncServiceModule::shutdown, TALQModulePhase::Shutdown,
     TALQModulePhase::AsyncShutdown},
    {&ServiceModule::after_shutdown, &AsyncServiceModule::after_shutdown, TALQModulePhase::AfterShutdown,
     TALQModulePhase::AsyncAfterShutdown},
};

// One run of the lifecycle over a runtime's module list: the stages in
// order, each a step of its own. No lock is held while a phase or a hook
// runs: an asynchronous phase may resume on another thread, and a phase may
// read the module states. The list never changes its length, and runs on one
// runtime do not overlap, so a slot stays where it is for the whole run.
class LifecycleRun {
 public:
  LifecycleRun(TALQServiceContext context, std::shared_mutex& lock, std::vector<ModuleSlot>& slots)
      : ctx_(std::move(context)), lock_(lock), slots_(slots) {}

  asio::awaitable<TALQResult<>> run(TALQAppRuntime::ApplicationBody body) {
    if (auto started = co_await start_modules(); !started) co_return started;
    TALQResult<> body_result = co_await body();
    if (auto stopped = co_await shut_down_modules(); !stopped) co_return stopped;
    co_return body_result;
  }

 private:
  asio::awaitable<TALQResult<>> start_modules() {
    if (auto opened = emit_each({TALQHookKind::Startup, TALQHookKind::BeforeModulesInit}); !opened) co_return opened;
    take_snapshot();
    if (auto initialised = init_stage(); !initialised) co_return initialised;
    if (auto opened = emit_each({TALQHookKind::AfterModulesInit, TALQHookKind::BeforeModulesStart}); !opened) {
      co_return opened;
    }
    if (auto started = co_await sync_start_stage(); !started) co_return started;
    if (auto closed = emit(TALQHookKind::AfterModulesStart); !closed) co_return closed;
    if (auto started = co_await async_start_pass(); !started) co_return started;
    co_return emit(TALQHookKind::AfterModulesStart);
  }

  asio::awaitable<TALQResult<>> shut_down_modules() {
    // The first opening of the shutdown stages cannot stop the shutdown.
    (void)emit(TALQHookKind::BeforeModulesShutdown);
    if (auto stopped = co_await shutdown_stage(ModuleKind::Sync); !stopped) co_return stopped;
    if (auto turned = emit_each({TALQHookKind::AfterModulesShutdown, TALQHookKind::BeforeModulesShutdown}); !turned) {
      co_return turned;
    }
    if (auto stopped = co_await shutdown_stage(ModuleKind::Async); !stopped) co_return stopped;
    co_return emit_each({TALQHookKind::AfterModulesShutdown, TALQHookKind::Shutdown});
  }

  // Names and criticality as the run found them, so a module failed later
  // in the run is still named in its failure log.
  void take_snapshot() {
    std::shared_lock hold(lock_);
    snapshot_.resize(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const ModuleSlot& slot = slots_[i];
      if (!slot.failed()) snapshot_[i] = SnapshotEntry{std::string(slot.name()), slot.is_critical()};
    }
  }

  // Every module gets its init event; only synchronous ones get the call,
  // with exclusive use of the hook bus.
  TALQResult<> init_stage() {
    for (std::size_t i = 0; i < snapshot_.size(); ++i) {
      if (is_failed(i)) continue;
      const SnapshotEntry& entry = snapshot_[i];
      if (auto emitted = emit_for(TALQHookKind::BeforeModulesInit, entry.name, TALQModulePhase::Init); !emitted) {
        return emitted;
      }
      if (auto initialised = init_sync_module(i); !initialised) {
        if (auto handled = handle_failure(i, entry, {"init", std::move(initialised.error())}); !handled) return handled;
      }
    }
    return {};
  }

  TALQResult<> init_sync_module(std::size_t i) {
    ServiceModule* module = nullptr;
    {
      std::shared_lock hold(lock_);
      if (i < slots_.size() && slots_[i].is_sync()) module = &slots_[i].sync_module();
    }
    if (module == nullptr) return {};
    TALQServiceContext::ExclusiveHooks exclusive(ctx_);
    return module->init(ctx_);
  }

  // Every module not failed by now takes part, an asynchronous one without
  // calls (it starts in the asynchronous pass).
  asio::awaitable<TALQResult<>> sync_start_stage() {
    const auto start_phases = std::span(kStartSteps).subspan(1);
    for (std::size_t i = 0; i < snapshot_.size(); ++i) {
      if (is_failed(i)) continue;
      auto part = co_await take_part(i, snapshot_[i], start_phases, ModuleKind::Sync, TALQHookKind::BeforeModulesStart);
      if (!part) co_return part;
    }
    co_return TALQResult<>{};
  }

  // Init and the three start phases in one go, for each asynchronous module.
  asio::awaitable<TALQResult<>> async_start_pass() {
    for (std::size_t i = 0; i < snapshot_.size(); ++i) {
      auto entry = participant(i, ModuleKind::Async);
      if (!entry) continue;
      auto part = co_await take_part(i, *entry, kStartSteps, ModuleKind::Async, TALQHookKind::BeforeModulesStart);
      if (!part) co_return part;
    }
    co_return TALQResult<>{};
  }

  // Modules of one kind, in reverse order.
  asio::awaitable<TALQResult<>> shutdown_stage(ModuleKind stage) {
    for (std::size_t i = snapshot_.size(); i-- > 0;) {
      auto entry = participant(i, stage);
      if (!entry) continue;
      auto part = co_await take_part(i, *entry, kShutdownSteps, stage, TALQHookKind::BeforeModulesShutdown);
      if (!part) co_return part;
    }
    co_return TALQResult<>{};
  }

  // One module's part in a stage: its phases of the stage, then its
  // per-module events; or, when a phase fails, the failure handling. A slot
  // of the other kind gets the events without any call. Fails with the
  // error that ends the run, if any.
  asio::awaitable<TALQResult<>> take_part(std::size_t i, const SnapshotEntry& entry, std::span<const StageStep> steps,
                                          ModuleKind stage, TALQHookKind event_kind) {
    if (auto failure = co_await run_phases(i, steps, stage)) co_return handle_failure(i, entry, std::move(*failure));
    for (const StageStep& step : steps) {
      if (auto emitted = emit_for(event_kind, entry.name, phase_of(step, stage)); !emitted) co_return emitted;
    }
    co_return TALQResult<>{};
  }

  // The phases stop at the first that fails, which this answers.
  asio::awaitable<std::optional<PhaseFailure>> run_phases(std::size_t i, std::span<const StageStep> steps,
                                                          ModuleKind stage) {
    ModuleSlot* slot = nullptr;
    {
      std::shared_lock hold(lock_);
      if (i < slots_.size() && slots_[i].kind() == stage) slot = &slots_[i];
    }
    if (slot == nullptr) co_return std::nullopt;
    for (const StageStep& step : steps) {
      TALQResult<> result;
      if (stage == ModuleKind::Sync) {
        result = (slot->sync_module().*step.sync)(ctx_);
      } else {
        std::optional<TALQServiceContext::ExclusiveHooks> exclusive;
        if (step.async_phase == TALQModulePhase::AsyncInit) exclusive.emplace(ctx_);
        result = co_await (slot->async_module().*step.async)(ctx_);
      }
      if (!result) co_return PhaseFailure{module_phase_label(phase_of(step, stage)), std::move(result.error())};
    }
    co_return std::nullopt;
  }

  static TALQModulePhase phase_of(const StageStep& step, ModuleKind stage) {
    return stage == ModuleKind::Sync ? step.sync_phase : step.async_phase;
  }

  // Logs a failing phase. A critical module's failure ends the run with its
  // error; any other module is marked failed for good and the run goes on.
  TALQResult<> handle_failure(std::size_t position, const SnapshotEntry& entry, PhaseFailure failure) {
    (void)ctx_.logger().log_message(
        TALQLogLevel::Error, "TALQ.Runtime",
        fmt::format("module={} phase={} error={}", entry.name, failure.label, failure.error));
    if (entry.critical) return fail(std::move(failure.error));
    std::unique_lock hold(lock_);
    if (position < slots_.size()) slots_[position].mark_failed();
    return {};
  }

  bool is_failed(std::size_t position) const {
    std::shared_lock hold(lock_);
    return position >= slots_.size() || slots_[position].failed();
  }

  // The slot takes part in a stage of the given kind: name and criticality.
  std::optional<SnapshotEntry> participant(std::size_t position, ModuleKind kind) const {
    std::shared_lock hold(lock_);
    if (position >= slots_.size()) return std::nullopt;
    const ModuleSlot& slot = slots_[position];
    if (slot.failed() || slot.kind() != kind) return std::nullopt;
    return SnapshotEntry{std::string(slot.name()), slot.is_critical()};
  }

  TALQResult<> emit(TALQHookKind kind) { return ctx_.hooks().emit_with(kind, ctx_, std::nullopt, std::nullopt); }

  // Stops at the first hook that fails and answers its error.
  TALQResult<> emit_each(std::initializer_list<TALQHookKind> kinds) {
    for (TALQHookKind kind : kinds) {
      if (auto emitted = emit(kind); !emitted) return emitted;
    }
    return {};
  }

  TALQResult<> emit_for(TALQHookKind kind, std::string_view module, TALQModulePhase phase) {
    return ctx_.hooks().emit_with(kind, ctx_, module, phase);
  }

  TALQServiceContext ctx_;
  std::shared_mutex& lock_;
  std::vector<ModuleSlot>& slots_;
  std::vector<SnapshotEntry> snapshot_;
};

}  // namespace

TALQAppRuntime::TALQAppRuntime(TALQServiceContext context, std::vector<ModuleSlot> modules)
    : context_(std::move(context)), modules_(std::make_shared<ModuleList>()) {
  modules_->slots = std::move(modules);
}

std::vector<std::pair<std::string, bool>> TALQAppRuntime::module_states() const {
  std::shared_lock hold(modules_->lock);
  std::vector<std::pair<std::string, bool>> states;
  for (const ModuleSlot& slot : modules_->slots) states.emplace_back(std::string(slot.name()), slot.failed());
  return states;
}

asio::awaitable<TALQResult<>> TALQAppRuntime::run(ApplicationBody body) {
  LifecycleRun lifecycle(context_, modules_->lock, modules_->slots);
  co_return co_await lifecycle.run(std::move(body));
}

TALQResult<> TALQAppRuntime::run_blocking() {
  std::lock_guard one_run_at_a_time(modules_->running);
  asio::io_context io(1);
  std::optional<TALQResult<>> result;
  std::exception_ptr fault;
  asio::co_spawn(io, run([]() -> asio::awaitable<TALQResult<>> { co_return TALQResult<>{}; }),
                 [&](std::exception_ptr e, TALQResult<> r) {
                   fault = e;
                   result = std::move(r);
                 });
  io.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*result);
}

}  // namespace talq
