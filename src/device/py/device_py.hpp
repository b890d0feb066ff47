// What the device bindings share: the clock the bindings stamp records with.
// Included by the *_py.cpp files only.
#pragma once

#include <string>

#include "base/env.hpp"
#include "base/system_time.hpp"
#include "device/kinds.hpp"
#include "device/scheduling.hpp"
#include "py/toolkit.hpp"
#include "py/unit_enum.hpp"

// The device enums without data, for every device binding file: with its
// caster declared, a bound function takes and returns the C++ enum itself.
TALQ_UNIT_ENUM_CASTER(talq::TALQDeviceType, "TALQDeviceType")
TALQ_UNIT_ENUM_CASTER(talq::TALQDeviceStatus, "TALQDeviceStatus")
TALQ_UNIT_ENUM_CASTER(talq::TALQRequestSlaClass, "TALQRequestSlaClass")

namespace talq::py {

inline TALQSystemTime device_now() { return TALQSystemTime::now(*Env::standard()); }

}  // namespace talq::py
