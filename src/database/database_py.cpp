// Python classes of the database description types: three enums and ten
// records that Python can see but never hold.
#include "database/config.hpp"
#include "database/orm.hpp"
#include "database/pool.hpp"
#include "database/result.hpp"
#include "database/row.hpp"
#include "py/toolkit.hpp"

namespace talq::py {
namespace {

// A registered class with no constructor, no method and an empty docstring.
template <typename T>
nb::handle define_record(const char* name) {
  // The class is bound final and without nb::init, so Python can neither subclass nor construct
  // it; the lambda captures the name pointer, so each caller passes a string literal that outlives
  // it.
  return define_once<T>([name](nb::handle scope) { nb::class_<T>(scope, name, nb::is_final()); });
}

}  // namespace

// kDatabaseTypeNames lists the names in enumerator order, so Postgres, MySQL and SQLite pair with
// values 0, 1 and 2.
nb::handle database_type_enum_type() {
  return define_unit_enum<DatabaseType>("DatabaseType", kDatabaseTypeNames, "Database kinds.");
}
nb::handle comparison_operator_type() {
  // The names array has 13 entries, one for each ComparisonOperator enumerator, in declaration
  // order.
  return define_unit_enum<ComparisonOperator>("ComparisonOperator", kComparisonOperatorNames,
                                              "Comparison operators of query criteria.");
}
nb::handle join_type_type() { return define_unit_enum<JoinType>("JoinType", kJoinTypeNames, "Join kinds."); }

// No field is bound with def_rw or def_ro, so a Python object of any of these ten types shows none
// of its C++ members.
nb::handle database_config_type() { return define_record<TALQDatabaseConfig>("TALQDatabaseConfig"); }
nb::handle database_pool_type() { return define_record<TALQDatabasePool>("TALQDatabasePool"); }
nb::handle db_row_type() { return define_record<TALQDBRow>("TALQDBRow"); }
nb::handle db_result_type() { return define_record<TALQDBResult>("TALQDBResult"); }
nb::handle column_definition_type() { return define_record<ColumnDefinition>("ColumnDefinition"); }
nb::handle index_definition_type() { return define_record<IndexDefinition>("IndexDefinition"); }
nb::handle foreign_key_definition_type() { return define_record<ForeignKeyDefinition>("ForeignKeyDefinition"); }
nb::handle sort_order_type() { return define_record<SortOrder>("SortOrder"); }
nb::handle pagination_type() { return define_record<Pagination>("Pagination"); }
nb::handle query_builder_type() { return define_record<QueryBuilder>("QueryBuilder"); }

}  // namespace talq::py
