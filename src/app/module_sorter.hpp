// Orders modules for the runtime: every module after the modules it depends
// on, and among modules that become free in the same pass, higher priority
// first, then lower pool position.
//
// The order is defined pass by pass over a pool from which each pass takes
// its placed modules by moving the pool's last slot into their positions (so
// later ties follow that rearranged order). Recomputing every pass is
// quadratic on long chains; sort_modules yields exactly the same order with
// incremental dependency counts in O((N + E) log N).
#pragma once

#include <vector>

#include "base/error.hpp"
#include "app/service_module.hpp"

namespace talq {

// Takes the slots over. Fails with MissingDependency (found in the first
// pass, in module and dependency order) or CircularDependency (naming every
// module still in the pool, in pool order); the slots are released then.
TALQResult<std::vector<ModuleSlot>> sort_modules(std::vector<ModuleSlot> modules);

}  // namespace talq
