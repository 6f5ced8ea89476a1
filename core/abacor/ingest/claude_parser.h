#pragma once
// Claude Code session logs (JSON Lines) to usage events, one per model call.
//
// Two entry shapes are read: transcript entries, whose `message` object
// holds `usage`, `model` and `id`; and legacy top-level entries, which carry
// `usage` (or `input`/`output` counts) themselves. A sub-agent's transcript
// entries nested in its parent's progress lines are read as entries of
// their own (see claude_call_entry). Entries without tokens (user prompts,
// tool results, summaries, prompt history) yield nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "abacor/ingest/claude_dedupe.h"
#include "abacor/ingest/event_store.h"
#include "abacor/ingest/json_lines.h"
#include "abacor/ingest/parse_common.h"
#include "abacor/ingest/read_report.h"

namespace abacor::ingest {

// `raw_json` of Claude Code events holds the first 2000 characters of the
// entry's JSON text (of the nested entry for a progress line).
inline constexpr std::size_t CLAUDE_RAW_JSON_CHARS = 2000;

struct ClaudeEntry {
  UsageEvent event;
  ClaudeCallRef call;
};

// The event of one log line and the call it reports, or nothing when it
// carries no tokens. The event of a sub-agent entry nested in a progress
// line is the nested entry's (its type, timestamp, model, tokens), with the
// session id, project and timestamp of the line when the entry lacks them.
// Throws ParseError when a token count is not a whole number.
std::optional<ClaudeEntry> parse_claude_entry(JsonElement line);

struct ClaudeReadOptions {
  // Lines numbered up to this one (counted from 1, blank lines included)
  // are passed over; 0 reads the whole file.
  std::uint64_t start_line = 0;
  // Memory for copies of kept lines made by the first pass; kept lines that
  // do not fit are read from the file again by the second.
  std::size_t kept_copy_bytes = 16 * 1024 * 1024;
  // When above 0: the file offset just after line `start_line`'s line end,
  // where reading starts instead of counting lines from the first byte.
  std::uint64_t start_offset = 0;
  // A last line without a line end is read only when it is a whole JSON
  // object; otherwise it is left for a later read (it may still be being
  // written). See LineReaderOptions::complete_lines_only.
  bool complete_lines_only = false;
  // When set (a scan), a line that cannot be read is passed over and noted
  // here, and reading goes on: not UTF-8 (any line), and among the lines
  // that may carry "usage" and are therefore parsed: nesting deeper than
  // MAX_JSON_DEPTH, not a JSON object, a token count that is not a whole
  // number in range. When not set, a line that is not UTF-8 or has such a
  // count refuses the file (ParseError
  // "第 N 行：…"), and other unreadable lines are passed over unnoted. Not
  // owned; used during the call only.
  ReadReport* report = nullptr;
};

struct ClaudeReadResult {
  // The number of the last non-blank line read, or start_line when none.
  std::uint64_t last_line = 0;
  // The file offset just after that line's line end (start_offset when no
  // line was read). After a last line without a line end, the file's end,
  // where no line starts: not a start_offset to resume from (see
  // LogLines::end_offset).
  std::uint64_t end_offset = 0;
  std::uint64_t events = 0;
};

using ClaudeEntrySink = std::function<void(ClaudeEntry&&)>;

// Reads a Claude Code log and hands `sink` one event per model call: of the
// entries reporting the same call (see claude_dedupe.h) the best one whole,
// at the place where the call first appeared, so events keep file order.
// Blank lines, lines that are not JSON objects and entries without tokens
// are passed over (unreadable lines noted in `options.report`, when set).
//
// Two passes: the first reads every line once, checks it is UTF-8 and finds
// the kept entry of every call, parsing only lines that can carry a "usage"
// key and copying kept lines while `kept_copy_bytes` last; the second builds
// the events of the kept entries, reading from the file those it has no copy
// of. Memory: the longest line, the copies, and about 150 bytes per call;
// the file is never held whole. Throws FileNotFoundError, or (without a
// report) ParseError (not UTF-8, a token count that is not a whole number)
// before the first event is produced.
ClaudeReadResult read_claude_jsonl(const std::filesystem::path& filepath,
                                   const ClaudeReadOptions& options, const EventSink& sink);
// The same, handing over each kept entry with the call it reports.
ClaudeReadResult read_claude_entries(const std::filesystem::path& filepath,
                                     const ClaudeReadOptions& options, const ClaudeEntrySink& sink);

// One pass over a Claude Code log for a consumer that keeps calls across
// what it is handed (agent::ClaudeCallStore): each usage line is parsed
// once and the entry it keeps is built at once, and entries go to `sink` in
// pieces of about `piece_calls` while the file is read, in order of the
// call's first appearance, one per call within a piece. A piece is handed
// once its calls have not been seen for a while (the lines of one response
// are neighbours); a later entry that outranks one already handed (see
// outranks()) is handed again in a later piece, so that the consumer
// replaces the stored one. The last piece is left in `rest`. Lines are
// passed over and noted as read_claude_entries does; without a report, a
// ParseError may come after pieces were handed. Memory: the longest line
// and a few pieces, whatever the file's size.
using ClaudePieceSink = std::function<void(std::vector<ClaudeEntry>&&)>;
ClaudeReadResult read_claude_pieces(const std::filesystem::path& filepath, const ClaudeReadOptions& options,
                                    std::size_t piece_calls, const ClaudePieceSink& sink,
                                    std::vector<ClaudeEntry>& rest);

// read_claude_jsonl over the whole file.
void parse_claude_jsonl(const std::filesystem::path& filepath, const EventSink& sink);

}  // namespace abacor::ingest
