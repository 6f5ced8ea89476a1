// The scanner and the catch-up over homes of the tools beside Claude Code
// and Cursor: each tool's fixtures give exactly the expected events, a grown
// log adds only its new calls, a second scan adds nothing, and a bad line is
// passed over and noted.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "abacor/agent/catch_up.h"
#include "abacor/agent/discovery.h"
#include "abacor/agent/scanner.h"
#include "abacor/ingest/coverage.h"
#include "abacor/store/connection.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include "agent/scanner_fixture.h"
#include "support/store_queries.h"

namespace abacor::agent {
namespace {

namespace fs = std::filesystem;
using abacor::testing::LocalHome;
using abacor::testing::read_file;
using abacor::testing::rows_text;
using abacor::testing::scalar;
using abacor::testing::write_file;

// Resolved from the source tree through a macro set by the build, so the fixtures are found
// whatever folder the tests are started in.
const fs::path FIXTURES = fs::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures";

// Per source and model: events, input, output, cache reads, cache writes.
std::string figures(const std::string& sources) {
  Db db = get_db();
  // The LEFT JOIN keeps events that have no cache row, and COALESCE turns their missing sums into
  // 0. The sources are spliced into IN as they stand, so the caller passes them quoted and
  // separated by commas.
  return rows_text(db,
                   "SELECT e.source, e.model, COUNT(*), SUM(e.input_tokens), SUM(e.output_tokens), "
                   "COALESCE(SUM(c.cache_read_tokens), 0), COALESCE(SUM(c.cache_creation_tokens), 0) "
                   "FROM events e LEFT JOIN claude_cache_tokens c ON c.event_id = e.id WHERE e.source IN (" +
                       sources + ") GROUP BY e.source, e.model ORDER BY e.source, e.model");
}

// 数据源's rows by source, built afresh.
std::map<std::string, Json> platforms_by_source() {
  ingest::clear_coverage_cache();
  // Held in a named local because the loop below walks a part of it: a temporary indexed in the
  // range expression could be gone before the first pass.
  const Json coverage = ingest::get_ingest_coverage();
  std::map<std::string, Json> out;
  for (const Json& p : coverage["platforms"]) out[p["source"]] = p;
  return out;
}

// The parameter changes only how the first import of a test runs. The later scans are plain scans
// in both variants, so the CatchUp variant also checks that a scan carries on from what a catch-up
// stored.
class MoreSources : public LocalHome, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp. Without this call HOME would still name the
    // real home folder and the database would not be set up.
    LocalHome::SetUp();
  }
  // A scan, or (the parameter) a catch-up import; the events stored.
  std::int64_t import() {
    if (GetParam()) return run_catch_up().events_imported;
    return scan_and_ingest().ingested;
  }
  void copy(const fs::path& fixture, const fs::path& to) { write_file(to, read_file(FIXTURES / fixture)); }
  fs::path codex_day(const std::string& day) const { return home() / ".codex" / "sessions" / "2026" / "12" / day; }
};

// The parent log holds three calls, as the codefuse rows show, where it stands alone. Under codex
// it lies twice, live and archived, and its copy adds nothing; the fork adds one call of its own,
// which makes four.
TEST_P(MoreSources, CodexHomesCountEachCallOnceAcrossArchiveForksScansAndGrowth) {
  const fs::path parent = codex_day("01") / "rollout-2026-12-01T10-00-00-0199a1b2.jsonl";
  const fs::path fork = codex_day("02") / "rollout-2026-12-02T09-00-00-0199c3d4.jsonl";
  copy("codex/parent.jsonl", parent);
  copy("codex/parent.jsonl", home() / ".codex" / "archived_sessions" / parent.filename());
  copy("codex/fork.jsonl", fork);
  copy("codex/traecode.jsonl", home() / ".trae" / "cli" / "sessions" / "2026" / "12" / "03" / "rollout-t.jsonl");
  copy("codex/parent.jsonl", home() / ".codefuse" / "engine" / "codex" / "sessions" / "rollout-c.jsonl");

  // Codex, traecode and codefuse in that order. Calls are counted once per source, not once
  // overall: the parent log brings its three calls again under codefuse.
  EXPECT_EQ(import(), 4 + 1 + 3);
  const std::string want =
      "codefuse|gpt-5.1-codex|2|6000|1300|20000|1000|\n"
      "codefuse|gpt-5.2-codex|1|2000|200|1000|0|\n"
      "codex|gpt-5.1-codex|2|6000|1300|20000|1000|\n"
      "codex|gpt-5.2-codex|2|3000|300|4000|0|\n"
      "traecode|DeepSeek-V4-Flash|1|1500|300|500|0|\n";
  EXPECT_EQ(figures("'codex','traecode','codefuse'"), want);
  // The unreadable count and the cut line of each copy of the parent log.
  Db db = get_db();
  // Narrowed to one path because notes are kept per file, so the other copies of this log have
  // their own.
  EXPECT_EQ(rows_text(db, "SELECT source, kind, reason, lines, first_line FROM ingest_skips WHERE path = '" +
                              parent.string() + "' ORDER BY reason"),
            "codex|codex_rollout|bad_number|1|11|\ncodex|codex_rollout|not_json|1|12|\n");

  // Nothing changed: nothing more. The fork grows by one call.
  EXPECT_EQ(scan_and_ingest().ingested, 0);
  // The stream is a temporary, closed and flushed at the end of this statement, so the next scan
  // sees the whole appended text.
  std::ofstream(fork, std::ios::app) << read_file(FIXTURES / "codex" / "fork_more.jsonl");
  EXPECT_EQ(scan_and_ingest().ingested, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'codex'"), 5);
  // The two calls stored before keep their 3000 input tokens and the appended one brings 1000; a
  // repeated call would raise the sum.
  EXPECT_EQ(scalar("SELECT SUM(input_tokens) FROM events WHERE source = 'codex' AND model = 'gpt-5.2-codex'"),
            3000 + 1000);
  EXPECT_EQ(scan_and_ingest().ingested, 0);

  // 数据源 and the sidebar show the tools with their files and events.
  auto by_source = platforms_by_source();
  EXPECT_EQ(by_source["codex"]["status"], "connected");
  EXPECT_EQ(by_source["codex"]["events"], 5);
  // Files are counted here, not calls: the parent, its archived copy and the fork, although the
  // copy gave no event.
  EXPECT_EQ(by_source["codex"]["log_online"], 3);
  EXPECT_EQ(by_source["codex"]["models_preview"].size(), 2u);
  EXPECT_EQ(by_source["traecode"]["events"], 1);
  EXPECT_EQ(by_source["codefuse"]["log_online"], 1);
  bool in_nav = false;
  const Json nav = ingest::build_nav_platforms();
  for (const Json& p : nav["platforms"]) in_nav = in_nav || p["key"] == "codex";
  EXPECT_TRUE(in_nav);
  std::map<std::string, Json> found;
  const Json probe = probe_log_locations();
  for (const Json& f : probe["findings"]) found[f["platform"]] = f;
  EXPECT_EQ(found["codex"]["count"], 3);
  EXPECT_EQ(found["traecode"]["count"], 1);
}

TEST_P(MoreSources, CodexHomeFromItsVariable) {
  const fs::path elsewhere = env_.dir() / "codex-home";
  env_.set("CODEX_HOME", elsewhere.string());
  copy("codex/traecode.jsonl", elsewhere / "sessions" / "rollout-x.jsonl");
  copy("codex/traecode.jsonl", codex_day("01") / "rollout-ignored.jsonl");
  EXPECT_EQ(import(), 1);
  // The source follows from where a log lies, not from its content: the same fixture counts as
  // traecode below .trae and as codex here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'codex'"), 1);
}

TEST_P(MoreSources, ClaudeShapedToolsCountEachCallOnceAcrossFilesScansAndGrowth) {
  const fs::path iflow = home() / ".iflow" / "projects" / "-Users-dev-shop" / "session-5b0c9d2e.jsonl";
  copy("claude_shaped/iflow.jsonl", iflow);
  // A resumed session copies the calls of the first into a log of its own.
  copy("claude_shaped/iflow.jsonl", iflow.parent_path() / "session-resumed.jsonl");
  copy("claude_shaped/codebuddy.jsonl", home() / ".codebuddy" / "projects" / "home-dev-api" / "cb-3e9a7c.jsonl");
  const fs::path qoder = home() / ".qoder-cn" / "projects" / "C--src-crm" / "qd-81f2.jsonl";
  copy("claude_shaped/qoder.jsonl", qoder);

  // Two calls of iflow, whose second file adds none, two of codebuddy and one of qoder.
  EXPECT_EQ(import(), 2 + 2 + 1);
  // claude is asked for too, and has no row: logs of the same shape are not filed under Claude
  // Code.
  EXPECT_EQ(figures("'iflow','codebuddy','qoder','claude'"),
            "codebuddy|glm-5.1|2|4000|270|17000|0|\n"
            "iflow|Qwen3-Coder-Plus|1|6100|410|0|0|\n"
            "iflow|glm-4.7|1|5200|340|0|0|\n"
            "qoder|claude-sonnet-4-6|1|12|620|18000|2400|\n");
  // One bad line, noted once for each of the two files. Calls are joined across files, notes are
  // not.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingest_skips WHERE source = 'iflow' AND reason = 'bad_number'"), 2);

  EXPECT_EQ(scan_and_ingest().ingested, 0);
  // The last response grows: its final line replaces the stored call.
  std::ofstream(qoder, std::ios::app)
      << R"({"uuid":"q4","sessionId":"qd-81f2","timestamp":"2026-12-06T03:01:02.000Z","type":"assistant","requestId":"req_q2","message":{"id":"msg_q2","model":"claude-sonnet-4-6","usage":{"input_tokens":12,"output_tokens":700,"cache_read_input_tokens":18000,"cache_creation_input_tokens":2400}}})"
      << "\n"
      << R"({"uuid":"q5","sessionId":"qd-81f2","timestamp":"2026-12-06T03:02:00.000Z","type":"assistant","requestId":"req_q3","message":{"id":"msg_q3","model":"claude-sonnet-4-6","usage":{"input_tokens":30,"output_tokens":5}}})"
      << "\n";
  // Two lines were appended but only q3 is new; replacing the stored q2 does not count as
  // ingested.
  EXPECT_EQ(scan_and_ingest().ingested, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'qoder'"), 2);
  // 700 + 5: the earlier 620 of q2 is replaced, not added to.
  EXPECT_EQ(scalar("SELECT SUM(output_tokens) FROM events WHERE source = 'qoder'"), 705);
  EXPECT_EQ(scan_and_ingest().ingested, 0);

  auto by_source = platforms_by_source();
  EXPECT_EQ(by_source["iflow"]["log_online"], 2);
  EXPECT_EQ(by_source["iflow"]["skipped_lines"], 2);
  EXPECT_EQ(by_source["codebuddy"]["events"], 2);
  EXPECT_EQ(by_source["qoder"]["status"], "connected");
}

TEST_P(MoreSources, OpenCodeSchemaDatabasesCountEachCallOnceAcrossForksScansAndNewRows) {
  const fs::path opencode = home() / ".local" / "share" / "opencode" / "opencode.db";
  const fs::path kilo = home() / ".local" / "share" / "kilo" / "kilo.db";
  const fs::path mimo = home() / ".local" / "share" / "mimocode" / "mimocode.db";
  for (const fs::path& path : {opencode, kilo, mimo}) {
    // SQLite creates the database file but not the folders above it.
    fs::create_directories(path.parent_path());
    // Closed at the end of each pass, so no connection of the test is open during the import.
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(read_file(FIXTURES / "opencode" / "opencode.sql"));
  }
  // The three databases have identical content, message ids included, yet each tool keeps its own
  // two calls.
  EXPECT_EQ(import(), 2 + 2 + 2);
  EXPECT_EQ(figures("'opencode','kilo','mimocode'"),
            "kilo|claude-sonnet-4-5|1|1200|300|15000|2000|\n"
            "kilo|glm-4.7|1|800|210|9000|0|\n"
            "mimocode|claude-sonnet-4-5|1|1200|300|15000|2000|\n"
            "mimocode|glm-4.7|1|800|210|9000|0|\n"
            "opencode|claude-sonnet-4-5|1|1200|300|15000|2000|\n"
            "opencode|glm-4.7|1|800|210|9000|0|\n");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingest_skips WHERE source = 'opencode'"), 2);
  EXPECT_EQ(scan_and_ingest().ingested, 0);

  // The streaming message completes and a new one arrives.
  {
    // Opened without OPEN_CREATE, so a wrong path throws instead of leaving a new empty database.
    // The block closes it before the next scan.
    SQLite::Database db(opencode.string(), SQLite::OPEN_READWRITE);
    db.exec(
        "UPDATE message SET time_updated = 1796400600000, data = json_set(data, '$.tokens.input', 400, "
        "'$.tokens.output', 40) WHERE id = 'msg_a3';"
        "INSERT INTO message VALUES ('msg_a5', 'ses_root', 1796400700000, 1796400700000, "
        "'{\"role\":\"assistant\",\"time\":{\"created\":1796400700000},\"modelID\":\"glm-4.7\","
        "\"providerID\":\"zhipuai-coding-plan\",\"tokens\":{\"input\":10,\"output\":2,\"cache\":{\"read\":0,\"write\":0}}}');");
  }
  // Both count as new: msg_a3 had no event while it was streaming, unlike the Qoder call above,
  // which was already stored and only replaced.
  EXPECT_EQ(scan_and_ingest().ingested, 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'opencode'"), 4);
  // 800 from before, 400 from the completed msg_a3 and 10 from msg_a5.
  EXPECT_EQ(scalar("SELECT SUM(input_tokens) FROM events WHERE source = 'opencode' AND model = 'glm-4.7'"), 1210);
  EXPECT_EQ(scan_and_ingest().ingested, 0);

  auto by_source = platforms_by_source();
  EXPECT_EQ(by_source["opencode"]["events"], 4);
  EXPECT_EQ(by_source["kilo"]["log_online"], 1);
  EXPECT_EQ(by_source["mimocode"]["status"], "connected");
  EXPECT_EQ(by_source["mimocode"]["skipped_lines"], 2);
}

TEST_P(MoreSources, QoderLogsOfManagedModelsOnlySayThatTheyHoldNoTokens) {
  write_file(home() / ".qoder" / "projects" / "p" / "s.jsonl",
             R"({"type":"assistant","sessionId":"s","timestamp":"2026-12-06T03:00:04.000Z","requestId":"r","message":{"id":"m","model":"auto","usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0}}})"
             "\n");
  // The line is well formed, but a call whose token counts are all 0 gives no event.
  EXPECT_EQ(import(), 0);
  auto by_source = platforms_by_source();
  // The log is there, so the status differs from that of a connected tool, and the reason names
  // the variable that concerns token usage.
  EXPECT_EQ(by_source["qoder"]["status"], "no_token_usage");
  EXPECT_NE(by_source["qoder"]["reason"].get<std::string>().find("QODER_EXPOSE_TOKEN_USAGE"), std::string::npos);
}

// Bool() gives false and true, so each test runs twice. The suffixes may hold only letters, digits
// and underscores, and must differ.
INSTANTIATE_TEST_SUITE_P(ScanAndCatchUp, MoreSources, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CatchUp" : "Scan"; });

}  // namespace
}  // namespace abacor::agent
