/*
 * Checks monthly budgets per vendor and platform: stored JSON objects laid over built-in defaults,
 * the fallbacks of a lookup, and the projection of spending to the end of the month. The tests
 * that use the store begin with a TempEnv and then init_db, so each has its own empty database,
 * and later steps in a test build on what earlier ones saved. store_raw and stored_raw go around
 * the budget functions to plant damaged rows and to see exactly what was written. The pace test is
 * plain arithmetic and needs no store.
 */
#include "abacor/money/budgets.h"

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "abacor/store/schema.h"
#include "abacor/store/kv_settings.h"
#include "abacor/store/connection.h"
#include "abacor/catalogue/platforms.h"
#include "abacor/pricing/price_registry.h"
#include "abacor/catalogue/vendors.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::TempEnv;

// Returns the keys in the object's own iteration order, since several tests check the order as
// well as the names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Writes the text unchecked, where save_budgets would refuse a bad mapping. This is how a damaged
// row gets into the store.
void store_raw(const std::string& key, const std::string& value) {
  Db db = get_db();
  set_kv(db, "budget_config", key, value);
}

// The marker keeps a row that was never written apart from one that holds empty text.
std::string stored_raw(const std::string& key) {
  Db db = get_db();
  return get_kv(db, "budget_config", key).value_or("<none>");
}

TEST(Budgets, FreshStoreReadsTheDefaults) {
  TempEnv env;
  init_db();
  const Json vendors = get_vendor_budgets();
  ASSERT_EQ(vendors.size(), DEFAULT_VENDOR_BUDGETS.size());
  EXPECT_EQ(keys_of(vendors).front(), "Anthropic");
  EXPECT_EQ(keys_of(vendors).back(), "_default");
  EXPECT_EQ(dump_json(get_platform_budgets()),
            R"({"cursor":200.0,"claude":300.0,"copilot":100.0,"windsurf":150.0,"cline":80.0})");

  EXPECT_EQ(budget_for_vendor("Anthropic"), 500.0);
  EXPECT_EQ(budget_for_vendor("Anysphere"), 200.0);
  // A vendor without a budget of its own, or an empty name, ends at the _default entry.
  EXPECT_EQ(budget_for_vendor("Naver"), 200.0);
  EXPECT_EQ(budget_for_vendor(""), 200.0);
  EXPECT_EQ(budget_for_platform("claude"), 300.0);
  // The platform defaults have no entry for this one, so the general 200 applies.
  EXPECT_EQ(budget_for_platform("continue"), 200.0);
}

// Each step saves vendor and/or platform budgets, then checks lookups.
TEST(Budgets, SavedObjectsReplaceWholeAndFallBackAsRequired) {
  TempEnv env;
  init_db();

  // A vendor budget of 0 means "not set": Anysphere passes over its own 0 and takes Cursor's 350.
  save_budgets(Json{{"Anysphere", 0}, {"Cursor", 350}, {"Acme", 42.5}});
  EXPECT_EQ(budget_for_vendor("Anysphere"), 350.0);
  EXPECT_EQ(budget_for_vendor("Cursor"), 350.0);
  EXPECT_EQ(budget_for_vendor("Acme"), 42.5);
  // Replaced defaults keep their place; new names follow the defaults.
  auto keys = keys_of(get_vendor_budgets());
  EXPECT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys[6], "Cursor");
  EXPECT_EQ(keys.back(), "Acme");

  save_budgets(Json{{"DeepSeek", 0}});
  // The saved 0 hides the built-in 300 for DeepSeek, so the lookup goes on to _default and not
  // back to the built-in value.
  EXPECT_EQ(budget_for_vendor("DeepSeek"), 200.0);  // 0 falls through to _default
  EXPECT_EQ(budget_for_vendor("Anysphere"), 200.0);  // stored Cursor 350 is gone
  const Json vendors = get_vendor_budgets();
  // A save replaces the stored vendor object as a whole. Names missing from the new one return to
  // their defaults, and added names such as Acme vanish.
  EXPECT_EQ(vendors["Cursor"], 200.0);
  EXPECT_FALSE(vendors.contains("Acme"));
  EXPECT_EQ(vendors.size(), DEFAULT_VENDOR_BUDGETS.size());

  // Anysphere at 0 with Cursor at 0 ends at the (stored) _default.
  save_budgets(Json{{"Anysphere", 0}, {"Cursor", 0}, {"_default", 90}});
  EXPECT_EQ(budget_for_vendor("Anysphere"), 90.0);
  EXPECT_EQ(budget_for_vendor("Naver"), 90.0);
  // "Cursor" stands in only for Anysphere.
  save_budgets(Json{{"Cursor", 350}, {"OpenAI", 0}});
  EXPECT_EQ(budget_for_vendor("OpenAI"), 200.0);

  // An absent first argument leaves the vendor row alone. This differs from an empty object, which
  // is saved and so clears earlier entries, as the last step shows.
  save_budgets(std::nullopt, Json{{"cursor", 0}, {"continue", 12}});
  EXPECT_EQ(budget_for_platform("cursor"), 0.0);  // a platform's 0 is kept
  EXPECT_EQ(budget_for_platform("continue"), 12.0);
  EXPECT_EQ(budget_for_platform("claude"), 300.0);
  EXPECT_EQ(budget_for_platform("graphify"), 200.0);
  // The vendor object was left as it was.
  EXPECT_EQ(budget_for_vendor("Cursor"), 350.0);

  save_budgets(Json::object(), std::nullopt);
  EXPECT_EQ(get_vendor_budgets().size(), DEFAULT_VENDOR_BUDGETS.size());
  EXPECT_EQ(budget_for_platform("cursor"), 0.0);
}

TEST(Budgets, DamagedStoredObjectsReadAsDefaults) {
  TempEnv env;
  init_db();
  // The 300 expected in most rows is the built-in value for DeepSeek. A text that is not a JSON
  // object is ignored as a whole, while inside an object only the entry with a wrong type is
  // dropped.
  const struct {
    const char* stored;
    double deepseek;
  } cases[] = {
      {R"([{"DeepSeek": 5}])", 300.0},
      {"not json", 300.0},
      {R"("text")", 300.0},
      {"", 300.0},
      {R"({"DeepSeek": "5", "Anthropic": 7})", 300.0},  // a non-number entry alone is skipped
      {R"({"DeepSeek": 5})", 5.0},
  };
  for (const auto& c : cases) {
    store_raw("vendor_budgets", c.stored);
    EXPECT_EQ(budget_for_vendor("DeepSeek"), c.deepseek) << c.stored;
    EXPECT_EQ(get_vendor_budgets().size(), DEFAULT_VENDOR_BUDGETS.size()) << c.stored;
  }
  // The 7 stored for Anthropic one row earlier went with that row, because store_raw overwrote it
  // with the last case.
  EXPECT_EQ(budget_for_vendor("Anthropic"), 500.0);
  store_raw("platform_budgets", "[1, 2]");
  EXPECT_EQ(budget_for_platform("copilot"), 100.0);
  // The next save replaces the damaged row.
  save_budgets(std::nullopt, Json{{"copilot", 55}});
  EXPECT_EQ(budget_for_platform("copilot"), 55.0);
}

TEST(Budgets, SaveStoresRealsWithUnicodeUnescapedAndRefusesBadMappings) {
  TempEnv env;
  init_db();
  save_budgets(Json{{"智谱", 10}, {"Anthropic", 20.5}});
  // Whole numbers are stored as reals, 10 as 10.0, and the keys keep the order in which they were
  // given.
  EXPECT_EQ(stored_raw("vendor_budgets"), R"({"智谱":10.0,"Anthropic":20.5})");
  EXPECT_EQ(stored_raw("platform_budgets"), "<none>");

  // The vendor part is valid here and only the platform part is wrong. Both must be checked before
  // either is written, or the stored vendor row would now hold Anthropic at 1.
  EXPECT_THROW(save_budgets(Json{{"Anthropic", 1}}, Json::array()), std::invalid_argument);
  EXPECT_THROW(save_budgets(Json{{"Anthropic", "1"}}), std::invalid_argument);
  EXPECT_THROW(save_budgets(Json{{"Anthropic", nullptr}}), std::invalid_argument);
  // Nothing of a refused call was written.
  EXPECT_EQ(stored_raw("vendor_budgets"), R"({"智谱":10.0,"Anthropic":20.5})");
}

TEST(Budgets, ListedDefaultsCoverEveryVendorAndPlatform) {
  TempEnv env;
  init_db();
  save_budgets(Json{{"Anysphere", 0}, {"Cursor", 350}, {"Naver", 0}});
  const Json listed = list_budget_defaults();
  EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"vendors", "platforms", "formula"}));
  const auto vendor_keys = keys_of(listed["vendors"]);
  ASSERT_EQ(vendor_keys.size(), VENDORS.size());
  // The list follows the order of the vendor catalogue, not that of the budget defaults or of the
  // saved object.
  for (std::size_t i = 0; i < VENDORS.size(); ++i) EXPECT_EQ(vendor_keys[i], VENDORS[i].key);
  // Listed amounts have gone through the same fallbacks as a lookup: Anysphere shows Cursor's 350
  // instead of its saved 0, and Naver shows _default.
  EXPECT_EQ(listed["vendors"]["Anysphere"], 350.0);
  EXPECT_EQ(listed["vendors"]["Naver"], 200.0);
  EXPECT_EQ(listed["vendors"]["Baichuan"], 200.0);
  EXPECT_EQ(listed["vendors"]["Anthropic"], 500.0);
  EXPECT_EQ(dump_json(listed["platforms"]),
            R"({"cursor":200.0,"claude":300.0,"copilot":100.0,"windsurf":150.0,"cline":80.0})");
  EXPECT_EQ(listed["formula"], "剩余预算(¥) = 月度预算(¥) − 累计花费(¥)");
}

TEST(Budgets, PaceProjectsTheMonthAndFindsTheDayTheBudgetRunsOut) {
  struct Case {
    double spent, budget;
    int elapsed, days;
    double projected;
    std::optional<int> runs_out;
  };
  // The projection is the average per elapsed day times the days of the month: 100 over 10 days is
  // 10 a day, or 310 for 31 days. The day the budget runs out is budget divided by daily spend,
  // rounded up: 309 / 10 = 30.9 gives day 31, while 311 / 10 = 31.1 lies past the month and gives
  // no day. In the last row 0 elapsed days count as 1, so 20 a day uses up 100 on day 5.
  const Case cases[] = {
      {100.0, 310.0, 10, 31, 310.0, 31},           // reached on the last day exactly
      {100.0, 309.0, 10, 31, 310.0, 31},           // during the last day
      {100.0, 311.0, 10, 31, 310.0, std::nullopt},  // lasts the month
      {100.0, 50.0, 10, 30, 300.0, 5},             // already used up on the 5th
      {30.0, 10.0, 1, 28, 840.0, 1},               // used up on the first day
      {0.0, 100.0, 12, 31, 0.0, std::nullopt},     // nothing spent
      {50.0, 0.0, 5, 31, 310.0, std::nullopt},     // no budget
      {20.0, 100.0, 0, 31, 620.0, 5},              // no day elapsed counts as one
  };
  for (const Case& c : cases) {
    const BudgetPace pace = budget_pace(c.spent, c.budget, c.elapsed, c.days);
    // The projection comes from floating-point arithmetic, so the comparison allows for rounding
    // in the last places; the day is a whole number and must match exactly.
    EXPECT_DOUBLE_EQ(pace.projected_cny, c.projected) << c.spent << " " << c.budget;
    EXPECT_EQ(pace.runs_out_day, c.runs_out) << c.spent << " " << c.budget;
  }
}

}  // namespace
}  // namespace abacor
