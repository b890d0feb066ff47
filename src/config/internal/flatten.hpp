// Readers that flatten one configuration document (JSON, TOML or YAML text)
// into dotted keys of a TALQConfig map.
//
// Each reader either adds the whole document or, when the text does not
// parse, adds nothing and returns false: the configuration manager skips such
// a file without a report. Nesting deeper than kMaxNesting collections
// counts as not parsing, so a hostile file costs time linear in its size and
// a bounded stack. YAML aliases are never expanded. Pure functions; safe from
// any thread.
//
// Every stored key repeats its whole prefix, so a small file of long keys
// nested deep can flatten to gigabytes. A FlattenBudget bounds the bytes of
// keys and values one document may build: past it the reader stops and
// returns false with the budget marked exceeded, and `out` may hold part of
// the document (the caller refuses the whole file).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/float_text.hpp"
#include "base/json_text.hpp"
#include "config/config.hpp"

namespace talq {

class FlattenBudget {
 public:
  explicit FlattenBudget(std::size_t max_bytes) : left_(max_bytes) {}

  // Takes `bytes` from what is left; false, and exceeded() from then on,
  // when they do not fit.
  bool take(std::size_t bytes) {
    if (exceeded_ || bytes > left_) {
      exceeded_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  bool exceeded() const { return exceeded_; }

 private:
  std::size_t left_;
  bool exceeded_ = false;
};

bool flatten_json(std::string_view text, TALQConfig::Map& out, FlattenBudget& budget);
bool flatten_toml(std::string_view text, TALQConfig::Map& out, FlattenBudget& budget);
bool flatten_yaml(std::string_view text, TALQConfig::Map& out, FlattenBudget& budget);

// The same without a bound, for text the caller trusts.
bool flatten_json(std::string_view text, TALQConfig::Map& out);
bool flatten_toml(std::string_view text, TALQConfig::Map& out);
bool flatten_yaml(std::string_view text, TALQConfig::Map& out);

// Appends ".{index}" to a key prefix (also for an empty prefix).
void append_index_key(std::string& prefix, std::size_t index);
// Appends the member key: "{key}" to an empty prefix, else ".{key}".
void append_member_key(std::string& prefix, std::string_view key);

}  // namespace talq
