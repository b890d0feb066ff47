// Hook kinds, module phases and the event record handed to hook handlers.
// Plain values; safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/enum_table.hpp"

namespace talq {

enum class TALQHookKind : std::uint8_t {
  Startup,
  Shutdown,
  BeforeModulesInit,
  AfterModulesInit,
  BeforeModulesStart,
  AfterModulesStart,
  BeforeModulesShutdown,
  AfterModulesShutdown,
  ConfigReload,
};
inline constexpr std::size_t kHookKindCount = enum_count<TALQHookKind::ConfigReload>;

// Values 0-6 are the phases of a synchronous module, 7-13 those of an
// asynchronous one, each in interface order.
enum class TALQModulePhase : std::uint8_t {
  Init,
  BeforeStart,
  Start,
  AfterStart,
  BeforeShutdown,
  Shutdown,
  AfterShutdown,
  AsyncInit,
  AsyncBeforeStart,
  AsyncStart,
  AsyncAfterStart,
  AsyncBeforeShutdown,
  AsyncShutdown,
  AsyncAfterShutdown,
};
inline constexpr std::size_t kModulePhaseCount = enum_count<TALQModulePhase::AsyncAfterShutdown>;

inline constexpr std::array<std::string_view, kHookKindCount> kHookKindNames = {
    "Startup",
    "Shutdown",
    "BeforeModulesInit",
    "AfterModulesInit",
    "BeforeModulesStart",
    "AfterModulesStart",
    "BeforeModulesShutdown",
    "AfterModulesShutdown",
    "ConfigReload",
};

inline constexpr std::array<std::string_view, kModulePhaseCount> kModulePhaseNames = {
    "Init",          "BeforeStart",        "Start",
    "AfterStart",    "BeforeShutdown",     "Shutdown",
    "AfterShutdown", "AsyncInit",          "AsyncBeforeStart",
    "AsyncStart",    "AsyncAfterStart",    "AsyncBeforeShutdown",
    "AsyncShutdown", "AsyncAfterShutdown",
};

// The label printed for a phase in log lines and the analytics summary.
inline constexpr std::array<std::string_view, kModulePhaseCount> kModulePhaseLabels = {
    "init",           "before_start",         "start",
    "after_start",    "before_shutdown",      "shutdown",
    "after_shutdown", "async_init",           "async_before_start",
    "async_start",    "async_after_start",    "async_before_shutdown",
    "async_shutdown", "async_after_shutdown",
};

static_assert(covers_enum<TALQHookKind::ConfigReload>(kHookKindNames));
static_assert(covers_enum<TALQModulePhase::AsyncAfterShutdown>(kModulePhaseNames));
static_assert(covers_enum<TALQModulePhase::AsyncAfterShutdown>(kModulePhaseLabels));

constexpr std::string_view hook_kind_name(TALQHookKind kind) { return kHookKindNames[static_cast<std::size_t>(kind)]; }
constexpr std::string_view module_phase_name(TALQModulePhase phase) {
  return kModulePhaseNames[static_cast<std::size_t>(phase)];
}
constexpr std::string_view module_phase_label(TALQModulePhase phase) {
  return kModulePhaseLabels[static_cast<std::size_t>(phase)];
}

struct TALQHookEvent {
  TALQHookKind kind;
  std::optional<std::string> module;     // absent for stage events
  std::optional<TALQModulePhase> phase;  // absent for stage events and ConfigReload
};

}  // namespace talq
