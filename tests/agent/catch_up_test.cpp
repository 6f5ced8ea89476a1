// The catch-up import over a generated home: the same store as repeated
// scans, progress that grows to its totals, scans that wait for it, and a
// real `abacor import` killed half-way and run again.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "abacor/agent/claude_calls.h"
#include "abacor/agent/catch_up.h"
#include "abacor/agent/scanner.h"
#include "abacor/ingest/event_store.h"
#include "abacor/paths.h"
#include "abacor/store/connection.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/schema.h"
#include "agent/scanner_fixture.h"
#include "support/import_process.h"
#include "support/store_queries.h"

namespace abacor::agent {
namespace {

namespace fs = std::filesystem;
using abacor::testing::LocalHome;
using abacor::testing::run_import;
using abacor::testing::write_file;

// Claude Code lines: call `id` with its usage; `pad` bytes of prompt text
// in a line without usage before it, as real logs carry.
std::string call(int id, int input, int output, std::size_t pad = 0) {
  std::string out;
  if (pad > 0) {
    out += R"({"type":"user","timestamp":"2026-12-01T09:59:00Z","message":{"content":")" +
           std::string(pad, 'x') + "\"}}\n";
  }
  out += R"({"type":"assistant","timestamp":"2026-12-0)" + std::to_string(1 + id % 9) +
         R"(T10:00:00Z","sessionId":"s","requestId":"r)" + std::to_string(id) +
         R"(","message":{"id":"m)" + std::to_string(id) +
         R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":)" + std::to_string(output) + "}}}\n";
  return out;
}

// A subagent's replay of call `id` under another request id: found by its
// message id, never counted twice.
std::string sidechain_replay(int id, int input, int output) {
  return R"({"type":"assistant","isSidechain":true,"timestamp":"2026-12-01T11:00:00Z","sessionId":"s",)"
         R"("requestId":"replay)" + std::to_string(id) + R"(","message":{"id":"m)" + std::to_string(id) +
         R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":)" + std::to_string(output) + "}}}\n";
}

// `files` session logs of `calls` calls; every fifth file repeats the calls
// of the one before it (a resumed session), with more output, and every
// seventh replays the first calls of the one before it in a sidechain.
void write_tree(const fs::path& projects, int files, int calls, std::size_t pad = 0) {
  for (int f = 0; f < files; ++f) {
    const int base = (f % 5 == 4 ? f - 1 : f) * calls;
    std::string text;
    if (f % 7 == 6) {
      for (int c = 0; c < 3; ++c) text += sidechain_replay((f - 1) * calls + c, 100 + c, 10 + c);
    }
    for (int c = 0; c < calls; ++c) text += call(base + c, 100 + c, f % 5 == 4 ? 50 : 10, pad);
    write_file(projects / ("p" + std::to_string(f % 7)) / ("s" + std::to_string(f) + ".jsonl"), text);
  }
}

// What a store holds, for comparing two of them.
struct Totals {
  std::int64_t events = 0, input = 0, output = 0, calls = 0;
  std::string positions;  // path=line@offset per watched file, ordered
  std::string call_indexes;  // a large import drops some and builds them again
  bool operator==(const Totals&) const = default;
  friend void PrintTo(const Totals& t, std::ostream* os) {
    *os << t.events << " events, " << t.input << " in, " << t.output << " out, " << t.calls << " calls\n"
        << t.call_indexes << t.positions;
  }
};

Totals totals() {
  Db db = get_db();
  Totals t;
  SQLite::Statement q(db, "SELECT COUNT(*), SUM(input_tokens), SUM(output_tokens) FROM events");
  q.executeStep();
  t.events = q.getColumn(0).getInt64();
  t.input = q.getColumn(1).getInt64();
  t.output = q.getColumn(2).getInt64();
  t.calls = abacor::testing::scalar(db, "SELECT COUNT(*) FROM claude_calls");
  SQLite::Statement w(db,
                      "SELECT w.path || '=' || w.last_line || '@' || IFNULL(o.byte_offset, '-') "
                      "FROM agent_watch w LEFT JOIN agent_watch_offsets o ON o.path = w.path "
                      "ORDER BY w.path");
  while (w.executeStep()) t.positions += w.getColumn(0).getString() + "\n";
  SQLite::Statement i(db, "SELECT name || ' ' || \"unique\" FROM pragma_index_list('claude_calls') ORDER BY name");
  while (i.executeStep()) t.call_indexes += i.getColumn(0).getString() + "\n";
  return t;
}

class CatchUp : public LocalHome {
 protected:
  // Switches to another empty store in the same home.
  void use_store(const std::string& name) {
    env_.set("ABACOR_DATA_DIR", (env_.dir() / name).string());
    init_db();
  }
  Totals by_scans() {
    use_store("scanned");
    while (scan_and_ingest().pending_files > 0) {
    }
    return totals();
  }
};

TEST_F(CatchUp, StoresWhatRepeatedScansStoreWithProgressToItsTotals) {
  write_tree(projects(), 40, 25);
  // Logs larger than one piece handed from a parser to the writer (1000
  // calls), one of them resumed in another: both read while the small ones
  // go by.
  std::string big, resumed;
  for (int c = 0; c < 2600; ++c) {
    big += call(100000 + c, 5, 1);
    resumed += call(100000 + c, 5, c % 3 == 0 ? 9 : 1);
  }
  // The final entry of the first call comes long after it: the catch-up has
  // stored the first one by then and replaces it.
  big += call(100000, 5, 50);
  write_file(projects() / "big" / "a.jsonl", big);
  write_file(projects() / "big" / "b.jsonl", resumed);
  const Totals expected = by_scans();
  // 8 of 40 files repeat their neighbour; 4 replay 3 calls each under keys
  // of their own (those of file 19, a repeat, are calls never seen before),
  // and file 34 replays calls it holds itself: one key each.
  ASSERT_EQ(expected.calls, 32 * 25 + 2600 + 4 * 3);

  use_store("caught-up");
  std::vector<CatchUpProgress> seen;
  const CatchUpProgress last = run_catch_up({}, [&](const CatchUpProgress& p) { seen.push_back(p); });
  EXPECT_EQ(totals(), expected);
  EXPECT_EQ(last.state, "done");
  EXPECT_EQ(last.files_total, 42);
  EXPECT_EQ(last.files_done, 42);
  EXPECT_EQ(last.bytes_done, last.bytes_total);
  EXPECT_EQ(last.events_imported, expected.events);
  // The start, then once per committed group of files, up to the totals.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().files_done, 0);
  EXPECT_EQ(seen.front().files_total, 42);
  EXPECT_EQ(seen.back().files_done, 42);
  EXPECT_EQ(seen.back().bytes_done, last.bytes_total);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].files_done, seen[i - 1].files_done);
    EXPECT_GT(seen[i].bytes_done, seen[i - 1].bytes_done);
    EXPECT_GE(seen[i].events_imported, seen[i - 1].events_imported);
  }
  EXPECT_EQ(catch_up_progress().to_json()["state"], "done");

  // Nothing new: nothing read, nothing stored.
  const CatchUpProgress again = run_catch_up();
  EXPECT_EQ(again.files_total, 0);
  EXPECT_EQ(again.events_imported, 0);
  EXPECT_EQ(totals(), expected);

  // Grown files resume at their stored positions, as a scan does.
  write_file(projects() / "p0" / "s0.jsonl", [] {
    std::string text;
    for (int c = 0; c < 25; ++c) text += call(c, 100 + c, 10);
    return text + call(900000, 7, 7);
  }());
  const CatchUpProgress grown = run_catch_up();
  EXPECT_EQ(grown.files_total, 1);
  EXPECT_EQ(grown.events_imported, 1);
  EXPECT_LT(grown.bytes_total, 1000);  // only the new line is read
}

TEST_F(CatchUp, StoppedCatchUpKeepsWholeFilesAndItsIndexesAndResumesExactly) {
  // More files than one group holds, and logs of several pieces among them.
  write_tree(projects(), 150, 20);
  for (const char* name : {"a", "b", "c"}) {
    std::string text;
    for (int c = 0; c < 2500; ++c) text += call(200000 + c + 10000 * (name[0] - 'a'), 5, 1);
    write_file(projects() / "big" / (std::string(name) + ".jsonl"), text);
  }
  const Totals expected = by_scans();

  use_store("stopped");
  std::stop_source stop;
  const CatchUpProgress stopped = run_catch_up(stop.get_token(), [&](const CatchUpProgress& p) {
    if (p.files_done > 0) stop.request_stop();
  });
  EXPECT_EQ(stopped.state, "idle");
  EXPECT_GT(stopped.files_done, 0);
  EXPECT_LT(stopped.files_done, stopped.files_total);
  const Totals partial = totals();
  EXPECT_EQ(partial.call_indexes, expected.call_indexes);
  EXPECT_EQ(abacor::testing::scalar("SELECT COUNT(*) FROM agent_watch"), stopped.files_done);
  EXPECT_LT(partial.events, expected.events);

  const CatchUpProgress rest = run_catch_up();
  EXPECT_EQ(rest.state, "done");
  EXPECT_EQ(rest.files_total, 153 - stopped.files_done);
  EXPECT_EQ(totals(), expected);
}

// A call key stored twice while its unique index was dropped (another
// process importing the same new logs at once): building the index again
// keeps the first row of each key, at the end of a bulk import and at the
// store's next start alike, and the second copy's event goes with its row
// (the rows went and 3,000 events counted twice stayed).
TEST_F(CatchUp, CallKeysStoredTwiceWhileTheirIndexWasDroppedKeepTheirFirstRow) {
  const auto events = [](Db& db) {
    std::string out;
    SQLite::Statement q(db, "SELECT id FROM events ORDER BY id");
    while (q.executeStep()) out += q.getColumn(0).getString() + " ";
    ensure_event_rollup(db);
    return out + "/ " + std::to_string(abacor::testing::scalar(db, "SELECT SUM(events) FROM event_rollup"));
  };
  const auto rows = [](Db& db) {
    std::string out;
    SQLite::Statement q(db, "SELECT call_key || '=' || event_id FROM claude_calls ORDER BY rowid");
    while (q.executeStep()) out += q.getColumn(0).getString() + " ";
    return out;
  };
  const auto key_index = [](Db& db) {
    return abacor::testing::scalar(db, "SELECT COUNT(*) FROM pragma_index_list('claude_calls') "
                                       "WHERE name = 'idx_claude_calls_key' AND \"unique\" = 1");
  };
  Db db = get_db();
  std::vector<ingest::UsageEvent> five(5);
  for (ingest::UsageEvent& e : five) {
    e.source = "claude";
    e.timestamp = "2026-12-01T10:00:00Z";
    e.event_type = "assistant";
    e.input_tokens = 10;
  }
  ingest::insert_events(five);
  db.exec("INSERT INTO claude_calls (call_key, message_id, event_id) VALUES ('k1', 'm1', 1), ('k2', '', 2)");
  {
    ClaudeCallStore calls(db);
    calls.begin_bulk(100000);
    EXPECT_EQ(key_index(db), 0);
    Db other = get_db();
    other.exec("INSERT INTO claude_calls (call_key, message_id, event_id) VALUES ('k1', 'm1', 3), ('k3', '', 4)");
    calls.end_bulk();
  }
  EXPECT_EQ(rows(db), "k1=1 k2=2 k3=4 ");
  EXPECT_EQ(key_index(db), 1);
  EXPECT_EQ(events(db), "1 2 4 5 / 4");

  // Killed while the index was dropped: the next start builds it.
  db.exec("DROP INDEX idx_claude_calls_key; INSERT INTO claude_calls (call_key, event_id) VALUES ('k2', 5)");
  init_db();
  EXPECT_EQ(rows(db), "k1=1 k2=2 k3=4 ");
  EXPECT_EQ(key_index(db), 1);
  EXPECT_EQ(events(db), "1 2 4 / 3");
}

// A lookup that leaves its statement on a row keeps the writer's read
// snapshot open past every commit, and no checkpoint copies the WAL beyond
// it: a catch-up of a million logs grew an 11 GB WAL. Known keys are looked
// up with the indexes in place and in bulk mode alike.
TEST_F(CatchUp, CallLookupsLeaveNoStatementHoldingTheWritersSnapshot) {
  const auto entries = [](int first, int count) {
    std::vector<ingest::ClaudeEntry> out;
    for (int i = first; i < first + count; ++i) {
      ingest::ClaudeEntry e;
      e.event.source = "claude";
      e.event.timestamp = "2026-12-01T10:00:00Z";
      e.event.event_type = "assistant";
      e.event.input_tokens = 10;
      e.call.key = "k" + std::to_string(i);
      e.call.message_id = "m" + std::to_string(i);
      out.push_back(std::move(e));
    }
    return out;
  };
  const auto busy = [](Db& db) {
    std::string out;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db.getHandle(), nullptr); st; st = sqlite3_next_stmt(db.getHandle(), st)) {
      if (sqlite3_stmt_busy(st)) out += std::string(sqlite3_sql(st)) + "\n";
    }
    return out;
  };
  Db db = get_db();
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "indexed");
    ClaudeCallStore calls(db);
    if (bulk) calls.begin_bulk(100000);
    for (int round = 0; round < 2; ++round) {  // the second finds every key stored
      WriteTransaction tx(db);
      ingest::EventWriter writer(db, true);
      auto batch = entries(bulk ? 100 : 0, 50);
      calls.store(writer, batch);
      tx.commit();
      EXPECT_EQ(busy(db), "");
    }
  }
}

TEST_F(CatchUp, ScanRequestedDuringACatchUpWaitsForIt) {
  write_tree(projects(), 20, 5);
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  std::thread importer([&] {
    run_catch_up({}, [&](const CatchUpProgress&) {
      if (!first) return;
      first = false;
      started.set_value();
      released.wait();
    });
  });
  started.get_future().wait();
  auto scan = std::async(std::launch::async, [] { return scan_and_ingest(); });
  EXPECT_EQ(scan.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  importer.join();
  const ScanResult r = scan.get();
  EXPECT_EQ(r.ingested, 0);
  EXPECT_EQ(r.pending_files, 0);
  EXPECT_EQ(r.skipped_unchanged, 20);
}

TEST_F(CatchUp, ImportKilledHalfWayResumesWithExactTotals) {
  // Enough files that the kill after the first group's commit comes well
  // before the last one.
  constexpr int files = 360;
  write_tree(projects(), files, 40, 2000);
  const Totals expected = by_scans();
  use_store("imported");
  ASSERT_EQ(run_import(30), -9);
  // The first import into the empty store wrote with a rollback journal:
  // killed, it leaves the store in that mode (byte 18 of the header), and
  // the next connection rolls its open transaction back.
  {
    std::ifstream in(db_path(), std::ios::binary);
    char header[20] = {};
    in.read(header, sizeof header);
    EXPECT_EQ(header[18], 1);
  }
  {
    Db db = get_db();
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }
  const Totals partial = totals();
  EXPECT_GT(partial.events, 0);
  EXPECT_LT(partial.events, expected.events);
  const std::int64_t stored_files = abacor::testing::scalar("SELECT COUNT(*) FROM agent_watch");
  std::string output;
  ASSERT_EQ(run_import(-1, &output), 0);
  EXPECT_EQ(totals(), expected);
  const std::string done = "导入完成：" + std::to_string(files - stored_files) + " 个文件";
  EXPECT_NE(output.find(done), std::string::npos) << output;
}

}  // namespace
}  // namespace abacor::agent
