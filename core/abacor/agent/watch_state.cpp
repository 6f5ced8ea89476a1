#include "abacor/agent/watch_state.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "abacor/ingest/skipped_files.h"
#include "abacor/paths.h"
#include "abacor/util/text.h"

namespace abacor::agent {

namespace fs = std::filesystem;

std::timed_mutex& scan_mutex() {
  static std::timed_mutex m;
  return m;
}

namespace {

double seconds_since_epoch(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

constexpr const char* WATCH_ROW_SQL =
    "SELECT w.path, w.last_mtime, w.last_size, w.last_line, o.line, o.byte_offset, "
    "h.head_bytes, h.head_hash FROM agent_watch w "
    "LEFT JOIN agent_watch_offsets o ON o.path = w.path "
    "LEFT JOIN agent_watch_heads h ON h.path = w.path";

// The stored rows of `targets`: all rows read at once, or, when the store
// holds many more than the targets (the catch-up asks for a few thousand at
// a time out of a million), each looked up by its path.
std::unordered_map<std::string, WatchRow> load_watch_rows(Db& db, const std::vector<ingest::WatchTarget>& targets) {
  std::unordered_map<std::string, WatchRow> rows;
  // MAX(rowid) stands for the count: one index step instead of a scan.
  const auto stored = db.execAndGet("SELECT IFNULL(MAX(rowid), 0) FROM agent_watch").getInt64();
  const bool by_path = stored > 4 * static_cast<std::int64_t>(targets.size());
  SQLite::Statement q(db, by_path ? std::string(WATCH_ROW_SQL) + " WHERE w.path = ?" : std::string(WATCH_ROW_SQL));
  std::size_t next = 0;
  const auto step = [&] {
    if (!by_path) return q.executeStep();
    for (;;) {
      if (q.executeStep()) return true;
      if (next == targets.size()) return false;
      q.reset();
      q.bind(1, path_to_utf8(targets[next++].path));
    }
  };
  if (by_path && targets.empty()) return rows;
  if (by_path) q.bind(1, path_to_utf8(targets[next++].path));
  while (step()) {
    WatchRow row;
    row.mtime = q.getColumn(1).getDouble();
    row.size = q.getColumn(2).getInt64();
    row.line = q.getColumn(3).getInt64();
    if (!q.getColumn(4).isNull()) {
      row.offset_line = q.getColumn(4).getInt64();
      row.byte_offset = q.getColumn(5).getInt64();
    }
    if (!q.getColumn(6).isNull()) {
      row.head.bytes = q.getColumn(6).getInt64();
      row.head.hash = static_cast<std::uint64_t>(q.getColumn(7).getInt64());
    }
    rows.emplace(q.getColumn(0).getString(), row);
  }
  return rows;
}

// Where reading of a grown line-based file can start: just after the stored
// line's line end, when that offset belongs to the stored position and still
// ends a line; or, when that line was read without a line end, just after
// the line end written since. 0 means counting lines from the first byte.
std::uint64_t resume_offset(const fs::path& path, const std::optional<WatchRow>& row, std::int64_t start,
                            std::int64_t size) {
  if (!row || start <= 0 || row->offset_line != start || row->byte_offset <= 0) return 0;
  if (row->byte_offset > size || size < row->size) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(row->byte_offset - 1)) return 0;
  char before = 0, at = 0;
  if (!in.get(before)) return 0;
  if (before == '\n') return static_cast<std::uint64_t>(row->byte_offset);
  if (in.get(at) && at == '\n') return static_cast<std::uint64_t>(row->byte_offset) + 1;
  return 0;
}

}  // namespace

std::optional<FileHead> file_head(const fs::path& path, std::int64_t bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0)), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return std::nullopt;
  head.resize(static_cast<std::size_t>(in.gcount()));
  return FileHead{static_cast<std::int64_t>(head.size()), stable_hash(head)};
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
  return FileState{seconds_since_epoch(mtime), static_cast<std::int64_t>(size), {}};
}

std::vector<Candidate> changed_targets(Db& db, const std::vector<ingest::WatchTarget>& targets,
                                       std::int64_t& unchanged) {
  const std::unordered_map<std::string, WatchRow> rows = load_watch_rows(db, targets);
  const auto failed = ingest::unreadable_files(db);
  std::vector<Candidate> candidates;
  for (const ingest::WatchTarget& t : targets) {
    if (!t.exists) continue;
    const auto state = file_state(t.path);
    if (!state) continue;  // gone since it was listed
    const std::string path = path_to_utf8(t.path);
    Candidate c;
    c.target = &t;
    c.state = *state;
    if (auto it = rows.find(path); it != rows.end()) c.row = it->second;
    if (c.row && c.row->mtime == state->mtime && c.row->size == state->size && c.row->line > 0) {
      ++unchanged;
      continue;
    }
    if (c.row && c.row->line > 0 && c.row->head.bytes > 0 && t.reader().line_based &&
        file_head(t.path, c.row->head.bytes) != c.row->head) {
      // Replaced by another log or rewritten (a file of the same size or
      // larger has other first bytes): its stored position means nothing.
      c.row->line = 0;
      c.row->offset_line = -1;
      c.row->byte_offset = 0;
    }
    c.first = t.kind == ingest::ReaderKind::cursor_vscdb && path.find("globalStorage") != std::string::npos ? 0 : 1;
    if (auto it = failed.find(path); it != failed.end() && it->second.mtime == state->mtime &&
                                     it->second.size == state->size) {
      // Tried as it is now and failed: after every other file, so that a
      // file that never reads cannot hold up the ones that do.
      c.first = 1;
      c.priority = 4;
    } else if (!c.row) {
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

std::int64_t bytes_to_read(const Candidate& c) {
  if (!c.target->reader().line_based || !c.row || c.row->offset_line != c.row->line) return c.state.size;
  if (c.state.size < c.row->size || c.row->byte_offset > c.state.size) return c.state.size;
  return c.state.size - c.row->byte_offset;
}

bool reads_from_start(const Candidate& c, const FileState& state) {
  return !c.row || c.row->line <= 0 || state.size < c.row->size;
}

ingest::FileRead read_candidate(const Candidate& c, FileState& state, const ingest::PieceSink* pieces) {
  const ingest::WatchTarget& t = *c.target;
  const ingest::ReaderSpec& reader = t.reader();
  // A file read during the scan must still be there.
  auto now = file_state(t.path);
  if (!now) throw ingest::FileNotFoundError(t.path);
  state = *now;
  if (reader.line_based) {
    if (const auto head = file_head(t.path)) state.head = *head;
  }
  ingest::FileReadRequest req;
  req.path = t.path;
  req.start = c.row ? c.row->line : 0;
  if (c.row && state.size < c.row->size) req.start = 0;
  req.start_offset = reader.line_based ? resume_offset(t.path, c.row, req.start, state.size) : 0;
  req.stored = c.row ? c.row->line : 0;
  req.pieces = pieces;
  return reader.read(req);
}

}  // namespace abacor::agent
