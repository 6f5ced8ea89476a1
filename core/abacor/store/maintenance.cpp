#include "abacor/store/maintenance.h"

#include <chrono>
#include <filesystem>

#include "abacor/paths.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/summaries.h"
#include "abacor/util/numbers.h"
#include "abacor/util/time.h"

namespace abacor {

namespace fs = std::filesystem;

void clear_stale_agent_runs() {
  Db db = get_db();
  SQLite::Statement q(db,
                      "UPDATE agent_runs SET status = 'error', error = 'interrupted', "
                      "finished_at = ? WHERE status = 'running'");
  q.bind(1, utc_now_store());
  q.exec();
}

ArchiveResult archive_old_events(int retention_days) {
  Db db = get_db();
  WriteTransaction tx(db);
  regenerate_monthly_summary(&db);
  ArchiveResult result;
  result.retention_days = retention_days;
  result.cutoff_date = utc_date_text(now_utc() - std::chrono::hours(24) * retention_days);
  SQLite::Statement count(db,
                          "SELECT IFNULL(SUM(CASE WHEN day < ?1 THEN events END), 0), "
                          "IFNULL(SUM(CASE WHEN day >= ?1 THEN events END), 0) "
                          "FROM event_rollup WHERE day <> ''");
  count.bind(1, result.cutoff_date);
  count.executeStep();
  result.deleted = count.getColumn(0).getInt64();
  result.retained = count.getColumn(1).getInt64();
  count.reset();
  if (result.deleted > 0) {
    const std::string cutoff = result.cutoff_date;
    delete_events(db, "date(timestamp) < ?1",
                  [&cutoff](SQLite::Statement& q) { q.bind(1, cutoff); });
  }
  tx.commit();
  return result;
}

Json get_db_stats() {
  Db db = get_db();
  // Each page is read once here: a small cache reuses its buffers instead of
  // allocating (and faulting in) a fresh one per page of a large store.
  db.exec("PRAGMA cache_size=256");
  Json out;
  out["total_events"] = db.execAndGet("SELECT COUNT(*) FROM events").getInt64();
  // Alone in its statement, MIN or MAX is one descent of the timestamp index;
  // together with COUNT(*) they made a pass over every entry.
  auto text_or_null = [&db](const char* sql) {
    SQLite::Statement q(db, sql);
    q.executeStep();
    return q.getColumn(0).isNull() ? Json() : Json(q.getColumn(0).getString());
  };
  out["oldest_event"] = text_or_null("SELECT MIN(timestamp) FROM events");
  out["newest_event"] = text_or_null("SELECT MAX(timestamp) FROM events");
  // The service keeps the store open, so recent commits may still be in the
  // WAL: copy what no reader needs into the file before measuring it.
  db.execAndGet("PRAGMA wal_checkpoint(PASSIVE)");
  std::error_code ec;
  const auto size = fs::file_size(db_path(), ec);
  out["db_size_mb"] = ec ? 0.0 : round_half_even(static_cast<double>(size) / 1048576.0, 2);
  out["daily_summary_rows"] = db.execAndGet("SELECT COUNT(*) FROM daily_summary").getInt64();
  out["monthly_summary_rows"] = db.execAndGet("SELECT COUNT(*) FROM monthly_summary").getInt64();
  return out;
}

}  // namespace abacor
