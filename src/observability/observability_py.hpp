// Shared by the observability binding files: the metric type's caster and
// the conversions of float and bool arguments, worded like the other
// argument checks ("argument 'x': ...").
#pragma once

#include "observability/metrics.hpp"
#include "py/common.hpp"
#include "py/unit_enum.hpp"

TALQ_UNIT_ENUM_CASTER(talq::TALQMetricType, "TALQMetricType")

namespace talq::py {

// A float, or an int converted to float.
double checked_double(nb::handle value, const char* name);
// A bool only (an int is refused).
bool checked_bool(nb::handle value, const char* name);

}  // namespace talq::py
