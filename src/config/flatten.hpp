// Readers that flatten one configuration document (JSON, TOML or YAML text)
// into dotted keys of a TALQConfig map.
//
// Each reader either adds the whole document or, when the text does not
// parse, adds nothing and returns false: the configuration manager skips such
// a file without a report. Nesting deeper than kMaxConfigNesting collections
// counts as not parsing, so a hostile file costs time linear in its size and
// a bounded stack. YAML aliases are never expanded. Pure functions; safe from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace talq {

inline constexpr std::size_t kMaxConfigNesting = 128;

bool flatten_json(std::string_view text, TALQConfig::Map& out);
bool flatten_toml(std::string_view text, TALQConfig::Map& out);
bool flatten_yaml(std::string_view text, TALQConfig::Map& out);

// Text forms of floating-point numbers; both use the shortest digit string
// that reads back as the same double.
// JSON: plain notation with at least one digit after the point when the first
// digit's decimal exponent lies in [-5, 15] (100.0, 0.00001), else
// scientific (1e+16, 1.5e-7). Finite values only.
std::string json_float_text(double value);
// TOML: plain notation, no exponent, no point for a whole value (1, 2.5,
// 100000000000000000000); "inf", "-inf", "NaN".
std::string toml_float_text(double value);

// Appends ".{index}" to a key prefix (also for an empty prefix).
void append_index_key(std::string& prefix, std::size_t index);
// Appends the member key: "{key}" to an empty prefix, else ".{key}".
void append_member_key(std::string& prefix, std::string_view key);

}  // namespace talq
