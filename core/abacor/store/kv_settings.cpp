/*
 * Reads and upserts single text values by key. Keys and values are bound, but the table name is
 * joined into the SQL because SQLite cannot bind identifiers.
 */
#include "abacor/store/kv_settings.h"

namespace abacor {

std::optional<std::string> get_kv(Db& db, const char* table, const std::string& key) {
  SQLite::Statement q(db, std::string("SELECT value FROM ") + table + " WHERE key = ?");
  q.bind(1, key);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getString();
}

void set_kv(Db& db, const char* table, const std::string& key, const std::string& value) {
  // The upsert changes just the value column of an existing row, where INSERT OR REPLACE would
  // delete and reinsert the row.
  SQLite::Statement q(db, std::string("INSERT INTO ") + table +
                              " (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET "
                              "value = excluded.value");
  q.bind(1, key);
  q.bind(2, value);
  q.exec();
}

std::string get_setting(Db& db, const std::string& key, const std::string& default_value) {
  return get_kv(db, "app_settings", key).value_or(default_value);
}

void set_setting(Db& db, const std::string& key, const std::string& value) {
  set_kv(db, "app_settings", key, value);
}

}  // namespace abacor
