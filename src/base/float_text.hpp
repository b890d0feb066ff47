// The one text form of floating-point numbers: the shortest decimal digits
// that read back as the same double, laid out as each caller's format needs.
// Pure functions; safe from any thread.
#pragma once

#include <string>

namespace talq {

enum class FloatLayout {
  // Never an exponent, no point for a whole value: 3, 4.6, 0.0001,
  // 100000000000000000000, 0, -0. (metrics export, TOML values)
  Plain,
  // Always a fraction part (1.0, 0.0, -0.0); an exponent below 1e-4 and from
  // 1e16 on: 5e-5, 1.5e16. (debug texts)
  Debug,
  // Always a fraction part while the first digit's decimal exponent lies in
  // [-5, 15] (100.0, 0.00001), else an exponent: 1e16, 1.5e-7. (JSON files)
  Json,
  // As Json, with a sign on every exponent: 1e+16, 1.5e-7. (JSON numbers
  // read into configuration texts)
  JsonSignedExponent,
};

// NaN, inf and -inf are written "NaN", "inf" and "-inf" in every layout;
// JSON writers decide themselves what a non-finite value becomes.
void append_float(std::string& out, double value, FloatLayout layout);
std::string float_text(double value, FloatLayout layout);

}  // namespace talq
