/*
 * Checks the rollup of output-rule matches by UTC day and hour against the same grouping computed
 * from `events`, after several kinds of write. Its rows carry a grain, 0 for days and 1 for hours,
 * so an event is counted once in each. The other tests cover time spans: one holding all datable
 * events must give the same rows as the all-time rollup, and utc_spans must split a span into
 * whole UTC days and the hours around them.
 */
#include "abacor/store/output_rule_time_rollup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "abacor/store/event_hour_rollup.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/schema.h"
#include "support/store_queries.h"
#include "support/temp_env.h"
#include "support/view_fixture.h"

namespace abacor {
namespace {

using abacor::testing::rows_text;
using abacor::testing::store_usage;
using abacor::testing::TempEnv;
using abacor::testing::Usage;

constexpr const char* STORED =
    "SELECT grain, slot, source, model, model_null, composer, cache_class, mask, events, "
    "input_tokens, output_tokens FROM output_rule_time_rollup ORDER BY 1, 2, 3, 4, 5, 6, 7, 8";

// The same grouping done over `events` now, per grain.
std::string expected_sql() {
  std::string sql;
  for (const char* grain : {"0, IFNULL(strftime('%Y-%m-%d', timestamp), '')",
                            "1, IFNULL(strftime('%Y-%m-%d %H', timestamp), '')"}) {
    if (!sql.empty()) sql += " UNION ALL ";
    // output_rule_key_sql must supply exactly six columns, source to mask, because with the grain
    // and slot they fill the positions 1 to 8 that GROUP BY names and STORED lists.
    sql += std::string("SELECT ") + grain + ", " + output_rule_key_sql("") +
           ", COUNT(*), SUM(IFNULL(input_tokens, 0)), SUM(IFNULL(output_tokens, 0)) FROM events "
           "GROUP BY 1, 2, 3, 4, 5, 6, 7, 8";
  }
  return "SELECT * FROM (" + sql + ") ORDER BY 1, 2, 3, 4, 5, 6, 7, 8";
}

void expect_current(Db& db, const char* step) {
  ensure_output_rule_time_rollup(db);
  EXPECT_EQ(rows_text(db, STORED), rows_text(db, expected_sql())) << step;
}

std::vector<Usage> mixed_usage(int n, int offset) {
  const char* times[] = {"2026-06-03T01:00:00+08:00", "2026-06-02T23:59:59Z", "garbage",
                         "2026-06-05 09:15:00", "2026-06-05T09:45:00.123Z"};
  const char* raw[] = {"{}", R"({"text":"git status"})", R"({"text":"PYTEST FAILED x"})",
                       R"({"t":"Traceback (x) Error:"})", R"({"t":" ls -la; tsc "})"};
  const std::optional<std::string> models[] = {"m", std::nullopt, ""};
  std::vector<Usage> usage;
  for (int i = 0; i < n; ++i) {
    // Halving i for the raw text keeps it from moving in step with the time: at offset 0, rows 0
    // and 5 share times[0] but carry raw[0] and raw[2]. Output counts spread below 5000 (row 3
    // gets 2931, row 4 gets 3908), since a large count can set a mask bit by itself.
    usage.push_back({i % 2 ? "claude" : "cursor", times[(i + offset) % 5], models[i % 3],
                     i + offset, (i * 977) % 5000, (i % 4) - 1, "real", raw[(i / 2 + offset) % 5]});
  }
  return usage;
}

TEST(OutputRuleTimeRollup, StaysEqualToTheEventsThroughEveryWritePath) {
  TempEnv env;
  init_db();
  Db db = get_db();
  expect_current(db, "empty");
  store_usage(mixed_usage(900, 0));
  expect_current(db, "first read builds it");
  store_usage(mixed_usage(400, 3));
  expect_current(db, "new events are added");
  {
    SQLite::Transaction tx(db);
    delete_events(db, "id % 3 = 0");
    tx.commit();
  }
  expect_current(db, "deleted through the store");
  // Moves rows to another day and hour slot, while the next update changes the mask, composer and
  // cache parts of the key, on odd ids where this one takes even ones.
  db.exec("UPDATE events SET timestamp = '2026-07-01T05:00:00Z', output_tokens = 4000 "
          "WHERE id % 4 = 2");
  db.exec("UPDATE events SET raw_json = 'git diff', event_type = 'composer_context', "
          "cache_hit = 2 WHERE id % 6 = 1");
  expect_current(db, "updated");
  db.exec("DELETE FROM events WHERE id = 2");
  db.exec("INSERT INTO events (id, source, timestamp, event_type, output_tokens) "
          "VALUES (2, 'x', '2026-01-01T00:00:00Z', 'message', 5)");
  expect_current(db, "rewritten below the largest id");
  db.exec("DELETE FROM events");
  expect_current(db, "emptied");
}

// A span holding every datable event gives what the all-time rollup (kept
// by the write path, its conditions tested in memory) gives for them.
TEST(OutputRuleTimeRollup, AWholeSpanEqualsTheAllTimeRows) {
  TempEnv env;
  init_db();
  std::vector<Usage> usage = mixed_usage(600, 1);
  // An undatable event has the slot '' and lies in no span, yet the all-time rollup counts it, so
  // it would make the two sides differ.
  std::erase_if(usage, [](const Usage& u) { return u.timestamp == "garbage"; });
  store_usage(usage);
  Db db = get_db();
  ensure_output_rule_rollup(db);
  // The five fields must tell the rows of one result apart, or ties could sort differently on each
  // side. The tuple only refers to the row, so it must not outlive it.
  const auto key = [](const OutputRuleRow& r) {
    return std::tie(r.source, r.model, r.composer, r.cache_class, r.mask);
  };
  const auto by_key = [&](std::vector<OutputRuleRow> rows) {
    std::sort(rows.begin(), rows.end(),
              [&](const OutputRuleRow& a, const OutputRuleRow& b) { return key(a) < key(b); });
    std::vector<std::tuple<std::string, std::optional<std::string>, bool, int, std::uint32_t,
                           std::int64_t, std::int64_t, std::int64_t>>
        out;
    for (const auto& r : rows) {
      out.emplace_back(r.source, r.model, r.composer, r.cache_class, r.mask, r.events,
                       r.input_tokens, r.output_tokens);
    }
    return out;
  };
  const auto all = by_key(read_output_rule_rollup(db));
  // Guards against a pass in which both sides are empty or nearly so.
  ASSERT_GT(all.size(), 10u);
  // 2026-06-02T16:30Z .. 2026-06-06T00:00Z: partial days at both ends.
  EXPECT_EQ(by_key(read_output_rule_rows_between(db, 1'780'417'800, 1'780'704'000)), all);
  // Without the early events of 2 June (23:59:59Z, 17:00Z) the sums shrink.
  const auto later = by_key(read_output_rule_rows_between(db, 1'780'444'800, 1'780'704'000));
  EXPECT_NE(later, all);
  EXPECT_TRUE(by_key(read_output_rule_rows_between(db, 1'780'704'000, 1'790'000'000)).empty());
}

TEST(OutputRuleTimeRollup, SpansTakeWholeDaysAndTheHoursAroundThem) {
  using Range = std::pair<std::string, std::string>;
  // Ranges exclude their end: "2027-01-01" to "2027-01-02" is one day, 1 January.
  struct Case {
    std::int64_t from, to;
    std::optional<Range> days;
    std::vector<Range> hours;
  };
  // The pieces must add up without overlap: the two-day case is 8 hours up to midnight, 24 in the
  // whole day and 16 after it, 48 in all. In the last case both ends floor, so 23:30 to 00:30
  // becomes hour 23 alone.
  const Case cases[] = {
      // A Beijing day: 16:00Z to 16:00Z, no whole UTC day.
      {1'798'732'800, 1'798'819'200, {}, {{"2026-12-31 16", "2027-01-01 16"}}},
      // Two Beijing days: one whole UTC day and the hours around it.
      {1'798'732'800, 1'798'905'600, Range{"2027-01-01", "2027-01-02"},
       {{"2026-12-31 16", "2027-01-01 00"}, {"2027-01-02 00", "2027-01-02 16"}}},
      // Whole UTC days: no hours; a half hour floors to its hour.
      {1'798'761'600, 1'798'934'400, Range{"2027-01-01", "2027-01-03"}, {}},
      {1'798'761'600 - 1800, 1'798'761'600 + 1800, {}, {{"2026-12-31 23", "2027-01-01 00"}}},
  };
  for (const Case& c : cases) {
    const UtcSpans s = utc_spans(c.from, c.to);
    EXPECT_EQ(s.days, c.days) << c.from;
    EXPECT_EQ(s.hours, c.hours) << c.from;
  }
}

}  // namespace
}  // namespace abacor
