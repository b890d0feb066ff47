// Casters that let bound functions take and return hook kinds and module
// phases as their singletons.
#pragma once

#include "hooks/hook_types.hpp"
#include "py/unit_enum.hpp"

TALQ_UNIT_ENUM_CASTER(talq::TALQHookKind, "TALQHookKind")
TALQ_UNIT_ENUM_CASTER(talq::TALQModulePhase, "TALQModulePhase")
