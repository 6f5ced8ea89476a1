// The bill-level estimate of calls read from the newer tools' logs: input
// counted without the cached tokens is priced at the input rate and the
// cache reads at their own, so a tool whose log counts the cache inside its
// input is neither billed twice nor under-billed.
#include <gtest/gtest.h>

#include <cmath>

#include "abacor/agent/scanner.h"
#include "support/temp_env.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

namespace fs = std::filesystem;
using testing::get_ok;
using testing::read_file;
using testing::TempEnv;
using testing::TestServer;
using testing::write_file;

const fs::path FIXTURES = fs::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures";

TEST(MoreSourcesBill, CodeBuddyCallsArePricedFromTheCatalogueWithTheirCacheReadsApart) {
  TempEnv env;
  env.set("HOME", (env.dir() / "home").string());
  for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "CODEBUDDY_HOME"}) env.set(name, std::nullopt);
  write_file(env.dir() / "home" / ".codebuddy" / "projects" / "p" / "s.jsonl",
             read_file(FIXTURES / "claude_shaped" / "codebuddy.jsonl"));
  TestServer server;
  ASSERT_EQ(agent::scan_and_ingest().ingested, 2);

  // glm-5.1: USD 1.4 input, 0.26 cache read, 4.4 output per million, at 7.25.
  const double want = (4000 * 1.4 + 17000 * 0.26 + 270 * 4.4) / 1e6 * 7.25;
  const Json tools = get_ok(server, "/api/dashboard/by-tool");
  ASSERT_EQ(tools.size(), 1u) << tools.dump();
  EXPECT_EQ(tools[0]["source"], "codebuddy");
  EXPECT_EQ(tools[0]["total_input"], 4000);
  EXPECT_EQ(tools[0]["bill_cache_read_tokens"], 17000);
  EXPECT_NEAR(tools[0]["bill_cost_cny"].get<double>(), std::round(want * 100) / 100, 0.0051);
  Json glm;
  const Json models = get_ok(server, "/api/pricing/models");
  for (const Json& m : models["models"]) {
    if (m["model"] == "glm-5.1") glm = m;
  }
  EXPECT_EQ(glm["bill_price_source"], "catalogue");
  EXPECT_NEAR(glm["bill_cost_cny"].get<double>(), want, 1e-4);
}

}  // namespace
}  // namespace abacor::api
