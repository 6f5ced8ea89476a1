// The vendor and model routes over real stores.
#include <gtest/gtest.h>

#include "support/bill_keys.h"
#include "support/event_fixture.h"
#include "support/temp_env.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using testing::ago;
using testing::Ev;
using testing::get_ok;
using testing::PinnedClock;
using testing::store_events;
using testing::TempEnv;
using testing::TestServer;

// deepseek-v4-flash (DeepSeek, domestic, CNY): miss input 1.0, output 2.0 per
// million. claude-sonnet-4-6 (Anthropic): 3.0 USD miss input. Unregistered
// names: 3 USD input. Rate 7.25.
std::vector<Ev> three_vendors() {
  // Fields left out take the defaults of Ev, among them the model deepseek-v4-flash and the source
  // claude. The zero-token sonnet call is there to tell rates counted by calls from rates counted
  // by tokens.
  return {{.input = 1'000'000, .output = 1'000'000, .cache_hit = 0},
          {.source = "cursor", .model = "claude-sonnet-4-6", .input = 1'000'000, .cache_hit = 1},
          {.model = "claude-sonnet-4-6", .input = 0},
          {.model = "my-private-model", .input = 1'000'000},
          {.model = std::nullopt, .input = 5'000'000}};
}

// Events without a model are left out of this summary, so the 5M tokens of the last one appear
// nowhere in the figures below. The ledger summary differs: it lists them under the unrecognised
// vendor.
TEST(VendorsApi, SummaryGroupsModelsPerVendorAndRegion) {
  TempEnv env;
  TestServer server;
  store_events(three_vendors());
  const Json s = get_ok(server, "/api/vendors/summary");
  EXPECT_TRUE(s["formula_legend"].contains("usd_to_cny"));
  const Json& v = s["vendors"];
  ASSERT_EQ(v.size(), 3u) << v.dump();
  // Vendors are ranked by tokens, not cost: DeepSeek leads with 2M, though the unrecognised vendor
  // costs 21.75 against its 3.0.
  EXPECT_EQ(v[0]["vendor"], "DeepSeek");
  EXPECT_EQ(v[0]["region"], "domestic");
  EXPECT_EQ(v[0]["total_tokens"], 2'000'000);
  EXPECT_EQ(v[0]["cost_cny"], 3.0);
  EXPECT_EQ(v[0]["models"][0]["display_name"], "DeepSeek V4 Flash");
  EXPECT_EQ(v[0]["models"][0]["category"], "budget");
  EXPECT_EQ(v[0]["models"][0]["price_source"], "official");
  EXPECT_EQ(v[1]["vendor"], "Anthropic");  // ties keep the models' name order
  EXPECT_EQ(v[1]["events"], 2);
  // Hit input at the cache-hit price: 0.3 USD is 2.175 CNY, whose binary value
  // lies below the tie.
  EXPECT_EQ(v[1]["cost_cny"], 2.17);
  EXPECT_EQ(v[2]["vendor"], "未识别厂商");
  EXPECT_EQ(v[2]["region"], "unknown");
  EXPECT_EQ(v[2]["models"][0]["category"], "unknown");
  EXPECT_EQ(v[2]["cost_cny"], 21.75);
  // The shares are taken of 3M tokens, those of the two known regions. The 1M of my-private-model
  // has no region and is not in the base, or the shares would be 25 and 50.
  EXPECT_EQ(s["region_summary"], (Json{{"international", {{"total_tokens", 1'000'000}, {"pct", 33.3}}},
                                       {"domestic", {{"total_tokens", 2'000'000}, {"pct", 66.7}}}}));
}

// Reads the route before and after events are stored, so the empty case and the worked figures
// share one server.
TEST(VendorsApi, RegionalComparisonLeavesOutUnregisteredModels) {
  TempEnv env;
  TestServer server;
  const Json empty = get_ok(server, "/api/vendors/regional-comparison");
  EXPECT_EQ(empty["insight"], nullptr);  // nothing to compare, no conclusion
  // With no tokens and no cost, the shares, the hit rate and the efficiency must come out as 0 and
  // not as the result of a division by zero.
  EXPECT_EQ(empty["domestic"], (Json{{"tokens", 0}, {"cost_cny", 0.0}, {"efficiency", 0},
                                     {"cache_hit_rate", 0.0}, {"tokens_pct", 0.0}, {"cost_pct", 0.0}}));
  EXPECT_EQ(get_ok(server, "/api/vendors/summary")["region_summary"]["domestic"]["pct"], 0);

  store_events(three_vendors());
  const Json c = get_ok(server, "/api/vendors/regional-comparison");
  // 2,000,000 tokens for 3.0 CNY; 1,000,000 for 2.175 CNY.
  EXPECT_EQ(c["domestic"], (Json{{"tokens", 2'000'000}, {"cost_cny", 3.0}, {"efficiency", 666'667},
                                 {"cache_hit_rate", 0.0}, {"tokens_pct", 66.7}, {"cost_pct", 58.0}}));
  // Efficiency is tokens per CNY, from the unrounded cost: 1,000,000 ÷ 2.175 = 459,770. With the
  // rounded 2.17 it would be 460,829.
  EXPECT_EQ(c["international"]["efficiency"], 459'770);
  // One hit in two calls. Counted by tokens it would be 100, since the other call has none.
  EXPECT_EQ(c["international"]["cache_hit_rate"], 50.0);
  EXPECT_EQ(c["insight"], "国内模型性价比优势明显");
}

// Usage in a single region gives figures but no verdict, because there is no second side to
// compare it with.
TEST(VendorsApi, RegionalComparisonConcludesNothingFromOneRegion) {
  TempEnv env;
  TestServer server;
  store_events({{.input = 1'000'000, .output = 1'000'000}});
  const Json c = get_ok(server, "/api/vendors/regional-comparison");
  EXPECT_EQ(c["domestic"]["tokens"], 2'000'000);
  EXPECT_EQ(c["insight"], nullptr);
}

TEST(VendorsApi, CatalogueListsEffectivePricesPerVendor) {
  TempEnv env;
  TestServer server;
  const Json v = get_ok(server, "/api/vendors/models")["vendors"];
  EXPECT_EQ(v.size(), 25u);
  // Gives back a copy of the catalogue entry, or null when the vendor does not list the id. The
  // loop variable refers into v, and the deduced return type drops that reference.
  auto model = [&](const char* vendor, const char* id) {
    for (const Json& m : v[vendor]["models"]) {
      if (m["id"] == id) return m;
    }
    return Json();
  };
  EXPECT_EQ(model("OpenAI", "gpt-4o"), model("Microsoft", "gpt-4o"));
  // Two missing entries would both be null and pass the comparison above, so the entry must also
  // be shown to exist.
  EXPECT_FALSE(model("OpenAI", "gpt-4o").is_null());
  const Json& cursor = v["Anysphere"];
  EXPECT_EQ(cursor["name"], "Anysphere (Cursor)");
  ASSERT_EQ(cursor["models"].size(), 6u);
  for (const Json& m : cursor["models"]) EXPECT_EQ(m["currency"], "USD") << m["id"];
  // A model without a cache-hit price reports null rather than 0, which would read as free.
  EXPECT_EQ(model("Anysphere", "cursor-small")["input_cache_hit_per_m"], nullptr);
  EXPECT_EQ(model("DeepSeek", "deepseek-v4-flash")["input_cache_hit_per_m"], 0.02);
}

// The events give the orders by tokens, cost, number of calls and name enough difference that a
// wrong sort key shows. The event with no model name must not appear in any list.
TEST(ModelsApi, ListSearchesSortsLimitsAndFiltersByVendor) {
  TempEnv env;
  TestServer server;
  store_events({
      {.model = "claude-sonnet-4-6", .timestamp = ago(3), .input = 600'000},
      {.model = "claude-haiku-4-5", .timestamp = ago(2), .input = 500'000},
      {.model = "deepseek-v4-flash", .timestamp = ago(1), .input = 900'000},
      {.model = "deepseek-v4-flash", .timestamp = ago(1), .input = 1},
      {.model = "my_model", .timestamp = ago(9), .input = 100'000},
      {.model = "", .input = 99'999},
  });
  // Returns the listed model names in order for a query string, and checks on the way that `count`
  // is the number of models returned, after limit and filters.
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    const Json r = get_ok(server, ("/api/models" + query).c_str());
    for (const Json& m : r["models"]) out.push_back(m["model"]);
    EXPECT_EQ(r["count"], out.size());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(""), (V{"deepseek-v4-flash", "claude-sonnet-4-6", "claude-haiku-4-5", "my_model"}));
  // Flash has two events and the others one each; the tie for second place is settled by name,
  // which puts haiku first.
  EXPECT_EQ(names("?sort=events&limit=2"), (V{"deepseek-v4-flash", "claude-haiku-4-5"}));
  EXPECT_EQ(names("?sort=name"), (V{"claude-haiku-4-5", "claude-sonnet-4-6", "deepseek-v4-flash", "my_model"}));
  EXPECT_EQ(names("?sort=last_seen&limit=1"), (V{"deepseek-v4-flash"}));
  // The three with most tokens, then by cost: 13.05, 2.9 and 0.9 CNY.
  EXPECT_EQ(names("?sort=cost&limit=3"), (V{"claude-sonnet-4-6", "claude-haiku-4-5", "deepseek-v4-flash"}));
  EXPECT_EQ(names("?search=CLAUDE"), (V{"claude-sonnet-4-6", "claude-haiku-4-5"}));
  EXPECT_EQ(names("?search=y_"), (V{"my_model"}));  // _ keeps its pattern meaning
  EXPECT_EQ(names("?vendor=anth"), (V{"claude-sonnet-4-6", "claude-haiku-4-5"}));
  // The one model that passes the limit is deepseek-v4-flash, which is not Anthropic's, so nothing
  // is left.
  EXPECT_EQ(names("?vendor=anth&limit=1"), (V{}));  // the filter runs after the limit
  const Json first = get_ok(server, "/api/models?limit=1")["models"][0];
  // The cost is rounded for display: 900,001 tokens at 1.0 per million are 0.900001, shown as 0.9.
  EXPECT_EQ(testing::without_bill_keys(first), (Json{{"model", "deepseek-v4-flash"}, {"vendor", "DeepSeek"}, {"region", "domestic"},
                         {"category", "budget"}, {"total_events", 2}, {"total_tokens", 900'001},
                         {"cost_cny", 0.9}, {"last_seen", ago(1)}, {"first_seen", ago(1)}}));

  // The values sit just outside the accepted ranges: limit runs from 1 to 200, and days from 7 to
  // 90.
  for (const char* bad : {"/api/models?sort=price", "/api/models?limit=0", "/api/models?limit=201",
                          "/api/models/deepseek-v4-flash/trend?days=6",
                          "/api/models/deepseek-v4-flash/trend?days=91"}) {
    auto r = server.client().Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << bad;
  }
}

// Detail, trend and lifecycle are read from one store of four calls over three days, so that their
// counts can be checked against each other.
TEST(ModelsApi, DetailTrendAndLifecycle) {
  TempEnv env;
  PinnedClock clock;
  TestServer server;
  std::vector<Ev> events;
  for (int i = 0; i < 3; ++i) {
    // The calls fall on three successive days and alternate between sessions s0, s1 and s0. Cache
    // state 2 marks a write.
    events.push_back({.model = "deepseek-chat", .timestamp = ago(2 + i), .input = 1000, .output = 10,
                      .cache_hit = 2, .session = "s" + std::to_string(i % 2)});
  }
  events.push_back({.source = "cursor", .model = "deepseek-chat", .timestamp = ago(2, 1), .input = 5});
  store_events(events);
  const Json d = get_ok(server, "/api/models/deepseek-chat");
  EXPECT_EQ(d["vendor"], "DeepSeek");
  EXPECT_EQ(d["total_events"], 4);
  // 3 × 1010 from claude and 5 from cursor.
  EXPECT_EQ(d["total_tokens"], 3035);
  EXPECT_EQ(d["cache_hit_rate"], 0.0);  // a cache write is no hit here
  // Only the sessions s0 and s1 count; the cursor event names none and adds nothing.
  EXPECT_EQ(d["sessions"], 2);
  EXPECT_EQ(d["sources_count"], 2);
  EXPECT_EQ(d["by_source"], Json::parse(R"([{"source":"claude","events":3,"tokens":3030},
                                            {"source":"cursor","events":1,"tokens":5}])"));
  EXPECT_EQ(d["first_seen"], ago(4));
  EXPECT_EQ(d["last_seen"], ago(2));
  EXPECT_EQ(d["days_since_last_use"], 2);
  EXPECT_EQ(d["governance_tags"], Json::parse(R"([{"label":"健康","severity":"info","description":"模型运行正常"}])"));
  EXPECT_EQ(d["pricing"], (Json{{"input_price_per_m", 1.0}, {"output_price_per_m", 2.0},
                                {"input_cache_hit_per_m", 0.02}, {"input_cache_miss_per_m", 1.0},
                                {"currency", "CNY"}}));
  // The trend holds only days with events: nothing is filled in for the two days since the last
  // call. Clients that draw a continuous axis must add the gaps themselves.
  ASSERT_EQ(d["trend"].size(), 3u);
  EXPECT_EQ(d["trend"][0], (Json{{"date", "2026-06-11"}, {"input", 1000}, {"output", 10}, {"events", 1}}));
  EXPECT_EQ(d["trend"][2], (Json{{"date", "2026-06-13"}, {"input", 1005}, {"output", 10}, {"events", 2}}));

  const Json t = get_ok(server, "/api/models/deepseek-chat/trend?days=7");
  EXPECT_EQ(t["days"], 7);
  // The day's one cache hit is the write, which this route counts although cache_hit_rate above
  // stays at 0.0.
  EXPECT_EQ(t["trend"][2], (Json{{"date", "2026-06-13"}, {"events", 2}, {"input", 1005},
                                 {"output", 10}, {"cache_hits", 1}}));
  // An unknown model has an empty trend here, whereas the detail and lifecycle routes below answer
  // 404.
  EXPECT_EQ(get_ok(server, "/api/models/none/trend")["trend"], Json::array());

  EXPECT_EQ(get_ok(server, "/api/models/deepseek-chat/lifecycle"),
            (Json{{"model", "deepseek-chat"}, {"first_seen", ago(4)}, {"last_seen", ago(2)},
                  {"total_days_alive", 4}, {"days_since_last_use", 2}, {"active_days", 3},
                  {"total_events", 4}, {"total_tokens", 3035}, {"governance_status", "活跃"}}));
  for (const char* path : {"/api/models/none", "/api/models/none/lifecycle"}) {
    auto r = server.client().Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(TestServer::body(r), (Json{{"detail", "模型 'none' 无数据"}}));
  }
}

// Each case stores the same call several times, so the number of calls and their age alone decide
// the tags. Only the strongest age tag applies: 95 days gives the tag for 90 and not those for 60
// and 30 as well. Eight calls are too few for the low-cache tag; eleven are enough.
TEST(ModelsApi, GovernanceTagsAndUnpricedModels) {
  struct Case {
    int events;
    std::string timestamp;
    std::vector<std::string> labels;
    const char* status;
  } cases[] = {
      {8, ago(45), {"不活跃（≥30天）"}, "不活跃（≥30天零调用）"},
      {11, ago(45), {"不活跃（≥30天）", "低缓存利用率"}, "不活跃（≥30天零调用）"},
      {11, ago(95), {"僵尸模型（≥90天）", "低缓存利用率"}, "僵尸（≥90天零调用）"},
      {2, ago(61), {"疑似废弃（≥60天）"}, "疑似废弃（≥60天零调用）"},
      {2, "2025-01-01T00:00:00", {"健康"}, "活跃"},  // no zone: 0 days
  };
  // The case table is filled before any PinnedClock exists, so the ages hold only while ago counts
  // back from the instant that PinnedClock sets.
  for (const Case& c : cases) {
    // A fresh store per case, since all cases use the same model name and their calls would
    // otherwise add up.
    TempEnv env;
    PinnedClock clock;
    TestServer server;
    store_events(std::vector<Ev>(c.events, Ev{.model = "x-model", .timestamp = c.timestamp, .input = 7}));
    const Json d = get_ok(server, "/api/models/x-model");
    std::vector<std::string> labels;
    for (const Json& t : d["governance_tags"]) labels.push_back(t["label"]);
    EXPECT_EQ(labels, c.labels) << c.events << " " << c.timestamp;
    EXPECT_EQ(get_ok(server, "/api/models/x-model/lifecycle")["governance_status"], c.status);
    if (c.events == 11) {
      // The age tag comes first and the cache tag second, hence index 1. It is read only for the
      // cases that have it.
      EXPECT_EQ(d["governance_tags"][1]["description"], "缓存命中率仅 0.0%，建议启用 caching");
    }
    EXPECT_EQ(d["vendor"], "");
    // Detail reports 0.0 prices for an unregistered model, not the reference price that the cost
    // estimates use.
    EXPECT_EQ(d["pricing"], (Json{{"input_price_per_m", 0.0}, {"output_price_per_m", 0.0},
                                  {"input_cache_hit_per_m", 0.0}, {"input_cache_miss_per_m", 0.0},
                                  {"currency", "CNY"}}));
  }
}

// Decoding the path once leaves the inner escapes: org%252Fmodel becomes org%2Fmodel, and only a
// second decoding gives org/model. The slash therefore stays hidden while the route is matched.
// The name a/trend must in the same way not be taken for the trend route of a model called a.
TEST(ModelsApi, AwkwardNamesInThePath) {
  TempEnv env;
  TestServer server;
  const std::pair<std::string, std::string> names[] = {
      // name, the path segment a client sends (encoded twice, as the UI does)
      {"org/model", "org%252Fmodel"},
      {"my model", "my%2520model"},
      {"50%off", "50%2525off"},
      {"通义千问", "%25E9%2580%259A%25E4%25B9%2589%25E5%258D%2583%25E9%2597%25AE"},
      {"a/trend", "a%252Ftrend"},
  };
  std::vector<Ev> events;
  for (const auto& [name, path] : names) events.push_back({.model = name, .input = 1});
  store_events(events);
  for (const auto& [name, path] : names) {
    // The answer repeats the decoded name, which shows that the lookup used the whole of it.
    EXPECT_EQ(get_ok(server, ("/api/models/" + path).c_str())["model"], name);
    EXPECT_EQ(get_ok(server, ("/api/models/" + path + "/lifecycle").c_str())["model"], name);
    const Json t = get_ok(server, ("/api/models/" + path + "/trend").c_str());
    EXPECT_EQ(t["model"], name);
    EXPECT_EQ(t["trend"].size(), 1u) << name;
  }
  // Encoded once, a space still arrives whole.
  EXPECT_EQ(get_ok(server, "/api/models/my%20model")["model"], "my model");
}

}  // namespace
}  // namespace abacor::api
