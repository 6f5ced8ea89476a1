#pragma once
// The usage files this machine offers, as the scanner watches them: one
// target per file that a local reader can read, in the order the scanner
// lists them, and the light per-source counts the coverage view shows.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "abacor/ingest/readers.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

struct WatchTarget {
  std::filesystem::path path;
  std::string source;  // the events' source: "claude", "cursor", ...
  bool exists = false;
  std::string label;   // a short display name
  ReaderKind kind = ReaderKind::claude_session;  // which reader reads it

  bool operator==(const WatchTarget&) const = default;
  const ReaderSpec& reader() const { return reader_spec(kind); }
  // `path` (as text), `source`, `exists`, `label`, `kind` (the reader's name).
  Json to_json() const;
};

// {home}/.claude/projects.
std::filesystem::path claude_projects_dir();
// Every .jsonl file at any depth below it, sorted by path.
std::vector<std::filesystem::path> claude_session_files();
// The same files handed to `sink` one at a time, in the order the folder
// walk meets them.
void each_claude_session_file(const std::function<void(std::filesystem::path&&)>& sink);
// {home}/.cursor/usage.jsonl.
std::filesystem::path cursor_usage_log();

// Every target, in READERS order: Claude Code session logs, the Cursor
// usage log (listed even when missing), Cursor state databases (global
// first), Continue sessions and development data, Codeium and EchoBird
// files, graphify cost files, the Cline family's task messages.
std::vector<WatchTarget> discover_watch_targets();
// The same targets handed to `sink` one at a time (Claude Code logs in the
// order the folder walk meets them), for a caller that keeps less than a
// list of them: a tree of a million logs made that list 200 MB.
void each_watch_target(const std::function<void(WatchTarget&&)>& sink);

// Per source ("claude", "cursor", "continue", "codeium", "echobird",
// "graphify", the Cline family's): `online`, `total`, `path_summary`, and for Continue
// `usage_events`. Not cached.
Json watch_summary_light();

// "+N 个工作区库": the state databases a finding list leaves out.
std::string more_databases_text(std::size_t count);

}  // namespace abacor::ingest
