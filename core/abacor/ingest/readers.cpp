/*
 * Binds every kind of tool file to the functions that find, label and read it, in one constant
 * table indexed by kind. The adapters in front of the table turn a FileReadRequest into the
 * arguments of one parser and its result into a FileRead, so that callers see a single signature.
 * Line-based adapters carry a line number and a byte offset in both directions; whole-file
 * adapters ignore the start and report position 1. Compile-time checks after the table hold its
 * order to the enum, which direct indexing depends on.
 */
#include "abacor/ingest/readers.h"


#include "abacor/ingest/claude_shaped.h"
#include "abacor/ingest/cline_tasks.h"
#include "abacor/ingest/codeium_reader.h"
#include "abacor/ingest/codex_reader.h"
#include "abacor/ingest/continue_reader.h"
#include "abacor/ingest/cursor_state_reader.h"
#include "abacor/ingest/cursor_usage_parser.h"
#include "abacor/ingest/echobird_reader.h"
#include "abacor/ingest/gemini_chats.h"
#include "abacor/ingest/graphify_reader.h"
#include "abacor/ingest/opencode_reader.h"
#include "abacor/ingest/kimi_wires.h"
#include "abacor/ingest/watch_targets.h"
#include "abacor/paths.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

std::string file_label(const fs::path& path) { return path_to_utf8(path.filename()); }

// The last three parts of the path joined by "/" (fewer when it is shorter).
std::string tail_label(const fs::path& path) {
  // The root is no part: "/a/b/c/d.jsonl" gives "b/c/d.jsonl". With fewer than three parts the
  // file name stands alone, so "/a/b.json" gives "b.json".
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(path_to_utf8(part));
  if (parts.size() < 3) return file_label(path);
  std::string out;
  for (std::size_t i = parts.size() - 3; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// "<folder>/<file>": a state database or a task's messages.
std::string vscdb_label(const fs::path& path) {
  return path_to_utf8(path.parent_path().filename()) + "/" + file_label(path);
}

// Wraps the single path in a vector to fit the table's `files` signature. Its row is marked as
// listed when missing, so the path is a watch target before the log exists.
std::vector<fs::path> cursor_usage_logs() { return {cursor_usage_log()}; }

// Entries that carry call keys, handed on in pieces of PIECE_ENTRIES.
struct KeyedCalls {
  // Holds the entries not yet handed on, and at the end the whole result. With a null `pieces`
  // nothing is handed on and every entry stays here.
  FileRead out;
  const PieceSink* pieces;

  // A piece goes out when the 1000th entry arrives: 2500 entries make two pieces and leave 500 in
  // `out`, while 2000 leave none. Pieces carry entries alone; position, offset and report stay in
  // `out`, because they are known for certain when the read has ended.
  void add(ClaudeEntry&& entry) {
    out.claude.push_back(std::move(entry));
    if (pieces && out.claude.size() == PIECE_ENTRIES) {
      FileRead piece;
      piece.claude = std::move(out.claude);
      // A moved-from vector has no guaranteed size, and the size test above counts from zero, so a
      // fresh one is assigned. This happens before the sink runs.
      out.claude = {};
      (*pieces)(std::move(piece));
    }
  }
};

// Reads a Claude Code log from the stored line and offset. With a sink, full pieces go out during
// the read and `out.claude` receives the rest; without one, all entries gather there. Either way
// the caller finishes with the returned FileRead, which alone carries position and report.
FileRead read_claude(const FileReadRequest& req) {
  FileRead out;
  ClaudeReadOptions options;
  options.start_line = static_cast<std::uint64_t>(req.start);
  options.start_offset = req.start_offset;
  options.complete_lines_only = true;
  // The parser writes through this pointer during the read, so `out` has to stay in place until
  // the parser returns.
  options.report = &out.report;
  // Read in pieces, a file is read once; its consumer keeps calls across
  // pieces, so a call may come again with a better entry.
  const auto r = req.pieces ? read_claude_pieces(req.path, options, PIECE_ENTRIES,
                                                 [&](std::vector<ClaudeEntry>&& entries) {
                                                   FileRead piece;
                                                   piece.claude = std::move(entries);
                                                   (*req.pieces)(std::move(piece));
                                                 },
                                                 out.claude)
                            : read_claude_entries(req.path, options,
                                                  [&](ClaudeEntry&& entry) { out.claude.push_back(std::move(entry)); });
  // Line and offset belong together: the next request passes both back, and an offset kept beside
  // another line number would resume at the wrong place.
  out.position = static_cast<std::int64_t>(r.last_line);
  out.end_offset = r.end_offset;
  return out;
}

// These events carry no ids, so each comes with a line key and the caller weeds out repeats by
// counting. If a key occurs three times in a read from the start and two were stored before, just
// the third is stored.
FileRead read_cursor_usage(const FileReadRequest& req) {
  FileRead out;
  CursorLogReadOptions options;
  options.start_line = static_cast<std::uint64_t>(req.start);
  options.start_offset = req.start_offset;
  options.complete_lines_only = true;
  options.report = &out.report;
  CursorLogRead r = read_cursor_log(req.path, options);
  out.events = std::move(r.events);
  out.line_keys = std::move(r.line_keys);
  // Counting occurrences makes sense only when the read covers the file from its first line; from
  // a later position the count would begin too low and new events would be taken for stored ones.
  out.keys_from_start = req.start == 0;
  out.position = static_cast<std::int64_t>(r.last_line);
  out.end_offset = r.end_offset;
  return out;
}

// Takes no start from the request. Repairs to stored events can come back even when there are no
// new events, so a caller has to apply them without looking at `events` first.
FileRead read_cursor_state(const FileReadRequest& req) {
  FileRead out;
  CursorIngest read = read_cursor_composers_light(req.path);
  out.events = std::move(read.events);
  out.repairs = std::move(read.repairs);
  out.report = std::move(read.report);
  // A database without new composers keeps its position, so that one that
  // never gave any stays "never productive".
  out.position = out.events.empty() ? req.stored : 1;
  // `stored` is used instead of `start`, which may have gone back to 0 for a fresh read and would
  // then lose the earlier position.
  return out;
}

// Reads the whole file whatever the start is. Position 1 just marks it as read, and a failure
// leaves by exception before any position is returned.
FileRead read_continue_session(const FileReadRequest& req) {
  FileRead out;
  out.events = ingest_continue_session_file(req.path);
  out.position = 1;
  return out;
}

// Goes on from a stored position without a byte offset, so `end_offset` stays 0. When `capped` is
// set, the caller has to come back with the new position although the file's size and time are the
// same.
FileRead read_continue_dev(const FileReadRequest& req) {
  FileRead out;
  auto r = ingest_continue_dev_file(req.path, static_cast<std::uint64_t>(req.start), &out.report);
  out.events = std::move(r.events);
  out.position = static_cast<std::int64_t>(r.position);
  out.capped = r.capped;
  return out;
}

// Shared by the readers whose parser returns just events and a position. Report and offset keep
// their defaults, so such a read shows no skipped lines.
FileRead positioned(PositionedEvents&& r) {
  FileRead out;
  out.events = std::move(r.events);
  out.position = static_cast<std::int64_t>(r.position);
  return out;
}

FileRead read_codeium(const FileReadRequest& req) {
  return positioned(parse_codeium_file(req.path, static_cast<std::uint64_t>(req.start)));
}

FileRead read_echobird(const FileReadRequest& req) {
  return positioned(parse_echobird_file(req.path, static_cast<std::uint64_t>(req.start)));
}

FileRead read_graphify(const FileReadRequest& req) {
  FileRead out;
  out.events = parse_graphify_cost(req.path);
  out.position = 1;
  return out;
}

// A line-based read of entries with call keys: `read(start, sink)` returns
// the last line read and the offset after it.
template <typename Read>
FileRead keyed_read(const FileReadRequest& req, Read&& read) {
  // Starts with an empty FileRead and borrows the request's sink, which has to live as long as
  // this call.
  KeyedCalls calls{{}, req.pieces};
  // The report pointer leads into `calls.out`, so skipped lines land in the result without another
  // copy; `calls` outlives the read.
  const LogReadStart start{static_cast<std::uint64_t>(req.start), req.start_offset, true, &calls.out.report};
  const auto r = read(start, [&](ClaudeEntry&& entry) { calls.add(std::move(entry)); });
  calls.out.position = static_cast<std::int64_t>(r.last_line);
  calls.out.end_offset = r.end_offset;
  // A member of a local is not moved implicitly, so without std::move the return would copy all
  // remaining entries.
  return std::move(calls.out);
}

// The table stores plain function pointers, which cannot carry a captured source. Making the
// source a template argument gives each tool its own function with the right signature.
template <const char* Source>
FileRead read_rollout_of(const FileReadRequest& req) {
  return keyed_read(req, [&](const LogReadStart& start, const ClaudeEntrySink& sink) {
    return read_rollout(req.path, Source, start, sink);
  });
}

// Same scheme with a whole profile; a reference argument needs an object with static storage.
template <const ClaudeShapeProfile& Profile>
FileRead read_shaped_of(const FileReadRequest& req) {
  return keyed_read(req, [&](const LogReadStart& start, const ClaudeEntrySink& sink) {
    return read_claude_shaped(req.path, Profile, start, sink);
  });
}

// Databases are read from the last row update seen (see read_opencode_db).
template <const char* Source>
FileRead read_opencode_of(const FileReadRequest& req) {
  // `start` is here a row update mark, not a line number. The calls go into `claude`, so they are
  // stored through the call keys, and they come back in one go even when the request has a sink.
  OpenCodeRead r = read_opencode_db(req.path, Source, req.start);
  FileRead out;
  out.claude = std::move(r.calls);
  out.report = std::move(r.report);
  out.position = r.position;
  return out;
}

// Named arrays, because a string literal cannot be a template argument. The same names fill the
// `source` column of their rows, so events and table agree.
constexpr char OPENCODE[] = "opencode";
constexpr char KILO[] = "kilo";
constexpr char MIMOCODE[] = "mimocode";
constexpr char CODEX[] = "codex";
constexpr char TRAECODE[] = "traecode";
constexpr char CODEFUSE[] = "codefuse";
// The Cline family's rows, one per tool of CLINE_FAMILY.
template <std::size_t I>
std::vector<fs::path> cline_family_files() {
  // `files` takes no arguments, so the tool's index is fixed at compile time.
  return cline_task_files(CLINE_FAMILY[I]);
}

template <std::size_t I>
FileRead read_cline_family(const FileReadRequest& req) {
  // The source comes from CLINE_FAMILY while the table row spells it out again; cline_rows_match
  // keeps the two equal.
  return read_cline_task(CLINE_FAMILY[I].source, req.path);
}

// Adapts a function that takes a path to the table's request signature; the start is not used.
FileRead read_cline_cli_session_file(const FileReadRequest& req) { return read_cline_cli_session(req.path); }

}  // namespace

// In the order the scanner lists its targets; indexed by kind.
constexpr std::array<ReaderSpec, 27> READERS = {{
    {ReaderKind::claude_session, "claude_session", "claude", "Claude Code 会话日志", true, false,
     &claude_session_files, &file_label, &read_claude},
    {ReaderKind::cursor_usage_jsonl, "cursor_usage_jsonl", "cursor", "Cursor 用量日志", true, true,
     &cursor_usage_logs, &file_label, &read_cursor_usage},
    {ReaderKind::cursor_vscdb, "cursor_vscdb", "cursor", "Cursor 状态库 state.vscdb", false, false,
     &cursor_vscdb_paths, &vscdb_label, &read_cursor_state},
    {ReaderKind::continue_session, "continue_session", "continue", "Continue 会话", false, false,
     &continue_session_files, &file_label, &read_continue_session},
    {ReaderKind::continue_dev_jsonl, "continue_dev_jsonl", "continue", "Continue 开发数据", false, false,
     &continue_dev_jsonl_files, &tail_label, &read_continue_dev},
    {ReaderKind::codeium_log, "codeium_log", "codeium", "Codeium 用量文件", false, false,
     &codeium_watch_files, &file_label, &read_codeium},
    {ReaderKind::echobird_log, "echobird_log", "echobird", "EchoBird 用量文件", false, false,
     &echobird_watch_files, &file_label, &read_echobird},
    {ReaderKind::graphify_cost, "graphify_cost", "graphify", "graphify 费用文件", false, false,
     &graphify_cost_paths, &file_label, &read_graphify},
    {ReaderKind::codex_rollout, "codex_rollout", CODEX, "Codex 会话日志", true, false, &codex_rollout_files,
     &file_label, &read_rollout_of<CODEX>},
    {ReaderKind::traecode_rollout, "traecode_rollout", TRAECODE, "TraeCode 会话日志", true, false,
     &traecode_rollout_files, &file_label, &read_rollout_of<TRAECODE>},
    {ReaderKind::codefuse_rollout, "codefuse_rollout", CODEFUSE, "CodeFuse 会话日志", true, false,
     &codefuse_rollout_files, &file_label, &read_rollout_of<CODEFUSE>},
    {ReaderKind::iflow_session, "iflow_session", IFLOW_PROFILE.source, "iFlow CLI 会话日志", true, false,
     &iflow_session_files, &file_label, &read_shaped_of<IFLOW_PROFILE>},
    {ReaderKind::codebuddy_session, "codebuddy_session", CODEBUDDY_PROFILE.source, "CodeBuddy 会话日志", true,
     false, &codebuddy_session_files, &file_label, &read_shaped_of<CODEBUDDY_PROFILE>},
    {ReaderKind::qoder_session, "qoder_session", QODER_PROFILE.source, "Qoder 会话日志", true, false,
     &qoder_session_files, &file_label, &read_shaped_of<QODER_PROFILE>},
    {ReaderKind::opencode_db, "opencode_db", OPENCODE, "OpenCode 数据库", false, false, &opencode_db_files,
     &vscdb_label, &read_opencode_of<OPENCODE>},
    {ReaderKind::kilo_db, "kilo_db", KILO, "Kilo 数据库 kilo.db", false, false, &kilo_db_files, &vscdb_label,
     &read_opencode_of<KILO>},
    {ReaderKind::mimocode_db, "mimocode_db", MIMOCODE, "MiMo Code 数据库", false, false, &mimocode_db_files,
     &vscdb_label, &read_opencode_of<MIMOCODE>},
    {ReaderKind::cline_task, "cline_task", "cline", "Cline 任务记录", false, false, &cline_family_files<0>,
     &vscdb_label, &read_cline_family<0>},
    {ReaderKind::roo_code_task, "roo_code_task", "roo-code", "Roo Code 任务记录", false, false,
     &cline_family_files<1>, &vscdb_label, &read_cline_family<1>},
    {ReaderKind::zoo_code_task, "zoo_code_task", "zoo-code", "Zoo Code 任务记录", false, false,
     &cline_family_files<2>, &vscdb_label, &read_cline_family<2>},
    {ReaderKind::kilo_code_task, "kilo_code_task", "kilo-code", "Kilo Code 任务记录", false, false,
     &cline_family_files<3>, &vscdb_label, &read_cline_family<3>},
    {ReaderKind::gemini_session_json, "gemini_session_json", "gemini-cli", "Gemini CLI 会话（JSON）", false, false,
     &gemini_session_documents, &tail_label, &read_gemini_session_document},
    {ReaderKind::gemini_session_jsonl, "gemini_session_jsonl", "gemini-cli", "Gemini CLI 会话（JSONL）", true, false,
     &gemini_session_logs, &tail_label, &read_gemini_session_log},
    {ReaderKind::qwen_session, "qwen_session", "qwen-code", "Qwen Code 会话", true, false, &qwen_session_logs,
     &tail_label, &read_qwen_session_log},
    {ReaderKind::kimi_wire, "kimi_wire", "kimi", "Kimi CLI 会话 wire.jsonl", true, false, &kimi_wire_files,
     &tail_label, &read_kimi_wire},
    {ReaderKind::kimi_code_wire, "kimi_code_wire", "kimi-code", "Kimi Code 会话 wire.jsonl", true, false,
     &kimi_code_wire_files, &tail_label, &read_kimi_code_wire},
    {ReaderKind::cline_cli_session, "cline_cli_session", "cline", "Cline CLI 会话", false, false,
     &cline_cli_session_files, &vscdb_label, &read_cline_cli_session_file},
}};

// True when row i holds the kind with value i, for example cursor_vscdb in row 2. Rows left out at
// the end are zero-filled and so read as claude_session, which fails at their index. A kind added
// at the enum's end also needs its row and the larger array size here and in the header.
constexpr bool indexed_by_kind() {
  for (std::size_t i = 0; i < READERS.size(); ++i) {
    if (static_cast<std::size_t>(READERS[i].kind) != i) return false;
  }
  return true;
}
static_assert(indexed_by_kind(), "READERS must be in ReaderKind order");

// Row cline_task + i must name the source of CLINE_FAMILY[i]: cline_task is 17, so entry 2 is
// checked against row 19, "zoo-code". Reordering either list alone stops the build instead of
// filing events under another tool. The Cline CLI row stands apart at the end and is not checked.
constexpr bool cline_rows_match() {
  for (std::size_t i = 0; i < std::size(CLINE_FAMILY); ++i) {
    if (READERS[static_cast<std::size_t>(ReaderKind::cline_task) + i].source != CLINE_FAMILY[i].source) return false;
  }
  return true;
}
static_assert(cline_rows_match(), "the Cline family's rows follow CLINE_FAMILY");

// No range check: `kind` must be a declared enumerator. A number from storage should come in by
// name through reader_kind. The reference stays valid for the whole run.
const ReaderSpec& reader_spec(ReaderKind kind) { return READERS[static_cast<std::size_t>(kind)]; }

// Compares the whole kind name, case included. A source is not accepted: "cursor" gives nothing,
// since several kinds can share one source, while "cursor_vscdb" gives its kind.
std::optional<ReaderKind> reader_kind(std::string_view name) {
  for (const ReaderSpec& r : READERS) {
    if (r.name == name) return r.kind;
  }
  return std::nullopt;
}

}  // namespace abacor::ingest
