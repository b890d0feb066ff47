#include "app/app_runtime.hpp"

#include <mutex>
#include <optional>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "log/logger.hpp"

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

// g++ 12 reports asio's coroutine frame, allocated by its own operator new
// and freed by the matching sized delete, as a mismatched pair
// (-Wmismatched-new-delete) once the frame's teardown is inlined here. The
// pair does match; the report is silenced for this function only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<TALQResult<>> TALQAppRuntime::run(ApplicationBody body) {
  TALQServiceContext ctx = context_;
  ModuleList& list = *modules_;

  auto emit = [&](TALQHookKind kind) { return ctx.hooks().emit_with(kind, ctx, std::nullopt, std::nullopt); };
  auto emit_for = [&](TALQHookKind kind, std::string_view module, TALQModulePhase phase) {
    return ctx.hooks().emit_with(kind, ctx, module, phase);
  };
  // Logs a failing phase; answers the error that ends the run when the
  // module is critical, else marks the module failed for good.
  auto handle_failure = [&](std::size_t position, std::string_view name, bool critical,
                            PhaseFailure failure) -> std::optional<TALQError> {
    (void)ctx.logger().log_message(
        TALQLogLevel::Error, "TALQ.Runtime",
        fmt::format("module={} phase={} error={}", name, failure.label, failure.error));
    if (critical) return std::move(failure.error);
    std::unique_lock hold(list.lock);
    if (position < list.slots.size()) list.slots[position].mark_failed();
    return std::nullopt;
  };
  auto is_failed = [&](std::size_t position) {
    std::shared_lock hold(list.lock);
    return position >= list.slots.size() || list.slots[position].failed();
  };
  // The slot takes part in a stage of the given kind: name and criticality.
  auto participant = [&](std::size_t position, ModuleKind kind) -> std::optional<SnapshotEntry> {
    std::shared_lock hold(list.lock);
    if (position >= list.slots.size()) return std::nullopt;
    const ModuleSlot& slot = list.slots[position];
    if (slot.failed() || slot.kind() != kind) return std::nullopt;
    return SnapshotEntry{std::string(slot.name()), slot.is_critical()};
  };

#define TALQ_EMIT_OR_END(expr)                  \
  do {                                          \
    if (auto emitted = (expr); !emitted) co_return emitted; \
  } while (0)

  TALQ_EMIT_OR_END(emit(TALQHookKind::Startup));
  TALQ_EMIT_OR_END(emit(TALQHookKind::BeforeModulesInit));

  std::size_t count;
  std::vector<SnapshotEntry> snapshot;
  {
    std::shared_lock hold(list.lock);
    count = list.slots.size();
    snapshot.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const ModuleSlot& slot = list.slots[i];
      if (!slot.failed()) snapshot[i] = SnapshotEntry{std::string(slot.name()), slot.is_critical()};
    }
  }

  // Synchronous init stage: every module gets its init event; only
  // synchronous ones get the call, with exclusive use of the hook bus.
  for (std::size_t i = 0; i < count; ++i) {
    if (is_failed(i)) continue;
    TALQ_EMIT_OR_END(emit_for(TALQHookKind::BeforeModulesInit, snapshot[i].name, TALQModulePhase::Init));
    TALQResult<> result;
    ServiceModule* module = nullptr;
    {
      std::shared_lock hold(list.lock);
      if (i < list.slots.size() && list.slots[i].is_sync()) module = &list.slots[i].sync_module();
    }
    if (module != nullptr) {
      TALQServiceContext::ExclusiveHooks exclusive(ctx);
      result = module->init(ctx);
    }
    if (!result) {
      if (auto end = handle_failure(i, snapshot[i].name, snapshot[i].critical, {"init", std::move(result.error())}))
        co_return fail(std::move(*end));
    }
  }

  TALQ_EMIT_OR_END(emit(TALQHookKind::AfterModulesInit));
  TALQ_EMIT_OR_END(emit(TALQHookKind::BeforeModulesStart));

  // One module's part in a stage: its phases of the stage, then its
  // per-module events; or, when a phase fails, the failure handling. A slot
  // of the other kind gets the events without any call (the synchronous
  // start stage does this for asynchronous modules). Answers the error that
  // ends the run, if any. No lock is held while a phase runs: an
  // asynchronous phase may resume on another thread, and a phase may read
  // the module states. The list never changes its length, and runs on one
  // runtime do not overlap, so the slot stays where it is.
  auto take_part = [&](std::size_t i, const SnapshotEntry& entry, std::span<const StageStep> steps, ModuleKind stage,
                       TALQHookKind event_kind) -> asio::awaitable<std::optional<TALQError>> {
    std::optional<PhaseFailure> failure;
    ModuleSlot* slot = nullptr;
    {
      std::shared_lock hold(list.lock);
      if (i < list.slots.size() && list.slots[i].kind() == stage) slot = &list.slots[i];
    }
    if (slot != nullptr) {
      for (const StageStep& step : steps) {
        TALQResult<> result;
        if (stage == ModuleKind::Sync) {
          result = (slot->sync_module().*step.sync)(ctx);
        } else {
          std::optional<TALQServiceContext::ExclusiveHooks> exclusive;
          if (step.async_phase == TALQModulePhase::AsyncInit) exclusive.emplace(ctx);
          result = co_await (slot->async_module().*step.async)(ctx);
        }
        if (!result) {
          const TALQModulePhase phase = stage == ModuleKind::Sync ? step.sync_phase : step.async_phase;
          failure = PhaseFailure{module_phase_label(phase), std::move(result.error())};
          break;
        }
      }
    }
    if (failure) co_return handle_failure(i, entry.name, entry.critical, std::move(*failure));
    for (const StageStep& step : steps) {
      const TALQModulePhase phase = stage == ModuleKind::Sync ? step.sync_phase : step.async_phase;
      if (auto emitted = emit_for(event_kind, entry.name, phase); !emitted) co_return std::move(emitted.error());
    }
    co_return std::nullopt;
  };
  const auto start_phases = std::span(kStartSteps).subspan(1);

  // Synchronous start stage: every module not failed by now takes part, an
  // asynchronous one without calls.
  for (std::size_t i = 0; i < count; ++i) {
    if (is_failed(i)) continue;
    if (auto end = co_await take_part(i, snapshot[i], start_phases, ModuleKind::Sync, TALQHookKind::BeforeModulesStart))
      co_return fail(std::move(*end));
  }

  TALQ_EMIT_OR_END(emit(TALQHookKind::AfterModulesStart));

  // Asynchronous start pass: init and the three start phases in one go.
  for (std::size_t i = 0; i < count; ++i) {
    auto entry = participant(i, ModuleKind::Async);
    if (!entry) continue;
    if (auto end = co_await take_part(i, *entry, kStartSteps, ModuleKind::Async, TALQHookKind::BeforeModulesStart))
      co_return fail(std::move(*end));
  }

  TALQ_EMIT_OR_END(emit(TALQHookKind::AfterModulesStart));

  TALQResult<> body_result = co_await body();

  // The first opening of the shutdown stages cannot stop the shutdown.
  (void)emit(TALQHookKind::BeforeModulesShutdown);

  for (ModuleKind stage : {ModuleKind::Sync, ModuleKind::Async}) {
    if (stage == ModuleKind::Async) TALQ_EMIT_OR_END(emit(TALQHookKind::BeforeModulesShutdown));
    for (std::size_t i = count; i-- > 0;) {
      auto entry = participant(i, stage);
      if (!entry) continue;
      if (auto end = co_await take_part(i, *entry, kShutdownSteps, stage, TALQHookKind::BeforeModulesShutdown))
        co_return fail(std::move(*end));
    }
    TALQ_EMIT_OR_END(emit(TALQHookKind::AfterModulesShutdown));
  }

  TALQ_EMIT_OR_END(emit(TALQHookKind::Shutdown));
#undef TALQ_EMIT_OR_END
  co_return body_result;
}
#pragma GCC diagnostic pop

TALQResult<> TALQAppRuntime::run_blocking() {
  std::lock_guard one_run_at_a_time(modules_->running);
  asio::io_context io(1);
  std::optional<TALQResult<>> result;
  std::exception_ptr fault;
  asio::co_spawn(
      io, run([]() -> asio::awaitable<TALQResult<>> { co_return TALQResult<>{}; }),
      [&](std::exception_ptr e, TALQResult<> r) {
        fault = e;
        result = std::move(r);
      });
  io.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*result);
}

}  // namespace talq
