#include "abacor/vendor_api/sync.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "abacor/money/balances.h"
#include "abacor/money/connection_records.h"
#include "abacor/pricing/exchange_rate.h"
#include "abacor/store/schema.h"
#include "abacor/vendor_api/fernet.h"
#include "abacor/vendor_api/key_store.h"
#include "support/store_queries.h"
#include "support/temp_env.h"
#include "support/vendor_stand_in.h"

namespace abacor::vendor_api {
namespace {

using abacor::testing::TempEnv;
using abacor::testing::VendorStandIn;

constexpr const char* KEY = "sk-sync-key-0123456789";

class SyncService : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("no_proxy", "127.0.0.1");
    env_.set("NO_PROXY", "127.0.0.1");
    init_db();
  }

  // Saves a connection with KEY encrypted under this test's key file. An empty path leaves that
  // address out of the record entirely, so the two path arguments decide whether the connection is
  // OpenAI-compatible, Anthropic-compatible or both.
  std::int64_t add(const std::string& name, const std::string& openai, const std::string& anthropic,
                   const std::string& model = "deepseek-chat") {
    Json data{{"name", name}, {"model_id", model}, {"api_key_encrypted", encrypt_api_key(KEY)}};
    if (!openai.empty()) data["openai_base_url"] = vendor_.url(openai);
    if (!anthropic.empty()) data["anthropic_base_url"] = vendor_.url(anthropic);
    return save_connection(data);
  }

  TempEnv env_;
  VendorStandIn vendor_;
};

TEST_F(SyncService, UnknownConnectionsAndMissingAddresses) {
  EXPECT_EQ(test_connection(99), Json::parse(R"({"ok":false,"error":"连接 99 不存在"})"));
  EXPECT_EQ(sync_connection(99), Json::parse(R"({"ok":false,"error":"连接 99 不存在"})"));
  EXPECT_EQ(fetch_connection_balance(99), Json::parse(R"({"ok":false,"error":"连接 99 不存在"})"));
  const auto id = save_connection(Json{{"name", "none"}, {"model_id", "gpt-4o"}, {"openai_base_url", ""}});
  EXPECT_EQ(test_connection(id)["error"], "无可用接口地址（需填写 OpenAI 或 Anthropic 地址）");
  EXPECT_EQ(sync_connection(id)["error"], "无可用接口地址");
  EXPECT_EQ(fetch_connection_balance(id)["error"], "无可用接口地址");
  // With no address nothing was attempted, so the test time stays null, unlike after a test that
  // ran and failed.
  EXPECT_TRUE(get_connection(id)->at("last_tested_at").is_null());
}

TEST_F(SyncService, BothAddressesUseTheOpenAiKind) {
  const auto id = add("both", "/oa", "/an");
  vendor_.answer("GET /oa/v1/models", 200, R"({"data":[{"id":"x"}]})");
  EXPECT_EQ(test_connection(id)["ok"], true);
  EXPECT_EQ(vendor_.requests()[0].header("Authorization"), std::string("Bearer ") + KEY);
}

TEST_F(SyncService, TestReportsTheBalanceOrWhyItFailed) {
  // Anthropic-compatible: the balance is not supported, so nothing is added.
  const auto anthropic = add("claude", "", "/an");
  // No answer is registered under /an, so the test itself fails; its time is recorded all the
  // same.
  const Json a = test_connection(anthropic);
  EXPECT_EQ(a["ok"], false);
  EXPECT_FALSE(a.contains("balance"));
  EXPECT_FALSE(a.contains("balance_error"));
  EXPECT_FALSE(get_connection(anthropic)->at("last_tested_at").is_null());

  // DeepSeek whose balance call is refused.
  const auto deepseek = add("ds", "/deepseek", "");
  vendor_.answer("GET /deepseek/v1/models", 200, R"({"data":[{"id":"deepseek-chat"}]})");
  vendor_.answer("GET /deepseek/user/balance", 401, std::string("nope"));
  const Json d = test_connection(deepseek);
  // A refused balance does not undo a successful model listing: ok stays true and the reason goes
  // into balance_error.
  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["balance_error"], "HTTP 401");
  const std::string tested = get_connection(deepseek)->at("last_tested_at").get<std::string>();
  // UTC with its offset, so that every page can show it in the reader's zone.
  EXPECT_EQ(tested.size(), 32u) << tested;
  // The 32 characters are 10 for the date, one T, 15 for the time with six fractional digits, and
  // 6 for the offset.
  EXPECT_EQ(tested[10], 'T');
  EXPECT_TRUE(tested.ends_with("+00:00")) << tested;

  vendor_.answer("GET /deepseek/user/balance", 200,
                 std::string(R"({"balance_infos":[{"currency":"CNY","total_balance":"8.5"}]})"));
  EXPECT_EQ(test_connection(deepseek)["balance"]["balance_cny"], 8.5);
}

TEST_F(SyncService, BalancesAreStoredInCny) {
  set_usd_to_cny(7.2);
  const auto id = add("ds", "/deepseek", "");
  struct Case {
    const char* entry;
    double cny;
    const char* currency;
  };
  // At 7.2 CNY per dollar, 10.00 USD gives 72.0 and 0.125 gives 0.9, whatever the case of the
  // currency code and whether the amount is text or a number. EUR is not converted, only rounded,
  // so 5.5551 becomes 5.56. A missing currency counts as CNY.
  const Case cases[] = {{R"({"currency":"USD","total_balance":"10.00","granted_balance":1})", 72.0, "USD"},
                        {R"({"currency":"usd","total_balance":0.125})", 0.9, "usd"},
                        {R"({"currency":"EUR","total_balance":5.5551})", 5.56, "EUR"},
                        {R"({"total_balance":3})", 3.0, "CNY"}};
  for (const auto& c : cases) {
    vendor_.answer("GET /deepseek/user/balance", 200,
                   std::string(R"({"is_available":false,"balance_infos":[)") + c.entry + "]}");
    const Json r = fetch_connection_balance(id);
    EXPECT_EQ(r["balance_cny"], c.cny) << c.entry;
    const Json row = *get_connection(id);
    EXPECT_EQ(row["api_balance_cny"], c.cny);
    EXPECT_EQ(row["api_balance_currency"], c.currency);
    EXPECT_EQ(row["api_balance_available"], 0);
    EXPECT_EQ(row["api_balance_fetched_at"], r["fetched_at"]);
    // The account balance is kept under api: plus the connection id, and every fetch overwrites
    // the amount from the case before.
    EXPECT_EQ(get_account_balance("api:" + std::to_string(id)), c.cny);
  }
  EXPECT_EQ(list_account_balances()["api:" + std::to_string(id)]["label"], "API · ds");
}

TEST_F(SyncService, UsageRowsReplaceEarlierSyncs) {
  const auto id = add("gw", "/gw/v1", "", "gpt-4o");
  // The service appends /v1/usage to the saved address, hence the doubled v1. The first two
  // entries are usable under different field names; the second names no model and takes the
  // connection's gpt-4o. The others are dropped without failing the sync: empty date, numeric
  // date, null or textual token counts, numeric model, and a plain string.
  vendor_.answer("GET /gw/v1/v1/usage", 200, std::string(R"({"data":[
      {"date":"2026-06-01T10:00:00Z","model":"gpt-4o","input_tokens":100,"output_tokens":20,"cache_hit_tokens":5,"cost":1.5,"currency":"USD"},
      {"timestamp":"2026-06-02 08:00:00","n_context_tokens_total":7,"n_generated_tokens_total":3,"cache_read_input_tokens":1,"amount":2},
      {"date":"","model":"skipped"},
      {"date":12345,"model":"skipped"},
      {"date":"2026-06-03","model":"skipped","input_tokens":null},
      {"date":"2026-06-03","model":"skipped","output_tokens":"many"},
      {"date":"2026-06-03","model":42},
      "not an entry"]})"));
  const Json first = sync_connection(id);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["records_saved"], 2);
  EXPECT_EQ(first["source"], "usage");
  EXPECT_FALSE(first.contains("balance"));  // a gateway without a balance call
  // Two ten-character dates with a three-character separator make 23, so the end date starts at
  // index 13.
  const std::string range = first["date_range"].get<std::string>();
  EXPECT_EQ(range.size(), 23u);
  EXPECT_NE(vendor_.paths().back().find("start_date=" + range.substr(0, 10) + "&end_date=" + range.substr(13)),
            std::string::npos);

  const Json rows = get_api_usage("gpt-4o");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["record_date"], "2026-06-02");
  EXPECT_EQ(rows[0]["input_tokens"], 7);
  EXPECT_EQ(rows[0]["output_tokens"], 3);
  EXPECT_EQ(rows[0]["cache_hit_tokens"], 1);
  EXPECT_EQ(rows[0]["cost_amount"], 2.0);
  EXPECT_EQ(rows[0]["cost_currency"], "CNY");
  EXPECT_EQ(rows[1]["cost_currency"], "USD");
  EXPECT_EQ(Json::parse(rows[1]["raw_response_json"].get<std::string>())["cost"], 1.5);

  vendor_.answer("GET /gw/v1/v1/usage", 200,
                 std::string(R"({"data":[{"date":"2026-06-01","model":"gpt-4o","input_tokens":999}]})"));
  EXPECT_EQ(sync_connection(id)["records_saved"], 1);
  // The new entry for 1 June overwrites that day's row while 2 June, absent from this answer, is
  // kept, so the count stays at 2.
  EXPECT_EQ(abacor::testing::scalar("SELECT COUNT(*) FROM api_usage_records"), 2);
  EXPECT_EQ(get_api_usage("gpt-4o", "2026-06-01", "2026-06-01")[0]["input_tokens"], 999);

  // An empty list is a successful sync of nothing, and the usage key is accepted in place of data.
  vendor_.answer("GET /gw/v1/v1/usage", 200, std::string(R"({"usage":[]})"));
  const Json nothing = sync_connection(id);
  EXPECT_EQ(nothing["ok"], true);
  EXPECT_EQ(nothing["records_saved"], 0);
}

TEST_F(SyncService, AKeyEchoedEscapedIsNeverStored) {
  const auto id = add("gw", "/gw/v1", "", "gpt-4o");
  std::string escaped;
  for (unsigned char c : std::string(KEY)) {
    char unit[8];
    std::snprintf(unit, sizeof unit, "\\u%04x", c);
    escaped += unit;
  }
  vendor_.answer("GET /gw/v1/v1/usage", 200,
                 R"({"data":[{"date":"2026-06-01","model":"gpt-4o","input_tokens":1,"key":")" + escaped + R"("}]})");
  EXPECT_EQ(sync_connection(id)["records_saved"], 1);
  const Json rows = get_api_usage("gpt-4o");
  ASSERT_EQ(rows.size(), 1u);
  const Json raw = Json::parse(rows[0]["raw_response_json"].get<std::string>());
  EXPECT_EQ(raw["key"], "***");
}

TEST_F(SyncService, FailedUsageWithAndWithoutABalance) {
  const auto gateway = add("gw", "/gw", "");
  const Json failed = sync_connection(gateway);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["reason"], "billing_api_unavailable");
  EXPECT_FALSE(get_connection(gateway)->at("last_synced_at").is_null());

  const auto deepseek = add("ds", "/deepseek", "");
  vendor_.answer("GET /deepseek/user/balance", 200,
                 std::string(R"({"balance_infos":[{"currency":"CNY","total_balance":4}]})"));
  // Usage has no answer here but the balance does, which is enough for ok to be true.
  const Json partial = sync_connection(deepseek);
  EXPECT_EQ(partial["ok"], true);
  EXPECT_EQ(partial["source"], "balance_only");
  EXPECT_EQ(partial["usage_available"], false);
  EXPECT_EQ(partial["usage_message"], "该接口不支持用量查询（大多数第三方代理不开放计费 API）");
  EXPECT_EQ(partial["balance"]["balance_cny"], 4.0);
  EXPECT_EQ(partial["connection_name"], "ds");
}

TEST_F(SyncService, SyncAllRunsActiveConnectionsNewestFirst) {
  const auto older = add("older", "/a", "");
  const auto newer = add("newer", "", "/b");
  const auto off = add("off", "/c", "");
  update_connection(off, Json{{"is_active", 0}});
  {
    Db db = get_db();
    // Connections saved moments apart could share a timestamp, so the older one is pushed back to
    // make the order certain.
    db.exec("UPDATE model_connections SET created_at = '2026-01-01 00:00:00' WHERE id = " +
            std::to_string(older));
  }
  const Json all = sync_all_active();
  EXPECT_EQ(all["ok"], true);
  EXPECT_EQ(all["total"], 2);
  ASSERT_EQ(all["results"].size(), 2u);
  EXPECT_EQ(all["results"][0]["id"], newer);
  EXPECT_EQ(all["results"][0]["name"], "newer");
  // One connection failing neither stops the run nor clears the overall ok.
  EXPECT_EQ(all["results"][0]["reason"], "billing_api_unavailable");
  EXPECT_EQ(all["results"][1]["id"], older);
  for (const auto& path : vendor_.paths()) EXPECT_EQ(path.find("/c/"), std::string::npos) << path;
}

TEST_F(SyncService, AKeyThatCannotBeDecryptedAsksForItAgain) {
  const auto id = add("broken", "/a", "");
  update_connection(id, Json{{"api_key_encrypted", fernet_encrypt(generate_fernet_key(), KEY)}});
  const std::string expected = "请重新输入 API 密钥（保存的密钥密文校验失败（可能被改动过，或由另一份密钥文件 fernet.key 加密））";
  for (const Json& answer : {test_connection(id), sync_connection(id), fetch_connection_balance(id),
                             sync_all_active()["results"][0]}) {
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["reason"], "key_unreadable") << answer;
    EXPECT_EQ(answer["error"], expected) << answer;
  }
  EXPECT_FALSE(get_connection(id)->at("last_tested_at").is_null());
  // Decryption comes before any network call, so an unreadable key sends nothing.
  EXPECT_TRUE(vendor_.requests().empty());
}

}  // namespace
}  // namespace abacor::vendor_api
