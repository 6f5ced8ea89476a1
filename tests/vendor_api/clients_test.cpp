/*
 * Drives the OpenAI-style and Anthropic-style clients against a local HTTP server and checks both
 * the JSON they return and the requests that reached the server. A test usually sets answers for
 * "METHOD /path" keys, calls a client, then compares the result and the recorded paths, headers or
 * bodies. A path with no answer set gives a 404 with a JSON error body, which many tests use to
 * push a client on to its next path. Vendor host names are placed in the URL path, since the real
 * host is always the local machine.
 */
#include "abacor/vendor_api/clients.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/temp_env.h"
#include "support/vendor_stand_in.h"

namespace abacor::vendor_api {
namespace {

using abacor::testing::TempEnv;
using abacor::testing::VendorStandIn;
using namespace std::chrono_literals;

constexpr const char* KEY = "sk-stand-in-key-0123456789";

// Gives each test a fresh environment and a fresh server, so neither answers nor recorded requests
// carry over from one test to the next. Within a test they do add up until vendor_.clear(), which
// is why loops that count requests clear first.
class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests to the local server must not be sent through a proxy configured on the machine.
    // Both spellings are set because HTTP software differs in which one it reads.
    env_.set("no_proxy", "127.0.0.1");
    env_.set("NO_PROXY", "127.0.0.1");
  }
  TempEnv env_;
  VendorStandIn vendor_;
};

Json models_body(int n) {
  Json data = Json::array();
  for (int i = 0; i < n; ++i) data.push_back(Json{{"id", "m-" + std::to_string(i)}, {"owned_by", "v"}});
  return Json{{"object", "list"}, {"data", data}};
}

TEST_F(Clients, ModelListPathsFollowTheBaseUrl) {
  struct Case {
    const char* base;
    const char* first;
    const char* second;
  };
  // A plain base tries /v1/models first and /models second. A base that already ends in a version
  // such as /v1 or /v3, or in the Ark coding path, tries the two the other way round. Trailing
  // slashes are dropped, so "/v4//" gives /v4/models, and the upper-case VOLCES.com shows that the
  // host match ignores case.
  const Case cases[] = {
      {"/proxy", "GET /proxy/v1/models", "GET /proxy/models"},
      {"/proxy/v1/", "GET /proxy/v1/models", "GET /proxy/v1/v1/models"},
      {"/api/v3", "GET /api/v3/models", "GET /api/v3/v1/models"},
      {"/v4//", "GET /v4/models", "GET /v4/v1/models"},
      {"/ark.cn-beijing.VOLCES.com/api/coding", "GET /ark.cn-beijing.VOLCES.com/api/coding/models",
       "GET /ark.cn-beijing.VOLCES.com/api/coding/v1/models"},
  };
  for (const auto& c : cases) {
    vendor_.clear();
    OpenAiCompatClient client(vendor_.url(c.base), KEY);
    // No answer is set, so the first path fails with 404 and the client goes on to the second,
    // which puts both in the record.
    const Json result = client.test_connection();
    EXPECT_EQ(result["ok"], false) << c.base;
    EXPECT_EQ(result["error"], "HTTP 404") << c.base;
    EXPECT_EQ(vendor_.paths(), (std::vector<std::string>{c.first, c.second})) << c.base;
  }
  vendor_.clear();
  // The same kind of coding base keeps /v1/models first for the Anthropic client; its order
  // doesn't turn on the host.
  AnthropicCompatClient anthropic(vendor_.url("/x.volces.com/api/coding/"), KEY);
  anthropic.test_connection();
  EXPECT_EQ(vendor_.paths(), (std::vector<std::string>{"GET /x.volces.com/api/coding/v1/models",
                                                       "GET /x.volces.com/api/coding/models"}));
}

TEST_F(Clients, EachKindSendsItsHeaders) {
  vendor_.answer("GET /v1/models", 200, models_body(1));
  OpenAiCompatClient(vendor_.url(), KEY).test_connection();
  AnthropicCompatClient(vendor_.url(), KEY).test_connection();
  const auto requests = vendor_.requests();
  // Each client succeeds on its first path, so there is one request per client, in call order: [0]
  // is the OpenAI kind, [1] the Anthropic kind.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + KEY);
  EXPECT_EQ(requests[0].header("x-api-key"), "");
  EXPECT_EQ(requests[1].header("x-api-key"), KEY);
  EXPECT_EQ(requests[1].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[1].header("Authorization"), "");
  for (const auto& r : requests) EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(Clients, ModelListsAreReadLeniently) {
  // 80 models are more than the result lists: model_count still says 80, while `models` stops at
  // 50 and `raw` at 2000 characters. Entries 3 and 4 lie within the first 50, so their handling
  // shows in the list.
  Json body = models_body(80);
  // An entry without `id` is named by its `model` member; one with neither becomes "unknown" and
  // keeps its place.
  body["data"][3] = Json{{"model", "by-model-key"}};
  body["data"][4] = Json{{"name", "neither"}};
  vendor_.answer("GET /v1/models", 200, body);
  const Json result = OpenAiCompatClient(vendor_.url(), KEY).test_connection();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["method"], "list_models");
  EXPECT_EQ(result["model_count"], 80);
  ASSERT_EQ(result["models"].size(), 50u);
  EXPECT_EQ(result["models"][3], "by-model-key");
  EXPECT_EQ(result["models"][4], "unknown");
  EXPECT_EQ(result["raw"].get<std::string>().size(), 2000u);

  // `models` when `data` is absent; a second path after a first failure.
  vendor_.answer("GET /v1/models", 500, "down");
  vendor_.answer("GET /models", 200, R"({"models":[{"id":"a"},{"id":"b"}]})");
  const Json second = AnthropicCompatClient(vendor_.url(), KEY).test_connection();
  EXPECT_EQ(second["models"], Json::parse(R"(["a","b"])"));
  // list_models takes the same second path and gives each entry an `owned_by`, empty where the
  // vendor sent none.
  EXPECT_EQ(AnthropicCompatClient(vendor_.url(), KEY).list_models(),
            Json::parse(R"([{"id":"a","owned_by":""},{"id":"b","owned_by":""}])"));
}

TEST_F(Clients, BrokenSuccessBodiesAreFailedCalls) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"<html>gateway</html>", "响应不是有效的 JSON"},
      {R"([{"id":"a"}])", "响应不是 JSON 对象"},
      {"42", "响应不是 JSON 对象"},
      {R"({"data":[{"id":"a"},"b"]})", "模型列表中有不是对象的条目"},
      {"{\"data\":\"\xff\xfe\"}", "响应不是 UTF-8 编码的 JSON"},
  };
  // Both paths get the same body, so the fallback can't hide the failure. Although the status is
  // 200, test_connection reports an error without `status` or `detail`, and list_models, which has
  // no place for an error, returns an empty array.
  for (const auto& c : cases) {
    vendor_.answer("GET /v1/models", 200, std::string(c.body));
    vendor_.answer("GET /models", 200, std::string(c.body));
    const Json result = OpenAiCompatClient(vendor_.url(), KEY).test_connection();
    EXPECT_EQ(result, Json({{"ok", false}, {"error", c.error}})) << c.body;
    EXPECT_EQ(OpenAiCompatClient(vendor_.url(), KEY).list_models(), Json::array()) << c.body;
  }
}

TEST_F(Clients, HttpErrorsCarryStatusAndAShortDetail) {
  // The client asks /v1/models first and /models second, so the 401 reported below is the failure
  // of the last attempt, not the 403 of the first.
  vendor_.answer("GET /models", 401, std::string(700, 'x'));
  vendor_.answer("GET /v1/models", 403, std::string(300, 'y') + "é" + std::string(300, 'z'));
  const Json result = OpenAiCompatClient(vendor_.url(), KEY).test_connection();
  EXPECT_EQ(result["error"], "HTTP 401");
  EXPECT_EQ(result["status"], 401);
  EXPECT_EQ(result["detail"], std::string(500, 'x'));
  const Json forbidden = OpenAiCompatClient(vendor_.url(), KEY).api_get("/v1/models");
  // The limit of 500 counts characters, not bytes: 300 y, one é and 199 z make 500 characters but
  // 501 bytes, and the two-byte é stays whole.
  EXPECT_EQ(forbidden["detail"], std::string(300, 'y') + "é" + std::string(199, 'z'));
}

TEST_F(Clients, AnEchoedKeyIsMaskedBeforeAnythingReadsIt) {
  const std::string echo = std::string(R"({"error":{"message":"Incorrect API key provided: )") + KEY + R"("}})";
  vendor_.answer("GET /v1/models", 401, echo);
  // The vendor sends the key back as a model id in a successful answer, so masking has to cover
  // good bodies as well as error details.
  vendor_.answer("GET /models", 200, std::string(R"({"data":[{"id":")") + KEY + R"("}]})");
  const Json result = OpenAiCompatClient(vendor_.url(), KEY).api_get("/v1/models");
  EXPECT_EQ(result["detail"], R"({"error":{"message":"Incorrect API key provided: ***"}})");
  const Json listed = AnthropicCompatClient(vendor_.url(), KEY).test_connection();
  EXPECT_EQ(listed["models"], Json::array({"***"}));
  // Searches the whole result, so a copy of the key in `raw` or in a member added later fails here
  // too.
  EXPECT_EQ(listed.dump().find(KEY), std::string::npos);
  EXPECT_EQ(mask_secret("a\\\"b", "x\"key\"y"), "a\\\"b");
  // The text holds the key as JSON would write it, with its quotes escaped. The whole escaped form
  // is replaced, leaving no stray backslash.
  EXPECT_EQ(mask_secret(R"(echo: "x\"key\"y")", "x\"key\"y"), R"(echo: "***")");
  // A two-character key is left unmasked, even where it matches the start of the text.
  EXPECT_EQ(mask_secret("abc", "ab"), "abc");
}

// `text` with each character written as a \uXXXX escape.
std::string all_escaped(std::string_view text, bool upper) {
  std::string out;
  for (unsigned char c : text) {
    // Six characters and the closing null fit in the 8 bytes. Each byte becomes one escape, so
    // this gives the right text for ASCII only.
    char unit[8];
    std::snprintf(unit, sizeof unit, upper ? "\\u%04X" : "\\u%04x", c);
    out += unit;
  }
  return out;
}

TEST_F(Clients, AKeyEchoedInEscapesIsMaskedInEveryDecodedString) {
  const std::string key = "sk-a/b+c-0123456789";
  // The first eight characters, "sk-a/b+c", are escaped and the rest is plain, so neither a search
  // for the plain key nor one for the fully escaped key would find it.
  const std::string half = all_escaped(key.substr(0, 8), false) + key.substr(8);
  const std::string cases[] = {
      all_escaped(key, false),
      all_escaped(key, true),
      "sk-a\\/b+c-0123456789",
      half,
  };
  for (const std::string& echo : cases) {
    vendor_.answer("GET /v1/models", 401, R"({"error":{"message":"bad key )" + echo + R"("}})");
    // The key is put in three places: as a model id, as a member name and in the middle of a
    // longer string.
    vendor_.answer("GET /models", 200,
                   R"({"data":[{"id":")" + echo + R"("}],")" + echo + R"(":{"note":"key )" + echo + R"("}})");
    const Json refused = OpenAiCompatClient(vendor_.url(), key).api_get("/v1/models");
    EXPECT_EQ(refused["detail"], R"({"error":{"message":"bad key ***"}})") << echo;
    const Json listed = AnthropicCompatClient(vendor_.url(), key).test_connection();
    EXPECT_EQ(listed["models"], Json::array({"***"})) << echo;
    // `raw` is text that holds JSON. Parsing it decodes any escapes left inside, so the lookups
    // below see the strings a later reader would see.
    const Json raw = Json::parse(listed["raw"].get<std::string>());
    EXPECT_EQ(raw["***"]["note"], "key ***") << echo;
    EXPECT_EQ(listed.dump().find(key), std::string::npos) << echo;
    // u0073 is the escape of the key's first letter, s. Finding it would mean that an escaped copy
    // had survived in `raw`, which the search for the plain key can't notice.
    EXPECT_EQ(listed.dump(-1, ' ', true).find("u0073"), std::string::npos) << echo;
  }
  // A surrogate pair, and a backslash escape inside the key.
  EXPECT_EQ(mask_secret(R"(x "sk-\ud83d\ude00-01" y)", "sk-\xF0\x9F\x98\x80-01"), R"(x "***" y)");
  EXPECT_EQ(mask_secret(R"("a\\b-c\u0064ef")", "a\\b-cdef"), R"("***")");
  // A cut-off escape can't be decoded, so it is compared as it stands, and here it equals the key.
  EXPECT_EQ(mask_secret(R"(\u00)", "\\u00"), "***");
}

TEST_F(Clients, AnAnswerPastTheBoundIsCutOff) {
  constexpr std::size_t HUGE_BODY = std::size_t{200} << 20;
  // Counts the bytes the server managed to hand over. It is atomic because the server's thread
  // adds to it while the test reads it.
  std::atomic<std::size_t> sent{0};
  const auto stream = [&](httplib::DataSink& sink) {
    const std::string piece(1 << 20, ' ');
    while (sent < HUGE_BODY) {
      // A failed write means that the client has closed the connection; returning false ends the
      // transfer instead of producing the rest of the 200 MiB.
      if (!sink.write(piece.data(), piece.size())) return false;
      sent += piece.size();
    }
    sink.done();
    return true;
  };
  vendor_.on("GET /sized/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(HUGE_BODY, "application/json",
                             [&](std::size_t, std::size_t, httplib::DataSink& sink) { return stream(sink); });
  });
  // The sized answer announces its length up front, the chunked one doesn't, so the bound must
  // also hold while bytes are being received.
  vendor_.on("GET /chunked/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      return stream(sink);
    });
  });
  for (const char* base : {"/sized", "/chunked"}) {
    sent = 0;
    const Json result = OpenAiCompatClient(vendor_.url(base), KEY).api_get("/v1/models");
    EXPECT_EQ(result, Json({{"error",
                             "对方的响应超过 16 MB，已中止接收（接口地址可能填错，或对方服务异常；"
                             "请检查接口地址后重试）"}}))
        << base;
    // More than 16 MB may leave the server, since data sits in buffers on the way. 64 MiB allows
    // for that and is still far below the full 200 MiB.
    EXPECT_LT(sent.load(), std::size_t{64} << 20) << base;
  }
}

TEST_F(Clients, ArkChatProbeAfterTheModelListsFail) {
  struct Case {
    const char* base;
    int status;
    const char* detail;
    Json expected;
  };
  // Which hint is expected depends on the base: /api/v3 gets the first, /api/coding/v3 the second.
  const std::string online_hint =
      "当前为在线推理地址 /api/v3。若已订阅 Coding Plan，请改用 "
      "https://ark.cn-beijing.volces.com/api/coding/v3，模型名用小写套餐名如 doubao-seed-2.0-code";
  const std::string coding_hint =
      "Coding Plan 请确认 Base URL 为 https://ark.cn-beijing.volces.com/api/coding/v3，模型名如 "
      "doubao-seed-2.0-code / ark-code-latest";
  const Json list_err = Json::parse(R"({"error":"HTTP 404","status":404,"detail":"{\"error\":{\"message\":\"not found\"}}"})");
  // For the probe, 401 and 403 mean a refused key. A 404, or a 400 whose text speaks of the model,
  // means that the key was accepted and only the model is wrong, so `ok` is true with a warning. A
  // 500 proves neither and is a failure. The list error is added in the 400, 404 and 500 cases,
  // but not for a refused key.
  const Case cases[] = {
      {"/ark.volces.com/api/v3", 200, "{}",
       Json::parse(R"({"ok":true,"model_count":1,"models":["doubao-x"],"method":"chat_completions","message":"鉴权成功（chat/completions）"})")},
      {"/ark.volces.com/api/v3", 401, "denied",
       Json{{"ok", false}, {"error", "HTTP 401"}, {"detail", "denied"}, {"hint", online_hint}}},
      {"/ark.volces.com/api/coding/v3", 403, "denied",
       Json{{"ok", false}, {"error", "HTTP 403"}, {"detail", "denied"}, {"hint", coding_hint}}},
      {"/ark.volces.com/api/v3", 404, "gone",
       Json{{"ok", true}, {"model_count", 0}, {"models", Json::array()}, {"method", "chat_completions"},
            {"warning", "鉴权通过，但模型「doubao-x」不可用，请检查 Coding Plan 模型名"},
            {"list_models_error", list_err}}},
      {"/ark.volces.com/api/v3", 400, "The Model does not exist",
       Json{{"ok", true}, {"model_count", 0}, {"models", Json::array()}, {"method", "chat_completions"},
            {"warning", "鉴权通过，但模型「doubao-x」不可用，请检查 Coding Plan 模型名"},
            {"list_models_error", list_err}}},
      {"/ark.volces.com/api/v3", 500, "boom",
       Json{{"ok", false}, {"error", "HTTP 500"}, {"detail", "boom"}, {"hint", online_hint},
            {"list_models_error", list_err}}},
  };
  for (const auto& c : cases) {
    vendor_.clear();
    vendor_.answer(std::string("POST ") + c.base + "/chat/completions", c.status, std::string(c.detail));
    const Json result = OpenAiCompatClient(vendor_.url(c.base), KEY).test_connection("doubao-x");
    EXPECT_EQ(result, c.expected) << c.base << " " << c.status;
    const auto requests = vendor_.requests();
    // Two model list requests come first and both get 404; the probe is the third. The ASSERT
    // guards the index below.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Json::parse(requests[2].body),
              Json::parse(R"({"model":"doubao-x","messages":[{"role":"user","content":"ping"}],"max_tokens":1})"));
    EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  }
  // Without a model id, or off Ark, there is no probe.
  vendor_.clear();
  const Json no_model = OpenAiCompatClient(vendor_.url("/ark.volces.com/api/v3"), KEY).test_connection();
  EXPECT_EQ(no_model["hint"], online_hint);
  OpenAiCompatClient(vendor_.url("/elsewhere/v1"), KEY).test_connection("doubao-x");
  // Both calls make only their two model list requests, 2 + 2 = 4; a probe would raise the count.
  EXPECT_EQ(vendor_.requests().size(), 4u);
}

TEST_F(Clients, ArkMessagesProbeOfTheAnthropicKind) {
  const std::string base = "/ark.volces.com/api/coding";
  const std::string url_hint = "Coding Plan Anthropic 协议 Base URL: https://ark.cn-beijing.volces.com/api/coding";
  struct Case {
    int status;
    const char* detail;
    // Holds the expected `message`, `warning` or `hint`, depending on the status; the switch below
    // picks the member. The 502 row leaves it empty because that case is compared with url_hint.
    const char* ok_or_hint;
  };
  const Case cases[] = {{200, "{}", "鉴权成功（Anthropic messages）"},
                        {401, "denied", "Coding Plan Anthropic 协议请使用 https://ark.cn-beijing.volces.com/api/coding"},
                        {400, "unknown model", "鉴权通过，但模型「ark-code-latest」不可用"},
                        {502, "bad gateway", ""}};
  for (const auto& c : cases) {
    vendor_.clear();
    vendor_.answer("POST " + base + "/v1/messages", c.status, std::string(c.detail));
    const Json r = AnthropicCompatClient(vendor_.url(base), KEY).test_connection("ark-code-latest");
    const auto requests = vendor_.requests();
    // As with the OpenAI kind, two failed model list requests come before the probe, which here
    // goes to /v1/messages under the base.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Json::parse(requests[2].body),
              Json::parse(R"({"model":"ark-code-latest","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})"));
    EXPECT_EQ(requests[2].header("x-api-key"), KEY);
    switch (c.status) {
      case 200: EXPECT_EQ(r["message"], c.ok_or_hint); EXPECT_EQ(r["method"], "messages"); break;
      case 401: EXPECT_EQ(r["hint"], c.ok_or_hint); EXPECT_EQ(r["ok"], false); break;
      case 400: EXPECT_EQ(r["warning"], c.ok_or_hint); EXPECT_EQ(r["ok"], true); break;
      default: EXPECT_EQ(r["hint"], url_hint); EXPECT_TRUE(r.contains("list_models_error"));
    }
  }
  vendor_.clear();
  const Json plain = AnthropicCompatClient(vendor_.url(base), KEY).test_connection();
  EXPECT_EQ(plain["hint"], url_hint);
  // Without a model id the two list requests are all that is sent, and the hint is still given.
  EXPECT_EQ(vendor_.requests().size(), 2u);
}

TEST_F(Clients, UsageFallsBackToTheDashboardPath) {
  // The base already ends in /v1, and the usage path is added to it unchanged, which gives the
  // doubled /v1/v1/usage below. The fallback is /dashboard/usage under the same base.
  OpenAiCompatClient client(vendor_.url("/v1"), KEY);
  const Json neither = client.get_usage("2026-05-06", "2026-06-05");
  EXPECT_EQ(neither["ok"], false);
  EXPECT_EQ(neither["reason"], "billing_api_unavailable");
  EXPECT_EQ(neither["message"], "该接口不支持用量查询（大多数第三方代理不开放计费 API）");
  EXPECT_EQ(neither["detail"], R"({"error":{"message":"not found"}})");
  EXPECT_EQ(vendor_.paths(), (std::vector<std::string>{
                                 "GET /v1/v1/usage?start_date=2026-05-06&end_date=2026-06-05",
                                 "GET /v1/dashboard/usage?start_date=2026-05-06&end_date=2026-06-05"}));
  // A refused key is a failed query, not an interface without usage.
  vendor_.answer("GET /v1/v1/usage", 401, R"({"error":{"message":"bad key"}})");
  vendor_.answer("GET /v1/dashboard/usage", 401, R"({"error":{"message":"bad key"}})");
  const Json refused = client.get_usage("2026-05-06", "2026-06-05");
  EXPECT_EQ(refused["reason"], "usage_query_failed");
  EXPECT_EQ(refused["message"], "用量查询失败：HTTP 401");
  // The first path still answers 401 here, so a refusal there doesn't keep the client from trying
  // the dashboard path.
  vendor_.answer("GET /v1/dashboard/usage", 200, R"({"data":[]})");
  EXPECT_EQ(client.get_usage("2026-05-06", "2026-06-05"),
            Json::parse(R"({"ok":true,"source":"dashboard","data":{"data":[]}})"));
  // Now both paths would succeed, and the first one wins.
  vendor_.answer("GET /v1/v1/usage", 200, R"({"data":[1]})");
  EXPECT_EQ(client.get_usage("a", "b")["source"], "usage");

  vendor_.clear();
  // These three calls are answered without asking the vendor, as the empty request list at the end
  // shows: usage and balance of the Anthropic kind, and the balance of a base that isn't
  // DeepSeek's.
  const Json anthropic = AnthropicCompatClient(vendor_.url(), KEY).get_usage("a", "b");
  EXPECT_EQ(anthropic["reason"], "billing_api_unavailable");
  EXPECT_EQ(AnthropicCompatClient(vendor_.url(), KEY).get_balance()["reason"], "not_supported");
  EXPECT_EQ(OpenAiCompatClient(vendor_.url("/openai"), KEY).get_balance()["reason"], "not_supported");
  EXPECT_TRUE(vendor_.requests().empty());
}

TEST_F(Clients, DeepSeekBalancePicksCnyAndRefusesBrokenAmounts) {
  OpenAiCompatClient client(vendor_.url("/api.DeepSeek.com"), KEY);
  // USD comes first in the list, yet CNY must be picked, so the choice goes by currency and not by
  // position. Amounts arrive as strings or as numbers, and both come out as numbers: "110.50" as
  // 110.5, 100 as 100.0.
  vendor_.answer("GET /api.DeepSeek.com/user/balance", 200, std::string(R"({"is_available":true,"balance_infos":[
      {"currency":"USD","total_balance":"3.00","granted_balance":"0","topped_up_balance":"3.00"},
      {"currency":"CNY","total_balance":"110.50","granted_balance":"10.5","topped_up_balance":100}]})"));
  EXPECT_EQ(client.get_balance(),
            Json::parse(R"({"ok":true,"provider":"deepseek","is_available":true,"currency":"CNY",
                            "total_balance":110.5,"granted_balance":10.5,"topped_up_balance":100.0})"));
  ASSERT_EQ(vendor_.requests().size(), 1u);
  EXPECT_EQ(vendor_.requests()[0].header("Authorization"), std::string("Bearer ") + KEY);

  struct Case {
    const char* body;
    Json expected;
  };
  // A missing is_available counts as true, a missing currency as CNY, and a missing or empty
  // amount as 0. Text that isn't a number is an error that names the field, so it is never shown
  // as a balance of 0.
  const Case cases[] = {
      {R"({"is_available":false,"balance_infos":[{"currency":"USD","total_balance":2,"granted_balance":""}]})",
       Json::parse(R"({"ok":true,"provider":"deepseek","is_available":false,"currency":"USD","total_balance":2.0,"granted_balance":0.0,"topped_up_balance":0.0})")},
      {R"({"balance_infos":[{"total_balance":1}]})",
       Json::parse(R"({"ok":true,"provider":"deepseek","is_available":true,"currency":"CNY","total_balance":1.0,"granted_balance":0.0,"topped_up_balance":0.0})")},
      {R"({"is_available":true,"balance_infos":[]})",
       Json::parse(R"({"ok":false,"reason":"empty_balance","message":"余额接口未返回数据"})")},
      {R"({"balance_infos":[{"currency":"CNY","total_balance":"lots"}]})",
       Json::parse(R"({"ok":false,"error":"余额字段 total_balance 不是数字"})")},
      {R"({"balance_infos":["CNY"]})",
       Json::parse(R"({"ok":false,"error":"余额接口返回的 balance_infos 条目不是对象"})")},
  };
  for (const auto& c : cases) {
    vendor_.answer("GET /api.DeepSeek.com/user/balance", 200, std::string(c.body));
    EXPECT_EQ(client.get_balance(), c.expected) << c.body;
  }
  vendor_.answer("GET /api.DeepSeek.com/user/balance", 401, std::string("bad key"));
  EXPECT_EQ(client.get_balance(),
            Json::parse(R"({"ok":false,"error":"HTTP 401","status":401,"detail":"bad key"})"));
}

TEST_F(Clients, AVendorThatHangsIsCutAtTheTimeOut) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  vendor_.on("GET /deepseek/user/balance", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    // Holds the answer back for up to 10 s, far longer than the client's 300 ms. The limit keeps
    // the handler from waiting for ever if the test stops early.
    cv.wait_for(lock, 10s, [&] { return released; });
    res.set_content("{}", "application/json");
  });
  const auto t0 = std::chrono::steady_clock::now();
  const Json result = OpenAiCompatClient(vendor_.url("/deepseek"), KEY).get_balance(300ms);
  // 5 s leaves room for a slow machine but is still well under the handler's 10 s, so waiting for
  // the answer would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(result["ok"], false);
  EXPECT_NE(result["error"].get<std::string>().find("timed out"), std::string::npos) << result;
  {
    std::lock_guard lock(m);
    // Set under the mutex so that the handler can't miss it between checking the flag and going to
    // sleep; it then ends without using up its 10 s.
    released = true;
  }
  cv.notify_all();
}

TEST_F(Clients, OnlyHttpAndHttpsAreSpoken) {
  for (const char* base : {"file:///etc", "ftp://127.0.0.1/x", "gopher://127.0.0.1"}) {
    const Json result = OpenAiCompatClient(base, KEY).api_get("/models");
    EXPECT_EQ(result, Json({{"error", "接口地址必须以 http:// 或 https:// 开头"}})) << base;
  }
  const Json unreachable = OpenAiCompatClient("http://127.0.0.1:1", KEY).api_get("/models", 2s);
  EXPECT_TRUE(unreachable.contains("error"));
  // `status` is present only when an HTTP answer arrived. A failed connection has none, which lets
  // callers tell the two kinds of error apart.
  EXPECT_FALSE(unreachable.contains("status"));
}

TEST_F(Clients, RedirectsStayWithinTheOriginOrGoToHttps) {
  // A second server on the same address has another port, which makes it another origin. It would
  // answer with success, so a redirect that was followed would show up as a good result.
  VendorStandIn elsewhere;
  elsewhere.answer("GET /v1/models", 200, models_body(1));
  vendor_.on("GET /old/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new/v1/models", 301);
  });
  vendor_.answer("GET /new/v1/models", 200, models_body(2));
  const Json moved = OpenAiCompatClient(vendor_.url("/old"), KEY).api_get("/v1/models");
  EXPECT_EQ(moved["data"].size(), 2u);
  // The last request is the one to the new path. The key is sent again there because the redirect
  // stays on the same server.
  EXPECT_EQ(vendor_.requests().back().header("Authorization"), std::string("Bearer ") + KEY);

  vendor_.on("GET /away/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url("/v1/models"), 302);
  });
  const Json away = OpenAiCompatClient(vendor_.url("/away"), KEY).api_get("/v1/models");
  EXPECT_TRUE(away.contains("error"));
  // The other server has seen no request at all, so the key never reached it, not even in a call
  // that failed.
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace abacor::vendor_api
