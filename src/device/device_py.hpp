// What the device bindings share: the clock the bindings stamp records with.
// Included by the *_py.cpp files only.
#pragma once

#include <string>

#include "base/env.hpp"
#include "device/utc_time.hpp"
#include "device/device_kinds.hpp"
#include "device/scheduling.hpp"
#include "py/toolkit.hpp"

namespace talq::py {

inline UtcTime device_now() { return utc_now(*Env::standard()); }

}  // namespace talq::py
