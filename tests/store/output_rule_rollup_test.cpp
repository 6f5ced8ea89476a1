#include "abacor/store/output_rule_rollup.h"

#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "abacor/ingest/event_store.h"
#include "abacor/optimizer/rules.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/maintenance.h"
#include "abacor/store/schema.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::TempEnv;

// Texts where an in-memory substring test could part ways with LIKE.
const std::string EDGE_TEXTS[] = {
    "git status",
    "GIT STATUS",
    "Git Diff --stat",
    "git  status",                      // two blanks: no fragment
    "ended with FAILED",                // no blank after it
    "FAILED\ttest_x",                   // a tab is not the blank
    "3 FAILED in 2s",
    "run: ls -la",
    "ls -la",                           // no blank before it
    "find . -name x",
    "find .",
    "Traceback (most recent call last)",
    "Traceback\n",
    "ValueError: bad",
    "an Exception: here",
    "tsc --build",
    "TSC ",
    "npm run build",
    "npm run  build",
    std::string("before\0git status", 17),  // LIKE stops at the first NUL
    std::string("git status\0", 11),
    "\xff\xfegit diff\xc3",               // bytes that are not UTF-8 around a fragment
    "\xe4\xb8git log",                    // a truncated sequence just before it
    "ｇｉｔ status",                      // full-width letters do not fold
    "中文 PyTest 输出",
    "JEST",
    "compiling…",
    "BUILD FAILED",
    "build succeeded",
    "tree -L 2",
    "",
};

TEST(OutputRuleRollup, MaskAgreesWithTheStoresLike) {
  TempEnv env;
  init_db();
  Db db = get_db();
  db.exec("CREATE TEMP TABLE t (raw_json TEXT, output_tokens INTEGER)");
  for (const std::string& text : EDGE_TEXTS) {
    for (const std::int64_t out : {std::int64_t{3000}, std::int64_t{3001}}) {
      db.exec("DELETE FROM t");
      SQLite::Statement ins(db, "INSERT INTO t VALUES (?, ?)");
      ins.bind(1, text);  // as text of its full length, NULs kept
      ins.bind(2, out);
      ins.exec();
      std::uint32_t like_mask = 0;
      for (std::size_t i = 0; i < OUTPUT_RULE_CONDITIONS.size(); ++i) {
        const auto cond = rule_condition_sql(OUTPUT_RULE_CONDITIONS[i].rule_id);
        ASSERT_TRUE(cond);
        if (db.execAndGet("SELECT IFNULL(" + *cond + ", 0) FROM t").getInt() != 0) {
          like_mask |= 1u << i;
        }
      }
      EXPECT_EQ(output_rule_mask(&text, out), like_mask) << "text: " << text << " out " << out;
      // The same inside longer text, at every place within sixteen bytes and
      // across their edges (read sixteen bytes at a time).
      if (out != 3000) continue;
      for (const std::size_t pad : {1, 7, 15, 16, 17, 31, 40}) {
        const std::string longer = std::string(pad, 'x') + text + std::string(pad % 5, 'y');
        EXPECT_EQ(output_rule_mask(&longer, out), like_mask) << "pad " << pad << ": " << text;
      }
    }
  }
  EXPECT_EQ(output_rule_mask(nullptr, 3001), 1u << 3);
  EXPECT_EQ(output_rule_mask(nullptr, 10), 0u);
}

ingest::UsageEvent event(int i) {
  const char* models[] = {"gpt-4o", "claude-sonnet-4-6", nullptr, "", "deepseek-chat"};
  const char* sources[] = {"claude", "cursor", "continue"};
  ingest::UsageEvent e;
  e.source = sources[i % 3];
  // Old events for the archive, recent ones that stay.
  e.timestamp = i % 4 == 0 ? "2020-01-0" + std::to_string(1 + i % 9) + "T10:00:00Z"
                           : "2026-12-01T10:00:00Z";
  e.event_type = i % 7 == 0 ? "composer_context" : "message";
  if (models[i % 5]) e.model = models[i % 5];
  e.input_tokens = 100 + i;
  e.output_tokens = i % 11 == 0 ? 3001 : (i % 13 == 0 ? 3000 : 50 + i * 3);
  e.cache_hit = i % 3;
  const std::string& text = EDGE_TEXTS[i % std::size(EDGE_TEXTS)];
  if (i % 17 != 0) e.raw_json = text;
  e.data_origin = i % 6 == 0 ? "demo" : "real";
  return e;
}

using Aggregates = std::map<std::string, std::int64_t>;

// What the rule estimate and the savings estimate need, read from the rollup.
Aggregates from_rollup(Db& db) {
  Aggregates a;
  for (const auto& rule : optimizer::RULES) {
    for (const auto& [model, tokens] : optimizer::rule_matched_by_model(db, rule.id)) {
      a["rule " + std::string(rule.id) + " " + model.value_or("<null>")] += tokens;
    }
  }
  for (const auto& r : read_output_rule_rollup(db)) {
    const std::string model = r.model.value_or("<null>");
    a["model " + model] += r.output_tokens;
    a["source " + r.source] += r.output_tokens;
    a["events"] += r.events;
    if (!r.composer) {
      a["input " + model] += r.input_tokens;
      if (r.cache_class > 0) a["hit " + model] += r.input_tokens;
      if (r.cache_class == 0) a["miss " + model] += r.input_tokens;
    }
  }
  return a;
}

// The same figures by plain queries over every event.
Aggregates from_events(Db& db) {
  Aggregates a;
  auto add = [&](const std::string& prefix, const std::string& sql) {
    SQLite::Statement q(db, sql);
    while (q.executeStep()) {
      const std::string key = q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
      a[prefix + key] += q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64();
    }
  };
  // A rule reaches the input of its calls; on models with cache tiers only
  // that of cache misses.
  std::string tiered = "NULL";
  SQLite::Statement models(db, "SELECT DISTINCT model FROM events WHERE model IS NOT NULL");
  const PricingSettings settings = load_pricing_settings(&db);
  while (models.executeStep()) {
    const std::string m = models.getColumn(0).getString();
    const auto p = resolve_effective_pricing(m, settings);
    if (p && p->configured && p->has_cache_tiers) tiered += ", '" + m + "'";
  }
  for (const auto& m : optimizer::RULE_MATCH_SQL) {
    add("rule " + std::string(m.rule_id) + " ",
        "SELECT model, SUM(CASE WHEN cache_hit > 0 AND model IN (" + tiered +
            ") THEN 0 ELSE input_tokens END) FROM events WHERE " + m.condition +
            " GROUP BY model");
  }
  add("model ", "SELECT model, SUM(output_tokens) FROM events GROUP BY model");
  add("source ", "SELECT source, SUM(output_tokens) FROM events GROUP BY source");
  add("", "SELECT 'events', COUNT(*) FROM events");
  const std::string other = " FROM events WHERE event_type != 'composer_context' GROUP BY model";
  add("input ", "SELECT model, SUM(input_tokens)" + other);
  add("hit ", "SELECT model, SUM(CASE WHEN cache_hit > 0 THEN input_tokens ELSE 0 END)" + other);
  add("miss ",
      "SELECT model, SUM(CASE WHEN cache_hit = 0 OR cache_hit IS NULL THEN input_tokens ELSE 0 "
      "END)" + other);
  // Groups whose sums are 0 are absent from one side and 0 on the other.
  std::erase_if(a, [](const auto& kv) { return kv.second == 0; });
  return a;
}

Aggregates nonzero(Aggregates a) {
  std::erase_if(a, [](const auto& kv) { return kv.second == 0; });
  return a;
}

TEST(OutputRuleRollup, FastPathEqualsPlainEvaluationThroughEveryWritePath) {
  TempEnv env;
  init_db();
  std::vector<ingest::UsageEvent> events;
  for (int i = 0; i < 1700; ++i) events.push_back(event(i));
  ingest::insert_events(events);
  Db db = get_db();
  EXPECT_EQ(nonzero(from_rollup(db)), from_events(db)) << "after insert_events";
  EXPECT_GT(from_events(db).count("rule git_output_compress gpt-4o"), 0u);

  db.exec("INSERT INTO events (source, timestamp, event_type, model, output_tokens, cache_hit, "
          "raw_json) VALUES ('manual', '2026-12-02T00:00:00Z', 'message', 'gpt-4o', 777, NULL, "
          "'x git show y'), ('manual', '2026-12-02T00:00:00Z', 'message', NULL, 5000, -1, NULL)");
  EXPECT_EQ(nonzero(from_rollup(db)), from_events(db)) << "after a direct insert";

  db.exec("UPDATE events SET raw_json = 'pytest run', output_tokens = output_tokens + 1 "
          "WHERE id % 5 = 0");
  db.exec("UPDATE events SET model = 'gpt-4o-mini', event_type = 'composer_context', "
          "cache_hit = NULL WHERE id % 9 = 0");
  EXPECT_EQ(nonzero(from_rollup(db)), from_events(db)) << "after updates";

  {
    SQLite::Transaction tx(db);
    delete_events(db, "source = ?1", [](SQLite::Statement& q) { q.bind(1, "continue"); });
    tx.commit();
  }
  EXPECT_EQ(nonzero(from_rollup(db)), from_events(db)) << "after delete_events";

  const ArchiveResult archived = archive_old_events(30);
  EXPECT_GT(archived.deleted, 0);
  EXPECT_EQ(nonzero(from_rollup(db)), from_events(db)) << "after archiving";

  // Clearing demonstration data, whichever way it is written.
  db.exec("DELETE FROM events WHERE data_origin = 'demo'");
  EXPECT_EQ(nonzero(from_rollup(db)), from_events(db)) << "after clearing demo data";

  // A direct insert followed by a direct delete of an older event cannot be
  // caught up by id range: the rollup is rebuilt.
  db.exec("INSERT INTO events (source, timestamp, event_type, output_tokens, raw_json) "
          "VALUES ('manual', '2026-12-03', 'message', 10, 'Error: x')");
  db.exec("DELETE FROM events WHERE id = (SELECT MIN(id) FROM events)");
  EXPECT_EQ(nonzero(from_rollup(db)), from_events(db)) << "after mixed direct writes";

  ingest::insert_events({event(3), event(11)});
  db.exec("DELETE FROM events");
  EXPECT_EQ(nonzero(from_rollup(db)), Aggregates{}) << "after emptying the store";
}

}  // namespace
}  // namespace abacor
