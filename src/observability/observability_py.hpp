// Shared by the observability binding files: the metric type's caster.
#pragma once

#include "observability/metrics.hpp"
#include "py/common.hpp"
#include "py/unit_enum.hpp"

TALQ_UNIT_ENUM_CASTER(talq::TALQMetricType, "TALQMetricType")

namespace talq::py {

}  // namespace talq::py
