// The protocol enums without data, for every binding file that takes or returns
// them: with its caster declared, a bound function takes and returns the C++
// enum itself and Python sees the class singletons (py/unit_enum.hpp).
#pragma once

#include "protocol/types.hpp"
#include "py/unit_enum.hpp"

TALQ_UNIT_ENUM_CASTER(talq::TALQFrameType, "TALQFrameType")
TALQ_UNIT_ENUM_CASTER(talq::TALQProtocolType, "TALQProtocolType")
TALQ_UNIT_ENUM_CASTER(talq::TALQSecurityLevel, "TALQSecurityLevel")
TALQ_UNIT_ENUM_CASTER(talq::TALQProtocolHealth, "TALQProtocolHealth")
TALQ_UNIT_ENUM_CASTER(talq::TALQProtocolStatus, "TALQProtocolStatus")
TALQ_UNIT_ENUM_CASTER(talq::TALQConnectionState, "TALQConnectionState")
