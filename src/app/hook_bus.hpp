// TALQHookBus: the application's hook bus, whose handlers receive the
// application's service context. The bus itself (hooks/hooks.hpp) knows
// no context type; this names the one the system uses, here above the
// components, so that nothing below app/ refers to the context.
#pragma once

#include "hooks/hooks.hpp"

namespace talq {

class TALQServiceContext;
using TALQHookBus = BasicHookBus<TALQServiceContext>;

}  // namespace talq
