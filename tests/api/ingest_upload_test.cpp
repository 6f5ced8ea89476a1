/*
 * Sends multipart uploads to the claude, cursor and manual ingest routes and checks the answer,
 * the rows in the events table and the daily summary. A test makes an UploadEnv first, so that the
 * data directory and TMPDIR are set, then the server, and then passes its content through
 * upload(). A good upload is parsed, stored and followed by a rebuild of the summary; a failing
 * parse answers 500 and changes neither, and a request with no file field answers 422.
 * store_manual_event() bypasses the routes, so a summary row for its event reveals whether a
 * rebuild ran.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "abacor/store/connection.h"
#include "abacor/ingest/event_store.h"
#include "abacor/ingest/file_import.h"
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

// Built from the source directory given at compile time, so the tests do not depend on the working
// directory.
const fs::path FIXTURES = fs::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures";

// A data directory and a private temporary folder, so the test can see that
// upload files are removed (from the upload folder, and that none went to
// the system's temporary folder).
struct UploadEnv {
  // env is already constructed when this body runs, so tmp() can be used here. The folder is
  // created before TMPDIR names it.
  UploadEnv() {
    fs::create_directories(tmp());
    env.set("TMPDIR", tmp().string());
  }
  fs::path tmp() const { return env.dir() / "tmp"; }
  // The upload folder may not exist yet, and fs::is_empty throws on a missing path, so existence
  // is tested first. A missing folder counts as empty.
  bool tmp_empty() const {
    const fs::path uploads = ingest::upload_dir();
    return fs::is_empty(tmp()) && (!fs::exists(uploads) || fs::is_empty(uploads));
  }
  TempEnv env;
};

// Puts an unrelated "note" field ahead of the file, so the route has to pick the upload by its
// field name and not by its position.
httplib::Result upload(TestServer& server, const std::string& path, const std::string& content,
                       const std::string& filename = "upload.jsonl") {
  httplib::MultipartFormDataItems items = {
      {"note", "hello", "", ""},
      {"file", content, filename, "application/octet-stream"},
  };
  return server.client().Post(path.c_str(), items);
}

// An event written directly, with no summary built for it.
void store_manual_event(std::int64_t input_tokens) {
  // The ASSERT below leaves this helper only; the calling test goes on after a failure here.
  ingest::UsageEvent e;
  e.source = "manual";
  e.timestamp = "2025-07-01T00:00:00";
  e.event_type = "message";
  e.input_tokens = input_tokens;
  ASSERT_EQ(ingest::insert_events({e}), 1);
}

TEST(IngestUpload, ClaudeLogCountsEachCallOnceAndRebuildsTheSummary) {
  UploadEnv u;
  TestServer server;
  auto r = upload(server, "/api/ingest/claude", read_file(FIXTURES / "claude" / "session.jsonl"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Compared as text, so the order of the keys and the spacing of the answer are checked along
  // with the numbers.
  EXPECT_EQ(r->body,
            R"({"status":"ok","source":"claude","events_imported":2,"total_input":10,"total_output":282})");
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
  // Entry a is sent twice and b once. Counting a once gives 3 + 5 = 8 input tokens; counting it
  // twice would give 11 and three events.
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
  // 1201 is 4 × 300 + 1, so the first stamp is used 301 times and the others 300 times each. The
  // last one, 23:30 at −02:00, is 01:30 UTC on July 4, which leaves 301 + 300 + 300 = 901 events
  // on July 3.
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
  // The first line has no usage, yet it is stored as an event with zero tokens, so two events are
  // counted while the totals come from the second line alone.
  auto r = upload(server, "/api/ingest/cursor",
                  R"({"timestamp":"2025-07-01T08:00:00","model":"cursor-small"})" "\n"
                  R"({"timestamp":"2025-07-01T09:00:00","usage":{"input_tokens":10,"output_tokens":2}})" "\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"status":"ok","source":"cursor","events_imported":2,"total_input":10,"total_output":2})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'cursor' AND input_tokens = 0"), 1);
}

TEST(IngestUpload, ManualUploadsChooseTheParserByName) {
  UploadEnv u;
  TestServer server;
  // The source column names windsurf, and the stored row takes that value rather than the name of
  // the route.
  const std::string csv = "timestamp,model,input_tokens,output_tokens,source\n"
                          "2025-07-01 08:00:00,glm-4,10,20,windsurf\n";
  struct Case {
    const char* filename;
    std::string content;
    int imported;
  };
  // In the third case the bare number 4 is skipped and the three objects are kept, which gives 3.
  // The last case shows that an ending other than .csv is read as JSON and that a single object
  // will do.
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
    // The answer names the route's source even when the rows carry another one.
    EXPECT_EQ(body["source"], "manual") << c.filename;
    EXPECT_EQ(body["events_imported"], c.imported) << c.filename;
  }
  // One row from the CSV and one from notes.txt. The three array entries name no source and are
  // stored as manual, as the next check shows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'windsurf'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'manual'"), 3);
  EXPECT_TRUE(u.tmp_empty());
}

TEST(IngestUpload, AFailingParseWritesNothing) {
  UploadEnv u;
  TestServer server;
  // A failing upload must neither add events nor rebuild the summary.
  store_manual_event(0);

  // 700 valid lines come before the bad one, so a parser that stored events as it went could leave
  // rows behind and break the count below.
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
  // In order: a byte that never occurs in UTF-8, a token count given as the text "1.5", a UTF-8
  // lead byte without its continuation, a fractional count in the third CSV row, and a trailing
  // comma in a JSON array.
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
    // The one event is the one stored at the start, checked after each case so that a leftover is
    // tied to the upload that caused it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 1) << c.path << " " << c.filename;
  }
  // The stored event would have its own summary row after a rebuild, so an empty table shows that
  // none ran.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM daily_summary"), 0);
  EXPECT_TRUE(u.tmp_empty());
}

TEST(IngestUpload, RequestsWithoutTheFileField) {
  UploadEnv u;
  TestServer server;
  // The same answer is expected for a form without the field and for a body that is no form at
  // all.
  const Json missing = Json::parse(
      R"({"detail":[{"loc":["body","file"],"msg":"field required","type":"value_error.missing"}]})");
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
  // Has no summary row yet, so the row for 9 tokens checked at the end can only come from the
  // rebuild that follows the empty upload.
  store_manual_event(9);
  auto r = upload(server, "/api/ingest/claude", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"status":"ok","source":"claude","events_imported":0,"total_input":0,"total_output":0})");
  EXPECT_EQ(summary_rows(), Json::parse(R"([["2025-07-01","manual",9,0,0,1]])"));
}

}  // namespace
}  // namespace abacor::api
