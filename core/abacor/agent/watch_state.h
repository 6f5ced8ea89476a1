#pragma once
// What the scanner knows of each watched file and in which order it reads
// the changed ones. Internal to the scanner, the catch-up and the resyncs.
//
// Each file's position lives in `agent_watch` (for line-based files the
// number of the last line consumed, with the byte offset after it in
// `agent_watch_offsets` and a fingerprint of its first bytes in
// `agent_watch_heads`); a file whose modification time and size equal the
// stored ones and whose position is above 0 is not opened again. A
// line-based file that shrank, or whose first bytes changed, is read again
// from its first line (the call keys of Claude Code and the line keys of
// the Cursor usage log keep what was stored from being stored twice).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "abacor/agent/scanner.h"
#include "abacor/ingest/readers.h"
#include "abacor/ingest/watch_targets.h"
#include "abacor/store/connection.h"

namespace abacor::agent {

// One scan, catch-up or resync at a time in the process; taken through
// ScanLock (agent/scan_lock.h), which adds the data folder's import lock.
std::timed_mutex& scan_mutex();
// Empties the watch-summary cache (after anything that read files).
void clear_watch_cache();
// scan_and_ingest() for a caller that holds the scan lock already.
ScanResult scan_holding_lock();

// How many of a file's first bytes its fingerprint covers.
inline constexpr std::int64_t HEAD_BYTES = 4096;

// A fingerprint of a file's first bytes: their number and stable_hash.
struct FileHead {
  std::int64_t bytes = 0;  // 0: none
  std::uint64_t hash = 0;

  bool operator==(const FileHead&) const = default;
};

// The fingerprint of the first `bytes` bytes of `path` (all of a smaller
// file); nothing when it cannot be read.
std::optional<FileHead> file_head(const std::filesystem::path& path, std::int64_t bytes = HEAD_BYTES);

struct FileState {
  double mtime = 0;
  std::int64_t size = 0;
  FileHead head;  // line-based files: the head as the read found it
};

// Modification time and size in one stat; nothing when the file is gone.
std::optional<FileState> file_state(const std::filesystem::path& path);

struct WatchRow {
  double mtime = 0;
  std::int64_t size = 0;
  std::int64_t line = 0;
  std::int64_t offset_line = -1;  // the line `byte_offset` belongs to; -1 none
  std::int64_t byte_offset = 0;
  FileHead head;  // the fingerprint stored with the position; bytes 0 none
};

struct Candidate {
  const ingest::WatchTarget* target = nullptr;
  std::optional<WatchRow> row;
  FileState state;
  int first = 1;     // 0: a global Cursor state database
  int priority = 3;  // 0 never seen, 1 modified since, 2 never productive, 3 other,
                     // 4 failed to read at this very state before
};

// The existing targets that changed since their stored position, in the
// scan's order (a line-based file whose first bytes are no longer the
// stored ones comes with its position gone: it is read from its start): the global Cursor database first, then files never seen,
// modified, never productive, the rest, and last the files that failed to
// read at their present state; the newest first within each class.
// `unchanged` counts the others.
std::vector<Candidate> changed_targets(Db& db, const std::vector<ingest::WatchTarget>& targets,
                                       std::int64_t& unchanged);

// Bytes of a changed target still to read: from the stored byte offset of a
// line-based file that only grew, else the whole file.
std::int64_t bytes_to_read(const Candidate& c);

// Reads one changed target from its stored position with its reader (a file
// that shrank is read from its start); `state` receives the file's state
// just before the read. Throws when the file is gone or cannot be read.
ingest::FileRead read_candidate(const Candidate& c, FileState& state,
                                const ingest::PieceSink* pieces = nullptr);

// Whether the read of `c` starts at the file's first line or record.
bool reads_from_start(const Candidate& c, const FileState& state);

}  // namespace abacor::agent
