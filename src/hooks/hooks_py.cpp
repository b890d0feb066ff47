// Python classes of the hook bus. Python can make an empty bus and see the
// kinds and phases; registering, emitting and reading events are native only.
#include "app/hook_bus.hpp"
#include "hooks/hooks_py.hpp"
#include "py/toolkit.hpp"

namespace talq::py {

nb::handle hook_bus_type() {
  return define_once<TALQHookBus>([](nb::handle scope) {
    nb::class_<TALQHookBus> cls(
        scope, "TALQHookBus", nb::is_final(),
        "TALQHookBus()\n--\n\nHook handlers by kind, called in registration order. A bus made in Python is empty "
        "and stays so: handlers are native callables only.");
    def_init(cls, "TALQHookBus");
  });
}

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
