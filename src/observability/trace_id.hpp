// Trace and span identifiers: random UUIDs (base/uuid.hpp).
#pragma once

#include "base/uuid.hpp"

namespace talq {

using TALQTraceId = TALQUuid;
using TALQSpanId = TALQUuid;

}  // namespace talq
