// The log enums without data, for every binding file that takes or returns
// them: with its caster declared, a bound function takes and returns the C++
// enum itself and Python sees the class singletons (py/unit_enum.hpp).
#pragma once

#include "log/config.hpp"
#include "py/unit_enum.hpp"

TALQ_UNIT_ENUM_CASTER(talq::TALQLogLevel, "TALQLogLevel")
