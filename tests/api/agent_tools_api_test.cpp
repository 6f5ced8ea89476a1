// The coding agents' calls on the pages: the overview's per-tool share, the
// bill-level estimate of their models from the price catalogue, 数据源.
#include <gtest/gtest.h>

#include "ingest/agent_tool_fixture.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::testing {
namespace {

class AgentToolsApi : public AgentToolHome {};

TEST_F(AgentToolsApi, EachToolHasItsShareAndItsModelsArePricedFromTheCatalogue) {
  place_every_tool();
  // The sum of the events expected per tool below: 2 + 2 + 4 + 3 + 3 + 3.
  ASSERT_EQ(scan(), 17);
  TestServer server;
  const Json tools = get_ok(server, "/api/dashboard/by-tool");
  const struct {
    const char* source;
    std::int64_t events, cache_read, cache_write;
  } expected[] = {
      {"cline", 2, 5000, 5200},  {"roo-code", 2, 19000, 0}, {"gemini-cli", 4, 25100, 0},
      {"qwen-code", 3, 1550, 0}, {"kimi", 3, 14600, 500},   {"kimi-code", 3, 26000, 300},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.source);
    const Json* tool = nullptr;
    // Looked up by source, since the order of the tools is not part of this test. The loop
    // variable is a reference, so the pointer stays valid as long as `tools` does.
    for (const Json& t : tools) {
      if (t["source"] == e.source) tool = &t;
    }
    // Must stop the test here, because the lines below dereference the pointer.
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ((*tool)["total_events"], e.events);
    // Only asks for a price above 0, which shows that the models were found in the catalogue
    // without tying the test to its prices.
    EXPECT_GT((*tool)["bill_cost_cny"].get<double>(), 0.0);
    EXPECT_EQ((*tool)["bill_cache_read_tokens"], e.cache_read);
    EXPECT_EQ((*tool)["bill_cache_write_tokens"], e.cache_write);
  }

  const Json coverage = get_ok(server, "/api/ingest/coverage");
  int connected = 0;
  for (const Json& p : coverage["platforms"]) {
    for (const auto& e : expected) {
      if (p["source"] == e.source) {
        EXPECT_EQ(p["status"], "connected") << e.source;
        EXPECT_EQ(p["events"], e.events) << e.source;
        EXPECT_GT(p["log_online"].get<std::int64_t>(), 0) << e.source;
        ++connected;
      }
    }
  }
  // A platform missing from the answer would simply skip the checks in the loop, so the matches
  // are counted: one for each of the six tools.
  EXPECT_EQ(connected, 6);
}

}  // namespace
}  // namespace abacor::testing
