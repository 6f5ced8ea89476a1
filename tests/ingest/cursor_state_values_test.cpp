// JSON text inside Cursor state values: parsed under the one nesting bound.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "abacor/ingest/cursor_state_reader.h"
#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

// Far past the parse bound, and deep enough that copying or writing the
// value out recursively would end the process.
const std::string DEEP = std::string(100000, '[') + std::string(100000, ']');

TEST(CursorStateValues, DeeplyNestedBreakdownTextIsUnreadable) {
  for (const std::string& text : {R"([{"id":)" + DEEP + R"(,"estimatedTokens":1}])",
                                  R"({"categories":{"rules":)" + DEEP + "}}"}) {
    EXPECT_TRUE(categories_from_json(Json(text)).empty());
  }
}

TEST(CursorStateValues, ComposerWithADeeplyNestedBreakdownKeepsItsContext) {
  abacor::testing::TempEnv env;
  const std::filesystem::path path = env.dir() / "state.vscdb";
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    SQLite::Statement q(db, "INSERT INTO cursorDiskKV (key, value) VALUES ('composerData:c1', ?)");
    // The breakdown as a JSON string: SQLite hands its text over unparsed.
    q.bind(1, R"({"composerId":"c1","contextTokensUsed":10,"promptTokenBreakdown":{"categories":"[{\"id\":)" + DEEP +
                  R"(}]"}})");
    q.exec();
  }
  const auto events = parse_cursor_composers(path);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].input_tokens, 10);
  EXPECT_NE(events[0].raw_json->find(R"("categories":{})"), std::string::npos) << *events[0].raw_json;
}

}  // namespace
}  // namespace abacor::ingest
