// The coding agents' session files through the catch-up import, which reads
// them on parallel threads and stores them through the same call keys.
#include <gtest/gtest.h>

#include "abacor/agent/catch_up.h"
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

}  // namespace
}  // namespace abacor::testing
