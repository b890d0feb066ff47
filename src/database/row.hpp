// One result row: column names and values, each of which may be absent.
// Nothing in the system creates one. Plain value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talq {

struct TALQDBRow {
  std::vector<std::optional<std::string>> columns;
  std::vector<std::optional<nlohmann::json>> values;
};

}  // namespace talq
