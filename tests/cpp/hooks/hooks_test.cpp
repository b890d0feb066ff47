/*
 * Tests BasicHookBus instantiated with a small test context. Emitting to a bus with no handlers
 * succeeds for every hook kind. Handlers run only for their own kind, in registration order, and
 * emission stops at the first handler that fails. Each handler receives the context and an event
 * built from the kind, module and phase passed to emit_with. The test also checks the kind and
 * phase names, labels and numeric values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hooks/hooks.hpp"

namespace talq {
namespace {

// The fixed id lets each handler check that it got the context passed to emit_with.
struct FakeContext {
  int id = 42;
};
using Bus = BasicHookBus<FakeContext>;

TEST(HookBus, EmptyBusSucceedsAndCallsNothing) {
  Bus bus;
  // Loops over each kind index from 0 to kHookKindCount - 1 and casts it to the enum, so the kinds
  // are taken to be numbered without gaps.
  for (std::size_t k = 0; k < kHookKindCount; ++k) {
    EXPECT_TRUE(bus.emit_with(static_cast<TALQHookKind>(k), FakeContext{}, std::nullopt, std::nullopt));
  }
}

// Two handlers share the name "dup" and both run, so names are not deduplicated. "third" never
// runs because "second" fails, and the Shutdown handler is not called for a Startup emit.
TEST(HookBus, CallsInRegistrationOrderAndStopsAtFirstError) {
  Bus bus;
  std::vector<std::string> calls;
  std::vector<TALQHookEvent> events;
  auto recorder = [&](std::string name, bool ok) {
    // name and ok are captured by value because the returned handler outlives the recorder call.
    // calls and events are captured by reference so the test can read them afterwards.
    return [&, name, ok](const FakeContext& ctx, const TALQHookEvent& event) -> TALQResult<> {
      EXPECT_EQ(ctx.id, 42);
      calls.push_back(name);
      events.push_back(event);
      if (!ok) return fail(TALQError::Hook(name + " failed"));
      return {};
    };
  };
  bus.register_handler(TALQHookKind::Startup, "dup", recorder("first", true));
  bus.register_handler(TALQHookKind::Startup, "dup", recorder("second", false));
  bus.register_handler(TALQHookKind::Startup, "third", recorder("third", true));
  bus.register_handler(TALQHookKind::Shutdown, "other", recorder("shutdown", true));

  auto result = bus.emit_with(TALQHookKind::Startup, FakeContext{}, "api", TALQModulePhase::AsyncStart);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Hook error: second failed");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.kind, TALQHookKind::Startup);
    EXPECT_EQ(event.module, "api");
    EXPECT_EQ(event.phase, TALQModulePhase::AsyncStart);
  }
  // AsyncStart has the numeric value 9, and its label is the snake_case form of its name.
  EXPECT_EQ(static_cast<int>(*events[0].phase), 9);
  EXPECT_EQ(module_phase_label(*events[0].phase), "async_start");
}

// With no module or phase given, the event carries neither. A Startup emit does not reach the
// handler registered for AfterModulesInit, so it is called once.
TEST(HookBus, StageEventsCarryNoModuleOrPhase) {
  Bus bus;
  int called = 0;
  bus.register_handler(TALQHookKind::AfterModulesInit, "h", [&](const FakeContext&, const TALQHookEvent& event) {
    ++called;
    EXPECT_FALSE(event.module.has_value());
    EXPECT_FALSE(event.phase.has_value());
    return TALQResult<>{};
  });
  EXPECT_TRUE(bus.emit_with(TALQHookKind::AfterModulesInit, FakeContext{}, std::nullopt, std::nullopt));
  EXPECT_TRUE(bus.emit_with(TALQHookKind::Startup, FakeContext{}, std::nullopt, std::nullopt));
  EXPECT_EQ(called, 1);
}

TEST(HookTypes, NamesAndLabels) {
  EXPECT_EQ(hook_kind_name(TALQHookKind::ConfigReload), "ConfigReload");
  EXPECT_EQ(static_cast<int>(TALQHookKind::ConfigReload), 8);
  EXPECT_EQ(module_phase_name(TALQModulePhase::AsyncAfterShutdown), "AsyncAfterShutdown");
  EXPECT_EQ(module_phase_label(TALQModulePhase::BeforeStart), "before_start");
  EXPECT_EQ(static_cast<int>(TALQModulePhase::AsyncAfterShutdown), 13);
}

}  // namespace
}  // namespace talq
