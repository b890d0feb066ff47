// Texts of floating-point numbers as the metrics export and the debug text of
// the observability settings print them. Both use the shortest decimal digits
// that read back to the same double; they differ in layout.
#pragma once

#include <string>

namespace talq {

// Plain layout, never an exponent: 3, 4.6, 0.0001, 100000000000000000000,
// -0; "NaN", "inf", "-inf".
void append_plain_number(std::string& out, double value);

// Debug layout: always a fraction part in plain form (0.1, 1.0, 0.0); an
// exponent for magnitudes below 1e-4 or from 1e16 on (5e-5, 1.5e16).
void append_debug_number(std::string& out, double value);

}  // namespace talq
