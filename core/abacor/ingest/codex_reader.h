#pragma once
// Codex rollout logs (JSON Lines) to usage events, one per model call. The
// same format is written by Codex CLI and the front-ends driving it (Codex
// Desktop, IDE plugins: `$CODEX_HOME` or ~/.codex), by TraeCode CLI
// (~/.trae/cli) and by CodeFuse's Codex engine (~/.codefuse/engine/codex).
// Each home keeps `sessions/YYYY/MM/DD/rollout-*.jsonl` and, for sessions the
// user archived, a flat `archived_sessions/rollout-*.jsonl`.
//
// A log opens with a `session_meta` line (`payload.id`, `cwd`, and for a
// fork `forked_from_id`); `turn_context` lines name the model
// (`payload.model`); every model call ends with an `event_msg` whose
// payload is `{"type":"token_count","info":{"last_token_usage":{…},
// "total_token_usage":{…}}}` (info null on rate-limit-only events). The
// usage objects hold `input_tokens` (which includes `cached_input_tokens`
// and `cache_write_input_tokens`), `output_tokens` (which includes
// `reasoning_output_tokens`) and `total_tokens`.
//
// Events count input without the cached and cache-written tokens; those go
// to the event's cache tokens (cache reads, cache writes). A call is the
// session's cumulative totals after it: Codex repeats a token_count with
// unchanged totals, a fork replays its parent's events, and an archived
// session is the same file moved, so each call gets the key
// "<source>:<root session>:<cumulative totals>" (the root being the session
// a fork or sub-agent thread came from), under which the scanner's call
// store counts it once across files and scans.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "abacor/ingest/claude_parser.h"
#include "abacor/ingest/json_lines.h"

namespace abacor::ingest {

// The homes of the tools that write rollout logs.
std::filesystem::path codex_home();     // $CODEX_HOME, else ~/.codex
std::filesystem::path traecode_home();  // ~/.trae/cli
std::filesystem::path codefuse_codex_home();  // ~/.codefuse/engine/codex

// `rollout-*.jsonl` at any depth below `home`/sessions and directly in
// `home`/archived_sessions, sorted by path (active sessions first).
std::vector<std::filesystem::path> rollout_files(const std::filesystem::path& home);
std::vector<std::filesystem::path> codex_rollout_files();
std::vector<std::filesystem::path> traecode_rollout_files();
std::vector<std::filesystem::path> codefuse_rollout_files();

// Model of a session before any turn_context names one (logs of early
// Codex builds): what those builds ran.
inline constexpr std::string_view CODEX_FALLBACK_MODEL = "gpt-5";

struct RolloutReadResult {
  std::uint64_t last_line = 0;   // see ClaudeReadResult
  std::uint64_t end_offset = 0;
  std::uint64_t events = 0;
};

// Reads a rollout log from `start` and hands `sink` one entry per new model
// call, with its call key (events of `source`). Lines before the start are
// read only for what later calls need (the session, the model, the last
// totals). Lines that cannot be read are noted in `start.report` and passed
// over (without a report: a token count that is not a whole number refuses
// the file with ParseError "第 N 行：…"). Throws FileNotFoundError.
RolloutReadResult read_rollout(const std::filesystem::path& path, std::string_view source,
                               const LogReadStart& start, const ClaudeEntrySink& sink);

}  // namespace abacor::ingest
