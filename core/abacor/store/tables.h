#pragma once
// The shape of every table of the store, written once. Creating a new store
// and rebuilding a legacy table during the migration both read these
// definitions, so the two can never drift apart.
//
// `events`.`data_origin` is not in the definition: the migration adds it, so
// it is always the last column, in new and old stores alike.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/store/connection.h"

namespace abacor {

struct TableDef {
  std::string_view name;
  std::string_view columns;  // the text between the parentheses of CREATE TABLE
  std::vector<std::string_view> indexes;

  // "CREATE TABLE [IF NOT EXISTS] <table_name> (<columns>)".
  std::string create_sql(std::string_view table_name, bool if_not_exists) const;

  // The definition of one column ("region TEXT"), for adding it to an older
  // table; throws std::logic_error when the table has no such column.
  std::string column_sql(std::string_view column) const;
};

// Every table in creation order.
std::span<const TableDef> store_tables();

// The definition of `name`; throws std::logic_error for a name not in the store.
const TableDef& table_def(std::string_view name);

// Creates every missing table and index of store_tables(); with
// `import_running`, the indexes of claude_calls are left as they are (a bulk
// import may hold them dropped and builds them again at its end).
void create_tables(Db& db, bool import_running = false);

}  // namespace abacor
