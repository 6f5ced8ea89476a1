/*
 * Drives the settings endpoints over HTTP against a server running inside the test process, then
 * checks the result both in the JSON answers and through the store functions called directly. Each
 * test makes its TempEnv before its TestServer, so the server works on that test's own store.
 * Requests go through send, or through ok_body when status 200 is expected; plain reads use
 * get_ok. Since test and server share the process, environment variables, the test clock and rows
 * written directly by a test are seen by later requests.
 */
#include <gtest/gtest.h>

#include <thread>

#include "abacor/money/connection_records.h"
#include "abacor/store/connection.h"
#include "abacor/catalogue/platforms.h"
#include "abacor/pricing/price_registry.h"
#include "abacor/pricing/exchange_rate.h"
#include "abacor/pricing/overrides.h"
#include "abacor/pricing/waste_ratios.h"
#include "abacor/money/balances.h"
#include "abacor/util/time.h"
#include "abacor/catalogue/vendors.h"
#include "support/temp_env.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using abacor::testing::store_usage;
using abacor::testing::get_ok;
using abacor::testing::TempEnv;
using abacor::testing::TestServer;

// Any method other than PUT, POST or PATCH goes out as DELETE, and then the body is dropped. The
// result is empty when no answer came back, so callers must test it before they read the status.
httplib::Result send(TestServer& server, const std::string& method, const std::string& path,
                     const std::string& body = "{}") {
  auto& c = server.client();
  if (method == "PUT") return c.Put(path.c_str(), body, "application/json");
  if (method == "POST") return c.Post(path.c_str(), body, "application/json");
  if (method == "PATCH") return c.Patch(path.c_str(), body, "application/json");
  return c.Delete(path.c_str());
}

// Failures here are non-fatal, so the calling test goes on: with no answer it gets a null Json,
// and with a status other than 200 it still gets the parsed body. A refusal that the API reports
// as ok false with status 200 passes through here as well.
Json ok_body(TestServer& server, const std::string& method, const std::string& path,
             const std::string& body = "{}") {
  auto r = send(server, method, path, body);
  EXPECT_TRUE(r) << method << " " << path;
  if (!r) return Json();
  EXPECT_EQ(r->status, 200) << method << " " << path << ": " << r->body;
  return TestServer::body(r);
}

// Saving and deleting treat the model name differently. PUT resolves an alias to its registry id
// and stores the override under that id, while DELETE takes the name literally.
TEST(SettingsApi, OverridesResolveOnSaveAndDeleteByExactId) {
  TempEnv env;
  TestServer server;
  // Only the output price is sent. The answer shows the merged result: 3.0 from the override and
  // 1.0 for uncached input from the official price.
  Json r = ok_body(server, "PUT", "/api/settings/pricing/deepseek-chat", R"({"output_per_m": 3})");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["model_id"], "deepseek-v4-flash");
  EXPECT_EQ(r["effective"]["source"], "user_override");
  EXPECT_EQ(r["effective"]["source_label"], "用户填写（官方单价）");
  EXPECT_EQ(r["effective"]["output_per_m"], 3.0);
  EXPECT_EQ(r["effective"]["input_cache_miss_per_m"], 1.0);  // null prices keep the official ones
  const auto stored = get_pricing_override("deepseek-v4-flash");
  ASSERT_TRUE(stored);
  // The request gave no currency, yet the stored row has one, while the input price that was left
  // out stays unset instead of being filled with the official value.
  EXPECT_EQ(stored->currency, "CNY");
  EXPECT_FALSE(stored->input_per_m);

  // The alias matches no stored row, so nothing is removed, but the answer is still ok: deleting
  // something absent is no error. Only the exact id in the second DELETE removes the override.
  EXPECT_EQ(ok_body(server, "DELETE", "/api/settings/pricing/deepseek-chat"), (Json{{"ok", true}}));
  EXPECT_TRUE(get_pricing_override("deepseek-v4-flash"));
  EXPECT_EQ(ok_body(server, "DELETE", "/api/settings/pricing/deepseek-v4-flash"),
            (Json{{"ok", true}}));
  EXPECT_FALSE(get_pricing_override("deepseek-v4-flash"));

  // An exact id is used as it is; every field is stored.
  r = ok_body(server, "PUT", "/api/settings/pricing/gpt-4o",
              R"({"currency": "USD", "input_per_m": 2, "output_per_m": 8,
                  "input_cache_hit_per_m": 1, "source_note": "合同价"})");
  EXPECT_EQ(r["model_id"], "gpt-4o");
  EXPECT_EQ(r["effective"]["has_cache_tiers"], true);  // a hit price makes tiers
  EXPECT_EQ(r["effective"]["input_cache_hit_per_m"], 1.0);
  EXPECT_EQ(r["effective"]["source_label"], "合同价");

  // An unknown model is reported inside a normal 200 answer, not as an HTTP error, and it stores
  // nothing: the one override left is that of gpt-4o.
  r = ok_body(server, "PUT", "/api/settings/pricing/zzzz", R"({"output_per_m": 1})");
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "未知模型: zzzz"}}));
  EXPECT_EQ(list_pricing_overrides().size(), 1u);

  const Json list = get_ok(server, "/api/settings/pricing");
  // The size is asserted before the loop because the list is compared with the registry by index.
  // The endpoint must return every registry model in registry order, whether or not it has an
  // override.
  ASSERT_EQ(list["models"].size(), ALL_REGISTRY.size());
  for (std::size_t i = 0; i < ALL_REGISTRY.size(); ++i) {
    const Json& m = list["models"][i];
    ASSERT_EQ(m["model_id"], ALL_REGISTRY[i].model_id);
    // The deepseek override was deleted above, so gpt-4o is the one model that may carry the flag.
    EXPECT_EQ(m["has_override"], m["model_id"] == "gpt-4o");
    EXPECT_EQ(m["verified_date"], ALL_REGISTRY[i].verified_date);
  }
  // The fixed index depends on the registry order; the assertion below stops the test if another
  // model moves into that place.
  const Json& gpt = list["models"][6];
  ASSERT_EQ(gpt["model_id"], "gpt-4o");
  EXPECT_EQ(gpt["currency"], "USD");
  EXPECT_EQ(gpt["output_per_m"], 8.0);
  EXPECT_EQ(gpt["source"], "user_override");
  EXPECT_EQ(gpt["configured"], true);
  EXPECT_EQ(list["formula_legend"]["user_config"], "标记「待配置」的模型请在「真实配置」页填写官方单价");
}

// One request of a table-driven test. The rows are filled by position, so the order of the fields
// matters, and the pointers refer to string literals that outlive the loops.
struct Refusal {
  const char* method;
  const char* path;
  const char* body;
};

// Bad input must be answered with 422 and must leave the store untouched. The second half sends
// the limits themselves, so that a bound which became too strict is noticed as well.
TEST(SettingsApi, RefusesValuesOutOfBounds) {
  TempEnv env;
  TestServer server;
  // The rows cover negative values, wrong types, missing required fields and numbers just past a
  // limit. The second row shows that an input price alone is not enough, since output_per_m is
  // required; 29 and 366 lie one day outside the accepted 30 to 365.
  const Refusal refused[] = {
      {"PUT", "/api/settings/pricing/gpt-4o", R"({"output_per_m": -1})"},
      {"PUT", "/api/settings/pricing/gpt-4o", R"({"input_per_m": 1})"},
      {"PUT", "/api/settings/pricing/gpt-4o", R"({"output_per_m": "cheap"})"},
      {"PUT", "/api/settings/exchange-rate", R"({"rate": 0})"},
      {"PUT", "/api/settings/exchange-rate", R"({})"},
      {"PUT", "/api/settings/accounts/vendor:OpenAI", R"({"balance_cny": -0.01})"},
      {"PUT", "/api/settings/waste-ratios",
       R"({"high_freq_ratio": 1.5, "cache_miss_ratio": 0.5, "large_output_ratio": 0.5})"},
      {"PUT", "/api/settings/waste-ratios",
       R"({"high_freq_ratio": 0.5, "cache_miss_ratio": -0.1, "large_output_ratio": 0.5})"},
      {"PUT", "/api/settings/waste-ratios", R"({"high_freq_ratio": 0.5, "cache_miss_ratio": 0.5})"},
      {"POST", "/api/settings/archive?retention_days=29", ""},
      {"POST", "/api/settings/archive?retention_days=366", ""},
      {"POST", "/api/settings/archive?retention_days=ninety", ""},
      {"PATCH", "/api/settings/budgets", R"({"platform_budgets": {"cursor": "much"}})"},
  };
  for (const Refusal& c : refused) {
    auto r = send(server, c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 422) << c.method << " " << c.path << " " << c.body;
    // The error text comes as an array under detail, unlike the plain error string that the
    // unknown model gets with status 200.
    EXPECT_TRUE(TestServer::body(r)["detail"].is_array()) << c.path;
  }
  // Checked once after all the refusals, so a single partial write would show. The waste-ratio
  // rows hold one bad or missing value beside good ones, and even the good ones must not be saved.
  EXPECT_TRUE(list_pricing_overrides().empty());
  EXPECT_EQ(get_exchange_meta()["source"], "default");
  EXPECT_EQ(list_account_balances(), Json::object());
  EXPECT_EQ(get_waste_ratios(), WasteRatios{});

  // The bounds themselves are accepted.
  EXPECT_EQ(ok_body(server, "PUT", "/api/settings/pricing/gpt-4o", R"({"output_per_m": 0})")["ok"],
            true);
  // The account key is taken as it is: x names no vendor or platform and is still accepted and
  // echoed back.
  EXPECT_EQ(ok_body(server, "PUT", "/api/settings/accounts/x", R"({"balance_cny": 0})"),
            (Json{{"ok", true}, {"key", "x"}}));
  const Json ratios = ok_body(server, "PUT", "/api/settings/waste-ratios",
                              R"({"high_freq_ratio": 0, "cache_miss_ratio": 1,
                                  "large_output_ratio": 0.25})");
  // Each ratio is bounded on its own and the three need not add up to one: here the sum is 0 + 1 +
  // 0.25 = 1.25.
  EXPECT_EQ(ratios["waste_ratios"], (Json{{"high_freq_ratio", 0.0}, {"cache_miss_ratio", 1.0},
                                          {"large_output_ratio", 0.25}}));
  EXPECT_EQ(get_ok(server, "/api/settings/waste-ratios"), (Json{{"waste_ratios", ratios["waste_ratios"]}}));
  for (const char* days : {"30", "365"}) {
    const Json a = ok_body(server, "POST", std::string("/api/settings/archive?retention_days=") + days, "");
    EXPECT_EQ(a["retention_days"], std::stoi(days));
  }
  // With no retention_days in the query, the endpoint uses 90.
  EXPECT_EQ(ok_body(server, "POST", "/api/settings/archive", "")["retention_days"], 90);
}

// Builds one store that holds the different kinds of model name and API account, then checks how a
// single overview request sorts them.
TEST(SettingsApi, OverviewOfModelsAndApiAccounts) {
  TempEnv env;
  TestServer server;
  // The rows differ only in the model: an alias, an unregistered name, an empty text and null. The
  // first counts as used and the second as missing a price. The last two appear in neither list,
  // which is why both counts below are 1.
  store_usage({{"continue", "2026-05-01T10:00:00Z", "deepseek-chat", 10, 1},
               {"continue", "2026-05-01T10:00:00Z", "my-secret-model", 10, 1},
               {"continue", "2026-05-01T10:00:00Z", "", 10, 1},
               {"continue", "2026-05-01T10:00:00Z", std::nullopt, 10, 1}});
  // Saved under the registry id while the event carries the alias, so has_override is true below
  // only if the overview resolves the name first.
  save_pricing_override("deepseek-v4-flash", Json{{"output_per_m", 2.5}});

  const auto fetched = save_connection(Json{{"name", "fetched"}, {"model_id", "deepseek-v4-flash"}});
  update_connection(fetched, Json{{"api_balance_cny", 88.888}});
  upsert_api_usage(fetched, "2026-05-01", "deepseek-v4-flash", 100, 10, 0, 10.0);
  // This account now has a fetched balance of 88.888 and a manual one of 5, which makes it the
  // case that shows which of the two wins.
  save_account_balance("api:" + std::to_string(fetched), 5);
  const auto manual = save_connection(Json{{"name", "manual"}, {"model_id", "gpt-4o"}});
  upsert_api_usage(manual, "2026-05-01", "gpt-4o", 100, 10, 0, 30.456);
  save_account_balance("api:" + std::to_string(manual), 100);
  const auto bare = save_connection(Json{{"name", "bare"}, {"model_id", "gpt-4o"}});
  // Newest first: the same created_at second falls back to the larger id.
  {
    // Equal timestamps make the order depend on the id alone, even if the inserts fell into
    // different seconds. The block closes this handle before the server is asked.
    Db db = get_db();
    db.exec("UPDATE model_connections SET created_at = '2026-01-01 00:00:00'");
  }

  const Json o = get_ok(server, "/api/settings/overview");
  EXPECT_EQ(o["exchange"], (Json{{"rate", 7.25}, {"source", "default"}, {"updated_at", ""}}));
  EXPECT_EQ(o["pricing_stats"], (Json{{"official_models", OFFICIAL_PRICES.size()},
                                      {"user_config_models", USER_CONFIG_MODELS.size()},
                                      {"overrides", 1},
                                      {"used_in_data", 1},
                                      {"missing_config", 1}}));
  ASSERT_EQ(o["models_in_use"].size(), 1u);
  // The reported source is api_verified although the model has an override, and the date in its
  // label is the day of the API usage stored above. The model field keeps the name from the event,
  // while model_id holds the resolved one.
  EXPECT_EQ(o["models_in_use"][0],
            (Json{{"model", "deepseek-chat"}, {"model_id", "deepseek-v4-flash"},
                  {"display_name", "DeepSeek V4 Flash"}, {"vendor", "DeepSeek"},
                  {"configured", true}, {"needs_user_config", false}, {"source", "api_verified"},
                  {"source_label", "API 直连验证 · 2026-05-01"},
                  {"source_url", "https://api-docs.deepseek.com/quick_start/pricing"},
                  {"currency", "CNY"}, {"has_override", true}}));
  EXPECT_EQ(o["missing_pricing"], (Json::array({Json{{"model", "my-secret-model"}, {"reason", "未注册"}}})));
  // Only the two balances saved by hand are counted; the one fetched from the API is kept with its
  // connection.
  EXPECT_EQ(o["account_balances"].size(), 2u);
  EXPECT_EQ(o["waste_ratios"], WasteRatios{}.to_json());
  EXPECT_EQ(o["vendor_budgets"]["_default"], 200.0);

  const Json& acc = o["api_accounts"];
  ASSERT_EQ(acc.size(), 3u);
  // The larger id comes first, so the accounts appear in the reverse of the order in which they
  // were saved.
  EXPECT_EQ(acc[0]["id"], bare);
  // An unknown balance is null, not 0, so it cannot be mistaken for an empty account. The amount
  // spent is still a number.
  EXPECT_TRUE(acc[0]["balance_cny"].is_null());
  EXPECT_TRUE(acc[0]["remaining_cny"].is_null());
  EXPECT_TRUE(acc[0]["balance_source"].is_null());
  EXPECT_EQ(acc[0]["spent_cny"], 0.0);
  EXPECT_EQ(acc[1]["id"], manual);
  EXPECT_EQ(acc[1]["balance_cny"], 100.0);
  EXPECT_EQ(acc[1]["spent_cny"], 30.46);
  // A manual balance is a starting amount from which spending is taken: 100 - 30.456 = 69.544,
  // shown as 69.54.
  EXPECT_EQ(acc[1]["remaining_cny"], 69.54);
  EXPECT_EQ(acc[1]["balance_source"], "manual");
  EXPECT_EQ(acc[1]["has_api_balance"], false);
  EXPECT_EQ(acc[2]["balance_cny"], 88.89);
  // A fetched balance is already what is left, so the 10.0 spent is not taken off again. 88.888 is
  // only rounded to 88.89, and the manual 5 is flagged as present but not used.
  EXPECT_EQ(acc[2]["remaining_cny"], 88.89);
  EXPECT_EQ(acc[2]["balance_source"], "api_query");
  EXPECT_EQ(acc[2]["has_manual_balance"], true);
  EXPECT_EQ(acc[2]["balance_key"], "api:" + std::to_string(fetched));
  // The summary's keys first (spent_cny in its place), then the account's.
  std::vector<std::string> keys;
  // The keys are collected in the order of the answer and compared as lists, so a moved key fails
  // the test just as a missing one does.
  for (const auto& [k, _] : acc[2].items()) keys.push_back(k);
  std::vector<std::string> expected;
  const Json summaries = get_api_connection_summaries();
  for (const auto& [k, _] : summaries[0].items()) expected.push_back(k);
  for (const char* k : {"balance_key", "balance_cny", "remaining_cny", "balance_source",
                        "has_manual_balance", "has_api_balance", "source"}) {
    expected.push_back(k);
  }
  EXPECT_EQ(keys, expected);
}

// Follows a balance through save, read and delete, then the exchange rate through a manual change,
// a successful sync and a failed one.
TEST(SettingsApi, AccountsAndExchangeRate) {
  TempEnv env;
  TestServer server;
  Json a = get_ok(server, "/api/settings/accounts");
  EXPECT_EQ(a["balances"], Json::object());
  ASSERT_EQ(a["vendors"].size(), VENDORS.size());
  EXPECT_EQ(a["vendors"][0], "Anthropic");
  ASSERT_EQ(a["platforms"].size(), PLATFORMS.size());
  EXPECT_EQ(a["platforms"][0], "cursor");

  // The colon belongs to the key, which comes back unchanged in the answer and is the name under
  // which the balance is listed.
  EXPECT_EQ(ok_body(server, "PUT", "/api/settings/accounts/vendor:DeepSeek",
                    R"({"balance_cny": 1000, "label": "充值"})"),
            (Json{{"ok", true}, {"key", "vendor:DeepSeek"}}));
  a = get_ok(server, "/api/settings/accounts");
  EXPECT_EQ(a["balances"]["vendor:DeepSeek"]["balance_cny"], 1000.0);
  EXPECT_EQ(a["balances"]["vendor:DeepSeek"]["label"], "充值");
  EXPECT_EQ(ok_body(server, "DELETE", "/api/settings/accounts/vendor:DeepSeek"), (Json{{"ok", true}}));
  EXPECT_EQ(get_ok(server, "/api/settings/accounts")["balances"], Json::object());

  const Json rate = ok_body(server, "PUT", "/api/settings/exchange-rate", R"({"rate": 7.1})");
  EXPECT_EQ(rate["ok"], true);
  EXPECT_EQ(rate["rate"], 7.1);
  EXPECT_EQ(rate["source"], "user");
  // Twenty characters is the length of a UTC time to the second, such as 2026-05-01T10:00:00Z; the
  // value itself depends on the clock.
  EXPECT_EQ(rate["updated_at"].get<std::string>().size(), 20u);
  EXPECT_EQ(get_usd_to_cny(), 7.1);

  // The rate service stands in on a loopback port; a failure is an answer too.
  httplib::Server service;
  // The handler holds this by reference, so changing it between two requests turns the same
  // service from working to failing. The body stays the same, so the second sync can only fail on
  // the status.
  int status = 200;
  service.Get("/latest", [&status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(R"({"rates":{"CNY":7.3}})", "application/json");
  });
  // Binding before the thread starts makes the port known in time to build the address below.
  const int port = service.bind_to_any_port("127.0.0.1");
  std::thread loop([&service] { service.listen_after_bind(); });
  // Set while the API server is already running, so the address has to be read when a sync is
  // made, not at start-up. It has no path, while the service answers only under /latest.
  env.set("ABACOR_EXCHANGE_RATE_URL", "http://127.0.0.1:" + std::to_string(port));
  const Json synced = ok_body(server, "POST", "/api/settings/exchange-rate/sync", "");
  EXPECT_EQ(synced["ok"], true);
  EXPECT_EQ(synced["rate"], 7.3);
  status = 500;
  // A failed sync still answers with status 200, as ok_body checks; the failure is told by ok and
  // error in the body.
  const Json failed = ok_body(server, "POST", "/api/settings/exchange-rate/sync", "");
  // stop makes listen_after_bind return, and only then can join finish. Destroying a thread that
  // was not joined would end the whole test program.
  service.stop();
  loop.join();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].is_string());
  // The rate from the last good sync stays in force after the failure.
  EXPECT_EQ(failed["rate"], 7.3);
}

// Archiving deletes old single events but must not lose their monthly totals. The counts are read
// before and after one archive run.
TEST(SettingsApi, StoreCare) {
  TempEnv env;
  TestServer server;
  // The cut-off is counted back from now, so the clock is fixed to make it a known date: 30 days
  // before 2026-06-10 is 2026-05-11.
  set_clock_for_testing(*parse_utc_text("2026-06-10T12:00:00Z"));
  store_usage({{"claude", "2026-01-10T10:00:00Z", "a", 10, 1},
               {"cursor", "2026-01-11T10:00:00Z", "a", 10, 1},
               {"claude", "2026-06-01T10:00:00Z", "b", 10, 1},
               {"claude", "2026-06-09T10:00:00Z", "b", 10, 1}});
  Json stats = get_ok(server, "/api/settings/db-stats");
  EXPECT_EQ(stats["total_events"], 4);
  EXPECT_EQ(stats["oldest_event"], "2026-01-10T10:00:00Z");
  EXPECT_EQ(stats["newest_event"], "2026-06-09T10:00:00Z");

  // Cut-off 2026-05-11: two events go, the monthly summary keeps them.
  const Json a = ok_body(server, "POST", "/api/settings/archive?retention_days=30", "");
  // The clock is shared by the whole process. It is put back right after the one request that
  // needs it, before any later ASSERT could leave the test early.
  set_clock_for_testing(std::nullopt);
  EXPECT_EQ(a, (Json{{"ok", true}, {"deleted", 2}, {"retained", 2}, {"cutoff_date", "2026-05-11"},
                     {"retention_days", 30},
                     {"note", "已删除 2 条 2026-05-11 之前的明细，保留 2 条。日汇总/月汇总不受影响。"}}));
  stats = get_ok(server, "/api/settings/db-stats");
  EXPECT_EQ(stats["total_events"], 2);
  EXPECT_EQ(stats["oldest_event"], "2026-06-01T10:00:00Z");
  // One row for each month and source: claude and cursor in January, and claude in June, where two
  // events share a row. The January rows outlive their deleted events.
  EXPECT_EQ(stats["monthly_summary_rows"], 3);

  const Json monthly = get_ok(server, "/api/settings/monthly-summary")["monthly"];
  ASSERT_EQ(monthly.size(), 3u);
  // The newest month comes first, and within a month the sources are in alphabetical order.
  EXPECT_EQ(monthly[0]["year_month"], "2026-06");
  EXPECT_EQ(monthly[1]["year_month"], "2026-01");
  EXPECT_EQ(monthly[1]["source"], "claude");
  EXPECT_EQ(monthly[2]["source"], "cursor");
  // Both June events used model b, so their inputs add up, 10 + 10 = 20, while the model counts
  // once.
  EXPECT_EQ(monthly[0]["total_input"], 20);
  EXPECT_EQ(monthly[0]["active_models"], 1);
  EXPECT_EQ(monthly[0]["estimated_cost_cny"], 0.0);
}

// With ABACOR_READONLY set, each listed change is answered with 403 and leaves no trace, while the
// reading endpoints go on working.
TEST(SettingsApi, ReadOnlyRefusesEveryChange) {
  TempEnv env;
  // Set before the server is built, so that the server finds it from the start.
  env.set("ABACOR_READONLY", "true");
  TestServer server;
  // The bodies here are within the accepted bounds, so a 403 can come only from the read-only mode
  // and not from the checks that answer 422.
  const Refusal writes[] = {
      {"PUT", "/api/settings/pricing/gpt-4o", R"({"output_per_m": 1})"},
      {"DELETE", "/api/settings/pricing/gpt-4o", ""},
      {"POST", "/api/settings/exchange-rate/sync", ""},
      {"PUT", "/api/settings/exchange-rate", R"({"rate": 7})"},
      {"PUT", "/api/settings/accounts/x", R"({"balance_cny": 1})"},
      {"DELETE", "/api/settings/accounts/x", ""},
      {"PATCH", "/api/settings/budgets", R"({"vendor_budgets": {"OpenAI": 1}})"},
      {"PUT", "/api/settings/waste-ratios",
       R"({"high_freq_ratio": 0.1, "cache_miss_ratio": 0.1, "large_output_ratio": 0.1})"},
      {"POST", "/api/settings/archive?retention_days=30", ""},
  };
  for (const Refusal& w : writes) {
    auto r = send(server, w.method, w.path, w.body);
    ASSERT_TRUE(r) << w.path;
    EXPECT_EQ(r->status, 403) << w.method << " " << w.path;
  }
  EXPECT_TRUE(list_pricing_overrides().empty());
  EXPECT_EQ(list_account_balances(), Json::object());
  EXPECT_EQ(get_exchange_meta()["source"], "default");
  for (const char* path : {"/api/settings/overview", "/api/settings/pricing", "/api/settings/accounts",
                           "/api/settings/waste-ratios", "/api/settings/db-stats",
                           "/api/settings/monthly-summary"}) {
    get_ok(server, path);
  }
}

}  // namespace
}  // namespace abacor::api
