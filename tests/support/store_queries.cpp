/*
 * Runs test SQL and flattens the answer into an integer, a text or a JSON array, so whole results
 * can be compared in one check.
 */
#include "support/store_queries.h"

namespace abacor::testing {

std::int64_t scalar(Db& db, const std::string& sql) { return db.execAndGet(sql).getInt64(); }

std::int64_t scalar(const std::string& sql) {
  Db db = get_db();
  return scalar(db, sql);
}

std::string rows_text(Db& db, const std::string& sql) {
  std::string out;
  SQLite::Statement q(db, sql);
  while (q.executeStep()) {
    // A NULL column reads as empty text, so the row (2, NULL) gives "2||", the same as (2, '').
    for (int i = 0; i < q.getColumnCount(); ++i) out += q.getColumn(i).getString() + "|";
    out += "\n";
  }
  return out;
}

Json summary_rows() {
  Db db = get_db();
  SQLite::Statement q(db,
                      "SELECT date, source, total_input, total_output, total_cache_hit, total_events "
                      "FROM daily_summary ORDER BY date, source");
  // Starting from an explicit array makes an empty table give [] and not null.
  Json rows = Json::array();
  while (q.executeStep()) {
    rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt64(),
                    q.getColumn(3).getInt64(), q.getColumn(4).getInt64(), q.getColumn(5).getInt64()});
  }
  return rows;
}

}  // namespace abacor::testing
