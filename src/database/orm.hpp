// Query-description types: comparison operators, join kinds and the parts a
// query is described with. Nothing in the system builds or runs a query from
// them. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talq {

// Values run from 0 to 12 in declaration order. kComparisonOperatorNames keeps the same order, so
// a new operator needs its name at the matching index and a larger array size.
enum class ComparisonOperator : std::uint8_t {
  Equal,
  NotEqual,
  GreaterThan,
  GreaterThanOrEqual,
  LessThan,
  LessThanOrEqual,
  Like,
  ILike,
  In,
  NotIn,
  IsNull,
  IsNotNull,
  Between,
};
// Fewer than 13 initializers would still compile, because std::array fills the remaining entries
// with empty string_views.
inline constexpr std::array<std::string_view, 13> kComparisonOperatorNames = {
    "Equal", "NotEqual", "GreaterThan", "GreaterThanOrEqual", "LessThan", "LessThanOrEqual", "Like", "ILike",
    "In",    "NotIn",    "IsNull",      "IsNotNull",          "Between"};

enum class JoinType : std::uint8_t { Inner, Left, Right, Full };
inline constexpr std::array<std::string_view, 4> kJoinTypeNames = {"Inner", "Left", "Right", "Full"};

struct Criteria {
  std::string column;
  ComparisonOperator op = ComparisonOperator::Equal;
  // The operand is untyped JSON, so its shape is up to the reader: nothing here ties a list to In
  // or NotIn, or a pair to Between.
  nlohmann::json value;
};

struct JoinClause {
  JoinType join_type = JoinType::Inner;
  std::string table;
  std::string left_column;
  std::string right_column;
};

struct SortOrder {
  std::string column;
  bool ascending = true;
};

struct Pagination {
  std::uint64_t page = 0;
  std::uint64_t per_page = 0;
};

struct QueryBuilder {
  std::string table;
  std::vector<Criteria> criteria;
  std::vector<SortOrder> order_by;
  // The optionals let absent differ from empty: no select_columns list is a different value from
  // an empty list, and no limit is different from a limit of 0.
  std::optional<std::vector<std::string>> select_columns;
  std::optional<std::vector<std::string>> group_by;
  std::vector<Criteria> having;
  std::vector<JoinClause> joins;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

struct IndexDefinition {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct ColumnDefinition {
  std::string name;
  std::string data_type;
  std::optional<std::string> default_value;
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;
};

struct ForeignKeyDefinition {
  std::string name;
  std::string column;
  std::string referenced_table;
  std::string referenced_column;
  // Referential actions are free text rather than an enum, so any string is accepted.
  std::string on_delete;
  std::string on_update;
};

}  // namespace talq
