#include "abacor/agent/catch_up.h"
#include "abacor/agent/resyncs.h"
#include "abacor/agent/scanner.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "abacor/ingest/claude_dedupe.h"
#include "abacor/ingest/skipped_files.h"
#include "abacor/store/connection.h"
#include "agent/scanner_fixture.h"
#include "support/store_queries.h"

namespace abacor::agent {
namespace {

namespace fs = std::filesystem;
using abacor::testing::LocalHome;
using abacor::testing::read_file;
using abacor::testing::scalar;
using abacor::testing::write_file;

// One Claude Code log entry reporting a model call.
struct Call {
  // Identifies the call: truth_of groups by this id alone.
  std::string message_id;
  // May differ between copies of one call, as when a sub-agent log replays it. truth_of therefore
  // ignores it.
  std::string request_id;
  int input = 0;
  int output = 0;
  bool sidechain = false;

  // Gives one complete entry including its newline, which counts: a line without one is treated as
  // still being written. The ids are pasted in without JSON escaping, so they must not contain
  // quotes or backslashes. Cutting this string with substr is how a half-written entry is made.
  std::string line() const {
    return R"({"type":"assistant","timestamp":"2026-12-01T10:00:00Z","sessionId":"s","isSidechain":)" +
           std::string(sidechain ? "true" : "false") + R"(,"requestId":")" + request_id +
           R"(","message":{"id":")" + message_id +
           R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":)" + std::to_string(input) +
           R"(,"output_tokens":)" + std::to_string(output) + "}}}\n";
  }
};

std::string lines_of(const std::vector<Call>& calls) {
  std::string out;
  for (const Call& c : calls) out += c.line();
  return out;
}

// What the vendor billed: per call (message id, joined by replays under
// another request id), the best entry seen in any file.
struct Truth {
  std::int64_t calls = 0;
  std::int64_t output = 0;
};

// Computes the expected totals without using the scanner's code, so that both would have to be
// wrong in the same way to agree. The order of files does not matter for the totals, because the
// best copy is chosen by comparing contents.
Truth truth_of(const std::vector<std::vector<Call>>& files) {
  std::map<std::string, Call> best;
  for (const auto& file : files) {
    for (const Call& c : file) {
      // emplace leaves an entry that is already there untouched, so on a repeat the iterator
      // points at the copy held so far.
      auto [it, fresh] = best.emplace(c.message_id, c);
      if (fresh) continue;
      const Call& held = it->second;
      // Main chain beats sidechain, then more output wins, then more input; on a full tie the held
      // copy stays. For m3, held from the main chain with output 5, a sidechain copy with output 7
      // differs in sidechain and held.sidechain is false, so it loses in spite of its larger
      // output.
      const bool better = c.sidechain != held.sidechain ? held.sidechain
                          : c.output != held.output   ? c.output > held.output
                                                      : c.input > held.input;
      if (better) it->second = c;
    }
  }
  Truth t;
  for (const auto& [id, c] : best) {
    ++t.calls;
    t.output += c.output;
  }
  return t;
}

// Compares row count and output sum over all Claude events, so a test using it must have put every
// stored Claude call into the truth.
void expect_store_matches(const Truth& t) {
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'claude'"), t.calls);
  EXPECT_EQ(scalar("SELECT COALESCE(SUM(output_tokens), 0) FROM events WHERE source = 'claude'"), t.output);
  // The rollups follow replacements in place.
  EXPECT_EQ(scalar("SELECT COALESCE(SUM(output_tokens), 0) FROM event_rollup WHERE source = 'claude'"), t.output);
}

// The last line read of a file, or -1 when the file has no row in agent_watch. That keeps "never
// read" apart from 0, which means read without producing anything.
std::int64_t position_of(const fs::path& path) {
  return scalar("SELECT COALESCE(MAX(last_line), -1) FROM agent_watch WHERE path = '" + path.string() + "'");
}

// Sets the modification time, by which scans order the logs, newest first. Files written one right
// after another could otherwise have times too close to rely on.
void set_age(const fs::path& path, int seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

class Scanner : public LocalHome {};

TEST_F(Scanner, ClaudeCallsAreCountedOnceAcrossFilesScansAndTheResync) {
  const std::vector<Call> first = {{"m1", "r1", 100, 1}, {"m1", "r1", 100, 1}, {"m2", "r2", 50, 30}};
  // The user message takes up a line but yields no event, and m1 is logged twice. Four lines
  // therefore give two events, while the position counts all four.
  write_file(projects() / "p" / "a.jsonl", R"({"type":"user","message":{"content":"hi"}})" "\n" + lines_of(first));
  auto r = scan_and_ingest();
  EXPECT_EQ(r.ingested, 2);
  expect_store_matches(truth_of({first}));
  // m1 is the only event with output 1. Its row id is kept to show later that the better copy was
  // written into the same row instead of a new one.
  const auto placeholder_id = scalar("SELECT id FROM events WHERE output_tokens = 1");

  // A resumed session copies m1 (now final) and m2; a sub-agent log replays
  // m3 under another request id with more output, which must not win over
  // the main chain.
  const std::vector<Call> resumed = {{"m2", "r2", 50, 30}, {"m1", "r1", 100, 80}, {"m3", "r3", 10, 5}};
  const std::vector<Call> sidechain = {{"m3", "r9", 10, 7, true}, {"m4", "r4", 1, 1, true}};
  write_file(projects() / "p" / "b.jsonl", lines_of(resumed));
  write_file(projects() / "p" / "sub" / "agent-1.jsonl", lines_of(sidechain));
  // Makes b.jsonl older than the sub-agent log, so the sidechain copy of m3 (output 7) is read
  // first and the main chain copy (output 5) has to replace it.
  set_age(projects() / "p" / "b.jsonl", 10);
  r = scan_and_ingest();
  // Only new calls are counted. The final copy of m1 replaces a stored row and adds nothing here.
  EXPECT_EQ(r.ingested, 2);  // m3 and m4
  const Truth truth = truth_of({first, resumed, sidechain});
  expect_store_matches(truth);
  EXPECT_EQ(scalar("SELECT output_tokens FROM events WHERE id = " + std::to_string(placeholder_id)), 80);

  // The resync re-reads every log from its first line without adding a
  // duplicate, and removes Claude events without tokens.
  Db db = get_db();
  // Inserted directly in SQL, so the row belongs to no log file and the resync cannot bring it
  // back after deleting it.
  db.exec(
      "INSERT INTO events (source, timestamp, event_type, input_tokens, output_tokens) "
      "VALUES ('claude', '2026-12-01', 'message', 0, 0)");
  const Json resync = resync_claude_real();
  EXPECT_EQ(resync["deleted_zero_token_events"], 1);
  EXPECT_EQ(resync["ingested"], 0);
  EXPECT_EQ(resync["pending_files"], 0);
  EXPECT_EQ(position_of(projects() / "p" / "a.jsonl"), 4);
  expect_store_matches(truth);
  // The resync stored the positions again after reading from the start, so all three logs count as
  // unchanged.
  EXPECT_EQ(scan_and_ingest().skipped_unchanged, 3);
}

TEST_F(Scanner, ACatchUpFindsTheCallsAScanStoredAndKeepsTheBestCopy) {
  const std::vector<Call> first = {{"m1", "r1", 100, 1}, {"m2", "r2", 50, 30}};
  write_file(projects() / "p" / "a.jsonl", lines_of(first));
  scan_and_ingest();
  const auto placeholder_id = scalar("SELECT id FROM events WHERE output_tokens = 1");
  // The catch-up reads the stored keys into its filters: copies of stored
  // calls, by key and by message id, must still be found.
  const std::vector<Call> resumed = {{"m2", "r2", 50, 30}, {"m1", "r1", 100, 80}, {"m3", "r3", 10, 5}};
  // The sidechain copy of m1 has the most output of all, 90, yet must lose to the main chain copy
  // with 80. Its request id r8 is new, so it can be matched to the stored call only by message id.
  const std::vector<Call> sidechain = {{"m3", "r9", 10, 7, true}, {"m1", "r8", 100, 90, true}, {"m4", "r4", 1, 1, true}};
  write_file(projects() / "p" / "b.jsonl", lines_of(resumed));
  write_file(projects() / "p" / "sub" / "agent-1.jsonl", lines_of(sidechain));
  const CatchUpProgress p = run_catch_up();
  // a.jsonl was fully read by the scan, so only the two new files count as done.
  EXPECT_EQ(p.files_done, 2);
  EXPECT_EQ(p.events_imported, 2);  // m3 and m4
  expect_store_matches(truth_of({first, resumed, sidechain}));
  EXPECT_EQ(scalar("SELECT output_tokens FROM events WHERE id = " + std::to_string(placeholder_id)), 80);
}

TEST_F(Scanner, AnUnfinishedLineWaitsAndAGrownFileIsReadFromWhereTheLastScanStopped) {
  const fs::path log = projects() / "p" / "a.jsonl";
  const std::vector<Call> calls = {{"m1", "r1", 1, 1}, {"m2", "r2", 2, 2}, {"m3", "r3", 3, 3}, {"m4", "r4", 4, 4},
                                   {"m5", "r5", 5, 5}};
  // The first 40 characters of the fourth entry, without a newline. The scan must take three
  // events and stop at position 3, leaving the fragment for later.
  const std::string half = calls[3].line().substr(0, 40);
  write_file(log, calls[0].line() + calls[1].line() + calls[2].line() + half);
  EXPECT_EQ(scan_and_ingest().ingested, 3);
  EXPECT_EQ(position_of(log), 3);

  // Damage the first line (same size): the first bytes changed, so the log
  // is read again from its first line; the damaged line is passed over and
  // the calls stored before are not counted again.
  std::string text = read_file(log);
  // Starts at 1 and overwrites 19 bytes in place, so the newline positions and the stored offset
  // remain valid.
  for (std::size_t i = 1; i < 20; ++i) text[i] = '\xff';
  // Appends the rest of the fourth entry and a whole fifth one: two new events, and the position
  // goes from 3 to 5.
  text += calls[3].line().substr(40) + calls[4].line();
  write_file(log, text);
  EXPECT_EQ(scan_and_ingest().ingested, 2);
  EXPECT_EQ(position_of(log), 5);

  // Truncated below the stored size: read again from the first line.
  write_file(log, Call{"m9", "r9", 9, 9}.line());
  EXPECT_EQ(scan_and_ingest().ingested, 1);
  EXPECT_EQ(position_of(log), 1);
  // Five events from before the truncation plus m9. Reading the file from the start again does not
  // remove what its earlier contents produced.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 6);
}

TEST_F(Scanner, GlobalCursorDatabaseFirstThenNewestLogsAndUnchangedFilesAreNeverOpened) {
  for (int i = 0; i < 20; ++i) {
    const fs::path log = projects() / ("s" + std::to_string(i) + ".jsonl");
    write_file(log, Call{"m" + std::to_string(i), "r", 1, 1}.line());
    set_age(log, 100 + i);  // s0 is the newest
  }
  fs::create_directories(global_vscdb().parent_path());
  {
    SQLite::Database db(global_vscdb(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  }
  // Older than every log (100 to 119 seconds), so sorting by age alone would put the database last
  // and leave it pending.
  set_age(global_vscdb(), 5000);
  auto r = scan_and_ingest();
  // Of 21 candidates this scan reads 15, the database and the 14 newest logs, which leaves s14 to
  // s19 with no position.
  EXPECT_EQ(r.pending_files, 6);
  EXPECT_EQ(r.ingested, 14);
  EXPECT_EQ(position_of(global_vscdb()), 0);  // read, nothing produced
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(position_of(projects() / ("s" + std::to_string(i) + ".jsonl")), i < 14 ? 1 : -1) << i;
  }

  r = scan_and_ingest();
  EXPECT_EQ(r.ingested, 6);
  EXPECT_EQ(r.pending_files, 0);
  EXPECT_EQ(r.skipped_unchanged, 14);

  // Same size and modification time: skipped without being opened (its
  // bytes are no longer even UTF-8). The database at position 0 is read again.
  const fs::path log = projects() / "s3.jsonl";
  const auto mtime = fs::last_write_time(log);
  // The size is taken before the file is rewritten, so the new contents have the same length. The
  // old modification time is put back afterwards, since either difference would have the file read
  // again.
  write_file(log, std::string(fs::file_size(log), '\xff'));
  fs::last_write_time(log, mtime);
  r = scan_and_ingest();
  EXPECT_EQ(r.skipped_unchanged, 20);
  EXPECT_EQ(r.ingested, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_watch"), 21);
}

// A log replaced by another one (same size or larger) or rewritten keeps
// its stored position only while its first bytes are those read: a
// replacement of the same size was never read again, and a larger one was
// read from the middle of a line. The call keys keep the calls stored
// before from being counted again.
TEST_F(Scanner, ALogWhoseFirstBytesChangedIsReadAgainFromItsStartAndCountedOnce) {
  struct Case {
    const char* what;
    std::vector<Call> after;
    std::int64_t ingested;
  };
  const std::vector<Call> before = {{"m1", "r1", 1, 1}, {"m2", "r2", 2, 2}};
  const Case cases[] = {
      {"another log of the same size", {{"m7", "r7", 1, 1}, {"m8", "r8", 2, 2}}, 2},
      {"a larger one", {{"m7", "r7", 1, 1}, {"m8", "r8", 2, 2}, {"m9", "r9", 3, 3}}, 3},
      {"the same calls after a new first one", {{"m0", "r0", 1, 1}, {"m1", "r1", 1, 1}, {"m2", "r2", 2, 2}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path log = projects() / "p" / (std::string(c.what) + ".jsonl");
    write_file(log, lines_of(before));
    set_age(log, 100);
    const std::int64_t stored = scalar("SELECT COUNT(*) FROM events");
    EXPECT_EQ(scan_and_ingest().ingested, 2);
    write_file(log, lines_of(c.after));
    EXPECT_EQ(scan_and_ingest().ingested, c.ingested);
    EXPECT_EQ(position_of(log), static_cast<std::int64_t>(c.after.size()));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), stored + 2 + c.ingested);
    EXPECT_EQ(scan_and_ingest().ingested, 0);
    fs::remove(log);
    get_db().exec("DELETE FROM events; DELETE FROM claude_calls");
  }
}

// The Cursor usage log has no call ids: each line is stored under a key of
// its own, so that a log rewritten with 9 of its 10 lines (19 events) or
// rotated and grown again stores each line once; lines that left the log
// stay stored, and identical lines are as many events as the log holds.
TEST_F(Scanner, AUsageLogReadAgainStoresEachLineOnce) {
  const fs::path log = home() / ".cursor" / "usage.jsonl";
  const auto line = [](int i) {
    return R"({"usage":{"input_tokens":)" + std::to_string(10 + i) +
           R"(,"output_tokens":5},"model":"gpt-4o","timestamp":"2026-12-01T00:00:)" + std::to_string(10 + i) + "Z\"}\n";
  };
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += line(i);
  write_file(log, ten);
  set_age(log, 100);
  EXPECT_EQ(scan_and_ingest().ingested, 10);
  write_file(log, ten.substr(line(0).size()));  // the first line rotated away
  EXPECT_EQ(scan_and_ingest().ingested, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'cursor'"), 10);
  // All ten again, then two identical new lines: each of those counts.
  write_file(log, ten + line(10) + " " + line(10));
  EXPECT_EQ(scan_and_ingest().ingested, 2);
  write_file(log, ten + line(10) + line(10));
  EXPECT_EQ(scan_and_ingest().ingested, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'cursor'"), 12);
  EXPECT_EQ(scalar("SELECT SUM(input_tokens) FROM events WHERE source = 'cursor'"), 10 * 10 + 45 + 2 * 20);
}

TEST_F(Scanner, UsageLogAndContinueDataAndACappedFileStaysACandidate) {
  Json summary = watch_summary();
  EXPECT_EQ(summary["total"], 1);  // the missing Cursor usage log
  EXPECT_EQ(summary["online"], 0);

  // Four lines, two events: the first two give their usage under different key names, the third
  // has only zero counts and the fourth is not an object.
  write_file(home() / ".cursor" / "usage.jsonl",
             R"({"usage":{"input_tokens":10,"output_tokens":5},"model":"gpt-4o","timestamp":"2026-12-01T00:00:00Z"})" "\n"
             R"({"tokenUsage":{"inputTokens":3,"outputTokens":4},"modelName":"m","composerId":"c"})" "\n"
             R"({"usage":{"input_tokens":0,"output_tokens":0}})" "\n" "[1,2]\n");
  std::string dev;
  // More lines than a scan takes from this file. The first scan imports 2500, the second the
  // remaining 500, and only the third counts the file as unchanged.
  for (int i = 0; i < 3000; ++i) dev += R"({"promptTokens":2,"generatedTokens":1})" "\n";
  write_file(home() / ".continue" / "dev_data" / "0.2.0" / "tokensGenerated.jsonl", dev);

  EXPECT_EQ(watch_summary()["online"], 0);  // cached
  auto r = scan_and_ingest();
  EXPECT_EQ(r.ingested, 2 + 2500);
  EXPECT_EQ(watch_summary()["online"], 2);  // the scan emptied the cache
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'cursor'"), 2);
  EXPECT_EQ(scalar("SELECT input_tokens + output_tokens FROM events WHERE session_id = 'c'"), 7);

  r = scan_and_ingest();  // the capped file did not change but is read on
  EXPECT_EQ(r.ingested, 500);
  EXPECT_EQ(r.skipped_unchanged, 1);
  r = scan_and_ingest();
  EXPECT_EQ(r.ingested, 0);
  EXPECT_EQ(r.skipped_unchanged, 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'continue'"), 3000);
}

TEST_F(Scanner, AnUnreadableFileIsNotedWithItsReasonAndTheOthersAreRead) {
  const fs::path good = projects() / "good.jsonl";
  write_file(good, Call{"m1", "r1", 1, 1}.line());
  // A state database that is no database: its reader throws for the file.
  write_file(global_vscdb(), std::string(4096, 'x'));
  const ScanResult first = scan_and_ingest();
  EXPECT_EQ(first.unreadable_files, 1);
  EXPECT_EQ(first.ingested, 1);
  EXPECT_EQ(position_of(good), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_watch WHERE path LIKE '%state.vscdb'"), 0);
  Db db = get_db();
  const std::string reason = abacor::testing::rows_text(
      db, "SELECT detail FROM ingest_skips WHERE reason = 'unreadable' AND source = 'cursor'");
  EXPECT_NE(reason.find("Cursor 状态库无法打开"), std::string::npos) << reason;

  // Unchanged, it is tried again (after the others) and fails again.
  EXPECT_EQ(scan_and_ingest().unreadable_files, 1);

  // Once it reads, its mark goes.
  fs::remove(global_vscdb());
  {
    SQLite::Database db(global_vscdb().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  }
  EXPECT_EQ(scan_and_ingest().unreadable_files, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingest_skips"), 0);
}

TEST_F(Scanner, ABadLineIsSkippedAndNotedOnceAndTheRestOfTheFileIsStored) {
  const fs::path log = projects() / "p" / "s.jsonl";
  write_file(log, Call{"m1", "r1", 1, 1}.line() + "\xff\xfe not text\n" + Call{"m2", "r2", 1, 1}.line());
  const ScanResult first = scan_and_ingest();
  EXPECT_EQ(first.ingested, 2);
  EXPECT_EQ(first.unreadable_files, 0);
  Db db = get_db();
  EXPECT_EQ(abacor::testing::rows_text(db, "SELECT source, kind, reason, lines, first_line FROM ingest_skips"),
            "claude|claude_session|not_utf8|1|2|\n");

  // New lines after it: read from the stored position, the note stays as it was.
  std::ofstream(log, std::ios::app) << Call{"m3", "r3", 1, 1}.line();
  EXPECT_EQ(scan_and_ingest().ingested, 1);
  EXPECT_EQ(scalar("SELECT lines FROM ingest_skips"), 1);
  // Read again from its first line: the file's notes are replaced, not added to.
  resync_claude_real();
  EXPECT_EQ(scalar("SELECT lines FROM ingest_skips"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 3);

  const Json report = ingest::skipped_report();
  EXPECT_EQ(report["total_lines"], 1);
  EXPECT_EQ(report["sources"][0]["label"], "Claude Code");
  EXPECT_EQ(report["sources"][0]["items"][0]["reason_text"], "不是有效的 UTF-8 文本");
}

TEST_F(Scanner, ALastLineWithoutLineEndIsReadWhenWholeAndWaitsWhileBeingWritten) {
  const fs::path ended = projects() / "ended.jsonl";
  const fs::path writing = projects() / "writing.jsonl";
  std::string last = Call{"m2", "r2", 1, 1}.line();
  last.pop_back();  // the session ended without a final line end
  write_file(ended, Call{"m1", "r1", 1, 1}.line() + last);
  const std::string partial = Call{"m4", "r4", 1, 1}.line();
  write_file(writing, Call{"m3", "r3", 1, 1}.line() + partial.substr(0, 40));
  EXPECT_EQ(scan_and_ingest().ingested, 3);
  EXPECT_EQ(position_of(ended), 2);
  EXPECT_EQ(position_of(writing), 1);

  // The session resumes: a line end, then a new call. Nothing is read twice.
  std::ofstream(ended, std::ios::app) << "\n" << Call{"m5", "r5", 1, 1}.line();
  std::ofstream(writing, std::ios::app) << partial.substr(40);
  EXPECT_EQ(scan_and_ingest().ingested, 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingest_skips"), 0);
}

TEST_F(Scanner, ASubAgentsCallsCountFromTheParentAndOnceWhenItsOwnLogAppears) {
  const fs::path fixtures = fs::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures" / "claude" / "subagent";
  const std::string session = "4f1c2a9e-7d3b-4e51-9a0c-2b6d8e1f3a77";
  fs::create_directories(projects() / "shop");
  fs::copy_file(fixtures / (session + ".jsonl"), projects() / "shop" / (session + ".jsonl"));
  // The main call and the sub-agent's two calls, read from progress lines.
  EXPECT_EQ(scan_and_ingest().ingested, 3);
  const std::int64_t output = scalar("SELECT SUM(output_tokens) FROM events");

  // The sub-agent's own log, read later, holds the same two calls.
  fs::create_directories(projects() / "shop" / session / "subagents");
  fs::copy_file(fixtures / session / "subagents" / "agent-a2898e3.jsonl",
                projects() / "shop" / session / "subagents" / "agent-a2898e3.jsonl");
  EXPECT_EQ(scan_and_ingest().ingested, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 3);
  EXPECT_EQ(scalar("SELECT SUM(output_tokens) FROM events"), output);
}

TEST_F(Scanner, ScansAndResyncsNeverOverlap) {
  std::string log;
  for (int i = 0; i < 3000; ++i) {
    // Identical entries without ids, each counting as its own event. A line read twice by
    // overlapping scans would push the total above 3000.
    log += R"({"usage":{"input_tokens":1,"output_tokens":1},"timestamp":"2026-12-01T00:00:00Z"})" "\n";
  }
  write_file(home() / ".cursor" / "usage.jsonl", log);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([] { scan_and_ingest(); });
  threads.emplace_back([] { resync_claude_real(); });
  threads.emplace_back([] { resync_continue_real(); });
  // All threads must have finished before the count, or it could catch a scan half way.
  for (auto& t : threads) t.join();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'cursor'"), 3000);
}

// Windows paths match with either separator and in any letter case, and macOS paths in any letter
// case. On freedesktop the match is exact and a backslash is not a separator. The platform is
// passed in, so all three forms are checked on whichever system runs the test.
TEST(ScannerPaths, ClaudeProjectsInEachPlatformsPathForm) {
  struct Case {
    const char* path;
    Platform platform;
    bool under;
  } cases[] = {
      {R"(C:\Users\a\.claude\projects\x\s.jsonl)", Platform::windows, true},
      {R"(C:\Users\a\.Claude\Projects\x\s.jsonl)", Platform::windows, true},
      {"C:/Users/a/.claude/projects/x/s.jsonl", Platform::windows, true},
      {"/home/a/.claude/projects/x/s.jsonl", Platform::freedesktop, true},
      {"/home/a/.Claude/projects/x/s.jsonl", Platform::freedesktop, false},
      {R"(/home/a/.claude\projects/s.jsonl)", Platform::freedesktop, false},
      {"/Users/a/.Claude/Projects/s.jsonl", Platform::macos, true},
      {"/home/a/.claude/history.jsonl", Platform::freedesktop, false},
      {"/home/a/.cursor/usage.jsonl", Platform::freedesktop, false},
  };
  for (const Case& c : cases) EXPECT_EQ(under_claude_projects(c.path, c.platform), c.under) << c.path;
}

}  // namespace
}  // namespace abacor::agent
