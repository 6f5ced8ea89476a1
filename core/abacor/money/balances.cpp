/*
 * Reads and writes the account_balances table, one row per key. Functions without a `db` parameter
 * open their own connection for each call. The two reads among them turn a failure into a logged
 * warning and an empty result, while saving and deleting let the exception reach the caller, so a
 * lost write is noticed.
 */
#include "abacor/money/balances.h"

#include "abacor/log.h"
#include "abacor/store/connection.h"
#include "abacor/store/rows.h"
#include "abacor/util/time.h"

namespace abacor {

std::optional<double> get_account_balance(const std::string& key) {
  try {
    Db db = get_db();
    SQLite::Statement q(db, "SELECT balance_cny FROM account_balances WHERE key = ?");
    // Bound parameters are numbered from 1, result columns from 0.
    q.bind(1, key);
    if (!q.executeStep()) return std::nullopt;
    return column_real(q, 0);
  } catch (const std::exception& e) {
    log::get("abacor.pricing")->warn("account balance unreadable: {}", e.what());
    return std::nullopt;
  }
}

Json list_account_balances() {
  try {
    Db db = get_db();
    return read_account_balances(db);
  } catch (const std::exception& e) {
    log::get("abacor.pricing")->warn("account balances unreadable: {}", e.what());
    return Json::object();
  }
}

// Has no catch of its own, so a caller working on its own connection sees the error;
// list_account_balances adds the handling.
Json read_account_balances(Db& db) {
  Json out = Json::object();
  SQLite::Statement q(db,
                      "SELECT key, balance_cny, label, updated_at FROM account_balances "
                      "ORDER BY key");
  while (q.executeStep()) {
    const std::string key = q.getColumn(0).getString();
    out[key] = Json{{"key", key},
                    {"balance_cny", json_or_null(column_real(q, 1))},
                    {"label", json_or_null(column_text(q, 2))},
                    {"updated_at", json_or_null(column_text(q, 3))}};
  }
  return out;
}

// An existing key has all its other columns replaced. Leaving out `label` therefore overwrites an
// earlier label with empty text.
void save_account_balance(const std::string& key, double balance_cny, const std::string& label) {
  Db db = get_db();
  SQLite::Statement q(db,
                      "INSERT INTO account_balances (key, balance_cny, label, updated_at) "
                      "VALUES (?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
                      "balance_cny = excluded.balance_cny, label = excluded.label, "
                      "updated_at = excluded.updated_at");
  q.bind(1, key);
  q.bind(2, balance_cny);
  q.bind(3, label);
  q.bind(4, utc_now_z());
  q.exec();
}

// Deleting a key that has no row changes nothing and raises no error.
void delete_account_balance(const std::string& key) {
  Db db = get_db();
  SQLite::Statement q(db, "DELETE FROM account_balances WHERE key = ?");
  q.bind(1, key);
  q.exec();
}

}  // namespace abacor
