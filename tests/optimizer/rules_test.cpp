#include "abacor/optimizer/rules.h"

#include <set>

#include <gtest/gtest.h>

#include "abacor/ingest/event_store.h"
#include "abacor/optimizer/savings.h"
#include "abacor/pricing/exchange_rate.h"
#include "abacor/pricing/overrides.h"
#include "abacor/store/schema.h"
#include "support/temp_env.h"

namespace abacor::optimizer {
namespace {

using abacor::testing::TempEnv;

// Output comes before input in the argument list, and both are plain integers, so swapped values
// would compile. model and raw_json are optional so that rows with NULL in those columns can be
// made.
ingest::UsageEvent event(std::optional<std::string> model, std::int64_t output,
                         std::optional<std::string> raw_json, const char* source = "claude",
                         std::int64_t input = 0, int cache_hit = 0,
                         const char* type = "message") {
  ingest::UsageEvent e;
  e.source = source;
  e.timestamp = "2026-12-01T10:00:00Z";
  e.event_type = type;
  e.model = std::move(model);
  e.input_tokens = input;
  e.output_tokens = output;
  e.cache_hit = cache_hit;
  e.raw_json = std::move(raw_json);
  return e;
}

// The returned reference points into r, so r must outlive it; do not pass a temporary and keep the
// result. A missing row throws, which fails the test with the id in the message.
const RuleEstimate& rule_row(const BatchOptimizationResult& r, std::string_view id) {
  for (const auto& row : r.by_rule) {
    if (row.rule_id == id) return row;
  }
  throw std::runtime_error("no row " + std::string(id));
}

TEST(Rules, CatalogueIsInOrderWithUniqueIds) {
  // The loop runs to RULES.size() and indexes this array, so a rule added to the catalogue needs
  // an entry here as well.
  const char* order[] = {"git_output_compress",  "test_output_filter", "build_log_compress",
                         "large_output_truncate", "file_listing_compact", "dedup_output",
                         "error_only"};
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < RULES.size(); ++i) {
    EXPECT_EQ(RULES[i].id, order[i]);
    // insert reports false in second when the id was already present, which catches duplicates.
    EXPECT_TRUE(ids.insert(RULES[i].id).second);
    EXPECT_GT(RULES[i].savings_pct, 0.0);
    EXPECT_LT(RULES[i].savings_pct, 1.0);
    EXPECT_TRUE(RULES[i].action == "compress" || RULES[i].action == "filter");
  }
  // Every rule but dedup_output has a store condition; dedup_output has its note.
  EXPECT_EQ(RULE_MATCH_SQL.size(), 6u);
  for (const auto& m : RULE_MATCH_SQL) EXPECT_NE(find_rule(m.rule_id), nullptr);
  EXPECT_EQ(RULE_UNMEASURABLE[0].rule_id, "dedup_output");
}

// The rules shorten tool output, which comes back to the model as input:
// 10,000 input tokens of one model in calls each holding "git status" and
// "Traceback ": the git rule takes 8,000, the error rule 90% of the 2,000
// left. The calls' own output is never touched.
TEST(Rules, LaterRulesTakeOnlyWhatEarlierOnesLeftOfTheInput) {
  TempEnv env;
  init_db();
  const std::string raw = R"j({"cmd":"git status","out":"Traceback (most recent call last)"})j";
  ingest::insert_events({event("gpt-4o", 500, raw, "claude", 3000),
                         event("gpt-4o", 500, raw, "claude", 3000),
                         event("gpt-4o", 500, raw, "claude", 3000),
                         event("gpt-4o", 500, raw, "claude", 1000)});
  Db db = get_db();
  BatchOptimizationResult r = estimate_batch_savings(db);
  EXPECT_EQ(r.total_before, 10000);
  EXPECT_EQ(r.total_after, 200);
  EXPECT_EQ(r.savings_pct, 98.0);
  // gpt-4o: 2.5 USD per million input tokens (not its 10 of output) at 7.25.
  EXPECT_DOUBLE_EQ(r.savings_cny, 0.1776);
  ASSERT_EQ(r.by_rule.size(), 7u);
  EXPECT_EQ(rule_row(r, "git_output_compress"),
            (RuleEstimate{"git_output_compress", "Git 命令输出压缩", 10000, 8000, 0.8, 0.145, {}}));
  EXPECT_EQ(rule_row(r, "error_only"),
            (RuleEstimate{"error_only", "仅保留错误信息", 2000, 1800, 0.9, 0.0326, {}}));
  EXPECT_EQ(rule_row(r, "large_output_truncate").applicable_tokens, 0);
  EXPECT_EQ(rule_row(r, "dedup_output").note, "日志未保留可比对的内容哈希，暂不纳入估算");
  EXPECT_EQ(r.by_tool, (std::vector<ToolEstimate>{{"claude", 10000, 200, 9800}}));
  EXPECT_EQ(estimate_batch_savings(db), r) << "the same store gives the same estimate";

  // The rate changes money, never tokens.
  set_usd_to_cny(8.0);
  const BatchOptimizationResult again = estimate_batch_savings(db);
  EXPECT_DOUBLE_EQ(again.savings_cny, 0.196);
  EXPECT_EQ(again.total_after, r.total_after);
  EXPECT_EQ(rule_row(again, "error_only").estimated_savings, 1800);
}

// What a rule can reach: the input of matched calls; on a model with cache
// tiers only that of calls that missed the cache, priced at the miss price.
TEST(Rules, ReachIsTheInputBilledAtTheMissPrice) {
  TempEnv env;
  init_db();
  const std::string raw = "git diff";
  ingest::insert_events({
      event("gpt-4o", 90'000, raw, "claude", 0),  // output alone: nothing to save
      event("claude-sonnet-4-6", 100, raw, "claude", 1'000'000, 0),
      event("claude-sonnet-4-6", 100, raw, "claude", 4'000'000, 1),  // read from the cache
      event("gpt-4o", 100, raw, "cursor", 1'000'000, 1),  // no tiers: the flag changes nothing
  });
  Db db = get_db();
  EXPECT_EQ(rule_matched_by_model(db, "git_output_compress"),
            (ModelTokens{{"claude-sonnet-4-6", 1'000'000}, {"gpt-4o", 1'000'000}}));
  const BatchOptimizationResult r = estimate_batch_savings(db);
  EXPECT_EQ(r.total_before, 6'000'000);  // all input
  EXPECT_EQ(r.total_before - r.total_after, 1'600'000);
  EXPECT_EQ(r.savings_pct, 26.7);
  // 0.8M × 3.0 USD (sonnet's miss price) + 0.8M × 2.5 USD, at 7.25.
  EXPECT_DOUBLE_EQ(r.savings_cny, 31.9);
}

TEST(Rules, EmptyStoreHasSevenZeroRows) {
  TempEnv env;
  init_db();
  Db db = get_db();
  const Json j = estimate_batch_savings(db).to_json();
  EXPECT_EQ(j["total_before"], 0);
  EXPECT_EQ(j["total_after"], 0);
  // With nothing stored the percentage is a plain 0.0, although the total it relates to is zero.
  EXPECT_EQ(j["savings_pct"], 0.0);
  EXPECT_EQ(j["savings_cny"], 0.0);
  EXPECT_EQ(j["by_tool"], Json::array());
  ASSERT_EQ(j["by_rule"].size(), 7u);
  for (const auto& row : j["by_rule"]) {
    EXPECT_EQ(row["applicable_tokens"], 0);
    EXPECT_EQ(row["estimated_savings"], 0);
    // Compares two booleans: the note must be null on every row except dedup_output.
    EXPECT_EQ(row["note"].is_null(), row["rule_id"] != "dedup_output");
  }
  EXPECT_EQ(j["by_rule"][0].size(), 7u);  // rule_id ... note
}

TEST(Rules, ConditionsReadTheStoredText) {
  TempEnv env;
  init_db();
  ingest::insert_events({
      event("m-exact-3000", 3000, "{}", "claude", 10),
      event("m-3001", 3001, "{}", "claude", 11),
      event("m-failed-at-end", 1, "tests FAILED", "claude", 40),
      event("m-failed-blank", 1, "2 FAILED in 1s", "claude", 41),
      event("m-caps", 1, "GIT LOG --oneline", "claude", 42),
      event(std::nullopt, 1, "ran pytest", "claude", 43),
      event("m-null-json", 1, std::nullopt, "claude", 44),
  });
  Db db = get_db();
  const struct {
    const char* rule;
    ModelTokens matched;
  } cases[] = {
      {"large_output_truncate", {{"m-3001", 11}}},
      {"test_output_filter", {{std::nullopt, 43}, {"m-failed-blank", 41}}},
      {"git_output_compress", {{"m-caps", 42}}},
      {"dedup_output", {}},
      {"error_only", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_matched_by_model(db, c.rule), c.matched) << c.rule;

  // The null-model group has no price: tokens count, money does not.
  const BatchOptimizationResult r = estimate_batch_savings(db);
  EXPECT_EQ(rule_row(r, "test_output_filter").estimated_savings,
            static_cast<std::int64_t>(43 * 0.95) + static_cast<std::int64_t>(41 * 0.95));
  EXPECT_EQ(r.savings_cny, 0.0);
}

TEST(Rules, SavingsSpreadOverToolsByTheirShareOfInput) {
  TempEnv env;
  init_db();
  ingest::insert_events({event("gpt-4o", 1, "git diff", "claude", 3000),
                         event("gpt-4o", 1, "{}", "cursor", 1000)});
  Db db = get_db();
  const BatchOptimizationResult r = estimate_batch_savings(db);
  // 2,400 saved, matched only in claude's events, spread 3:1.
  EXPECT_EQ(r.by_tool,
            (std::vector<ToolEstimate>{{"claude", 3000, 1200, 1800}, {"cursor", 1000, 400, 600}}));
}

// Without any text to search, the size alone decides: one rule joins above 500 tokens and another
// above 3000.
TEST(Rules, PreviewOfOneOutput) {
  const struct {
    std::int64_t tokens;
    std::size_t rules;
  } cases[] = {{500, 5}, {501, 6}, {3000, 6}, {3001, 7}};
  for (const auto& c : cases) EXPECT_EQ(optimize_output(c.tokens).size(), c.rules) << c.tokens;
  const auto all = optimize_output(10000, "claude", "message");
  EXPECT_EQ(all[0], (OptimizationResult{"Git 命令输出压缩", "git_output_compress", 10000, 2000,
                                        0.8, true}));
  EXPECT_EQ(all[3].rule_id, "large_output_truncate");
  // 3500 is more than the 2000 the git rule leaves, so here each rule is shown against the full
  // output, unlike in the batch estimate.
  EXPECT_EQ(all[3].after_tokens, 3500);
}

TEST(Savings, EmptyStoreIsAllZero) {
  TempEnv env;
  init_db();
  Db db = get_db();
  const Json s = estimate_savings(db);
  EXPECT_EQ(s["total_cost_cny"], 0.0);
  EXPECT_EQ(s["total_savings_cny"], 0.0);
  // An empty store has no cost to divide by, and the result must still be 0.0.
  EXPECT_EQ(s["savings_pct"], 0.0);
  EXPECT_EQ(s["unpriced_models"], 0);
  EXPECT_EQ(s["by_model"], Json::array());
  EXPECT_EQ(s["basis"], std::string(SAVINGS_BASIS));
}

TEST(Savings, CachePartAtThePriceGapInTheModelsCurrency) {
  TempEnv env;
  init_db();
  ingest::insert_events({
      // Anthropic, USD: miss 3.0, hit 0.3 per million.
      event("claude-sonnet-4-6", 0, "{}", "claude", 1'000'000, 0),
      event("claude-sonnet-4-6", 0, "{}", "claude", 500'000, 1),  // hits do not count
      // DeepSeek, CNY: miss 1.0, hit 0.02.
      event("deepseek-chat", 0, "{}", "cursor", 1'000'000, 0),
      event("mystery-model-x", 0, "{}", "cursor", 1000, 0),
  });
  Db db = get_db();
  const Json s = estimate_savings(db);
  // 80% of the uncached input of the two priced models: 0.8 × 2,000,000. The 500,000 tokens that
  // were already hits and the 1000 of the unpriced model stay out.
  EXPECT_EQ(s["cache_tokens_saved"], 1'600'000);
  // 0.8M × 2.7 USD × 7.25 = 15.66; 0.8M × 0.98 CNY = 0.784.
  EXPECT_EQ(s["cache_savings_cny"], 16.44);
  EXPECT_EQ(s["unpriced_models"], 1);
  // The first cost is 3.0 USD for the misses plus 0.15 for the hits, times 7.25, so 22.8375.
  // Figures are rounded for display only at the end: 15.66 + 0.784 gives 16.44.
  EXPECT_EQ(s["by_model"], (Json::parse(R"([
      {"model": "claude-sonnet-4-6", "cost_cny": 22.84, "cache_savings_cny": 15.66},
      {"model": "deepseek-chat", "cost_cny": 1.0, "cache_savings_cny": 0.78}])")));
  EXPECT_EQ(s["output_tokens_saved"], 0);

  // A hit price above the miss price saves nothing, its tokens still count.
  save_pricing_override("claude-sonnet-4-6", Json{{"currency", "USD"},
                                                  {"input_cache_hit_per_m", 5.0},
                                                  {"input_cache_miss_per_m", 3.0}});
  const Json after = estimate_savings(db);
  EXPECT_EQ(after["cache_tokens_saved"], 1'600'000);
  // A model without a cache saving is dropped from the list, even though it still has a cost.
  EXPECT_EQ(after["by_model"].size(), 1u);
  EXPECT_EQ(after["by_model"][0]["model"], "deepseek-chat");
}

TEST(Savings, TotalNeverExceedsTheCost) {
  TempEnv env;
  init_db();
  const std::string raw = "git status; Traceback (x)";
  // Composer context counts for the compression estimate but not for the cost.
  ingest::insert_events({event("gpt-4o", 0, "{}", "claude", 1000, 0),
                         event("gpt-4o", 0, raw, "cursor", 300'000, 0, "composer_context"),
                         event("gpt-4o", 0, raw, "cursor", 300'000, 0, "composer_context")});
  Db db = get_db();
  const Json s = estimate_savings(db);
  // 1000 input tokens × 2.5 USD × 7.25 per million.
  EXPECT_EQ(s["total_cost_cny"], 0.02);
  EXPECT_GT(s["output_savings_cny"].get<double>(), 0.4);
  EXPECT_EQ(s["total_savings_cny"], s["total_cost_cny"]);
  EXPECT_EQ(s["savings_pct"], 100.0);
  EXPECT_EQ(s["output_tokens_saved"], 588'900);  // the cap is per model, over all its input
  EXPECT_EQ(s["input_tokens_saved"], s["output_tokens_saved"]);
}

TEST(Savings, NullCacheCodeCountsAsMiss) {
  TempEnv env;
  init_db();
  Db db = get_db();
  // Direct SQL puts a NULL into cache_hit. In SQL a comparison with NULL is not true, so a bare
  // test for "not a hit" would lose this row.
  db.exec("INSERT INTO events (source, timestamp, event_type, model, input_tokens, cache_hit) "
          "VALUES ('manual', '2026-12-01', 'message', 'deepseek-chat', 1000000, NULL)");
  // 80% of the 1,000,000 input tokens, the same as for an event recorded as a miss.
  EXPECT_EQ(estimate_savings(db)["cache_tokens_saved"], 800'000);
}

}  // namespace
}  // namespace abacor::optimizer
