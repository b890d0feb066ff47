// Python classes of the hooks: the kinds, the phases and the event record.
// Registering, emitting and reading events are native only. The bus itself
// names the application's context, so app binds it (app/py/app.cpp).
#include "hooks/hooks_py.hpp"
#include "py/toolkit.hpp"

namespace talq::py {

nb::handle hook_event_type() {
  return define_once<TALQHookEvent>([](nb::handle scope) {
    nb::class_<TALQHookEvent>(scope, "TALQHookEvent", nb::is_final(),
                              "The record handed to hook handlers: kind, module and phase. Not readable from Python.");
  });
}

nb::handle hook_kind_type() {
  return define_unit_enum<TALQHookKind>("TALQHookKind", kHookKindNames, "The nine hook kinds of the lifecycle.");
}

nb::handle module_phase_type() {
  return define_unit_enum<TALQModulePhase>("TALQModulePhase", kModulePhaseNames,
                                           "The fourteen phases of synchronous and asynchronous modules.");
}

}  // namespace talq::py
