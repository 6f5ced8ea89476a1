// The first import of a generated 1 GB Claude Code tree (claude_corpus.h)
// next to its floor: in alternating rounds, a real `abacor import` into an
// empty data folder, then the floor writer storing the same rows, then (when
// fetched) the peer ccusage reading the tree. The floor writer is the least
// any SQLite writer needs for the rows the store keeps of the tree: the
// events, their call keys and cache tokens, already in memory, written into
// a fresh file with the store's tables and indexes, 50 rows per INSERT, in
// one durable rollback-journal transaction (the call key indexes built at
// the end, as the import does), timed from open to close. Prints medians,
// the ratio to the floor (goal 1.3) and to the peer, the peak resident
// memory of the import (goal 128 MB), its totals against the generator's
// (goal exact) and a second import with nothing new (goal 50 ms). Run it on
// all cores and pinned: `taskset -c 0,1 build/bench/bench_first_import`;
// the children inherit the pinning.
//
// Then the same for an upload of a tree as one file (bench_catch_up's) to a
// real service: its time from request to answer beside the floor writer
// storing the upload's rows.
//
//   bench_first_import [SIZE_MB [ROUNDS [UPLOAD_MB]]]     (default 1024 5 200; UPLOAD_MB 0: none)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "abacor/agent/catch_up.h"
#include "abacor/util/process.h"
#include "bench_process.h"
#include "claude_corpus.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t SEED = 20250701;  // the tree of bench_catch_up
constexpr int ROWS_PER_INSERT = 50;

using abacor::bench::ChildRun;
using abacor::bench::run_child;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A column value as the store holds it: text, an integer, or null.
struct Value {
  bool null = true;
  std::int64_t number = 0;
  std::string text;
  bool is_text = false;
};

Value column(SQLite::Statement& q, int i) {
  Value v;
  const SQLite::Column c = q.getColumn(i);
  if (c.isNull()) return v;
  v.null = false;
  if (c.isInteger()) {
    v.number = c.getInt64();
  } else {
    v.is_text = true;
    v.text = c.getString();
  }
  return v;
}

void bind(sqlite3_stmt* q, int i, const Value& v) {
  if (v.null) {
    sqlite3_bind_null(q, i);
  } else if (v.is_text) {
    sqlite3_bind_text(q, i, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_int64(q, i, v.number);
  }
}

// The rows the store keeps of a tree, and the SQL of their tables.
struct Rows {
  std::vector<std::vector<Value>> events, calls, cache;  // without the ids they are given
  std::vector<std::string> tables, indexes_before, indexes_after;
};

constexpr const char* EVENT_COLUMNS =
    "source, timestamp, event_type, model, input_tokens, output_tokens, cache_hit, raw_json, session_id, "
    "project, data_origin";
constexpr const char* CACHE_COLUMNS =
    "cache_read_tokens, cache_creation_tokens, cache_write_5m_tokens, cache_write_1h_tokens";

// Event k's call and cache rows refer to it by its position: the floor
// writer gives it the id k + 1, as a fresh table does.
Rows load_rows(const fs::path& store) {
  Rows r;
  SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
  SQLite::Statement schema(db,
                           "SELECT type, name, sql FROM sqlite_master WHERE tbl_name IN "
                           "('events', 'claude_calls', 'claude_cache_tokens') AND type IN ('table', 'index') "
                           "AND sql IS NOT NULL ORDER BY rowid");
  while (schema.executeStep()) {
    const std::string type = schema.getColumn(0).getString(), name = schema.getColumn(1).getString();
    const std::string sql = schema.getColumn(2).getString();
    if (type == "table") {
      r.tables.push_back(sql);
    } else if (name == "idx_claude_calls_key" || name == "idx_claude_calls_message") {
      r.indexes_after.push_back(sql);
    } else {
      r.indexes_before.push_back(sql);
    }
  }
  SQLite::Statement q(db,
                      "SELECT e.source, e.timestamp, e.event_type, e.model, e.input_tokens, e.output_tokens, "
                      "e.cache_hit, e.raw_json, e.session_id, e.project, e.data_origin, "
                      "c.rowid, c.call_key, c.message_id, c.sidechain, c.output_tokens, c.token_sum, "
                      "t.event_id, t.cache_read_tokens, t.cache_creation_tokens, t.cache_write_5m_tokens, "
                      "t.cache_write_1h_tokens FROM events e LEFT JOIN claude_calls c ON c.event_id = e.id "
                      "LEFT JOIN claude_cache_tokens t ON t.event_id = e.id ORDER BY e.id");
  std::int64_t position = 0;
  while (q.executeStep()) {
    ++position;
    std::vector<Value> e;
    for (int i = 0; i < 11; ++i) e.push_back(column(q, i));
    r.events.push_back(std::move(e));
    Value id;
    id.null = false;
    id.number = position;
    if (!q.getColumn(11).isNull()) {
      std::vector<Value> c{column(q, 12), column(q, 13), id};
      for (int i = 14; i < 17; ++i) c.push_back(column(q, i));
      r.calls.push_back(std::move(c));
    }
    if (!q.getColumn(17).isNull()) {
      std::vector<Value> t{id};
      for (int i = 18; i < 22; ++i) t.push_back(column(q, i));
      r.cache.push_back(std::move(t));
    }
  }
  return r;
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& head, int columns, int rows) {
  std::string sql = head + " VALUES ";
  for (int k = 0; k < rows; ++k) {
    sql += k ? ", (" : "(";
    for (int i = 0; i < columns; ++i) sql += i ? ", ?" : "?";
    sql += ")";
  }
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  return q;
}

// Writes `rows` through multi-row INSERTs of ROWS_PER_INSERT rows, the rest
// one by one.
void write_all(sqlite3* db, const std::string& head, const std::vector<std::vector<Value>>& rows) {
  if (rows.empty()) return;
  const int columns = static_cast<int>(rows.front().size());
  sqlite3_stmt* many = prepare(db, head, columns, ROWS_PER_INSERT);
  sqlite3_stmt* one = prepare(db, head, columns, 1);
  std::size_t i = 0;
  const auto run = [&](sqlite3_stmt* q) {
    if (sqlite3_step(q) != SQLITE_DONE) {
      std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(q);
  };
  for (; i + ROWS_PER_INSERT <= rows.size(); i += ROWS_PER_INSERT) {
    for (int k = 0; k < ROWS_PER_INSERT; ++k) {
      for (int c = 0; c < columns; ++c) bind(many, k * columns + c + 1, rows[i + k][c]);
    }
    run(many);
  }
  for (; i < rows.size(); ++i) {
    for (int c = 0; c < columns; ++c) bind(one, c + 1, rows[i][c]);
    run(one);
  }
  sqlite3_finalize(many);
  sqlite3_finalize(one);
}

double thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The floor writer: seconds from open to close, and the CPU seconds it took
// in `cpu`.
double write_floor(const Rows& rows, const fs::path& file, double& cpu) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  const double t0 = now();
  const double cpu0 = thread_cpu();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s failed\n", file.c_str());
    std::exit(1);
  }
  exec(db, "PRAGMA page_size=16384; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; "
           "PRAGMA cache_size=-16384; PRAGMA temp_store=MEMORY");
  for (const std::string& sql : rows.tables) exec(db, sql);
  for (const std::string& sql : rows.indexes_before) exec(db, sql);
  exec(db, "BEGIN IMMEDIATE");
  write_all(db, std::string("INSERT INTO events (") + EVENT_COLUMNS + ")", rows.events);
  write_all(db, "INSERT INTO claude_calls (call_key, message_id, event_id, sidechain, output_tokens, token_sum)",
            rows.calls);
  write_all(db, std::string("INSERT INTO claude_cache_tokens (event_id, ") + CACHE_COLUMNS + ")", rows.cache);
  for (const std::string& sql : rows.indexes_after) exec(db, sql);
  exec(db, "COMMIT");
  sqlite3_close(db);
  cpu = thread_cpu() - cpu0;
  return now() - t0;
}

struct Totals {
  long long events = 0, input = 0, output = 0;
};

Totals totals(const fs::path& store) {
  SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT COUNT(*), SUM(input_tokens), SUM(output_tokens) FROM events");
  q.executeStep();
  return {q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64()};
}

}  // namespace

// A tree of `mb` MB concatenated into one file and uploaded to a real
// service on an empty store, in alternating rounds with the floor writer
// storing the upload's rows; the ratio of medians (goal 1.3). False when
// the upload failed or is beyond its goal.
bool upload_beside_its_floor(std::uint64_t mb, int rounds) {
  const fs::path dir = fs::temp_directory_path() / ("abacor-bench-tree-" + std::to_string(mb));
  const fs::path projects = dir / "home" / ".claude" / "projects";
  abacor::bench::cached_claude_tree(projects, mb * 1'000'000, SEED, 1'500'000);
  const fs::path file = abacor::bench::concatenated_tree(projects, dir / "concatenated.jsonl");
  abacor::bench::warm_tree(dir / "concatenated.jsonl");
  const fs::path data = dir / "upload-data";
  const fs::path floor_file = dir / "floor.db";
  std::optional<Rows> rows;
  std::vector<double> uploads, floors;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(data);
    const abacor::bench::ServeChild child = abacor::bench::spawn_serve(ABACOR_BINARY, data);
    sync();
    const auto r = abacor::bench::upload_file(child.port, "/api/ingest/claude", file);
    abacor::bench::stop_serve(child);
    if (r.status != 200) {
      std::fprintf(stderr, "upload failed: %d %s\n", r.status, r.body.c_str());
      return false;
    }
    uploads.push_back(r.seconds);
    if (!rows) rows = load_rows(data / "abacor.db");
    double cpu = 0;
    sync();
    floors.push_back(write_floor(*rows, floor_file, cpu));
    std::printf("  round %d: upload %.3f s, floor %.3f s\n", round + 1, uploads.back(), floors.back());
  }
  fs::remove(floor_file);
  fs::remove_all(data);
  const double ratio = median(uploads) / median(floors);
  std::printf("  upload of one %.0f MB file (%zu events)  %.3f s median; floor %.3f s; upload / floor: %.2f (goal 1.3)\n",
              static_cast<double>(fs::file_size(file)) / 1e6, rows->events.size(), median(uploads), median(floors),
              ratio);
  return ratio <= 1.3;
}

int main(int argc, char** argv) {
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t upload_mb = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200;
  const fs::path dir = fs::temp_directory_path() / ("abacor-bench-tree-" + std::to_string(mb));
  const fs::path home = dir / "home";
  const auto stats = abacor::bench::cached_claude_tree(home / ".claude" / "projects", mb * 1'000'000, SEED, 1'500'000);
  abacor::bench::warm_tree(home);
  std::printf("tree of %.0f MB: %llu files, %llu model calls; %u usable cores\n",
              static_cast<double>(stats.bytes) / 1e6, static_cast<unsigned long long>(stats.files),
              static_cast<unsigned long long>(stats.calls), abacor::usable_cores());
  const fs::path peer = fs::path(ABACOR_SOURCE_DIR) / "build/peer/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage";
  const bool with_peer = fs::is_regular_file(peer);
  if (!with_peer) std::printf("(no peer at %s: scripts/fetch-peer.sh fetches it)\n", peer.c_str());

  const fs::path data = dir / "first-import-data";
  const fs::path floor_file = dir / "floor.db";
  std::optional<Rows> rows;
  std::vector<double> ours, floors, theirs, ratios, our_cpu, floor_cpu;
  long peak_mb = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each timed run starts with nothing left to write back: the dirty
    // pages of the run before would otherwise be its commits' to wait for.
    fs::remove_all(data);
    sync();
    const ChildRun run = run_child({ABACOR_BINARY, "import"}, home, data);
    if (run.status != 0) {
      std::fprintf(stderr, "abacor import failed (%d)\n", run.status);
      return 1;
    }
    ours.push_back(run.seconds);
    // A child's peak resident size counts the pages of this process it
    // shared until exec: only the first round, before the rows are loaded,
    // shows the import's own.
    if (!rows) {
      peak_mb = run.peak_mb;
      rows = load_rows(data / "abacor.db");
    }
    our_cpu.push_back(run.cpu_seconds);
    floor_cpu.push_back(0);
    sync();
    floors.push_back(write_floor(*rows, floor_file, floor_cpu.back()));
    ratios.push_back(ours.back() / floors.back());
    if (with_peer) {
      sync();
      theirs.push_back(run_child({peer.string(), "claude", "daily", "--json", "--offline"}, home, dir / "unused").seconds);
    }
    std::printf("  round %d: import %.3f s (%.2f CPU s), floor %.3f s (%.2f CPU s)%s\n", round + 1, ours.back(),
                our_cpu.back(), floors.back(), floor_cpu.back(),
                with_peer ? (", peer " + std::to_string(theirs.back()) + " s").c_str() : "");
  }
  fs::remove(floor_file);
  const Totals t = totals(data / "abacor.db");
  const bool exact = static_cast<std::uint64_t>(t.events) == stats.calls &&
                     static_cast<std::uint64_t>(t.input) == stats.input_tokens &&
                     static_cast<std::uint64_t>(t.output) == stats.output_tokens;

  setenv("ABACOR_DATA_DIR", data.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  std::vector<double> idle;
  for (int i = 0; i < 5; ++i) {
    const double t0 = now();
    abacor::agent::run_catch_up();
    idle.push_back((now() - t0) * 1000);
  }

  const double ratio = median(ours) / median(floors);
  std::printf("  abacor import (first, empty store)  %.3f s median; peak %ld MB (first round; goal 128); %s totals "
              "(%lld events, %lld in, %lld out)\n",
              median(ours), peak_mb, exact ? "exact" : "WRONG", t.events, t.input, t.output);
  std::printf("  floor writer, same rows (%zu events, %zu call keys, %zu cache rows)  %.3f s median\n",
              rows->events.size(), rows->calls.size(), rows->cache.size(), median(floors));
  std::printf("  import / floor: %.2f (medians; goal 1.3), per round median %.2f; CPU seconds %.2f / %.2f\n", ratio,
              median(ratios), median(our_cpu), median(floor_cpu));
  if (with_peer) {
    std::printf("  ccusage claude daily --offline  %.3f s median; import / peer: %.2f\n", median(theirs),
                median(ours) / median(theirs));
  }
  std::printf("  second import, nothing new: %.1f ms median (goal 50)\n", median(idle));
  const bool upload_within = upload_mb == 0 || upload_beside_its_floor(upload_mb, rounds);
  return exact && peak_mb <= 128 && median(idle) <= 50 && ratio <= 1.3 && upload_within ? 0 : 2;
}
