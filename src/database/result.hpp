// The result of a statement: its rows and counts. Nothing in the system
// creates one. Plain value.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "database/row.hpp"

namespace talq {

struct TALQDBResult {
  std::shared_ptr<const std::vector<TALQDBRow>> rows;
  std::uint64_t rows_affected = 0;
  std::uint64_t last_insert_id = 0;
};

}  // namespace talq
