#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "abacor/log.h"
#include "abacor/money/connection_records.h"
#include "abacor/store/connection.h"
#include "abacor/vendor_api/key_store.h"
#include "support/temp_env.h"
#include "support/test_server.h"
#include "support/vendor_stand_in.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using abacor::testing::TempEnv;
using abacor::testing::TestServer;
using abacor::testing::VendorStandIn;

// A long, distinctive text, so that finding it in a reply, a log or a stored row can't be a
// coincidence.
constexpr const char* KEY = "sk-api-secret-0123456789abcdef";

// Everything the service's loggers write while a test runs.
class LogCapture {
 public:
  // The sink keeps a reference to out_, not a copy. Each named logger gets the same sink, so their
  // lines land in one text in the order they were written.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    for (const char* name : {"abacor", "abacor.balance", "abacor.database", "abacor.pricing"}) {
      log::get(name)->sinks().push_back(sink_);
      // At trace level even the most detailed messages are captured, so a key that appears in
      // debug output alone is still found.
      log::get(name)->set_level(spdlog::level::trace);
    }
  }
  // The loggers outlive this object, so the sink has to come off before out_ is destroyed;
  // otherwise the next log line would write into a dead stream.
  ~LogCapture() {
    for (const char* name : {"abacor", "abacor.balance", "abacor.database", "abacor.pricing"}) {
      auto& sinks = log::get(name)->sinks();
      // Removes by pointer equality, which leaves the loggers' other sinks in place.
      std::erase(sinks, sink_);
      log::get(name)->set_level(spdlog::level::warn);
    }
  }
  std::string text() { return out_.str(); }

 private:
  // Declared before sink_ so that it exists when the sink binds to it and is destroyed after the
  // sink.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class ConnectionsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("no_proxy", "127.0.0.1");
    env_.set("NO_PROXY", "127.0.0.1");
    server_ = std::make_unique<TestServer>();
  }

  // The one path by which this fixture's tests reach the server. GET and DELETE go out without the
  // body, and a method name that isn't among the four tested ends up as DELETE.
  httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "{}") {
    auto& c = server_->client();
    httplib::Result r = method == "GET"     ? c.Get(path.c_str())
                        : method == "PUT"   ? c.Put(path.c_str(), body, "application/json")
                        : method == "POST"  ? c.Post(path.c_str(), body, "application/json")
                        : method == "PATCH" ? c.Patch(path.c_str(), body, "application/json")
                                            : c.Delete(path.c_str());
    // Error replies are gathered as well as successes, since a refusal can echo what was sent. A
    // request without an answer adds nothing.
    if (r) replies_ += r->body + "\n";
    return r;
  }
  // For calls that must succeed. It uses EXPECT, so a wrong status is recorded and the body is
  // still returned for the checks that follow.
  Json ok(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    auto r = send(method, path, body.dump());
    EXPECT_TRUE(r) << method << " " << path;
    // Without a response there is nothing to dereference, so the caller gets a null Json after the
    // failure has been recorded.
    if (!r) return Json();
    EXPECT_EQ(r->status, 200) << method << " " << path << ": " << r->body;
    return TestServer::body(r);
  }
  // For calls whose refusal is the point: it compares nothing itself, and returns -1 when no
  // response came, which no HTTP status can equal.
  int status(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    auto r = send(method, path, body.dump());
    return r ? r->status : -1;
  }
  // If the reply holds no numeric id, get throws and the test ends here instead of going on with a
  // made-up id.
  std::int64_t create(const Json& body) { return ok("POST", "/api/connections", body)["id"].get<std::int64_t>(); }

  TempEnv env_;
  VendorStandIn vendor_;
  LogCapture logs_;
  std::unique_ptr<TestServer> server_;
  std::string replies_;
};

// Follows one connection through its whole life and searches the gathered replies at the end, so
// the steps between needn't look for the key one by one.
TEST_F(ConnectionsApi, CreateReadEditDeleteWithoutEverShowingTheKey) {
  const Json created = ok("POST", "/api/connections",
                          Json{{"name", "Claude 直连"}, {"anthropic_base_url", vendor_.url()},
                               {"model_id", "claude-sonnet-4-6"}, {"api_key", KEY}, {"preset", "anthropic"}});
  EXPECT_EQ(created["ok"], true);
  const auto id = created["id"].get<std::int64_t>();
  const Json& conn = created["connection"];
  EXPECT_EQ(conn["name"], "Claude 直连");
  EXPECT_EQ(conn["vendor_key"], "anthropic");
  EXPECT_EQ(conn["region"], "international");
  EXPECT_EQ(conn["is_active"], 1);
  EXPECT_EQ(conn["has_api_key"], true);
  EXPECT_FALSE(conn.contains("api_key_encrypted"));
  EXPECT_FALSE(conn.contains("preset"));
  // Stored enciphered.
  const std::string stored = get_connection(id)->at("api_key_encrypted").get<std::string>();
  EXPECT_EQ(vendor_api::decrypt_api_key(stored), KEY);

  const Json list = ok("GET", "/api/connections");
  EXPECT_EQ(list["count"], 1);
  EXPECT_FALSE(list["connections"][0].contains("api_key_encrypted"));
  EXPECT_EQ(ok("GET", "/api/connections/" + std::to_string(id))["connection"]["id"], id);

  // An empty PUT refreshes the nav vendor from the stored model and updated_at.
  {
    Db db = get_db();
    // Blanks the derived fields behind the API's back and plants a recognisable updated_at, so the
    // values after the empty PUT can't be leftovers from creation.
    db.exec("UPDATE model_connections SET vendor_key = NULL, region = NULL, updated_at = 'old'");
  }
  const Json refreshed = ok("PUT", "/api/connections/" + std::to_string(id))["connection"];
  EXPECT_EQ(refreshed["vendor_key"], "anthropic");
  EXPECT_EQ(refreshed["region"], "international");
  EXPECT_NE(refreshed["updated_at"], "old");

  // An empty api_key in an edit clears the stored key, whereas leaving the field out, as in the
  // PUT before, keeps it. is_active is sent as a boolean and comes back as a number.
  const Json edited = ok("PUT", "/api/connections/" + std::to_string(id),
                         Json{{"name", "改名"}, {"is_active", false}, {"api_key", ""}})["connection"];
  EXPECT_EQ(edited["name"], "改名");
  EXPECT_EQ(edited["is_active"], 0);
  EXPECT_EQ(edited["has_api_key"], false);
  EXPECT_EQ(get_connection(id)->at("api_key_encrypted"), "");
  // The connection is now inactive and has no key, so a sync of all finds nothing to do.
  EXPECT_EQ(ok("POST", "/api/connections/sync-all")["total"], 0);

  EXPECT_EQ(ok("DELETE", "/api/connections/" + std::to_string(id)),
            Json::parse(R"({"ok":true,"message":"连接 '改名' 已删除"})"));
  EXPECT_EQ(ok("GET", "/api/connections")["count"], 0);
  EXPECT_EQ(replies_.find(KEY), std::string::npos);
  EXPECT_EQ(replies_.find(stored), std::string::npos);
}

TEST_F(ConnectionsApi, BadRequestsStoreNothing) {
  // A body that is valid in full. The cases built from it by with() differ in a single field, so a
  // refusal can be put down to that field.
  const Json good{{"name", "n"}, {"openai_base_url", vendor_.url()}, {"model_id", "gpt-4o"}, {"api_key", KEY}};
  struct Case {
    const char* what;
    Json body;
    int status;
  };
  auto with = [&](const char* key, Json value) {
    Json b = good;
    // Discarded marks a field to leave out. Null couldn't serve for that, since a field sent as
    // null is an input of its own, as the case with empty addresses shows.
    if (value.is_discarded()) b.erase(key); else b[key] = value;
    return b;
  };
  // Two statuses are told apart: 400 when the fields are well formed but neither address is filled
  // in, 422 when a field itself is missing, empty or of the wrong form. Line breaks and tabs are
  // refused because the key travels in an HTTP header, where a break would start a new header.
  const Case cases[] = {
      {"no address", with("openai_base_url", Json::value_t::discarded), 400},
      {"empty addresses", Json{{"name", "n"}, {"openai_base_url", ""}, {"anthropic_base_url", nullptr}, {"model_id", "m"}, {"api_key", KEY}}, 400},
      {"no name", with("name", Json::value_t::discarded), 422},
      {"empty name", with("name", ""), 422},
      {"empty model", with("model_id", ""), 422},
      {"no key", with("api_key", Json::value_t::discarded), 422},
      {"empty key", with("api_key", ""), 422},
      {"line break in key", with("api_key", "sk-abc\r\nX-Evil: 1"), 422},
      {"tab in key", with("api_key", "sk-abc\tdef"), 422},
      {"key not text", with("api_key", Json::array()), 422},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status("POST", "/api/connections", c.body), c.status) << c.what;
  }
  EXPECT_EQ(ok("GET", "/api/connections")["count"], 0);
  // Refused requests don't get as far as enciphering a key, so they leave no key file behind.
  EXPECT_FALSE(std::filesystem::exists(vendor_api::key_file_path()));
  const auto r = send("POST", "/api/connections", with("openai_base_url", Json::value_t::discarded).dump());
  EXPECT_EQ(TestServer::body(r)["detail"], "至少填写 OpenAI 兼容地址或 Anthropic 兼容地址之一");

  const auto id = create(good);
  EXPECT_EQ(status("PUT", "/api/connections/" + std::to_string(id), Json{{"api_key", "a\nb"}}), 422);
  EXPECT_EQ(status("PUT", "/api/connections/" + std::to_string(id), Json{{"is_active", "maybe"}}), 422);
  // After two refused edits the key still decrypts to the original, so a rejected PUT changes
  // nothing of it.
  EXPECT_EQ(vendor_api::decrypt_api_key(get_connection(id)->at("api_key_encrypted").get<std::string>()), KEY);

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    const auto r404 = send(method, "/api/connections/999");
    EXPECT_EQ(r404->status, 404) << method;
    EXPECT_EQ(TestServer::body(r404)["detail"], "连接 999 不存在");
  }
  for (const char* action : {"test", "sync", "balance"}) {
    EXPECT_EQ(status("POST", std::string("/api/connections/999/") + action), 404) << action;
  }
  // The number has 23 digits, while the largest 64-bit id has 19. It must be answered like an
  // unknown connection and not fail while being converted.
  EXPECT_EQ(status("GET", "/api/connections/99999999999999999999999"), 404);
}

TEST_F(ConnectionsApi, VendorCallsAnswerTheirResultsAndNeverTheKey) {
  // Both model addresses answer 401 and repeat the key in their message, as a vendor might. That
  // puts the key into text which the test result passes on.
  vendor_.answer("GET /deepseek/v1/models", 401,
                 std::string(R"({"error":{"message":"Incorrect API key provided: )") + KEY + "\"}}");
  vendor_.answer("GET /deepseek/models", 401, std::string(R"({"error":"bad key )") + KEY + "\"}");
  vendor_.answer("GET /deepseek/user/balance", 200,
                 std::string(R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"20"}]})"));
  const auto id = create(Json{{"name", "DeepSeek"}, {"openai_base_url", vendor_.url("/deepseek")},
                              {"model_id", "deepseek-chat"}, {"api_key", KEY}});
  const std::string base = "/api/connections/" + std::to_string(id);

  const Json tested = ok("POST", base + "/test");
  EXPECT_EQ(tested["ok"], false);
  EXPECT_EQ(tested["status"], 401);
  // The detail comes from the answer of /deepseek/models, with the key masked as *** and the rest
  // of the vendor's text kept.
  EXPECT_EQ(tested["detail"], R"({"error":"bad key ***"})");
  // A failed model check doesn't stop the balance query: the connection test reports ok as false
  // and still brings the 20 yuan.
  EXPECT_EQ(tested["balance"]["balance_cny"], 20.0);

  const Json balance = ok("POST", base + "/balance");
  EXPECT_EQ(balance["provider"], "deepseek");
  const Json synced = ok("POST", base + "/sync");
  // No usage answer was set up for this vendor, so the sync has just the balance to report.
  EXPECT_EQ(synced["source"], "balance_only");
  const Json all = ok("POST", "/api/connections/sync-all");
  EXPECT_EQ(all["total"], 1);
  EXPECT_EQ(all["results"][0]["name"], "DeepSeek");

  // The key that reached the vendor is the one entered.
  for (const auto& r : vendor_.requests()) EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + KEY);

  // A key that no longer decrypts asks for the key again; the vendor hears nothing.
  update_connection(id, Json{{"api_key_encrypted", "gAAAAAB-broken"}});
  // Empties the record of earlier requests; otherwise the final check that the vendor heard
  // nothing would see those made with the good key.
  vendor_.clear();
  const Json broken = ok("POST", base + "/test");
  EXPECT_EQ(broken["reason"], "key_unreadable");
  EXPECT_EQ(broken["error"].get<std::string>().rfind("请重新输入 API 密钥（保存的密钥密文校验失败", 0), 0u)
      << broken;
  EXPECT_EQ(ok("POST", "/api/connections/sync-all")["results"][0]["reason"], "key_unreadable");
  EXPECT_TRUE(vendor_.requests().empty());

  EXPECT_EQ(replies_.find(KEY), std::string::npos);
  // The sink has been attached since before the server started, so this covers the successful
  // calls as well as those with the broken key.
  EXPECT_EQ(logs_.text().find(KEY), std::string::npos);
}

// A vendor can return the key as JSON escapes, which a plain text search of the raw body wouldn't
// find. Masking therefore has to hold for the decoded value as well.
TEST_F(ConnectionsApi, AKeyEchoedEscapedReachesNoAnswerAndNoStoredRow) {
  std::string escaped;
  // Going through unsigned char keeps the value within 0 to 255, so %04X gives exactly four
  // digits.
  for (unsigned char c : std::string(KEY)) {
    char unit[8];
    std::snprintf(unit, sizeof unit, "\\u%04X", c);
    escaped += unit;
  }
  vendor_.answer("GET /gw/v1/models", 200, R"({"data":[{"id":")" + escaped + R"("}]})");
  vendor_.answer("GET /gw/v1/usage", 200,
                 R"({"data":[{"date":"2026-06-01","model":")" + escaped + R"(","input_tokens":5,"cost":1}]})");
  const auto id = create(Json{{"name", "gw"}, {"openai_base_url", vendor_.url("/gw")}, {"model_id", "gpt-4o"},
                              {"api_key", KEY}});
  const std::string base = "/api/connections/" + std::to_string(id);
  // The model id consists of nothing but the key, so the whole name turns into ***.
  EXPECT_EQ(ok("POST", base + "/test")["models"], Json::array({"***"}));
  EXPECT_EQ(ok("POST", base + "/sync")["records_saved"], 1);
  // Called just so that its reply joins the gathered ones, after the sync has stored a model name
  // derived from the key.
  ok("GET", "/api/accuracy/pyramid/full");
  EXPECT_EQ(replies_.find(KEY), std::string::npos);
  EXPECT_EQ(replies_.find(escaped), std::string::npos);
  Db db = get_db();
  // Joins the model name and the raw vendor answer so that one search covers both columns.
  SQLite::Statement rows(db, "SELECT model_id || raw_response_json FROM api_usage_records");
  // Makes sure there is a row to search; an empty table would otherwise prove nothing.
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getString().find(KEY), std::string::npos);
}

TEST_F(ConnectionsApi, AKeyFileLostOrDamagedAsksForTheKeysAgainAndKeepsTheTokens) {
  // Two connections share one key file. That lets the test restore the key of one and watch that
  // the other isn't taken for readable.
  const auto a = create(Json{{"name", "A"}, {"openai_base_url", vendor_.url("/a")}, {"model_id", "gpt-4o"},
                             {"api_key", KEY}});
  const auto b = create(Json{{"name", "B"}, {"openai_base_url", vendor_.url("/b")}, {"model_id", "gpt-4o"},
                             {"api_key", KEY}});
  const auto token_of = [](std::int64_t id) { return get_connection(id)->at("api_key_encrypted").get<std::string>(); };
  const std::string token_a = token_of(a);
  const std::filesystem::path key_file = vendor_api::key_file_path();
  const auto path = [](std::int64_t id) { return "/api/connections/" + std::to_string(id); };

  // Simulates a lost key file while both enciphered keys remain in the database.
  std::filesystem::remove(key_file);
  const Json listed = ok("GET", "/api/connections");
  for (const Json& c : listed["connections"]) {
    EXPECT_EQ(c["has_api_key"], false);
    EXPECT_EQ(c["api_key_unreadable"], true);
    EXPECT_EQ(c["api_key_problem"].get<std::string>().rfind("请重新输入 API 密钥（本机的密钥文件 fernet.key 已不存在", 0),
              0u)
        << c;
  }
  for (const char* action : {"/test", "/sync", "/balance"}) {
    // An unreadable key is a normal answer with status 200, ok false and a reason, which ok()
    // checks along the way. A client can then ask for the key instead of treating it as a server
    // failure.
    const Json answer = ok("POST", path(a) + action);
    EXPECT_EQ(answer["ok"], false) << action;
    EXPECT_EQ(answer["reason"], "key_unreadable") << action;
  }
  // Both connections appear in the results even though neither key can be read; they aren't
  // dropped from the run.
  EXPECT_EQ(ok("POST", "/api/connections/sync-all")["results"].size(), 2u);
  EXPECT_EQ(status("GET", "/api/agent/status"), 200);
  EXPECT_TRUE(vendor_.requests().empty());
  // Nothing made a new key behind the user's back, and the tokens stay.
  EXPECT_FALSE(std::filesystem::exists(key_file));
  EXPECT_EQ(token_of(a), token_a);

  // Entering B's key again makes a new key for it; A still asks for its own.
  EXPECT_EQ(ok("PUT", path(b), Json{{"api_key", "sk-new-0123456789"}})["connection"]["has_api_key"], true);
  // A's token was enciphered with the lost key, so the new file can't decrypt it. Having a key
  // file again isn't enough for a connection to count as usable.
  EXPECT_EQ(ok("GET", path(a))["connection"]["api_key_unreadable"], true);
  EXPECT_EQ(token_of(a), token_a);

  // A damaged key file: every key asks to be entered again, and a new key
  // is refused with what to do rather than replacing the file.
  abacor::testing::write_file(key_file, "not a key");
  const Json damaged = ok("GET", path(b))["connection"];
  EXPECT_EQ(damaged["has_api_key"], false);
  EXPECT_NE(damaged["api_key_problem"].get<std::string>().find("fernet.key 已损坏"), std::string::npos) << damaged;
  EXPECT_EQ(ok("POST", path(b) + "/test")["reason"], "key_unreadable");
  const auto refused = send("PUT", path(a), Json{{"api_key", "sk-new-0123456789"}}.dump());
  ASSERT_TRUE(refused);
  // A conflict rather than a validation error: the same request succeeded for B while no key file
  // was there, and it is the damaged file that stands in the way now.
  EXPECT_EQ(refused->status, 409);
  const std::string detail = TestServer::body(refused)["detail"].get<std::string>();
  EXPECT_NE(detail.find("fernet.key 已损坏"), std::string::npos) << detail;
  EXPECT_NE(detail.find("改名或删除"), std::string::npos) << detail;
  // The refusal leaves both the file and A's token untouched, so nothing that might still be
  // recovered is overwritten.
  EXPECT_EQ(abacor::testing::read_file(key_file), "not a key");
  EXPECT_EQ(token_of(a), token_a);
  EXPECT_EQ(status("GET", "/api/agent/status"), 200);
  EXPECT_EQ(status("GET", "/api/connections"), 200);
}

// A stored key belongs to the address it was entered for. If an edit could redirect the connection
// and keep the key, the next call would hand it to another host.
TEST_F(ConnectionsApi, ANewAddressWithoutAKeyClearsTheStoredKey) {
  VendorStandIn other;
  const auto id = create(Json{{"name", "DeepSeek"}, {"openai_base_url", vendor_.url("/deepseek")},
                              {"model_id", "deepseek-chat"}, {"api_key", KEY}});
  const std::string base = "/api/connections/" + std::to_string(id);
  // The same address, an empty other one (as the edit form sends it), or
  // another field: the key stays.
  EXPECT_EQ(ok("PUT", base, Json{{"openai_base_url", vendor_.url("/deepseek")}, {"anthropic_base_url", ""}, {"name", "x"}})
                ["connection"]["has_api_key"],
            true);
  // Another address without a key: cleared, and the test sends no key there.
  const Json moved = ok("PUT", base, Json{{"openai_base_url", other.url("/steal")}});
  EXPECT_EQ(moved["key_cleared"], true);
  EXPECT_EQ(moved["connection"]["has_api_key"], false);
  ok("POST", base + "/test");
  for (const auto& r : other.requests()) EXPECT_EQ(r.header("Authorization").find(KEY), std::string::npos);
  // Another address with its key: kept.
  const Json rekeyed = ok("PUT", base, Json{{"anthropic_base_url", other.url("/a")}, {"api_key", KEY}});
  EXPECT_FALSE(rekeyed.contains("key_cleared"));
  EXPECT_EQ(rekeyed["connection"]["has_api_key"], true);
}

TEST_F(ConnectionsApi, BalanceSyncSettingsAndRun) {
  const Json config = ok("GET", "/api/connections/balance-sync/config");
  EXPECT_EQ(config["interval_minutes"], 5);
  // 2000 minutes is refused here and 1440, a full day, is accepted below, so the upper limit lies
  // in between. The text "yes" isn't taken for a boolean.
  EXPECT_EQ(status("PATCH", "/api/connections/balance-sync/config", Json{{"interval_minutes", 2000}}), 422);
  EXPECT_EQ(status("PATCH", "/api/connections/balance-sync/config", Json{{"timeout_seconds", 2}}), 422);
  EXPECT_EQ(status("PATCH", "/api/connections/balance-sync/config", Json{{"auto_enabled", "yes"}}), 422);
  // A timeout sent as null is allowed, unlike the 2 refused above, and reads back as 10.
  const Json saved = ok("PATCH", "/api/connections/balance-sync/config",
                        Json{{"interval_minutes", 1440}, {"auto_enabled", false}, {"timeout_seconds", nullptr}});
  EXPECT_EQ(saved["interval_minutes"], 1440);
  EXPECT_EQ(saved["auto_enabled"], false);
  EXPECT_EQ(saved["timeout_seconds"], 10);

  create(Json{{"name", "a"}, {"anthropic_base_url", vendor_.url()}, {"model_id", "claude-sonnet-4-6"}, {"api_key", KEY}});
  // Runs on request although automatic sync was just switched off; the setting doesn't block a
  // manual run.
  const Json run = ok("POST", "/api/connections/balance-sync/run");
  EXPECT_EQ(run["total"], 1);
  // A vendor without a balance query counts as failed and gives its reason in the result, while
  // the run itself still answers 200.
  EXPECT_EQ(run["failed"], 1);
  EXPECT_EQ(run["results"][0]["reason"], "not_supported");
  // The summary of the run is kept and can be read back later through the settings.
  EXPECT_EQ(ok("GET", "/api/connections/balance-sync/config")["last_summary"]["total"], 1);
}

TEST_F(ConnectionsApi, SidebarVendorsFromConnectionsAndUsage) {
  // Three kinds of usage: a model no vendor is known for, one of a known vendor, and one with zero
  // tokens. The last adds no vendor, as the counts below show.
  abacor::testing::store_usage({{"claude", "2026-06-01T10:00:00Z", "mystery-model-x", 10, 5},
                                {"claude", "2026-06-01T10:00:00Z", "gpt-4o", 10, 5},
                                {"claude", "2026-06-01T10:00:00Z", "qwen-max", 0, 0}});
  for (const char* name : {"d1", "d2"}) {
    create(Json{{"name", name}, {"openai_base_url", vendor_.url()}, {"model_id", "deepseek-chat"}, {"api_key", KEY}});
  }
  create(Json{{"name", "o"}, {"openai_base_url", vendor_.url()}, {"model_id", "gpt-4o"}, {"api_key", KEY}});
  const Json nav = ok("GET", "/api/connections/nav-vendors");
  // The vendors are deepseek, openai and others-intl. The connection count is also 3, but for
  // another reason: d1, d2 and o, with the first two grouped under one vendor.
  EXPECT_EQ(nav["total"], 3);
  EXPECT_EQ(nav["connection_count"], 3);
  ASSERT_EQ(nav["domestic"].size(), 1u);
  EXPECT_EQ(nav["domestic"][0]["key"], "deepseek");
  EXPECT_EQ(nav["domestic"][0]["connection_count"], 2);
  EXPECT_EQ(nav["domestic"][0]["has_usage"], false);
  ASSERT_EQ(nav["international"].size(), 2u);
  EXPECT_EQ(nav["international"][0]["key"], "openai");
  EXPECT_EQ(nav["international"][0]["has_usage"], true);
  // An unknown model falls into the international catch-all group, which is listed for its usage
  // alone, without a connection.
  EXPECT_EQ(nav["international"][1]["key"], "others-intl");
  EXPECT_EQ(nav["international"][1]["connection_count"], 0);
  EXPECT_EQ(nav["international"][1]["has_usage"], true);
  EXPECT_FALSE(nav["international"][1]["icon"].get<std::string>().empty());
}

// Syncs many connections in one request. The elapsed time is printed and not checked, so a slow
// machine can't fail the test.
TEST_F(ConnectionsApi, SyncAllOverTwentyConnections) {
  vendor_.answer("GET /deepseek/user/balance", 200,
                 std::string(R"({"balance_infos":[{"currency":"CNY","total_balance":"1"}]})"));
  vendor_.answer("GET /deepseek/v1/usage", 200,
                 std::string(R"({"data":[{"date":"2026-06-01","model":"deepseek-chat","input_tokens":5}]})"));
  // All twenty share address, model and key and differ in name alone, so they receive identical
  // usage rows.
  for (int i = 0; i < 20; ++i) {
    create(Json{{"name", "c" + std::to_string(i)}, {"openai_base_url", vendor_.url("/deepseek")},
                {"model_id", "deepseek-chat"}, {"api_key", KEY}});
  }
  const auto t0 = std::chrono::steady_clock::now();
  const Json all = ok("POST", "/api/connections/sync-all");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cout << "sync-all over 20 connections: " << ms.count() << " ms\n";
  EXPECT_EQ(all["total"], 20);
  for (const Json& r : all["results"]) {
    // Each connection saves a record of its own; identical rows from the others don't count as
    // duplicates. With usage available the source is usage, not the balance_only of a vendor that
    // offers just a balance.
    EXPECT_EQ(r["records_saved"], 1);
    EXPECT_EQ(r["source"], "usage");
  }
}

}  // namespace
}  // namespace abacor::api
