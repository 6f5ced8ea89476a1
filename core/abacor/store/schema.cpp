#include "abacor/store/schema.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "abacor/paths.h"

#include "abacor/store/claude_cache_rollup.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/import_lock.h"
#include "abacor/store/output_rule_rollup.h"
#include "abacor/store/tables.h"
#include "abacor/sync/sync_folder.h"

namespace abacor {

namespace {

bool table_exists(Db& db, const std::string& table) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  q.bind(1, table);
  return q.executeStep();
}

std::vector<std::string> columns_of(Db& db, const std::string& table) {
  std::vector<std::string> cols;
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
  q.bind(1, table);
  while (q.executeStep()) cols.push_back(q.getColumn(0).getString());
  return cols;
}

bool has_foreign_key(Db& db, const std::string& table, const std::string& column) {
  SQLite::Statement q(db, "SELECT 1 FROM pragma_foreign_key_list(?) WHERE \"from\" = ?");
  q.bind(1, table);
  q.bind(2, column);
  return q.executeStep();
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

void create_indexes(Db& db, const TableDef& def) {
  for (const auto& index : def.indexes) db.exec(std::string(index));
}

// Older stores kept one summary row per (key, data_origin). The table is
// rebuilt in its current shape with the rows of each key summed.
void drop_legacy_origin_column(Db& db, const TableDef& def, const std::vector<std::string>& key,
                               const std::vector<std::string>& summed) {
  const std::string table(def.name);
  const std::string legacy = table + "_legacy";
  if (!has_column(db, table, "data_origin")) return;
  // A leftover table of that name would make the rename below fail.
  db.exec("DROP TABLE IF EXISTS " + legacy);
  db.exec("ALTER TABLE " + table + " RENAME TO " + legacy);
  db.exec(def.create_sql(table, false));
  const auto legacy_cols = columns_of(db, legacy);
  const std::set<std::string> have(legacy_cols.begin(), legacy_cols.end());
  std::string cols, select, group;
  for (const auto& k : key) {
    // The key columns are both selected and grouped by, so two rows of one date and source with
    // total_input 100 and 40 become a single row of 140. Copied unsummed, the second would break
    // the new table's primary key.
    cols += (cols.empty() ? "" : ", ") + k;
    select += (select.empty() ? "" : ", ") + k;
    group += (group.empty() ? "" : ", ") + k;
  }
  for (const auto& s : summed) {
    // An old table may lack a column added later; it is left out of the copy and takes its default
    // in the new table.
    if (!have.count(s)) continue;
    cols += ", " + s;
    select += ", SUM(" + s + ")";
  }
  db.exec("INSERT INTO " + table + " (" + cols + ") SELECT " + select + " FROM " + legacy +
          " GROUP BY " + group);
  // The renamed table keeps its indexes under their old names. It has to go before
  // create_indexes(), whose IF NOT EXISTS would otherwise find those names taken and leave the new
  // table without indexes.
  db.exec("DROP TABLE " + legacy);
  create_indexes(db, def);
}

// Rebuilds the table in its current shape with the rows that `keep_where`
// selects, copying the columns both shapes have.
void rebuild_table(Db& db, const TableDef& def, const std::string& keep_where) {
  const std::string table(def.name);
  const std::string fresh = table + "_new";
  db.exec("DROP TABLE IF EXISTS " + fresh);
  db.exec(def.create_sql(fresh, false));
  const auto old_cols = columns_of(db, table);
  const auto new_cols = columns_of(db, fresh);
  const std::set<std::string> wanted(new_cols.begin(), new_cols.end());
  std::string cols;
  for (const auto& c : old_cols) {
    // Columns found only in the old table are dropped with it, and those found only in the new one
    // get their defaults.
    if (wanted.count(c)) cols += (cols.empty() ? "" : ", ") + quoted(c);
  }
  db.exec("INSERT INTO " + fresh + " (" + cols + ") SELECT " + cols + " FROM " + table +
          " WHERE " + keep_where);
  // Dropping the old table frees both its name for the rename and its index names for
  // create_indexes(), so the three steps must stay in this order.
  db.exec("DROP TABLE " + table);
  db.exec("ALTER TABLE " + fresh + " RENAME TO " + table);
  create_indexes(db, def);
}

// Rebuilds the table with its foreign key, keeping the rows that `keep_where` selects.
void rebuild_with_foreign_key(Db& db, const TableDef& def, const std::string& column,
                              const std::string& keep_where) {
  if (!table_exists(db, std::string(def.name)) || has_foreign_key(db, std::string(def.name), column)) return;
  rebuild_table(db, def, keep_where);
}

bool has_primary_key_index(Db& db, const std::string& table) {
  // An INTEGER PRIMARY KEY is the rowid itself and has no entry here; only a key with an index of
  // its own is listed with origin 'pk'. The current claude_calls has neither, so it is rebuilt at
  // most once.
  SQLite::Statement q(db, "SELECT 1 FROM pragma_index_list(?) WHERE origin = 'pk'");
  q.bind(1, table);
  return q.executeStep();
}

}  // namespace

void migrate(Db& db) {
  {
    WriteTransaction tx(db);
    drop_legacy_origin_column(db, table_def("daily_summary"), {"date", "source"},
                              {"total_input", "total_output", "total_cache_hit", "total_events",
                               "estimated_cost_usd"});
    drop_legacy_origin_column(db, table_def("monthly_summary"), {"year_month", "source"},
                              {"total_input", "total_output", "total_cache_hit", "total_events",
                               "estimated_cost_cny", "active_models"});
    // The events definition in tables.cpp has no data_origin, so a newly created store gains the
    // column here too. The UPDATE runs only in that same pass; rows inserted later without an
    // origin stay null.
    if (!has_column(db, "events", "data_origin")) {
      db.exec("ALTER TABLE events ADD COLUMN data_origin TEXT");
      db.exec("UPDATE events SET data_origin = 'real' WHERE data_origin IS NULL");
    }
    // Columns that connections gained over time.
    const TableDef& connections = table_def("model_connections");
    for (const char* name : {"api_balance_cny", "api_balance_currency", "api_balance_granted",
                             "api_balance_topped_up", "api_balance_available",
                             "api_balance_fetched_at", "vendor_key", "region"}) {
      if (!has_column(db, "model_connections", name)) {
        // The definition comes from the current table text, so an added column has the same type
        // as in a new store.
        db.exec("ALTER TABLE model_connections ADD COLUMN " + connections.column_sql(name));
      }
    }
    tx.commit();
  }
  // The columns added above are already committed and remain even if a rebuild below fails.
  WriteTransaction tx(db);
  // Rows whose connection no longer exists would violate the new foreign key, so they are not
  // copied. The same goes for the two tables below, except that an optimization with a null
  // event_id is valid and kept.
  rebuild_with_foreign_key(db, table_def("api_usage_records"), "connection_id",
                           "connection_id IN (SELECT id FROM model_connections)");
  rebuild_with_foreign_key(db, table_def("alert_history"), "rule_id",
                           "rule_id IN (SELECT id FROM alert_rules)");
  rebuild_with_foreign_key(db, table_def("optimizations"), "event_id",
                           "event_id IS NULL OR event_id IN (SELECT id FROM events)");
  // claude_calls once had its key as primary key, whose index cannot be
  // dropped for a large import.
  if (has_primary_key_index(db, "claude_calls")) rebuild_table(db, table_def("claude_calls"), "1");
  tx.commit();
}

namespace {

// Per store path, the schema version this process last left it at. Requests
// and timers call init_db() often; the write transactions of a full pass
// would queue each of them behind a running import.
struct Prepared {
  std::mutex mutex;
  std::unordered_map<std::string, std::int64_t> versions;
};

Prepared& prepared() {
  static Prepared p;
  return p;
}

std::int64_t schema_version(Db& db) { return db.execAndGet("PRAGMA schema_version").getInt64(); }

}  // namespace

void init_db() {
  Db db = get_db();
  const std::string path = path_to_utf8(db_path());
  const std::int64_t version = schema_version(db);
  Prepared& p = prepared();
  {
    std::lock_guard lock(p.mutex);
    const auto it = p.versions.find(path);
    if (it != p.versions.end() && it->second == version) return;
  }
  // A bulk import drops the call-key indexes for its duration (and builds
  // them again at its end): a store this process prepared before is left
  // alone meanwhile, and a first preparation leaves those indexes to it.
  const bool importing = import_in_progress();
  {
    std::lock_guard lock(p.mutex);
    if (importing && p.versions.contains(path)) return;
  }
  create_tables(db, importing);
  migrate(db);
  create_event_rollup(db);
  create_output_rule_rollup(db);
  create_claude_cache_rollup(db);
  sync::create_sync_journal(db);
  const std::int64_t done = schema_version(db);
  std::lock_guard lock(p.mutex);
  p.versions[path] = done;
}

}  // namespace abacor
