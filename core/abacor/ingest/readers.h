#pragma once
// The local readers as one table: for every kind of file that a tool of
// this machine leaves, the events' source, how its files are found, whether
// it is read by lines from a stored position, its reader and its label.
// Discovery, the watch targets, the scan, the catch-up, coverage and the
// sidebar all walk READERS instead of comparing kind names.
//
// A reader is pure: it returns events, and the changes to stored events it
// asks for (EventRepairs), as data; the caller stores both inside the
// file's own write transaction. No reader opens a write connection (one
// that did locked out, or was locked out by, the catch-up's writer).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/ingest/claude_parser.h"
#include "abacor/ingest/event_repairs.h"
#include "abacor/ingest/event_store.h"
#include "abacor/ingest/read_report.h"

namespace abacor::ingest {

// Stored by name in agent_watch's companions and shown in watch targets:
// never rename.
enum class ReaderKind : std::uint8_t {
  claude_session,
  cursor_usage_jsonl,
  cursor_vscdb,
  continue_session,
  continue_dev_jsonl,
  codeium_log,
  echobird_log,
  graphify_cost,
  codex_rollout,
  traecode_rollout,
  codefuse_rollout,
  iflow_session,
  codebuddy_session,
  qoder_session,
  opencode_db,
  kilo_db,
  mimocode_db,
  cline_task,
  roo_code_task,
  zoo_code_task,
  kilo_code_task,
  gemini_session_json,
  gemini_session_jsonl,
  qwen_session,
  kimi_wire,
  kimi_code_wire,
  cline_cli_session,
};

// What one read of a file gave.
struct FileRead {
  std::vector<UsageEvent> events;
  std::vector<ClaudeEntry> claude;  // Claude Code calls, stored through the call keys
  EventRepairs repairs;
  std::int64_t position = 0;     // the new position (line, record or 1 for whole files)
  std::uint64_t end_offset = 0;  // line-based kinds: where reading goes on after `position`
  bool capped = false;           // more to read although the file did not change
  ReadReport report;             // lines passed over
  // When not empty, one key per event of `events` (the Cursor usage log's
  // lines, which carry no ids): read from the file's start
  // (`keys_from_start`), the k-th event of a key is stored only when fewer
  // than k were stored before; read from a later position, every event is.
  std::vector<std::uint64_t> line_keys;
  bool keys_from_start = false;
  // When not empty, one key per event of `events` (call_key of the
  // reader's key text): an event whose key was stored before, by any file
  // or scan, is not stored again.
  std::vector<std::uint64_t> call_keys;
};

// Receives the first parts of a large file's events while the rest is
// still being read; the read returned at the end holds the rest. A Claude
// Code log's later piece may hold a call of an earlier one again, with an
// entry that outranks the one handed (see ingest::read_claude_pieces): the
// consumer keeps calls across pieces (agent::ClaudeCallStore).
using PieceSink = std::function<void(FileRead&&)>;

struct FileReadRequest {
  std::filesystem::path path;
  std::int64_t start = 0;           // the stored position (0: from the start)
  std::uint64_t start_offset = 0;   // line-based kinds: the offset just after line `start`, or 0
  std::int64_t stored = 0;          // the stored position even when `start` went back to 0
  const PieceSink* pieces = nullptr;
};

struct ReaderSpec {
  ReaderKind kind;
  std::string_view name;    // "claude_session", ...
  std::string_view source;  // the events' source
  std::string_view label;   // what 数据源 calls these files
  bool line_based;          // positions are line numbers with a byte offset beside them
  bool listed_when_missing; // a watch target even when the file does not exist
  std::vector<std::filesystem::path> (*files)();
  std::string (*file_label)(const std::filesystem::path&);
  // Reads from the request's position. Throws for a file that cannot be
  // read at all (gone, damaged); unreadable lines go to the read's report.
  FileRead (*read)(const FileReadRequest&);
};

extern const std::array<ReaderSpec, 27> READERS;

const ReaderSpec& reader_spec(ReaderKind kind);
// The kind of a stored name, or nothing.
std::optional<ReaderKind> reader_kind(std::string_view name);

// Claude Code entries per piece handed to a PieceSink: about 2.5 MB.
inline constexpr std::size_t PIECE_ENTRIES = 1000;

}  // namespace abacor::ingest
