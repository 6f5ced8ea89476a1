/*
 * Posts usage logs to the ingest routes of a running server and checks the HTTP answer, the stored
 * rows, the daily summary and the removal of upload files. Tests build an UploadEnv, or a ScanHome
 * where the folder scanner takes part, before the TestServer, send content through upload() and
 * query the tables. Claude Code entries carry message and request ids, so a call stored before is
 * recognised, and replaced if the new copy is better; Cursor and manual files have no such key and
 * are stored again. A failed or refused upload has to leave events and summary as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>

#include "abacor/agent/catch_up.h"
#include "abacor/agent/scanner.h"
#include "abacor/ingest/coverage.h"
#include "abacor/ingest/event_store.h"
#include "abacor/ingest/file_import.h"
#include "abacor/store/connection.h"
#include "support/store_queries.h"
#include "support/temp_env.h"
#include "support/test_server.h"

namespace abacor::api {
namespace {

namespace fs = std::filesystem;
using abacor::testing::read_file;
using abacor::testing::scalar;
using abacor::testing::summary_rows;
using abacor::testing::TempEnv;
using abacor::testing::TestServer;
using abacor::testing::write_file;

const fs::path FIXTURES = fs::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures";

// A data directory and a private temporary folder, so the test can see that
// upload files are removed (from the upload folder, and that none went to
// the system's temporary folder).
struct UploadEnv {
  // The folder is created before TMPDIR names it. The body can use env although it is declared
  // last, since members are constructed before the body runs.
  UploadEnv() {
    fs::create_directories(tmp());
    env.set("TMPDIR", tmp().string());
  }
  fs::path tmp() const { return env.dir() / "tmp"; }
  bool tmp_empty() const {
    // The upload folder may not exist yet, which counts as empty; the exists check comes first
    // because fs::is_empty throws for a missing path.
    const fs::path uploads = ingest::upload_dir();
    return fs::is_empty(tmp()) && (!fs::exists(uploads) || fs::is_empty(uploads));
  }
  TempEnv env;
};

// Sends `content` as the multipart field `file`, after an unrelated field `note`, so the route has
// to pick the part by its name. The result holds no response when the request itself failed, so
// test it before reading the status or body.
httplib::Result upload(TestServer& server, const std::string& path, const std::string& content,
                       const std::string& filename = "upload.jsonl") {
  httplib::MultipartFormDataItems items = {
      {"note", "hello", "", ""},
      {"file", content, filename, "application/octet-stream"},
  };
  return server.client().Post(path.c_str(), items);
}

// A Claude Code entry of the call `id` (its message and request id).
std::string claude_line(const std::string& id, int output, int cache_read = 100,
                        const std::string& session = "s") {
  // The id goes into both the message id and the request id, so two lines with the same id are
  // copies of one call even if their counts differ. Input is fixed at 3 tokens, so n calls add 3n.
  // The closing newline lets lines be joined with +.
  return R"({"type":"assistant","timestamp":"2025-07-05T10:00:00Z","sessionId":")" + session +
         R"(","requestId":"r-)" + id + R"(","message":{"id":"m-)" + id +
         R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":3,"output_tokens":)" +
         std::to_string(output) + R"(,"cache_read_input_tokens":)" + std::to_string(cache_read) +
         "}}}\n";
}

// A data folder and a home folder whose ~/.claude/projects the scanner reads.
struct ScanHome : UploadEnv {
  // HOME points into the test's directory and the other variables are unset, which keeps them from
  // leading the scanner to real logs of the account running the tests. The caches are cleared so
  // that nothing remembered from an earlier test in the process shows up here.
  ScanHome() {
    env.set("HOME", home().string());
    for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "CONTINUE_GLOBAL_DIR"}) {
      env.set(name, std::nullopt);
    }
    fs::create_directories(home());
    agent::clear_watch_summary_cache();
    ingest::clear_coverage_cache();
  }
  fs::path home() const { return env.dir() / "home"; }
  fs::path project() const { return home() / ".claude" / "projects" / "-home-dev-shop"; }
};

// An event written directly, with no summary built for it.
void store_manual_event(std::int64_t input_tokens) {
  ingest::UsageEvent e;
  e.source = "manual";
  e.timestamp = "2025-07-01T00:00:00";
  e.event_type = "message";
  e.input_tokens = input_tokens;
  // A failed ASSERT returns from this helper alone: the test is marked as failed, but the caller
  // goes on.
  ASSERT_EQ(ingest::insert_events({e}), 1);
}

TEST(IngestUpload, ClaudeLogCountsEachCallOnceAndRebuildsTheSummary) {
  UploadEnv u;
  TestServer server;
  auto r = upload(server, "/api/ingest/claude", read_file(FIXTURES / "claude" / "session.jsonl"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body,
            R"({"status":"ok","source":"claude","events_imported":2,"total_input":10,"total_output":282,)"
            R"("calls_new":2,"calls_known":0,"calls_replaced":0})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'claude'"), 2);
  // Millisecond timestamps with Z land on their calendar day.
  EXPECT_EQ(summary_rows(), Json::parse(R"([["2025-07-01","claude",10,282,2,2]])"));
  EXPECT_TRUE(u.tmp_empty());
}

TEST(IngestUpload, RepeatedEntryOfTheSameUuidIsImportedOnce) {
  UploadEnv u;
  TestServer server;
  const std::string a =
      R"({"sessionId":"s","uuid":"u1","requestId":"r1","timestamp":"2025-07-02T10:00:00Z","message":{"id":"m1","usage":{"input_tokens":3,"output_tokens":4}}})";
  const std::string b =
      R"({"sessionId":"s","uuid":"u2","requestId":"r2","timestamp":"2025-07-02T10:00:01Z","message":{"id":"m2","usage":{"input_tokens":5,"output_tokens":6}}})";
  // The first line is sent twice with the same uuid and ids, so two calls remain and the input is
  // 3 + 5, not 3 + 3 + 5.
  auto r = upload(server, "/api/ingest/claude", a + "\n" + a + "\n" + b + "\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r)["events_imported"], 2);
  EXPECT_EQ(TestServer::body(r)["total_input"], 8);
}

TEST(IngestUpload, ManyEventsAreWrittenInChunksWithTimestampsOfEveryFractionLength) {
  UploadEnv u;
  TestServer server;
  const char* stamps[] = {"2025-07-03T10:00:00Z", "2025-07-03T10:00:00.123Z", "2025-07-03T10:00:00.123456",
                          "2025-07-03T23:30:00.5-02:00"};
  std::string text;
  // The four timestamp forms take turns over the indexes 0 to 1200, so the first gets 301 events
  // and the others 300. 23:30 at -02:00 is 01:30 UTC on the next day, which puts 300 events on
  // 2025-07-04 and leaves 901 on 2025-07-03, with two output tokens each.
  for (int i = 0; i < 1201; ++i) {
    text += R"({"timestamp":")" + std::string(stamps[i % 4]) + R"(","requestId":"r)" + std::to_string(i) +
            R"(","message":{"id":"m)" + std::to_string(i) + R"(","usage":{"input_tokens":1,"output_tokens":2}}})" +
            "\n";
  }
  auto r = upload(server, "/api/ingest/claude", text);
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r)["events_imported"], 1201);
  EXPECT_EQ(TestServer::body(r)["total_output"], 2402);
  // The offset time falls on the next UTC day.
  EXPECT_EQ(summary_rows(), Json::parse(R"([["2025-07-03","claude",901,1802,0,901],
                                             ["2025-07-04","claude",300,600,0,300]])"));
}

TEST(IngestUpload, CursorLogLineWithoutUsage) {
  UploadEnv u;
  TestServer server;
  auto r = upload(server, "/api/ingest/cursor",
                  R"({"timestamp":"2025-07-01T08:00:00","model":"cursor-small"})" "\n"
                  R"({"timestamp":"2025-07-01T09:00:00","usage":{"input_tokens":10,"output_tokens":2}})" "\n");
  ASSERT_TRUE(r);
  // The line without usage is kept as an event with zero tokens, not skipped. A Cursor answer has
  // no call counters.
  EXPECT_EQ(r->body,
            R"({"status":"ok","source":"cursor","events_imported":2,"total_input":10,"total_output":2})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'cursor' AND input_tokens = 0"), 1);
}

TEST(IngestUpload, CursorUsageWithCacheTokensKeepsThemForTheBillLevelEstimate) {
  UploadEnv u;
  TestServer server;
  // claude-sonnet-4-5 list prices: input 3, cache read 0.3, 5-minute write 3.75, output 15 (USD).
  auto r = upload(server, "/api/ingest/cursor",
                  R"({"timestamp":"2026-05-12T08:00:00Z","model":"claude-sonnet-4-5","usage":{"input_tokens":1000,)"
                  R"("output_tokens":2000,"cache_read_input_tokens":100000,"cache_creation_input_tokens":20000}})" "\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(scalar("SELECT cache_read_tokens FROM claude_cache_tokens"), 100'000);
  EXPECT_EQ(scalar("SELECT cache_creation_tokens FROM claude_cache_tokens"), 20'000);
  const Json summary = TestServer::body(server.client().Get("/api/dashboard/summary"));
  // 3,000 + 30,000 + 75,000 + 30,000 = 138,000, so 0.138 USD, or 1.0005 CNY at 7.25. The tolerance
  // leaves room for an amount rounded to two decimals.
  EXPECT_NEAR(summary["bill_cost_cny"].get<double>(),
              (1000 * 3.0 + 100'000 * 0.3 + 20'000 * 3.75 + 2000 * 15.0) / 1e6 * 7.25, 0.006);
  EXPECT_EQ(summary["total_input"], 1000);  // the Part's input count leaves the cache out
}

TEST(IngestUpload, ManualUploadsChooseTheParserByName) {
  UploadEnv u;
  TestServer server;
  const std::string csv = "timestamp,model,input_tokens,output_tokens,source\n"
                          "2025-07-01 08:00:00,glm-4,10,20,windsurf\n";
  struct Case {
    const char* filename;
    std::string content;
    int imported;
  };
  // The ending .csv picks the CSV parser; an empty name or .txt is read as JSON. JSON content may
  // be an array or a single object, and an array element that is no object, such as the 4, is
  // skipped.
  const Case cases[] = {
      {"usage.csv", csv, 1},
      {"USAGE.CSV", csv, 0},  // the ending test is case-sensitive: read as JSON, yields nothing
      {"", R"([{"model":"a","input_tokens":1},{"model":"b"},{"model":"c"},4])", 3},
      {"notes.txt", R"({"source":"windsurf","input_tokens":2})", 1},
  };
  for (const Case& c : cases) {
    auto r = upload(server, "/api/ingest/manual", c.content, c.filename);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << c.filename << r->body;
    const Json body = TestServer::body(r);
    // The answer names the route, not the events: a record keeps its own source, here windsurf,
    // and is stored as manual if it has none.
    EXPECT_EQ(body["source"], "manual") << c.filename;
    EXPECT_EQ(body["events_imported"], c.imported) << c.filename;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'windsurf'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'manual'"), 3);
  EXPECT_TRUE(u.tmp_empty());
}

TEST(IngestUpload, AFailingParseWritesNothing) {
  UploadEnv u;
  TestServer server;
  // A failing upload must neither add events nor rebuild the summary.
  store_manual_event(0);

  // These valid lines come before the bad one, so the parse fails after many events have already
  // been read.
  std::string good_lines;
  for (int i = 0; i < 700; ++i) {
    good_lines += R"({"requestId":"r)" + std::to_string(i) +
                  R"(","message":{"id":"m","usage":{"input_tokens":1,"output_tokens":1}}})" "\n";
  }
  struct Case {
    const char* path;
    std::string content;
    const char* filename;
  };
  // In order: a byte that is not UTF-8, a token count given as the text 1.5, a cut-off UTF-8
  // sequence, a fractional count in a CSV row, and a trailing comma in a JSON array.
  const Case cases[] = {
      {"/api/ingest/claude", good_lines + "{\"bad\":\"\xff\"}\n", "a.jsonl"},
      {"/api/ingest/claude", good_lines + R"({"message":{"usage":{"output_tokens":"1.5"}}})" "\n", "a.jsonl"},
      {"/api/ingest/cursor", good_lines + "\xc3\n", "a.jsonl"},
      {"/api/ingest/manual", "model,input_tokens\na,1\nb,2\nc,12.5\n", "m.csv"},
      {"/api/ingest/manual", R"([{"model":"a"},{"model":"b"},])", "m.json"},
  };
  for (const Case& c : cases) {
    auto r = upload(server, c.path, c.content, c.filename);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << c.path << " " << c.filename;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 1) << c.path << " " << c.filename;
  }
  // A rebuild would have produced a row for the manual event, as it does in the empty-file test,
  // so zero rows show that none ran.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM daily_summary"), 0);
  EXPECT_TRUE(u.tmp_empty());
}

TEST(IngestUpload, RequestsWithoutTheFileField) {
  UploadEnv u;
  TestServer server;
  const Json missing = Json::parse(
      R"({"detail":[{"loc":["body","file"],"msg":"field required","type":"value_error.missing"}]})");
  // A complete file part, but under the name `document`: the field name decides, not the presence
  // of a file.
  httplib::MultipartFormDataItems other = {{"document", "x", "x.jsonl", "text/plain"}};
  auto r = server.client().Post("/api/ingest/claude", other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(TestServer::body(r), missing);
  r = server.client().Post("/api/ingest/manual", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(TestServer::body(r), missing);
  // The connection stays usable after a refused upload.
  r = upload(server, "/api/ingest/cursor", "{}\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(u.tmp_empty());
}

TEST(IngestUpload, EmptyFileImportsNothingButRebuildsTheSummary) {
  UploadEnv u;
  TestServer server;
  // Inserted directly, so it is not in the summary yet; its row at the end proves that the empty
  // upload rebuilt the summary.
  store_manual_event(9);
  auto r = upload(server, "/api/ingest/claude", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"status":"ok","source":"claude","events_imported":0,"total_input":0,"total_output":0,)"
            R"("calls_new":0,"calls_known":0,"calls_replaced":0})");
  // A row reads day, source, input, output, cache hits, events.
  EXPECT_EQ(summary_rows(), Json::parse(R"([["2025-07-01","manual",9,0,0,1]])"));
}

TEST(IngestUpload, ClaudeCallsUploadedBeforeAreKnownAndNotStoredAgain) {
  UploadEnv u;
  TestServer server;
  // A session kept at two moments: the later copy repeats the earlier calls.
  const std::string early = claude_line("a", 5) + claude_line("b", 7);
  const std::string later = early + claude_line("c", 9);
  // The steps share one store, so `known` depends on what the earlier ones left. In the last step
  // just c is new, while the output total covers the whole file: 5 + 7 + 9 = 21.
  const struct {
    std::string content;
    int imported, known, output, stored;
  } steps[] = {
      {early, 2, 0, 12, 2},
      {early, 0, 2, 12, 2},  // the same file again
      {later, 1, 2, 21, 3},
  };
  for (const auto& step : steps) {
    auto r = upload(server, "/api/ingest/claude", step.content);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    Json body = TestServer::body(r);
    EXPECT_EQ(body["events_imported"], step.imported) << r->body;
    EXPECT_EQ(body["calls_new"], step.imported) << r->body;
    EXPECT_EQ(body["calls_known"], step.known) << r->body;
    EXPECT_EQ(body["calls_replaced"], 0) << r->body;
    // The totals are the file's, known calls included.
    EXPECT_EQ(body["total_output"], step.output) << r->body;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), step.stored);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM claude_calls"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM claude_cache_tokens"), 3);
  EXPECT_EQ(scalar("SELECT SUM(events) FROM event_rollup"), 3);
  // Three calls of 3 input tokens give 9; all three have cache reads, so the hits equal the
  // events.
  EXPECT_EQ(summary_rows(), Json::parse(R"([["2025-07-05","claude",9,21,3,3]])"));
  EXPECT_TRUE(u.tmp_empty());
}

TEST(IngestUpload, ClaudeLogScannedBeforeAddsNothingAndAScanAfterAnUploadNeither) {
  ScanHome h;
  TestServer server;
  const std::string session = read_file(FIXTURES / "claude" / "session.jsonl");
  write_file(h.project() / "s1.jsonl", session);
  // The scan has to record the call keys along with the events, or the upload of the same log
  // would store both calls again.
  ASSERT_EQ(agent::scan_and_ingest().ingested, 2);
  auto r = upload(server, "/api/ingest/claude", session);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(TestServer::body(r)["events_imported"], 0) << r->body;
  EXPECT_EQ(TestServer::body(r)["calls_known"], 2) << r->body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 2);

  // The other way round: a log uploaded first, then found by a scan.
  const std::string other = claude_line("x", 4) + claude_line("y", 6);
  r = upload(server, "/api/ingest/claude", other);
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r)["calls_new"], 2) << r->body;
  write_file(h.project() / "s2.jsonl", other);
  // s2.jsonl is new to the scanner, but its calls are already stored. s1.jsonl is still in the
  // folder and adds nothing either.
  EXPECT_EQ(agent::scan_and_ingest().ingested, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 4);
  EXPECT_EQ(scalar("SELECT SUM(total_events) FROM daily_summary"), 4);
}

TEST(IngestUpload, ABetterCopyOfAStoredCallReplacesItInPlace) {
  UploadEnv u;
  TestServer server;
  // The first copy was taken before the call's final entry was written:
  // its output count is the placeholder 1.
  auto r = upload(server, "/api/ingest/claude", claude_line("a", 1, 100) + claude_line("b", 7));
  ASSERT_TRUE(r);
  ASSERT_EQ(TestServer::body(r)["calls_new"], 2) << r->body;
  // Call a is the one row with 1 output token. Its id is kept to prove later that the row was
  // updated, not deleted and inserted anew.
  const std::int64_t id = scalar("SELECT id FROM events WHERE output_tokens = 1");

  // The file holds both copies of a, and the one with 40 output tokens wins. The counters count
  // calls, not lines: three lines give two known calls, and the replaced one is among them.
  r = upload(server, "/api/ingest/claude",
             claude_line("a", 1, 100) + claude_line("a", 40, 900) + claude_line("b", 7));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json body = TestServer::body(r);
  EXPECT_EQ(body["events_imported"], 0) << r->body;
  EXPECT_EQ(body["calls_known"], 2) << r->body;
  EXPECT_EQ(body["calls_replaced"], 1) << r->body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(scalar("SELECT output_tokens FROM events WHERE id = " + std::to_string(id)), 40);
  EXPECT_EQ(scalar("SELECT cache_read_tokens FROM claude_cache_tokens WHERE event_id = " +
                   std::to_string(id)),
            900);
  // The derived tables must follow the replacement: 40 + 7 = 47, not the old 8, and not 48 as if
  // both copies of a were added.
  EXPECT_EQ(scalar("SELECT SUM(output_tokens) FROM event_rollup"), 47);
  EXPECT_EQ(summary_rows(), Json::parse(R"([["2025-07-05","claude",6,47,2,2]])"));

  // A worse copy uploaded later changes nothing.
  r = upload(server, "/api/ingest/claude", claude_line("a", 1, 100));
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r)["calls_known"], 1) << r->body;
  EXPECT_EQ(TestServer::body(r)["calls_replaced"], 0) << r->body;
  EXPECT_EQ(scalar("SELECT output_tokens FROM events WHERE id = " + std::to_string(id)), 40);
}

TEST(IngestUpload, FilesWithoutCallKeysAreStoredAgainWhenUploadedAgain) {
  UploadEnv u;
  TestServer server;
  const struct {
    const char* path;
    const char* content;
    const char* filename;
    const char* source;  // as stored
  } cases[] = {
      {"/api/ingest/cursor", R"({"timestamp":"2025-07-01T08:00:00","usage":{"input_tokens":10,"output_tokens":2}})" "\n",
       "usage.jsonl", "cursor"},
      {"/api/ingest/manual", R"([{"source":"windsurf","model":"a","input_tokens":1}])", "m.json", "windsurf"},
      {"/api/ingest/manual", "timestamp,model,input_tokens,output_tokens,source\n2025-07-01 08:00:00,glm-4,10,20,zed\n",
       "m.csv", "zed"},
  };
  // With no call key there is nothing to recognise a repeat by, so both rounds store one event and
  // the source ends up with two.
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      auto r = upload(server, c.path, c.content, c.filename);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << c.filename << r->body;
      EXPECT_EQ(TestServer::body(r)["events_imported"], 1) << c.filename;
      EXPECT_FALSE(TestServer::body(r).contains("calls_known")) << r->body;
    }
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM events WHERE source = '") + c.source + "'"), 2)
        << c.filename;
  }
}

TEST(IngestUpload, AClaudeCodeLogOnTheCursorRouteIsRefusedAndStoresNothing) {
  UploadEnv u;
  TestServer server;
  std::string cursor_lines;
  for (int i = 0; i < 600; ++i) {
    cursor_lines += R"({"timestamp":"2025-07-01T08:00:00","model":"cursor-small","usage":{"input_tokens":1,"output_tokens":1}})" "\n";
  }
  // The detail names the Claude Code line counting from 1, so 600 Cursor lines before it give 601.
  // None of those valid Cursor events may stay in the store.
  const struct {
    std::string content;
    const char* line;  // in the detail
  } refused[] = {
      {read_file(FIXTURES / "claude" / "session.jsonl"), "第 3 行"},
      {cursor_lines + claude_line("a", 1), "第 601 行"},  // past the first chunk of events
  };
  for (const auto& c : refused) {
    auto r = upload(server, "/api/ingest/cursor", c.content);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << r->body;
    // Here `detail` is one text for the user, unlike the list of objects that a missing file field
    // gives.
    const Json detail = TestServer::body(r)["detail"];
    ASSERT_TRUE(detail.is_string()) << r->body;
    const std::string text = detail.get<std::string>();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find("请在「导入」页选择 Claude Code 类型后上传"), std::string::npos) << text;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM daily_summary"), 0);

  // Lines that only resemble one are a Cursor log's: a message that is
  // text, usage beside the message, usage that is no object.
  auto r = upload(server, "/api/ingest/cursor",
                  R"({"timestamp":"2025-07-01","message":"usage","usage":{"input_tokens":2,"output_tokens":1}})" "\n"
                  R"({"timestamp":"2025-07-01","message":{"content":"usage"},"usage":{"input_tokens":3}})" "\n"
                  R"({"timestamp":"2025-07-01","message":{"usage":5}})" "\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(TestServer::body(r)["events_imported"], 3) << r->body;
  EXPECT_TRUE(u.tmp_empty());
}

TEST(IngestUpload, AClaudeUploadFailingHalfWayStoresNoEventAndNoCallKey) {
  UploadEnv u;
  TestServer server;
  std::string log;
  for (int i = 0; i < 700; ++i) {
    log += claude_line(std::to_string(i), 2, 100, i == 650 ? "refused" : "s");
  }
  // The store refuses one event of the second chunk, after the first
  // chunk's events and call keys were written.
  Db db = get_db();
  // RAISE(ABORT) undoes the failing INSERT but leaves the surrounding transaction open, so the
  // rows written before it go away only if the upload rolls back.
  db.exec("CREATE TRIGGER refuse_one BEFORE INSERT ON events WHEN NEW.session_id = 'refused' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = upload(server, "/api/ingest/claude", log);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  // With a commit after each chunk, the first chunk's rows would still be here.
  for (const char* table : {"events", "claude_calls", "claude_cache_tokens", "daily_summary"}) {
    EXPECT_EQ(scalar(db, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // SUM over no rows is NULL, hence the IFNULL.
  EXPECT_EQ(scalar(db, "SELECT IFNULL(SUM(events), 0) FROM event_rollup"), 0);
  // Nothing of the failed upload makes its calls known.
  db.exec("DROP TRIGGER refuse_one");
  r = upload(server, "/api/ingest/claude", log);
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r)["calls_new"], 700) << r->body;
  EXPECT_EQ(TestServer::body(r)["calls_known"], 0) << r->body;
  EXPECT_TRUE(u.tmp_empty());
  // The key indexes a large upload drops inside its transaction are there
  // again after the failed one and the one that went through, and the
  // stored keys are unique.
  const std::string indexes =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
      "('idx_claude_calls_key', 'idx_claude_calls_message')";
  EXPECT_EQ(scalar(db, indexes), 2);
  // Keys must stay unique even though the indexes were dropped for a while: 700 distinct keys for
  // 700 calls.
  EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT call_key) FROM claude_calls"), 700);
  r = upload(server, "/api/ingest/claude", log);
  EXPECT_EQ(TestServer::body(r)["calls_known"], 700) << r->body;
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM claude_calls"), 700);
  EXPECT_EQ(scalar(db, indexes), 2);
}

TEST(IngestUpload, AClaudeUploadDuringACatchUpIsRefusedAndStoresNothing) {
  ScanHome h;
  TestServer server;
  // A catch-up held at its first progress report, then stopped before its
  // one file, which leaves its state "idle" as in a fresh process.
  write_file(h.project() / "s1.jsonl", claude_line("b", 1));
  // `started` tells the test that the catch-up is running, and `release` lets it go on. The upload
  // is sent between the two, so it is sure to meet a catch-up in progress.
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::stop_source stop;
  std::thread catch_up([&] {
    bool first = true;
    try {
      agent::run_catch_up(stop.get_token(), [&](const agent::CatchUpProgress&) {
        // Later reports pass straight through; a second set_value on the same promise would throw.
        if (!std::exchange(first, false)) return;
        started.set_value();
        released.wait();
      });
    } catch (...) {
      // If the catch-up throws before its first report, the promise is set here, or the test would
      // wait for ever.
      if (first) started.set_value();
    }
  });
  started.get_future().wait();
  auto r = upload(server, "/api/ingest/claude", claude_line("a", 1));
  // The stop is requested before the release, so the held catch-up can see it as soon as it
  // resumes; in the other order it could still import s1.jsonl. The ASSERT on the answer waits
  // until after the join, since returning with a joinable std::thread terminates the process.
  stop.request_stop();
  release.set_value();
  catch_up.join();
  EXPECT_EQ(agent::catch_up_progress().state, "idle");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409) << r->body;
  EXPECT_NE(r->body.find("导入完成后"), std::string::npos) << r->body;
  // Zero covers both sides: neither the refused call a nor call b of the stopped catch-up was
  // stored.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 0);
  // The same upload passes once the catch-up has ended, so the refusal leaves nothing behind that
  // blocks it.
  r = upload(server, "/api/ingest/claude", claude_line("a", 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r)["calls_new"], 1) << r->body;
}

}  // namespace
}  // namespace abacor::api
