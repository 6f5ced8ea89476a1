/*
 * Compares event_rollup, the stored counts and token sums per day, source, model, origin and cache
 * code, with a fresh GROUP BY over events after each kind of write. Writes through the store's
 * functions, and updates, must show at once, while raw inserts and deletes are picked up when
 * ensure_event_rollup runs or a summary first needs the sums. Two further tests deal with the day
 * a timestamp falls on: plain_rollup_day may answer only where it agrees with SQLite's date(), and
 * the remaining texts are left to the database.
 */
#include "abacor/store/schema.h"
#include "abacor/store/summaries.h"
#include "abacor/store/event_rollup.h"

#include <gtest/gtest.h>

#include "abacor/ingest/event_store.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::TempEnv;

// The rollup as it stands, and as a fresh GROUP BY over events says it
// should be, both as sorted text.
std::string rollup_text(Db& db, const char* table_sql) {
  // Each value ends with a bar and each row with a newline, so values cannot run together across
  // columns. The row order comes from the query's ORDER BY, without which equal tables could give
  // different texts.
  std::string out;
  SQLite::Statement q(db, table_sql);
  while (q.executeStep()) {
    for (int i = 0; i < q.getColumnCount(); ++i) {
      out += q.getColumn(i).isNull() ? "NULL" : q.getColumn(i).getString();
      out += '|';
    }
    out += '\n';
  }
  return out;
}

constexpr const char* STORED =
    "SELECT day, source, model, model_null, data_origin, cache_hit, events, input_tokens, "
    "output_tokens FROM event_rollup ORDER BY 1, 2, 3, 4, 5, 6";
// NULLs are folded into '' or 0 because the stored keys hold no NULL. For the model the difference
// matters, so model IS NULL keeps a missing model apart from an empty one.
constexpr const char* EXPECTED =
    "SELECT IFNULL(date(timestamp), ''), source, IFNULL(model, ''), model IS NULL, "
    "IFNULL(data_origin, ''), IFNULL(cache_hit, 0), COUNT(*), SUM(IFNULL(input_tokens, 0)), "
    "SUM(IFNULL(output_tokens, 0)) FROM events GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6";

// A null model leaves the field unset, so it is stored as NULL. Output is half the input, rounded
// down: 5 gives 2.
ingest::UsageEvent event(const char* ts, const char* model, int in, int cache,
                         const char* origin = "") {
  ingest::UsageEvent e;
  e.source = "claude";
  e.timestamp = ts;
  e.event_type = "message";
  if (model) e.model = model;
  e.input_tokens = in;
  e.output_tokens = in / 2;
  e.cache_hit = cache;
  e.data_origin = origin;
  return e;
}

TEST(EventRollup, StaysEqualToTheEventsThroughEveryWritePath) {
  TempEnv env;
  init_db();
  std::vector<ingest::UsageEvent> events;
  for (int i = 0; i < 1300; ++i) {
    const char* models[] = {"a", "b", nullptr, ""};
    const char* times[] = {"2026-03-01T07:00:00+08:00", "2026-03-01T10:00:00Z", "bad time",
                           "2026-03-02 00:00:00"};
    events.push_back(event(times[i % 4], models[i % 3], i, i % 3, i % 5 == 0 ? "demo" : ""));
  }
  ingest::insert_events(events);
  Db db = get_db();
  // Current after insert_events: nothing to rebuild.
  EXPECT_EQ(rollup_text(db, STORED), rollup_text(db, EXPECTED));
  // Kept to show that the raw insert below leaves the rollup unchanged until ensure_event_rollup
  // is called.
  const std::string before_direct = rollup_text(db, STORED);

  // A row written around the store's functions is noticed and folded in.
  db.exec("INSERT INTO events (source, timestamp, event_type, model, input_tokens) "
          "VALUES ('cursor', '2026-03-03T00:00:00Z', 'message', 'c', 5)");
  EXPECT_EQ(rollup_text(db, STORED), before_direct);
  ensure_event_rollup(db);
  EXPECT_EQ(rollup_text(db, STORED), rollup_text(db, EXPECTED));

  db.exec("UPDATE events SET model = 'renamed', cache_hit = 2 WHERE id % 7 = 0");
  // No ensure call comes between the update and this check: the sums must already have moved from
  // the old group to the new one.
  EXPECT_EQ(rollup_text(db, STORED), rollup_text(db, EXPECTED));

  {
    SQLite::Transaction tx(db);
    // The condition uses a numbered parameter, and the callback fills it in once the statement is
    // prepared.
    const auto deleted = delete_events(db, "data_origin = ?1",
                                       [](SQLite::Statement& q) { q.bind(1, "demo"); });
    // Every fifth of the 1300 events is demo: 1300 / 5 = 260.
    EXPECT_EQ(deleted, 260);
    tx.commit();
  }
  EXPECT_EQ(rollup_text(db, STORED), rollup_text(db, EXPECTED));
  // A group that loses its last event has to be removed, since the GROUP BY would not return it.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM event_rollup WHERE events = 0").getInt(), 0);

  // Direct deletes are noticed too.
  db.exec("DELETE FROM events WHERE id % 11 = 0");
  ensure_event_rollup(db);
  EXPECT_EQ(rollup_text(db, STORED), rollup_text(db, EXPECTED));
}

TEST(EventRollup, OlderStoreGetsItsRollupOnFirstUse) {
  TempEnv env;
  init_db();
  Db db = get_db();
  db.exec("INSERT INTO events (source, timestamp, event_type, model, input_tokens, data_origin) "
          "VALUES ('claude', '2026-01-01T00:00:00Z', 'message', 'm', 3, 'real')");
  db.exec("DROP TABLE event_rollup; DROP TABLE event_rollup_state");
  init_db();
  // init_db creates the tables but does not fill them, even though an event exists.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM event_rollup").getInt(), 0);
  // The daily totals are taken from the rollup, so this call has to notice that it lags behind the
  // events and fill it. An empty rollup taken as current would give no daily row at all.
  regenerate_summary_full();
  EXPECT_EQ(db.execAndGet("SELECT total_input FROM daily_summary").getInt(), 3);
  EXPECT_EQ(rollup_text(db, STORED), rollup_text(db, EXPECTED));
}

// The in-memory day must be exactly what the store's date() says, or
// nothing (the store is asked then).
TEST(EventRollup, PlainDayAgreesWithTheStoresDate) {
  const struct {
    const char* text;
    // Whether plain_rollup_day gives a day at all. False means it must decline, even where date()
    // has an answer.
    bool plain;
  } cases[] = {
      {"2026-03-01T10:00:00.123Z", true},
      {"2026-03-01T10:00:00.123456+00:00", true},
      {"2026-03-01 10:00:00", true},
      {"2026-03-01T10:00Z", true},
      {"2026-03-01", true},
      {"2024-02-29T23:59:59Z", true},
      {"2026-12-31T23:59:59.999z", false},    // may round into the next day
      {"2026-12-31T23:59:59.99996Z", false},  // does round into the next day
      {"2026-03-01T07:00:00+08:00", false},   // offset: the previous UTC day
      {"2026-03-01T23:30:00-05:00", false},
      {"2026-02-29T10:00:00Z", false},        // no such day: the store moves it on
      {"2026-02-31", false},
      {"2026-13-01", false},
      {"2026-03-01T24:00:00Z", false},
      {"2026-03-01T10:00:60Z", false},
      {"2026-03-01T10:00:00.Z", false},
      {"2026-03-01 ", false},
      {"2026-03-01TT10:00", false},
      {" 2026-03-01", false},
      {"bad time", false},
      {"", false},
      {"1700000000", false},
  };
  // Opened for its date() function alone; the database stays empty.
  Db db(":memory:", SQLite::OPEN_READWRITE);
  SQLite::Statement date(db, "SELECT IFNULL(date(?), '')");
  for (const auto& c : cases) {
    // SQLite refuses to bind a statement that has been stepped and not reset.
    date.reset();
    date.bind(1, c.text);
    ASSERT_TRUE(date.executeStep());
    // date() is lenient: '2026-02-31' comes back as '2026-03-03'. '1700000000' is read as a Julian
    // day number out of range, which gives NULL and so an empty text.
    const std::string stored = date.getColumn(0).getString();
    const auto plain = plain_rollup_day(c.text);
    EXPECT_EQ(plain.has_value(), c.plain) << c.text;
    if (plain) {
      EXPECT_EQ(std::string(*plain), stored) << c.text;
    }
  }
}

// Texts the in-memory day leaves to the store still land on the store's day.
TEST(EventRollup, InsertedUnusualTimestampsAreDatedByTheStore) {
  TempEnv env;
  init_db();
  std::vector<ingest::UsageEvent> events;
  for (const char* ts : {"2026-12-31T23:59:59.99996Z", "2026-02-31T10:00:00Z",
                         "2026-03-01T23:30:00-05:00", "2026-03-01T10:00:00Z", "later"}) {
    // Model, tokens and cache code are the same throughout, so the day alone separates the groups.
    events.push_back(event(ts, "m", 10, 0));
  }
  ingest::insert_events(events);
  Db db = get_db();
  EXPECT_EQ(rollup_text(db, STORED), rollup_text(db, EXPECTED));
  // One row per event, as the five days differ: 2027-01-01 by rounding, 2026-03-03 for February
  // 31, 2026-03-02 from the -05:00 offset, 2026-03-01, and the empty day for "later".
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM event_rollup").getInt(), 5);
}

}  // namespace
}  // namespace abacor
