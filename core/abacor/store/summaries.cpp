/*
 * Fills the daily and monthly summary tables from sums the event rollup already holds. Each
 * function first makes that rollup current on the same connection, since the queries read
 * event_rollup and never `events` itself. The daily refresh updates rows in place, while the two
 * full rebuilds empty their table first.
 */
#include "abacor/store/summaries.h"

#include "abacor/store/event_rollup.h"
#include "abacor/util/time.h"

namespace abacor {

// The summaries are sums over events; they are read from the event rollup,
// which holds the same sums per day, source, model, origin and cache code.
void regenerate_summary(Db* conn) {
  run_on_connection(conn, [](Db& db) {
    ensure_event_rollup(db);
    // total_cache_hit counts events, not tokens: rollup rows of 3 events with code 1 and 5 events
    // with code 0 give 3 hits out of 8 events. On conflict only the four totals are replaced, so
    // estimated_cost_usd keeps its value.
    SQLite::Statement q(db,
                        "INSERT INTO daily_summary (date, source, total_input, total_output, "
                        "total_cache_hit, total_events) "
                        "SELECT ?1, source, SUM(input_tokens), SUM(output_tokens), "
                        "SUM(CASE WHEN cache_hit > 0 THEN events ELSE 0 END), SUM(events) "
                        "FROM event_rollup WHERE day = ?1 GROUP BY source HAVING SUM(events) > 0 "
                        "ON CONFLICT(date, source) DO UPDATE SET "
                        "total_input = excluded.total_input, total_output = excluded.total_output, "
                        "total_cache_hit = excluded.total_cache_hit, "
                        "total_events = excluded.total_events");
    q.bind(1, utc_today());
    q.exec();
  });
}

void regenerate_summary_full(Db* conn) {
  run_on_connection(conn, [](Db& db) {
    ensure_event_rollup(db);
    // The INSERT below has no conflict clause, so rows left in place would collide with it on
    // (date, source).
    db.exec("DELETE FROM daily_summary");
    db.exec(
        "INSERT INTO daily_summary (date, source, total_input, total_output, total_cache_hit, "
        "total_events) "
        "SELECT day, source, SUM(input_tokens), SUM(output_tokens), "
        "SUM(CASE WHEN cache_hit > 0 THEN events ELSE 0 END), SUM(events) "
        "FROM event_rollup WHERE day <> '' GROUP BY day, source HAVING SUM(events) > 0");
  });
}

void regenerate_monthly_summary(Db* conn) {
  run_on_connection(conn, [](Db& db) {
    ensure_event_rollup(db);
    db.exec("DELETE FROM monthly_summary");
    // The first seven characters of a day are its month, as 2024-05 in 2024-05-17. Models are
    // counted distinct over the whole month, so one used on ten days counts once; null and empty
    // models turn into NULL, which COUNT ignores.
    db.exec(
        "INSERT INTO monthly_summary (year_month, source, total_input, total_output, "
        "total_cache_hit, total_events, active_models) "
        "SELECT substr(day, 1, 7), source, SUM(input_tokens), SUM(output_tokens), "
        "SUM(CASE WHEN cache_hit > 0 THEN events ELSE 0 END), SUM(events), "
        "COUNT(DISTINCT CASE WHEN model_null = 0 AND model <> '' THEN model END) "
        "FROM event_rollup WHERE day <> '' GROUP BY substr(day, 1, 7), source "
        "HAVING SUM(events) > 0");
  });
}

}  // namespace abacor
