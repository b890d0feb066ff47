// Readers that flatten one configuration document (JSON, TOML or YAML text)
// into dotted keys of a TALQConfig map.
//
// Each reader either adds the whole document or, when the text does not
// parse, adds nothing and returns false: the configuration manager skips such
// a file without a report. Nesting deeper than kMaxNesting collections
// counts as not parsing, so a hostile file costs time linear in its size and
// a bounded stack. YAML aliases are never expanded. Pure functions; safe from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/float_text.hpp"
#include "base/json_text.hpp"
#include "config/config.hpp"

namespace talq {

bool flatten_json(std::string_view text, TALQConfig::Map& out);
bool flatten_toml(std::string_view text, TALQConfig::Map& out);
bool flatten_yaml(std::string_view text, TALQConfig::Map& out);

// Appends ".{index}" to a key prefix (also for an empty prefix).
void append_index_key(std::string& prefix, std::size_t index);
// Appends the member key: "{key}" to an empty prefix, else ".{key}".
void append_member_key(std::string& prefix, std::string_view key);

}  // namespace talq
