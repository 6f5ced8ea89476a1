#include "abacor/agent/scanner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <thread>
#include <unordered_map>

#include "abacor/agent/claude_calls.h"
#include "abacor/ingest/claude_parser.h"
#include "abacor/ingest/codeium_reader.h"
#include "abacor/ingest/continue_reader.h"
#include "abacor/ingest/cursor_state_reader.h"
#include "abacor/ingest/cursor_usage_parser.h"
#include "abacor/ingest/echobird_reader.h"
#include "abacor/ingest/event_store.h"
#include "abacor/ingest/graphify_reader.h"
#include "abacor/ingest/watch_targets.h"
#include "abacor/store/connection.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/output_rule_rollup.h"
#include "abacor/store/rows.h"
#include "abacor/store/summaries.h"
#include "abacor/store/wal_checkpointer.h"
#include "abacor/log.h"
#include "abacor/util/text.h"
#include "abacor/util/time.h"

namespace abacor::agent {

namespace fs = std::filesystem;
using ingest::UsageEvent;
using ingest::WatchTarget;

namespace {

std::mutex& scan_mutex() {
  static std::mutex m;
  return m;
}

struct WatchCache {
  std::mutex mutex;
  std::optional<Json> summary;
  std::chrono::steady_clock::time_point built;
};

WatchCache& watch_cache() {
  static WatchCache cache;
  return cache;
}

void clear_watch_cache() {
  WatchCache& cache = watch_cache();
  std::lock_guard lock(cache.mutex);
  cache.summary.reset();
}

struct FileState {
  double mtime = 0;
  std::int64_t size = 0;
};

double seconds_since_epoch(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

std::optional<FileState> file_state(const fs::path& path) {
  // One stat for both figures (a directory entry caches them).
  std::error_code ec;
  const fs::directory_entry entry(path, ec);
  if (ec) return std::nullopt;
  const auto mtime = entry.last_write_time(ec);
  if (ec) return std::nullopt;
  const auto size = entry.file_size(ec);
  if (ec) return std::nullopt;
  return FileState{seconds_since_epoch(mtime), static_cast<std::int64_t>(size)};
}

// A file read during the scan must still be there: its disappearance ends
// the scan with an error naming it, and the next scan goes on.
FileState require_state(const fs::path& path) {
  auto state = file_state(path);
  if (!state) throw std::runtime_error("文件无法读取（已删除或无权限）：" + path_to_utf8(path));
  return *state;
}

struct WatchRow {
  double mtime = 0;
  std::int64_t size = 0;
  std::int64_t line = 0;
  std::int64_t offset_line = -1;  // the line `byte_offset` belongs to; -1 none
  std::int64_t byte_offset = 0;
};

std::unordered_map<std::string, WatchRow> load_watch_rows(Db& db) {
  std::unordered_map<std::string, WatchRow> rows;
  SQLite::Statement q(db,
                      "SELECT w.path, w.last_mtime, w.last_size, w.last_line, o.line, o.byte_offset "
                      "FROM agent_watch w LEFT JOIN agent_watch_offsets o ON o.path = w.path");
  while (q.executeStep()) {
    WatchRow row;
    row.mtime = q.getColumn(1).getDouble();
    row.size = q.getColumn(2).getInt64();
    row.line = q.getColumn(3).getInt64();
    if (!q.getColumn(4).isNull()) {
      row.offset_line = q.getColumn(4).getInt64();
      row.byte_offset = q.getColumn(5).getInt64();
    }
    rows.emplace(q.getColumn(0).getString(), row);
  }
  return rows;
}

struct Candidate {
  const WatchTarget* target = nullptr;
  std::optional<WatchRow> row;
  FileState state;
  int first = 1;     // 0: a global Cursor state database
  int priority = 3;  // 0 never seen, 1 modified since, 2 never productive, 3 other
};

bool line_based(const std::string& kind) { return kind == "claude_session" || kind == "cursor_usage_jsonl"; }

// Where reading of a grown line-based file can start: just after the stored
// line's line end, when that offset belongs to the stored position and still
// ends a line. 0 means counting lines from the first byte.
std::uint64_t resume_offset(const fs::path& path, const std::optional<WatchRow>& row, std::int64_t start,
                            std::int64_t size) {
  if (!row || start <= 0 || row->offset_line != start || row->byte_offset <= 0) return 0;
  if (row->byte_offset > size || size < row->size) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(row->byte_offset - 1)) return 0;
  char c = 0;
  if (!in.get(c) || c != '\n') return 0;
  return static_cast<std::uint64_t>(row->byte_offset);
}

struct FileRead {
  std::vector<UsageEvent> events;
  std::vector<ingest::ClaudeEntry> claude;
  std::int64_t position = 0;
  std::uint64_t end_offset = 0;  // line-based kinds: just after the position's line end
  bool capped = false;           // more to read although the file did not change
};

FileRead read_cursor_log(const fs::path& path, std::int64_t start, std::uint64_t offset) {
  FileRead out;
  out.position = start;
  out.end_offset = offset;
  simdjson::dom::parser parser;
  if (parser.allocate(1 << 16, MAX_JSON_DEPTH) != simdjson::SUCCESS) throw std::bad_alloc();
  ingest::LineReaderOptions from;
  if (offset > 0) {
    from.start_offset = offset;
    from.lines_before = static_cast<std::uint64_t>(start);
  }
  from.complete_lines_only = true;
  ingest::LineReader lines(path, from);
  ingest::JsonLine line;
  while (lines.next(line)) {
    if (line.number <= static_cast<std::uint64_t>(start)) continue;
    out.position = static_cast<std::int64_t>(line.number);
    out.end_offset = line.end;
    ingest::JsonElement doc;
    if (parser.parse(line.text.data(), line.text.size(), false).get(doc) != simdjson::SUCCESS) continue;
    if (auto e = ingest::cursor_log_event(doc)) out.events.push_back(std::move(*e));
  }
  return out;
}

// Hands over the first part of a file's events while the rest is still
// being read (see read_target).
using PieceSink = std::function<void(FileRead&&)>;

// Claude Code entries per piece handed to a PieceSink: about 2.5 MB.
constexpr std::size_t PIECE_ENTRIES = 1000;

// Reads a target from `start` (line or record) and `offset` (bytes, for a
// line-based file). With `pieces`, the entries of a Claude Code log go to it
// PIECE_ENTRIES at a time as they are read, so that a large log is never
// held whole; the read returned holds the rest and the position.
FileRead read_target(const Candidate& c, std::int64_t start, std::uint64_t offset,
                     const PieceSink* pieces = nullptr) {
  const WatchTarget& t = *c.target;
  FileRead out;
  if (t.kind == "claude_session") {
    ingest::ClaudeReadOptions options;
    options.start_line = static_cast<std::uint64_t>(start);
    options.start_offset = offset;
    options.complete_lines_only = true;
    options.skip_bad_counts = true;
    const auto r = ingest::read_claude_entries(t.path, options, [&](ingest::ClaudeEntry&& entry) {
      out.claude.push_back(std::move(entry));
      if (pieces && out.claude.size() == PIECE_ENTRIES) {
        FileRead piece;
        piece.claude = std::move(out.claude);
        out.claude = {};
        (*pieces)(std::move(piece));
      }
    });
    out.position = static_cast<std::int64_t>(r.last_line);
    out.end_offset = r.end_offset;
  } else if (t.kind == "cursor_usage_jsonl") {
    out = read_cursor_log(t.path, start, offset);
  } else if (t.kind == "cursor_vscdb") {
    out.events = ingest::ingest_cursor_composers_light(t.path);
    out.position = out.events.empty() ? (c.row ? c.row->line : 0) : 1;
  } else if (t.kind == "continue_session") {
    out.events = ingest::ingest_continue_session_file(t.path);
    out.position = 1;
  } else if (t.kind == "continue_dev_jsonl") {
    auto r = ingest::ingest_continue_dev_file(t.path, static_cast<std::uint64_t>(start));
    out.events = std::move(r.events);
    out.position = static_cast<std::int64_t>(r.position);
    out.capped = r.capped;
  } else if (t.kind == "codeium_log" || t.kind == "echobird_log") {
    auto r = t.kind == "codeium_log" ? ingest::parse_codeium_file(t.path, static_cast<std::uint64_t>(start))
                                     : ingest::parse_echobird_file(t.path, static_cast<std::uint64_t>(start));
    out.events = std::move(r.events);
    out.position = static_cast<std::int64_t>(r.position);
  } else if (t.kind == "graphify_cost") {
    out.events = ingest::parse_graphify_cost(t.path);
    out.position = 1;
  } else {
    throw std::logic_error("no reader for " + t.kind);
  }
  return out;
}

// The scan's one connection. Closing the last connection to a store
// checkpoints its WAL and syncs the file (10 to 30 ms here): a connection per
// file made that the cost of every file read, so the scan keeps one.
Db scan_connection() {
  Db db = get_db();
  db.exec("PRAGMA temp_store=MEMORY");
  return db;
}

// Stores files' events with their positions on one connection, its
// statements prepared once. Each commit() runs inside the caller's write
// transaction, so that a file's events and its position become visible
// together (with other files' when the caller groups several).
class FileCommitter {
 public:
  explicit FileCommitter(Db& db)
      : events_(db, true),
        calls_(db),
        watch_(db,
               "INSERT INTO agent_watch (path, source, last_mtime, last_size, last_line, last_scan_at) "
               "VALUES (?, ?, ?, ?, ?, datetime('now')) ON CONFLICT(path) DO UPDATE SET "
               "source = excluded.source, last_mtime = excluded.last_mtime, "
               "last_size = excluded.last_size, last_line = excluded.last_line, "
               "last_scan_at = excluded.last_scan_at"),
        set_offset_(db, "INSERT OR REPLACE INTO agent_watch_offsets (path, line, byte_offset) VALUES (?, ?, ?)"),
        clear_offset_(db, "DELETE FROM agent_watch_offsets WHERE path = ?") {}

  // Stores a file's events and its position; the number of events stored.
  std::int64_t commit(const WatchTarget& t, FileRead& read, const FileState& state) {
    const std::int64_t stored = store(read);
    record_position(t, read, state);
    return stored;
  }

  // Stores the events of a read (or of a piece of one); the number stored.
  std::int64_t store(FileRead& read) {
    std::int64_t stored = 0;
    if (!read.claude.empty()) stored += calls_.store(events_, read.claude).inserted;
    if (!read.events.empty()) stored += events_.write(read.events);
    return stored;
  }

  void record_position(const WatchTarget& t, const FileRead& read, const FileState& state) {
    const std::string path = path_to_utf8(t.path);
    watch_.reset();
    watch_.bind(1, path);
    watch_.bind(2, t.source);
    // A read that stopped at its event cap stays a candidate: a modification
    // time of 0 never equals the file's.
    watch_.bind(3, read.capped ? 0.0 : state.mtime);
    watch_.bind(4, state.size);
    watch_.bind(5, read.position);
    watch_.exec();
    if (line_based(t.kind) && read.end_offset > 0) {
      set_offset_.reset();
      set_offset_.bind(1, path);
      set_offset_.bind(2, read.position);
      set_offset_.bind(3, static_cast<std::int64_t>(read.end_offset));
      set_offset_.exec();
    } else {
      clear_offset_.reset();
      clear_offset_.bind(1, path);
      clear_offset_.exec();
    }
  }

  // A large import: see ClaudeCallStore::begin_bulk.
  void begin_bulk(std::size_t new_calls) { calls_.begin_bulk(new_calls); }
  void end_bulk() { calls_.end_bulk(); }

 private:
  ingest::EventWriter events_;
  ClaudeCallStore calls_;
  SQLite::Statement watch_, set_offset_, clear_offset_;
};

// The targets that changed since their stored position, in the scan's
// order; `unchanged` counts the others.
std::vector<Candidate> changed_targets(Db& db, const std::vector<WatchTarget>& targets,
                                       std::int64_t& unchanged) {
  const std::unordered_map<std::string, WatchRow> rows = load_watch_rows(db);
  std::vector<Candidate> candidates;
  for (const WatchTarget& t : targets) {
    if (!t.exists) continue;
    const auto state = file_state(t.path);
    if (!state) continue;  // gone since it was listed
    Candidate c;
    c.target = &t;
    c.state = *state;
    if (auto it = rows.find(path_to_utf8(t.path)); it != rows.end()) c.row = it->second;
    if (c.row && c.row->mtime == state->mtime && c.row->size == state->size && c.row->line > 0) {
      ++unchanged;
      continue;
    }
    c.first = t.kind == "cursor_vscdb" && path_to_utf8(t.path).find("globalStorage") != std::string::npos ? 0 : 1;
    if (!c.row) {
      c.priority = 0;
    } else if (state->mtime > c.row->mtime) {
      c.priority = 1;
    } else if (c.row->line == 0) {
      c.priority = 2;
    }
    candidates.push_back(std::move(c));
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.state.mtime > b.state.mtime;
  });
  return candidates;
}

// Reads one changed target from its stored position (see read_target for
// `pieces`).
FileRead read_candidate(const Candidate& c, FileState& state, const PieceSink* pieces = nullptr) {
  const WatchTarget& t = *c.target;
  state = require_state(t.path);
  std::int64_t start = c.row ? c.row->line : 0;
  if (c.row && state.size < c.row->size) start = 0;
  const std::uint64_t offset = line_based(t.kind) ? resume_offset(t.path, c.row, start, state.size) : 0;
  return read_target(c, start, offset, pieces);
}

ScanResult scan_locked() {
  ScanResult result;
  const std::vector<WatchTarget> targets = ingest::discover_watch_targets();
  Db db = scan_connection();
  const std::vector<Candidate> candidates = changed_targets(db, targets, result.skipped_unchanged);
  FileCommitter committer(db);
  const std::size_t batch = std::min(candidates.size(), MAX_FILES_PER_SCAN);
  result.pending_files = static_cast<std::int64_t>(candidates.size() - batch);
  for (std::size_t i = 0; i < batch; ++i) {
    const Candidate& c = candidates[i];
    const WatchTarget& t = *c.target;
    FileState state;
    FileRead read = read_candidate(c, state);
    WriteTransaction tx(db);
    const std::int64_t stored = committer.commit(t, read, state);
    tx.commit();
    if (stored > 0) {
      result.ingested += stored;
      result.files.push_back(ScannedFile{path_to_utf8(t.path), t.source, stored});
    }
  }
  clear_watch_cache();
  return result;
}

// Bytes of a changed target still to read: from the stored byte offset of
// a line-based file that only grew, else the whole file.
std::int64_t bytes_to_read(const Candidate& c) {
  if (!line_based(c.target->kind) || !c.row || c.row->offset_line != c.row->line) return c.state.size;
  if (c.state.size < c.row->size || c.row->byte_offset > c.state.size) return c.state.size;
  return c.state.size - c.row->byte_offset;
}

struct CatchUpState {
  std::mutex mutex;
  CatchUpProgress progress;
  std::unique_ptr<std::jthread> thread;
};

CatchUpState& catch_up_state() {
  static CatchUpState s;
  return s;
}

void publish(const CatchUpProgress& p) {
  CatchUpState& s = catch_up_state();
  std::lock_guard lock(s.mutex);
  s.progress = p;
}

// Parsed pieces of files on their way from the parser threads to the one
// writer. The writer takes pieces of any file as they come, each file's in
// order; a file whose first piece it took is "begun" until it takes the
// last. To commit, it takes only pieces of begun files (and files whose
// pieces are all there) until none is begun, so that a transaction never
// ends inside a file. (Taking files strictly one after the other instead
// left one parser waiting on the other's file most of the time: one parser
// is slower than the writer.) At most `limit` pieces wait; the parser of a
// begun file may always add one when none of its own waits, so that a
// writer finishing its begun files never waits on pieces it cannot take.
class PieceExchange {
 public:
  struct Piece {
    FileRead read;
    bool last = false;  // the file's final piece, with its position
  };

  PieceExchange(std::size_t files, std::size_t limit) : files_(files), limit_(limit) {}

  // False when the exchange was closed (the piece is dropped).
  bool push(std::size_t file, Piece&& piece) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] {
      return closed_ || waiting_ < limit_ || (begun_.contains(file) && !queues_.contains(file));
    });
    if (closed_) return false;
    queues_[file].push_back(std::move(piece));
    ++waiting_;
    ready_.notify_all();
    return true;
  }

  // The next piece for the writer (its file's number in `file`), begun
  // files first: when `begun_only`, of a begun file or of one whose pieces
  // are all waiting (a small file is one piece), else of any file. nullopt
  // once every file is done, when the exchange was closed, or at once when
  // `begun_only` and no file is begun.
  std::optional<Piece> pop(std::size_t& file, bool begun_only) {
    std::unique_lock lock(mutex_);
    auto next = queues_.end();
    ready_.wait(lock, [&] {
      next = queues_.end();
      if (closed_ || done_ == files_ || (begun_only && begun_.empty())) return true;
      for (const std::size_t f : begun_) {
        if (auto it = queues_.find(f); it != queues_.end()) {
          next = it;
          return true;
        }
      }
      for (auto it = queues_.begin(); it != queues_.end(); ++it) {
        if (!begun_only || it->second.back().last) {
          next = it;
          return true;
        }
      }
      return false;
    });
    if (closed_ || next == queues_.end()) return std::nullopt;
    file = next->first;
    std::optional<Piece> piece(std::move(next->second.front()));
    next->second.pop_front();
    if (next->second.empty()) queues_.erase(next);
    --waiting_;
    if (piece->last) {
      begun_.erase(file);
      ++done_;
    } else {
      begun_.insert(file);
    }
    space_.notify_all();
    return piece;
  }

  // Whether the writer took part of a file but not its last piece.
  bool any_begun() {
    std::lock_guard lock(mutex_);
    return !begun_.empty();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    space_.notify_all();
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable space_, ready_;
  std::map<std::size_t, std::deque<Piece>> queues_;  // only files with waiting pieces
  std::set<std::size_t> begun_;
  std::size_t files_, limit_;
  std::size_t done_ = 0;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

// Reading each event's raw_json for the output rules' fragments is work the
// parser threads take off the one writer.
void find_rule_masks(FileRead& read) {
  auto find = [](UsageEvent& e) {
    if (e.raw_json) e.rule_text_mask = output_rule_text_mask(*e.raw_json);
  };
  for (ingest::ClaudeEntry& entry : read.claude) find(entry.event);
  for (UsageEvent& e : read.events) find(e);
}

// How long the catch-up's write transaction stays open at most before it is
// committed (plus the time to store one file), and how many files it holds
// at most, so that progress moves on a tree of many small files too.
constexpr auto CATCH_UP_GROUP_TIME = std::chrono::milliseconds(250);
constexpr std::size_t CATCH_UP_GROUP_FILES = 64;

CatchUpProgress catch_up_locked(std::stop_token stop,
                                const std::function<void(const CatchUpProgress&)>& on_progress) {
  CatchUpProgress p;
  p.state = "running";
  p.started_at = utc_now_z();
  const std::vector<WatchTarget> targets = ingest::discover_watch_targets();
  Db db = get_bulk_db();
  std::int64_t unchanged = 0;
  std::vector<Candidate> candidates = changed_targets(db, targets, unchanged);
  // Files by size, largest first: half the parsers take them from the
  // largest down, so that the long parses start early, and the others from
  // the smallest up, so that the writer has pieces at once (a Claude Code
  // log gives its first events only after a first pass over all of it);
  // they meet in the middle.
  std::vector<std::int64_t> remaining(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) remaining[i] = bytes_to_read(candidates[i]);
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return remaining[a] > remaining[b]; });
  p.files_total = static_cast<std::int64_t>(candidates.size());
  for (const std::int64_t b : remaining) p.bytes_total += b;
  publish(p);
  if (on_progress) on_progress(p);

  // One parser per core, never more than the files: the writer waits for
  // parsed files much of the time, and on two cores two parsers beside it
  // measured 20% faster than one.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  const std::size_t parsers = std::min<std::size_t>(cores, std::max<std::size_t>(candidates.size(), 1));
  // Pieces of about 2.5 MB; six waiting bound the memory they take
  // whatever the size of the tree.
  PieceExchange exchange(order.size(), 6);
  std::mutex order_mutex;
  std::size_t front = 0, back = order.size();  // the files not handed out yet
  const auto take = [&](bool largest) -> std::optional<std::size_t> {
    std::lock_guard lock(order_mutex);
    if (front == back) return std::nullopt;
    return largest ? front++ : --back;
  };
  std::mutex error_mutex;
  std::exception_ptr parse_error;
  std::vector<FileState> states(candidates.size());

  // The WAL is copied back into the database by a thread of its own while
  // the writer goes on (the writer alone is the bottleneck, and a core is
  // left over while it works): 8% faster on 1 GB than one pass at the end,
  // and the WAL stays under 128 MB.
  std::optional<BackgroundCheckpointer> checkpointer(std::in_place, db, BackgroundCheckpointer::Limits{2000, 8000});
  std::exception_ptr write_error;
  {
    // A stop ends the exchange at once; the parsers finish their file.
    std::stop_callback on_stop(stop, [&] { exchange.close(); });
    std::vector<std::jthread> pool;
    for (std::size_t w = 0; w < parsers; ++w) {
      pool.emplace_back([&, largest = w % 2 == 0] {
        for (auto taken = take(largest); taken && !stop.stop_requested(); taken = take(largest)) {
          const std::size_t k = *taken;
          try {
            bool open = true;
            const PieceSink pieces = [&](FileRead&& piece) {
              find_rule_masks(piece);
              if (open && !exchange.push(k, {std::move(piece), false})) open = false;
            };
            FileRead read = read_candidate(candidates[order[k]], states[order[k]], &pieces);
            find_rule_masks(read);
            if (!open || !exchange.push(k, {std::move(read), true})) break;
          } catch (...) {
            std::lock_guard lock(error_mutex);
            if (!parse_error) parse_error = std::current_exception();
            exchange.close();
            break;
          }
        }
      });
    }
    try {
      // Files are committed in groups: one transaction per group writes each
      // touched index page once per group instead of once per file, while
      // other writers wait at most CATCH_UP_GROUP_TIME (plus the time to
      // finish the files begun) for their turn. A group ends only when no
      // file is begun, so that a file's events and its position are always
      // committed together; the progress shown is that of committed files.
      FileCommitter committer(db);
      std::optional<WriteTransaction> tx;
      auto group_start = std::chrono::steady_clock::now();
      std::size_t group_files = 0;
      CatchUpProgress pending = p;
      auto commit_group = [&] {
        if (!tx) return;
        tx->commit();
        tx.reset();
        p = pending;
        publish(p);
        if (on_progress) on_progress(p);
      };
      // About one Claude Code call per 9 KB of log.
      if (!candidates.empty()) committer.begin_bulk(static_cast<std::size_t>(p.bytes_total / 9000));
      for (;;) {
        const bool due = tx && (group_files >= CATCH_UP_GROUP_FILES ||
                                std::chrono::steady_clock::now() - group_start >= CATCH_UP_GROUP_TIME);
        if (due && !exchange.any_begun()) {
          commit_group();
          continue;
        }
        std::size_t k = 0;
        auto piece = exchange.pop(k, due);
        if (!piece) break;
        const std::size_t index = order[k];
        if (!tx) {
          tx.emplace(db);
          group_start = std::chrono::steady_clock::now();
          group_files = 0;
        }
        pending.events_imported += committer.store(piece->read);
        if (!piece->last) continue;
        committer.record_position(*candidates[index].target, piece->read, states[index]);
        ++pending.files_done;
        pending.bytes_done += remaining[index];
        ++group_files;
      }
      // Stopped inside a file: its part is rolled back with its group.
      if (!exchange.any_begun()) commit_group();
      tx.reset();
      committer.end_bulk();
    } catch (...) {
      write_error = std::current_exception();
    }
    exchange.close();
  }  // the parsers join here
  checkpointer.reset();  // the writer checkpoints itself again
  if (p.events_imported > 0) regenerate_summary_full(&db);
  db.exec("PRAGMA wal_checkpoint(PASSIVE)");
  clear_watch_cache();
  if (write_error) std::rethrow_exception(write_error);
  if (parse_error) std::rethrow_exception(parse_error);
  // A catch-up stopped by the service's shut-down resumes at the next start.
  p.state = p.files_done == p.files_total ? "done" : "idle";
  p.finished_at = utc_now_z();
  return p;
}

}  // namespace

Json CatchUpProgress::to_json() const {
  return Json{{"state", state},
              {"files_total", files_total},
              {"files_done", files_done},
              {"bytes_total", bytes_total},
              {"bytes_done", bytes_done},
              {"events_imported", events_imported},
              {"started_at", json_or_null(started_at)},
              {"finished_at", json_or_null(finished_at)},
              {"error", json_or_null(error)}};
}

CatchUpProgress run_catch_up(std::stop_token stop,
                             const std::function<void(const CatchUpProgress&)>& on_progress) {
  std::lock_guard lock(scan_mutex());
  try {
    CatchUpProgress p = catch_up_locked(stop, on_progress);
    publish(p);
    return p;
  } catch (const std::exception& e) {
    CatchUpProgress p = catch_up_progress();
    p.state = "error";
    p.error = e.what();
    p.finished_at = utc_now_z();
    publish(p);
    throw;
  }
}

CatchUpProgress catch_up_progress() {
  CatchUpState& s = catch_up_state();
  std::lock_guard lock(s.mutex);
  return s.progress;
}

std::string start_catch_up() {
  CatchUpState& s = catch_up_state();
  std::lock_guard lock(s.mutex);
  if (s.progress.state == "running") return "already_running";
  if (s.thread) s.thread.reset();  // the last one ended: join it
  s.progress = CatchUpProgress{};
  s.progress.state = "running";
  s.progress.started_at = utc_now_z();
  s.thread = std::make_unique<std::jthread>([](std::stop_token stop) {
    try {
      run_catch_up(stop);
    } catch (const std::exception& e) {
      log::get("abacor.agent")->error("Catch-up import failed: {}", e.what());
    }
  });
  return "started";
}

std::int64_t pending_backlog() {
  std::lock_guard lock(scan_mutex());
  const std::vector<WatchTarget> targets = ingest::discover_watch_targets();
  Db db = get_db();
  std::int64_t unchanged = 0;
  return static_cast<std::int64_t>(changed_targets(db, targets, unchanged).size());
}

void stop_catch_up() {
  std::unique_ptr<std::jthread> thread;
  {
    CatchUpState& s = catch_up_state();
    std::lock_guard lock(s.mutex);
    thread = std::move(s.thread);
  }
  if (thread) {
    thread->request_stop();
    thread->join();
  }
}

Json ScanResult::to_json() const {
  Json list = Json::array();
  for (const ScannedFile& f : files) list.push_back(Json{{"path", f.path}, {"source", f.source}, {"ingested", f.ingested}});
  return Json{{"ingested", ingested},
              {"files", std::move(list)},
              {"skipped_unchanged", skipped_unchanged},
              {"pending_files", pending_files}};
}

ScanResult scan_and_ingest() {
  std::lock_guard lock(scan_mutex());
  return scan_locked();
}

Json watch_summary() {
  WatchCache& cache = watch_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.summary && std::chrono::steady_clock::now() - cache.built < std::chrono::duration<double>(WATCH_CACHE_TTL)) {
      return *cache.summary;
    }
  }
  const auto targets = ingest::discover_watch_targets();
  std::int64_t online = 0;
  Json sample = Json::array();
  for (const WatchTarget& t : targets) {
    if (!t.exists) continue;
    ++online;
    if (sample.size() < 8) sample.push_back(t.to_json());
  }
  Json summary{{"total", static_cast<std::int64_t>(targets.size())}, {"online", online}, {"sample", std::move(sample)}};
  std::lock_guard lock(cache.mutex);
  cache.summary = summary;
  cache.built = std::chrono::steady_clock::now();
  return summary;
}

void clear_watch_summary_cache() { clear_watch_cache(); }

Json resync_continue_real() {
  std::lock_guard lock(scan_mutex());
  const auto events = ingest::ingest_continue_all();
  const std::int64_t ingested = events.empty() ? 0 : ingest::insert_events(events);
  regenerate_summary_full();
  clear_watch_cache();
  const auto files = ingest::continue_session_files().size() + ingest::continue_dev_jsonl_files().size();
  return Json{{"ingested", ingested},
              {"files", static_cast<std::int64_t>(files)},
              {"events_found", static_cast<std::int64_t>(events.size())}};
}

bool under_claude_projects(std::string_view path, Platform platform) {
  std::string text(path);
  if (platform == Platform::windows) std::replace(text.begin(), text.end(), '\\', '/');
  if (platform != Platform::freedesktop) text = to_lower(text);
  return text.find("/.claude/projects") != std::string::npos;
}

Json resync_claude_real() {
  std::lock_guard lock(scan_mutex());
  std::int64_t deleted = 0;
  {
    Db db = get_db();
    WriteTransaction tx(db);
    deleted = delete_events(db,
                            "source = 'claude' AND COALESCE(input_tokens, 0) = 0 AND "
                            "COALESCE(output_tokens, 0) = 0");
    db.exec("DELETE FROM agent_watch WHERE instr(path, 'history.jsonl') > 0");
    std::vector<std::string> claude_paths;
    {
      SQLite::Statement q(db, "SELECT path FROM agent_watch");
      while (q.executeStep()) {
        std::string p = q.getColumn(0).getString();
        if (under_claude_projects(p, this_platform())) claude_paths.push_back(std::move(p));
      }
    }
    SQLite::Statement del(db, "DELETE FROM agent_watch WHERE path = ?");
    for (const std::string& p : claude_paths) {
      del.reset();
      del.bind(1, p);
      del.exec();
    }
    db.exec("DELETE FROM agent_watch_offsets WHERE path NOT IN (SELECT path FROM agent_watch)");
    tx.commit();
  }
  regenerate_summary_full();
  Json out{{"deleted_zero_token_events", deleted}};
  const Json scan = scan_locked().to_json();
  for (const auto& [key, value] : scan.items()) out[key] = value;
  return out;
}

Json resync_cursor() {
  std::lock_guard lock(scan_mutex());
  std::int64_t total = 0;
  Json files = Json::array();
  for (const fs::path& path : ingest::cursor_vscdb_paths()) {
    const auto events = ingest::ingest_cursor_vscdb_file(path);
    if (events.empty()) continue;
    const std::int64_t written = ingest::insert_events(events);
    total += written;
    files.push_back(Json{{"path", path_to_utf8(path)}, {"ingested", written}});
  }
  regenerate_summary_full();
  clear_watch_cache();
  return Json{{"events_imported", total}, {"files", std::move(files)}};
}

}  // namespace abacor::agent
