/*
 * Runs the request guard on hand-built requests without a server, and checks the helpers that
 * supply its settings and secrets. Each table row becomes a Request, goes through check_request
 * with port 8765, and has its refusal status compared with the expected one, where no refusal
 * counts as 0. The first table gives no token, so it isolates the Host, Origin and read-only
 * rules; the token table keeps Host valid and read-only off, so that its rows turn on the
 * credentials alone. The remaining tests cover the environment flag, single-use tickets and secret
 * comparison.
 */
#include "abacor/http/guards.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace abacor::http {
namespace {

Request request(const std::string& method, const std::string& path,
                         const std::string& host, const std::string& origin = "") {
  Request r;
  r.method = method;
  r.path = path;
  // Added even when empty, so the row with host "" sends a blank Host header, not a request that
  // lacks one.
  r.headers.emplace("Host", host);
  // An empty origin leaves the header out. That differs from the literal text "null", which a POST
  // row expects to be refused while the same POST without Origin passes.
  if (!origin.empty()) r.headers.emplace("Origin", origin);
  return r;
}

TEST(Guards, HostAllowListOriginAndReadOnly) {
  const struct {
    const char* method;
    const char* path;
    const char* host;
    const char* origin;
    bool read_only;
    int status;  // 0 = passes
  } cases[] = {
      {"GET", "/api/health", "127.0.0.1:8765", "", false, 0},
      {"GET", "/api/health", "localhost:8765", "", false, 0},
      {"GET", "/api/health", "[::1]:8765", "", false, 0},
      {"GET", "/api/health", "evil.example:8765", "", false, 403},
      {"GET", "/api/health", "127.0.0.1:9999", "", false, 403},
      {"GET", "/api/health", "", "", false, 403},
      {"POST", "/api/ingest/manual", "127.0.0.1:8765", "http://127.0.0.1:8765", false, 0},
      {"POST", "/api/ingest/manual", "127.0.0.1:8765", "http://localhost:8765", false, 0},
      {"POST", "/api/ingest/manual", "127.0.0.1:8765", "", false, 0},
      {"POST", "/api/ingest/manual", "127.0.0.1:8765", "https://evil.example", false, 403},
      {"POST", "/api/ingest/manual", "127.0.0.1:8765", "null", false, 403},
      {"GET", "/api/dashboard/summary", "127.0.0.1:8765", "https://evil.example", false, 0},
      {"POST", "/api/ingest/manual", "127.0.0.1:8765", "", true, 403},
      {"DELETE", "/api/ingest/demo", "127.0.0.1:8765", "", true, 403},
      {"POST", "/api/optimize/analyze", "127.0.0.1:8765", "", true, 0},
      {"POST", "/api/alerts/check", "127.0.0.1:8765", "", true, 0},
      {"POST", "/api/alerts/checkup", "127.0.0.1:8765", "", true, 0},
      {"GET", "/api/dashboard/summary", "127.0.0.1:8765", "", true, 0},
      {"OPTIONS", "/api/ingest/manual", "127.0.0.1:8765", "", true, 0},
      {"PUT", "/api/settings/exchange-rate", "127.0.0.1:8765", "", true, 403},
  };
  for (const auto& c : cases) {
    const auto refusal =
        check_request(request(c.method, c.path, c.host, c.origin), {8765, c.read_only});
    EXPECT_EQ(refusal ? refusal->status : 0, c.status)
        << c.method << " " << c.path << " host=" << c.host << " origin=" << c.origin;
  }
  const auto ro = check_request(request("POST", "/api/x", "127.0.0.1:8765"), {8765, true});
  // Ends the test here if nothing was refused, since the next line dereferences the result.
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->detail, "演示实例为只读模式，修改类接口已禁用");
}

TEST(Guards, ReadOnlyFlagFromEnvironment) {
  abacor::testing::TempEnv env;
  const struct {
    const char* value;
    bool read_only;
  } cases[] = {{" Yes ", true}, {"1", true}, {"TRUE", true}, {"on", false},
               {"2", false},     {"", false}, {"no", false}};
  for (const auto& c : cases) {
    // The variable changes between calls in one process, so a value cached at the first read would
    // fail here. " Yes " and "TRUE" require trimming and case folding; "on" and "2" must stay
    // false.
    env.set("ABACOR_READONLY", c.value);
    EXPECT_EQ(read_only_from_env(), c.read_only) << "'" << c.value << "'";
  }
  // Passes no value at all, a separate case from the empty string in the table.
  env.set("ABACOR_READONLY", std::nullopt);
  EXPECT_FALSE(read_only_from_env());
}

TEST(Guards, AServiceWithATokenAsksForItOutsideHealthAndTheShell) {
  const std::string token(64, 'a');
  // Same length as the token and different only in the 64th character, so a comparison that stops
  // short of the end would wrongly accept it.
  const std::string other = std::string(63, 'a') + "b";
  const struct {
    const char* method;
    const char* path;
    // Owns its text because rows build it by concatenation; a const char* would dangle once the
    // temporary string is gone.
    std::string authorization;
    std::string cookie;
    int status;
  } cases[] = {
      {"GET", "/api/dashboard/summary", "", "", 401},
      {"GET", "/api/dashboard/summary", "Bearer " + token, "", 0},
      {"GET", "/api/dashboard/summary", "bearer  " + token + " ", "", 0},
      {"GET", "/api/dashboard/summary", "Bearer " + other, "", 401},
      {"GET", "/api/dashboard/summary", "Bearer " + token.substr(1), "", 401},
      {"GET", "/api/dashboard/summary", "Basic " + token, "", 401},
      {"GET", "/api/dashboard/summary", "", "theme=dark; abacor_token=" + token, 0},
      {"GET", "/api/dashboard/summary", "", "abacor_token=" + other, 401},
      {"GET", "/api/dashboard/summary", "", "x_abacor_token=" + token, 401},
      {"POST", "/api/ingest/manual", "", "abacor_token=" + token, 0},
      {"POST", "/api/ingest/manual", "", "", 401},
      {"GET", "/api/health", "", "", 0},
      {"HEAD", "/api/health", "", "", 0},
      {"POST", "/api/health", "", "", 401},
      {"GET", "/", "", "", 0},
      {"GET", "/js/app.js", "", "", 0},
      {"GET", "/auth", "", "", 0},
      {"POST", "/auth", "", "", 401},
      {"OPTIONS", "/api/dashboard/summary", "", "", 401},
      {"GET", "/api/healthz", "", "", 401},
  };
  for (const auto& c : cases) {
    Request r = request(c.method, c.path, "127.0.0.1:8765");
    // Empty credentials add no header, so those rows test a missing one.
    if (!c.authorization.empty()) r.headers.emplace("Authorization", c.authorization);
    if (!c.cookie.empty()) r.headers.emplace("Cookie", c.cookie);
    const auto refusal = check_request(r, {8765, false, nullptr, token});
    EXPECT_EQ(refusal ? refusal->status : 0, c.status)
        << c.method << " " << c.path << " auth=" << c.authorization << " cookie=" << c.cookie;
    if (refusal && refusal->status == 401) {
      EXPECT_EQ(refusal->detail, TOKEN_REQUIRED_MESSAGE);
    }
  }
  // A foreign host is refused before the token is asked for.
  EXPECT_EQ(check_request(request("GET", "/api/x", "evil.example:8765"), {8765, false, nullptr, token})->status,
            403);
}

TEST(Guards, WindowTicketsOpenOnceAndTokensAreRandom) {
  WindowTickets tickets;
  const std::string a = tickets.issue();
  // Both tickets are issued before either is redeemed, so the checks below also show that using
  // the first leaves the second valid.
  const std::string b = tickets.issue();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_FALSE(tickets.redeem(""));
  // A 63-character prefix must fail without using up the ticket, because the full value is
  // redeemed right after.
  EXPECT_FALSE(tickets.redeem(a.substr(0, 63)));
  EXPECT_TRUE(tickets.redeem(a));
  EXPECT_FALSE(tickets.redeem(a));
  EXPECT_TRUE(tickets.redeem(b));
  EXPECT_NE(generate_access_token(), generate_access_token());
  EXPECT_TRUE(secrets_equal("abc", "abc"));
  EXPECT_FALSE(secrets_equal("abc", "abd"));
  EXPECT_FALSE(secrets_equal("abc", "abcd"));
}

}  // namespace
}  // namespace abacor::http
