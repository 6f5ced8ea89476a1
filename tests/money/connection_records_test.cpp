/*
 * Checks the stored model connections and the daily API usage attached to them: saving, updating,
 * deleting, grouping and summing. A shared fixture gives each test a fresh database and a fixed
 * clock, so timestamps can be compared exactly. Tests create connections first, because usage
 * records need an existing connection id, and then read the results back through the query
 * functions. Where a test needs creation times or event rows of its own choosing, it writes them
 * with direct SQL.
 */
#include "abacor/store/schema.h"
#include "abacor/store/summaries.h"
#include "abacor/money/connection_records.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "abacor/util/time.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::TempEnv;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so neither rows nor ids carry over from
// one test to the next.
class ConnectionRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    init_db();
    set_clock_for_testing(*parse_utc_text("2026-06-05 08:00:00"));
  }
  // The clock override outlives the fixture object, so it has to be cleared here or later tests in
  // the same process would run at the pinned time. TearDown also runs after a failed ASSERT.
  void TearDown() override { set_clock_for_testing(std::nullopt); }

  // The parse result is dereferenced unchecked, so the text must be a valid time in the form
  // "2026-06-05 08:00:00".
  static void pin(const std::string& text) { set_clock_for_testing(*parse_utc_text(text)); }
  // Opens a connection for this one statement and lets it go on return.
  static void exec(const std::string& sql) {
    Db db = get_db();
    db.exec(sql);
  }

  // As a member it exists before SetUp calls init_db and is destroyed only after TearDown.
  TempEnv env_;
};

TEST_F(ConnectionRecords, SaveGetListAndDelete) {
  // The first object lacks model_id, the second lacks name; both are required, and the empty list
  // shows that neither attempt left a row behind.
  EXPECT_THROW(save_connection(Json{{"name", "x"}}), std::invalid_argument);
  EXPECT_THROW(save_connection(Json{{"model_id", "x"}}), std::invalid_argument);
  EXPECT_TRUE(list_connections().empty());

  const auto a = save_connection(Json{{"name", "DeepSeek 主账号"},
                                      {"model_id", "deepseek-v4-flash"},
                                      {"openai_base_url", "https://api.deepseek.com"},
                                      {"vendor_key", "deepseek"},
                                      {"region", "domestic"}});
  const auto b = save_connection(Json{{"name", "off"}, {"model_id", "gpt-4o"}, {"is_active", false}});
  // Gives the two rows creation times a month apart, so that the newest-first order below has only
  // one right answer.
  exec("UPDATE model_connections SET created_at = '2026-01-01 00:00:00' WHERE id = " +
       std::to_string(a));
  exec("UPDATE model_connections SET created_at = '2026-02-01 00:00:00' WHERE id = " +
       std::to_string(b));

  const auto row = get_connection(a);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["name"], "DeepSeek 主账号");
  // The object for this connection had no is_active, so 1 is the default; the explicit false of
  // the other one is stored as 0.
  EXPECT_EQ((*row)["is_active"], 1);
  EXPECT_EQ((*row)["region"], "domestic");
  // Columns that were not supplied read as null, not as an empty text or 0.
  EXPECT_TRUE((*row)["anthropic_base_url"].is_null());
  EXPECT_TRUE((*row)["api_balance_cny"].is_null());
  EXPECT_TRUE((*row)["last_tested_at"].is_null());
  EXPECT_EQ((*row)["updated_at"], "2026-06-05 08:00:00");
  EXPECT_EQ((*get_connection(b))["is_active"], 0);
  // An unknown id gives an empty result, not an exception.
  EXPECT_FALSE(get_connection(9999));

  const Json all = list_connections();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], b);  // newest created_at first
  EXPECT_EQ(all[1]["id"], a);
  const Json active = list_connections(true);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["id"], a);

  // One record per connection makes it visible whose usage the delete removes: 1.5 + 2.0 = 3.5
  // before, 2.0 after.
  upsert_api_usage(a, "2026-06-01", "deepseek-v4-flash", 100, 50, 0, 1.5);
  upsert_api_usage(b, "2026-06-01", "gpt-4o", 100, 50, 0, 2.0);
  EXPECT_DOUBLE_EQ(get_api_spent_total(), 3.5);
  delete_connection(a);
  EXPECT_FALSE(get_connection(a));
  EXPECT_TRUE(get_api_usage("deepseek-v4-flash").empty());  // cascaded
  EXPECT_DOUBLE_EQ(get_api_spent_total(), 2.0);
  // Deleting an id that is already gone does nothing.
  EXPECT_NO_THROW(delete_connection(a));
}

TEST_F(ConnectionRecords, UpdateWritesOnlyPresentColumns) {
  const auto id = save_connection(Json{{"name", "n"}, {"model_id", "m"}, {"region", "domestic"}});
  // Moves the clock on, so that a write of any kind would show as 09:00 in updated_at.
  pin("2026-06-05 09:00:00");

  // Neither call has a column that may be written: the first object is empty, and the second has
  // only protected or unknown keys. Both must leave the row untouched, updated_at included.
  update_connection(id, Json::object());
  update_connection(id, Json{{"id", 77}, {"created_at", "x"}, {"unknown", 1}});
  EXPECT_EQ((*get_connection(id))["updated_at"], "2026-06-05 08:00:00");
  EXPECT_EQ((*get_connection(id))["id"], id);

  // A key that is present with null clears its column, while an absent key, here name, leaves its
  // column alone.
  update_connection(id, Json{{"region", nullptr}});
  auto row = *get_connection(id);
  EXPECT_TRUE(row["region"].is_null());
  EXPECT_EQ(row["updated_at"], "2026-06-05 09:00:00");
  EXPECT_EQ(row["name"], "n");

  pin("2026-06-05 10:00:00");
  // Booleans are stored as 0 and 1, and last_synced_at keeps its text exactly as given, including
  // the "T".
  update_connection(id, Json{{"is_active", false},
                             {"api_balance_cny", 12.5},
                             {"api_balance_available", true},
                             {"last_synced_at", "2026-06-05T18:00:00"}});
  row = *get_connection(id);
  EXPECT_EQ(row["is_active"], 0);
  EXPECT_EQ(row["api_balance_cny"], 12.5);
  EXPECT_EQ(row["api_balance_available"], 1);
  EXPECT_EQ(row["last_synced_at"], "2026-06-05T18:00:00");
  EXPECT_EQ(row["updated_at"], "2026-06-05 10:00:00");

  // Updating an unknown id neither fails nor creates a row.
  EXPECT_NO_THROW(update_connection(4242, Json{{"name", "ghost"}}));
  EXPECT_EQ(list_connections().size(), 1u);
}

TEST_F(ConnectionRecords, VendorGroupsAndEventModels) {
  // The first two share vendor and region: they count as 2, and the active one alone makes
  // has_active 1. The last one is active but has no region, so it is left out; otherwise openai's
  // has_active could not stay 0.
  save_connection(Json{{"name", "a"}, {"model_id", "m"}, {"vendor_key", "deepseek"}, {"region", "domestic"}});
  save_connection(Json{{"name", "b"}, {"model_id", "m"}, {"vendor_key", "deepseek"}, {"region", "domestic"},
                       {"is_active", 0}});
  save_connection(Json{{"name", "c"}, {"model_id", "m"}, {"vendor_key", "openai"}, {"region", "international"},
                       {"is_active", 0}});
  save_connection(Json{{"name", "d"}, {"model_id", "m"}, {"vendor_key", "openai"}});  // no region
  Json groups = list_connection_vendor_groups();
  // Sorts first, so the comparison does not depend on the order of the groups.
  std::sort(groups.begin(), groups.end(),
            [](const Json& x, const Json& y) { return x["vendor_key"] < y["vendor_key"]; });
  EXPECT_EQ(groups, Json::parse(R"([
    {"vendor_key":"deepseek","region":"domestic","connection_count":2,"has_active":1},
    {"vendor_key":"openai","region":"international","connection_count":1,"has_active":0}])"));

  // A model is listed when some event of it has tokens. gpt-4o qualifies through one of its two
  // rows and appears once, idle has only zeros and is dropped, and the row without a model still
  // counts as an entry. The NULL input of out-only must not hide its 4 output tokens.
  exec("INSERT INTO events (source, timestamp, event_type, model, input_tokens, output_tokens) VALUES "
       "('claude','2026-06-01T00:00:00Z','m','gpt-4o',10,0),"
       "('claude','2026-06-01T00:00:00Z','m','gpt-4o',0,0),"
       "('claude','2026-06-01T00:00:00Z','m','idle',0,0),"
       "('claude','2026-06-01T00:00:00Z','m','idle',0,0),"
       "('claude','2026-06-01T00:00:00Z','m',NULL,0,3),"
       "('claude','2026-06-01T00:00:00Z','m','out-only',NULL,4)");
  const auto models = list_event_models();
  const std::vector<std::optional<std::string>> want = {std::nullopt, "gpt-4o", "out-only"};
  EXPECT_EQ(models, want);
}

TEST_F(ConnectionRecords, UsageUpsertIsIdempotentPerDayAndModel) {
  const auto c = save_connection(Json{{"name", "a"}, {"model_id", "deepseek-v4-flash"}});
  upsert_api_usage(c, "2026-06-01", "deepseek-v4-flash", 100, 10, 5, 1.0, "CNY", "{}");
  // Kept to show that the second upsert changes the row in place; deleting and inserting again
  // could give it a new id.
  const std::int64_t first_id = get_api_usage("deepseek-v4-flash")[0]["id"];
  pin("2026-06-06 12:00:00");
  // Same connection, day and model as before, so the figures replace the old ones instead of
  // adding to them: input becomes 300, not 400. created_at moves to the new time as well.
  upsert_api_usage(c, "2026-06-01", "deepseek-v4-flash", 300, 30, 7, 2.5, "USD", "{\"a\":1}");
  Json rows = get_api_usage("deepseek-v4-flash");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], first_id);
  EXPECT_EQ(rows[0]["input_tokens"], 300);
  EXPECT_EQ(rows[0]["output_tokens"], 30);
  EXPECT_EQ(rows[0]["cache_hit_tokens"], 7);
  EXPECT_EQ(rows[0]["cost_amount"], 2.5);
  EXPECT_EQ(rows[0]["cost_currency"], "USD");
  EXPECT_EQ(rows[0]["raw_response_json"], "{\"a\":1}");
  EXPECT_EQ(rows[0]["created_at"], "2026-06-06 12:00:00");

  // A different date or a different model makes a separate row. These calls also leave out the
  // cost arguments, which shows that the currency defaults to CNY.
  upsert_api_usage(c, "2026-06-03", "deepseek-v4-flash", 1, 1);
  upsert_api_usage(c, "2026-05-30", "deepseek-v4-flash", 1, 1);
  upsert_api_usage(c, "2026-06-03", "deepseek-v4-pro", 1, 1);
  rows = get_api_usage("deepseek-v4-flash");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["record_date"], "2026-06-03");
  EXPECT_EQ(rows[2]["record_date"], "2026-05-30");
  EXPECT_EQ(rows[0]["cost_currency"], "CNY");
  // Both date bounds are inclusive. Of 06-03, 06-01 and 05-30, a start of 06-01 keeps the first
  // two, an end of 06-01 keeps the last two, and both together keep one.
  EXPECT_EQ(get_api_usage("deepseek-v4-flash", "2026-06-01").size(), 2u);
  EXPECT_EQ(get_api_usage("deepseek-v4-flash", std::nullopt, "2026-06-01").size(), 2u);
  EXPECT_EQ(get_api_usage("deepseek-v4-flash", "2026-06-01", "2026-06-01").size(), 1u);

  // No connection 999 exists, and the database's own exception reaches the caller.
  EXPECT_THROW(upsert_api_usage(999, "2026-06-01", "x", 1, 1), SQLite::Exception);
}

TEST_F(ConnectionRecords, SummariesAndSpentTotals) {
  // With no usage the total is 0.0, whereas the summary of one model is absent altogether.
  EXPECT_EQ(get_api_spent_total(), 0.0);
  EXPECT_FALSE(get_api_usage_summary("claude-sonnet-4-6"));

  const auto on = save_connection(Json{{"name", "on"}, {"model_id", "claude-sonnet-4-6"}});
  const auto off = save_connection(Json{{"name", "off"}, {"model_id", "gpt-4o"}, {"is_active", 0}});
  const auto idle = save_connection(Json{{"name", "idle"}, {"model_id", "gpt-4o"}});
  // Builds each date from the row's id, so a later id is newer and the third connection must come
  // first in the summaries. This works only while ids have one digit.
  exec("UPDATE model_connections SET created_at = '2026-01-0' || id || ' 00:00:00'");
  update_connection(on, Json{{"api_balance_cny", 88.0}});
  upsert_api_usage(on, "2026-06-01", "claude-sonnet-4-6", 1000, 200, 10, 3.0, "USD");
  upsert_api_usage(on, "2026-06-02", "claude-sonnet-4-6", 2000, 300, 20, 4.0, "USD");
  // CNY sorts before USD, so the summary below covers this record alone: cost 9.0 and one record,
  // not the 7.0 of the two USD records.
  upsert_api_usage(on, "2026-06-04", "claude-sonnet-4-6", 50, 5, 0, 9.0, "CNY");
  upsert_api_usage(off, "2026-06-01", "gpt-4o", 10, 10, 0, 5.0);
  upsert_api_usage(off, "2026-06-01", "not-a-registry-id", 10, 10, 0, 100.0);

  // The first currency in ascending order is reported, with its own totals.
  const auto summary = get_api_usage_summary("claude-sonnet-4-6");
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, Json::parse(R"({"total_input":50,"total_output":5,"total_cache_hit":0,
      "total_cost":9.0,"cost_currency":"CNY","record_count":1,"latest_date":"2026-06-04"})"));

  const Json sums = get_api_connection_summaries();
  ASSERT_EQ(sums.size(), 2u);  // the inactive connection is absent
  EXPECT_EQ(sums[0]["id"], idle);
  EXPECT_EQ(sums[0]["spent_cny"], 0.0);
  // The comparison with 0.0 would also accept an integer 0, so the type is checked separately.
  EXPECT_TRUE(sums[0]["spent_cny"].is_number_float());
  EXPECT_EQ(sums[0]["total_tokens"], 0);
  EXPECT_EQ(sums[0]["record_count"], 0);
  EXPECT_EQ(sums[1]["id"], on);
  EXPECT_EQ(sums[1]["name"], "on");
  EXPECT_EQ(sums[1]["api_balance_cny"], 88.0);
  // 3.0 + 4.0 + 9.0, each amount taken as stored.
  EXPECT_EQ(sums[1]["spent_cny"], 16.0);
  // Input plus output of the three records: 1200 + 2300 + 55 = 3555. The 30 cache-hit tokens are
  // not added on top.
  EXPECT_EQ(sums[1]["total_tokens"], 3555);
  EXPECT_EQ(sums[1]["record_count"], 3);
  // Fixes the order of the fields as well as their names.
  const std::vector<std::string> keys = {
      "id", "name", "model_id", "last_synced_at", "last_tested_at", "api_balance_cny",
      "api_balance_currency", "api_balance_granted", "api_balance_topped_up",
      "api_balance_available", "api_balance_fetched_at", "spent_cny", "total_tokens",
      "record_count"};
  std::vector<std::string> got;
  for (const auto& [k, v] : sums[1].items()) got.push_back(k);
  EXPECT_EQ(got, keys);

  // 16 + 5 + 100: the total also includes the record whose model is not in the registry.
  EXPECT_DOUBLE_EQ(get_api_spent_total(), 121.0);  // inactive connections still count
  EXPECT_DOUBLE_EQ(get_api_spent_for_vendor("Anthropic"), 16.0);
  EXPECT_DOUBLE_EQ(get_api_spent_for_vendor("OpenAI"), 5.0);  // unregistered names not counted
  // Vendor names are matched with their exact case; a vendor without usage and an unknown one both
  // give 0.
  EXPECT_EQ(get_api_spent_for_vendor("openai"), 0.0);
  EXPECT_EQ(get_api_spent_for_vendor("DeepSeek"), 0.0);
  EXPECT_EQ(get_api_spent_for_vendor("Nobody"), 0.0);
}

}  // namespace
}  // namespace abacor
