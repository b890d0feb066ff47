/*
 * Runs TALQAppRuntime over fake and built-in modules and records what happens as strings. The
 * tests check the order of hook events and module phase calls, and how critical and non-critical
 * module failures and failing hook handlers end or continue a run. They also check that built-in
 * modules register their handlers once per bus across runs. The fixture builds each runtime's
 * context over a temporary directory and puts a recording handler on every hook kind, which
 * appends to events_; the fake modules append their phase calls to calls_. Both vectors live in
 * the fixture, so they outlive the runtimes a test makes and can be cleared between runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_text.hpp"
#include "config/config_manager.hpp"
#include "app/app.hpp"
#include "app/lifecycle_analytics.hpp"
#include "app/lifecycle_observer.hpp"
#include "log/log.hpp"
#include "support/fake_modules.hpp"
#include "support/temp_dir.hpp"

namespace talq {
namespace {

namespace fs = std::filesystem;

using testing::Calls;
using testing::FakeAsyncModule;
using testing::FakeModule;

class RuntimeTest : public ::testing::Test {
 protected:
  // Log files and the analytics summary land under this directory, which log_text and the summary
  // read use.
  testing::TempDir dir_{"talq_runtime"};
  fs::path root_ = dir_.path();

  // A context whose bus records every event as "Kind[/module/phase]"; when
  // `failing` names an event, the handler fails on its n-th occurrence.
  TALQServiceContext make_context(std::string failing = "", int failing_occurrence = 1) {
    TALQLogConfig config;
    // Console output is off; the file log under root_ is what log_text reads.
    config.console_enabled = false;
    TALQFileSystem file_system(root_);
    auto logger = TALQLogger::create(config, file_system);
    EXPECT_TRUE(logger);
    // A new TALQHookBus per call: runtimes built from separate make_context calls record through
    // separate handlers.
    auto context = TALQServiceContext::new_with(file_system, *logger, std::make_shared<TALQConfigManager>(),
                                                std::make_shared<TALQHookBus>(), nullptr);
    EXPECT_TRUE(context);
    auto bus = context->hooks_mut();
    EXPECT_TRUE(bus);
    // One handler per kind, cast from 0 up to kHookKindCount - 1; each gets its own seen counter,
    // so an occurrence count covers only events of the failing kind.
    for (std::size_t k = 0; k < kHookKindCount; ++k) {
      (*bus)->register_handler(static_cast<TALQHookKind>(k), "record",
                               [this, failing, failing_occurrence, seen = std::make_shared<int>(0)](
                                   const TALQServiceContext&, const TALQHookEvent& e) -> TALQResult<> {
                                 std::string text(hook_kind_name(e.kind));
                                 // A per-module event gives, for example,
                                 // "BeforeModulesInit/s/init"; a stage event has neither part and
                                 // stays e.g. "Startup".
                                 if (e.module) text += "/" + *e.module;
                                 if (e.phase) text += "/" + std::string(module_phase_label(*e.phase));
                                 events_.push_back(text);
                                 // The event is recorded before failing, so the failing event is
                                 // the last entry. Only exact matches count, so
                                 // "BeforeModulesShutdown/m/shutdown" never advances a count for
                                 // "BeforeModulesShutdown".
                                 if (text == failing && ++*seen == failing_occurrence)
                                   return fail(TALQError::Hook("handler failed on " + text));
                                 return {};
                               });
    }
    return std::move(*context);
  }

  std::string log_text() { return testing::read_file(root_ / ".tqx" / "logs" / "tqx.log"); }

  // All synchronous modules go before all asynchronous ones in the list handed to the runtime.
  static std::vector<ModuleSlot> slots(std::vector<std::unique_ptr<ServiceModule>> sync,
                                       std::vector<std::unique_ptr<AsyncServiceModule>> async = {}) {
    std::vector<ModuleSlot> out;
    for (auto& m : sync) out.emplace_back(std::move(m));
    for (auto& m : async) out.emplace_back(std::move(m));
    return out;
  }

  std::vector<std::string> events_;
  Calls calls_;
};

// AfterModulesStart appears twice, once after the synchronous starts and once after the
// asynchronous ones. There is a BeforeModulesShutdown/AfterModulesShutdown pair for each group,
// synchronous first, as SyncAndAsyncEventSequences shows with modules present.
const std::vector<std::string> kStageEvents = {"Startup",
                                               "BeforeModulesInit",
                                               "AfterModulesInit",
                                               "BeforeModulesStart",
                                               "AfterModulesStart",
                                               "AfterModulesStart",
                                               "BeforeModulesShutdown",
                                               "AfterModulesShutdown",
                                               "BeforeModulesShutdown",
                                               "AfterModulesShutdown",
                                               "Shutdown"};

TEST_F(RuntimeTest, EmptyRunEmitsTheElevenStageEvents) {
  TALQAppRuntime runtime(make_context(), {});
  ASSERT_TRUE(runtime.run_blocking());
  EXPECT_EQ(events_, kStageEvents);
}

TEST_F(RuntimeTest, SyncAndAsyncEventSequences) {
  std::vector<std::unique_ptr<ServiceModule>> sync;
  sync.push_back(std::make_unique<FakeModule>("s", true, calls_));
  std::vector<std::unique_ptr<AsyncServiceModule>> async;
  async.push_back(std::make_unique<FakeAsyncModule>("a", calls_));
  TALQAppRuntime runtime(make_context(), slots(std::move(sync), std::move(async)));
  ASSERT_TRUE(runtime.run_blocking());
  // Per-module events carry the stage's Before kind. The asynchronous module also gets init
  // through after_start events in the synchronous stages, though calls_ below shows it records
  // only its async_ phases.
  const std::vector<std::string> expected = {"Startup",
                                             "BeforeModulesInit",
                                             "BeforeModulesInit/s/init",
                                             "BeforeModulesInit/a/init",
                                             "AfterModulesInit",
                                             "BeforeModulesStart",
                                             "BeforeModulesStart/s/before_start",
                                             "BeforeModulesStart/s/start",
                                             "BeforeModulesStart/s/after_start",
                                             "BeforeModulesStart/a/before_start",
                                             "BeforeModulesStart/a/start",
                                             "BeforeModulesStart/a/after_start",
                                             "AfterModulesStart",
                                             "BeforeModulesStart/a/async_init",
                                             "BeforeModulesStart/a/async_before_start",
                                             "BeforeModulesStart/a/async_start",
                                             "BeforeModulesStart/a/async_after_start",
                                             "AfterModulesStart",
                                             "BeforeModulesShutdown",
                                             "BeforeModulesShutdown/s/before_shutdown",
                                             "BeforeModulesShutdown/s/shutdown",
                                             "BeforeModulesShutdown/s/after_shutdown",
                                             "AfterModulesShutdown",
                                             "BeforeModulesShutdown",
                                             "BeforeModulesShutdown/a/async_before_shutdown",
                                             "BeforeModulesShutdown/a/async_shutdown",
                                             "BeforeModulesShutdown/a/async_after_shutdown",
                                             "AfterModulesShutdown",
                                             "Shutdown"};
  EXPECT_EQ(events_, expected);
  // calls_ holds only phases the modules ran: seven synchronous phases of s and seven async_
  // phases of a, with the synchronous shutdown group first.
  EXPECT_EQ(calls_,
            (Calls{"s.init", "s.before_start", "s.start", "s.after_start", "a.async_init", "a.async_before_start",
                   "a.async_start", "a.async_after_start", "s.before_shutdown", "s.shutdown", "s.after_shutdown",
                   "a.async_before_shutdown", "a.async_shutdown", "a.async_after_shutdown"}));
}

TEST_F(RuntimeTest, APhaseMayReadTheModuleStates) {
  // Phases run without the module list's lock: reading the states from
  // inside one must neither deadlock nor see a torn list.
  TALQAppRuntime* running = nullptr;
  // One entry per asynchronous phase, holding how many module states were true when that phase
  // ran.
  std::vector<std::size_t> seen;
  std::vector<std::unique_ptr<ServiceModule>> sync;
  // Non-critical and failing in start, so it is already marked failed when the asynchronous phases
  // run.
  sync.push_back(std::make_unique<FakeModule>("s", false, calls_, "start"));
  std::vector<std::unique_ptr<AsyncServiceModule>> async;
  async.push_back(std::make_unique<FakeAsyncModule>("a", calls_, [&] {
    // Called from inside a phase, during run_blocking, through the pointer set below.
    const auto states = running->module_states();
    seen.push_back(
        static_cast<std::size_t>(std::count_if(states.begin(), states.end(), [](const auto& s) { return s.second; })));
  }));
  TALQAppRuntime runtime(make_context(), slots(std::move(sync), std::move(async)));
  // Set after construction and before the run that invokes the callback.
  running = &runtime;
  ASSERT_TRUE(runtime.run_blocking());
  // Seven asynchronous phases, each seeing the failed synchronous module.
  EXPECT_EQ(seen, std::vector<std::size_t>(7, 1));
}

TEST_F(RuntimeTest, ShutdownGoesInReverseOrder) {
  std::vector<std::unique_ptr<ServiceModule>> sync;
  for (const char* n : {"A", "B", "C"}) sync.push_back(std::make_unique<FakeModule>(n, true, calls_));
  TALQAppRuntime runtime(make_context(), slots(std::move(sync)));
  ASSERT_TRUE(runtime.run_blocking());
  Calls shutdowns;
  // Only "X.shutdown" entries match: "A.before_shutdown" ends in "_shutdown", not ".shutdown".
  for (const auto& c : calls_)
    if (c.ends_with(".shutdown")) shutdowns.push_back(c);
  EXPECT_EQ(shutdowns, (Calls{"C.shutdown", "B.shutdown", "A.shutdown"}));
}

TEST_F(RuntimeTest, NonCriticalFailureIsLoggedAndSkippedForGood) {
  std::vector<std::unique_ptr<ServiceModule>> sync;
  // Not critical and failing in before_start; the test then expects no start and no
  // before_shutdown for it.
  sync.push_back(std::make_unique<FakeModule>("flaky", false, calls_, "before_start"));
  sync.push_back(std::make_unique<FakeModule>("ok", true, calls_));
  {
    TALQAppRuntime runtime(make_context(), slots(std::move(sync)));
    ASSERT_TRUE(runtime.run_blocking());
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "flaky.start"), 0);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "flaky.before_shutdown"), 0);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "BeforeModulesStart/flaky/before_start"), 0);
    calls_.clear();
    // The copy carries the failure over: in its run flaky has no phase at all, not even init.
    TALQAppRuntime copy = runtime;
    ASSERT_TRUE(copy.run_blocking());
    EXPECT_EQ(std::count_if(calls_.begin(), calls_.end(), [](auto& c) { return c.starts_with("flaky."); }), 0);
    // The original still reports flaky, listed first, as failed after the copy has run.
    EXPECT_EQ(runtime.module_states()[0], (std::pair<std::string, bool>{"flaky", true}));
  }
  // Read after the block has destroyed both runtimes; the error text has the fake module's form,
  // as in "init broke" below.
  EXPECT_NE(log_text().find("module=flaky phase=before_start error=before_start broke"), std::string::npos)
      << log_text();
}

TEST_F(RuntimeTest, CriticalFailureEndsTheRunAtOnce) {
  std::vector<std::unique_ptr<ServiceModule>> sync;
  sync.push_back(std::make_unique<FakeModule>("first", true, calls_));
  // Critical and failing in init: the run stops right after it, with no later phase and no
  // shutdown or Shutdown event.
  sync.push_back(std::make_unique<FakeModule>("core", true, calls_, "init"));
  TALQAppRuntime runtime(make_context(), slots(std::move(sync)));
  auto result = runtime.run_blocking();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TALQErrorKind::Other);
  EXPECT_EQ(result.error().display(), "init broke");
  EXPECT_EQ(calls_, (Calls{"first.init", "core.init"}));
  // The failing init's own event is the last one recorded; no stage event follows it.
  EXPECT_EQ(events_.back(), "BeforeModulesInit/core/init");
}

TEST_F(RuntimeTest, HandlerErrorsEndTheRunExceptOnTheFirstShutdownOpening) {
  {
    std::vector<std::unique_ptr<ServiceModule>> sync;
    sync.push_back(std::make_unique<FakeModule>("m", true, calls_));
    // A failing Startup handler ends the run before any module phase, so calls_ stays empty.
    TALQAppRuntime runtime(make_context("Startup"), slots(std::move(sync)));
    auto result = runtime.run_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Hook error: handler failed on Startup");
    EXPECT_TRUE(calls_.empty());
  }
  events_.clear();
  {
    // A failure on the first BeforeModulesShutdown does not end the run: all eleven stage events
    // are still recorded.
    TALQAppRuntime runtime(make_context("BeforeModulesShutdown", 1), {});
    EXPECT_TRUE(runtime.run_blocking());
    EXPECT_EQ(events_, kStageEvents);
  }
  events_.clear();
  {
    // A failure on the second BeforeModulesShutdown ends the run there. The recorded events are
    // then kStageEvents' first nine, Startup through that second BeforeModulesShutdown.
    TALQAppRuntime runtime(make_context("BeforeModulesShutdown", 2), {});
    auto result = runtime.run_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(events_.back(), "BeforeModulesShutdown");
    EXPECT_EQ(events_.size(), 9u);
  }
}

TEST_F(RuntimeTest, BuiltInsRegisterOncePerBusAcrossRuns) {
  std::vector<std::unique_ptr<ServiceModule>> sync;
  sync.push_back(std::make_unique<TALQLogAnalyticsModule>());
  sync.push_back(std::make_unique<TALQLifecycleObserver>());
  // Taken before the move; the module object stays at this address once the runtime owns it.
  auto* analytics = static_cast<TALQLogAnalyticsModule*>(sync[0].get());
  {
    TALQAppRuntime runtime(make_context(), slots(std::move(sync)));
    // The runtime's own context holds the bus too: the run must lend it.
    TALQServiceContext extra_holder = runtime.context();
    ASSERT_TRUE(runtime.run_blocking());
    // The summary holds what came before the module's own after_shutdown;
    // the counters go on with the rest of the run.
    std::ifstream summary(root_ / ".tqx" / "observability" / "lifecycle_analytics.json");
    const auto written = nlohmann::json::parse(summary);
    EXPECT_EQ(written["total_events"], 15);
    EXPECT_EQ(written["per_kind"]["AfterModulesStart"], 2);
    EXPECT_EQ(analytics->snapshot().total_events, 22u);
    // The same runtime runs again over the same bus.
    ASSERT_TRUE(runtime.run_blocking());
    // The second run finds its handlers in place and counts each of its 25
    // events once.
    EXPECT_EQ(analytics->snapshot().total_events, 22u + 25u);
    // Read after both runs: the recorder plus the built-ins' Startup handlers, with nothing added
    // by the second run.
    EXPECT_EQ(runtime.context().hooks().handler_count(TALQHookKind::Startup), 3u);
  }
  const std::string log = log_text();
  std::size_t startup_lines = 0;
  // at moves one past each match; the trailing space in the pattern makes only an exact
  // kind=Startup field count.
  for (std::size_t at = 0; (at = log.find("kind=Startup ", at)) != std::string::npos; ++at) ++startup_lines;
  EXPECT_EQ(startup_lines, 1u);  // logged by the second run only, and once
}

}  // namespace
}  // namespace talq
