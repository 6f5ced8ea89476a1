// The coding agents' session files in the agent: found by the discovery,
// and through the catch-up import, which reads them on parallel threads and
// stores them through the same call keys.
#include <gtest/gtest.h>

#include "abacor/agent/catch_up.h"
#include "abacor/agent/discovery.h"
#include "ingest/agent_tool_fixture.h"

namespace abacor::testing {
namespace {

using AgentToolsCatchUp = AgentToolHome;

TEST_F(AgentToolsCatchUp, StoresEveryToolsCallsOnceAndLeavesNothingForTheScan) {
  place_every_tool();
  const agent::CatchUpProgress done = agent::run_catch_up();
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(done.events_imported, 17);
  Db db = get_db();
  EXPECT_EQ(rows_text(db, "SELECT source, COUNT(*) FROM events GROUP BY source ORDER BY source"),
            "cline|2|\ngemini-cli|4|\nkimi|3|\nkimi-code|3|\nqwen-code|3|\nroo-code|2|\n");
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(agent::run_catch_up().events_imported, 0);
}

TEST_F(AgentToolsCatchUp, TheDiscoveryNamesEachKindOfSessionFileFoundWithItsCount) {
  EXPECT_EQ(agent::probe_log_locations()["findings"].size(),
            4u);  // nothing of theirs on a bare machine
  place_every_tool();
  const Json probe = agent::probe_log_locations();
  Json found = Json::object();
  for (const Json& f : probe["findings"]) {
    if (!f.contains("count") || f["supported"] != true) continue;
    found[f["kind"].get<std::string>()] =
        f["platform"].get<std::string>() + " " + std::to_string(f["count"].get<std::int64_t>());
  }
  for (const auto& [kind, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"cline_task", "cline 2"},
           {"roo_code_task", "roo-code 1"},
           {"gemini_session_json", "gemini-cli 1"},
           {"gemini_session_jsonl", "gemini-cli 1"},
           {"qwen_session", "qwen-code 2"},
           {"kimi_wire", "kimi 2"},
           {"kimi_code_wire", "kimi-code 2"}}) {
    EXPECT_EQ(found.value(kind, ""), text) << kind;
  }
}

}  // namespace
}  // namespace abacor::testing
