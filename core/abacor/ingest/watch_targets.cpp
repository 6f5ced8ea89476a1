/*
 * Finds the usage files on this machine by walking the READERS table: each reader names its
 * candidate files, a missing one is dropped unless its reader lists missing files, and the rest
 * become WatchTargets. The targets are either collected in a list or streamed to a sink, where
 * Claude logs come straight from the folder walk. The light summary builds on the list, counting
 * targets per source and pairing the counts with a path text for display. Nothing is cached, so
 * each call goes to the disk again.
 */
#include "abacor/ingest/watch_targets.h"

#include <algorithm>
#include <map>
#include <utility>
#include <system_error>

#include "abacor/ingest/claude_shaped.h"
#include "abacor/ingest/cline_tasks.h"
#include "abacor/ingest/codeium_reader.h"
#include "abacor/ingest/codex_reader.h"
#include "abacor/ingest/continue_reader.h"
#include "abacor/ingest/cursor_state_reader.h"
#include "abacor/ingest/echobird_reader.h"
#include "abacor/ingest/gemini_chats.h"
#include "abacor/ingest/graphify_reader.h"
#include "abacor/ingest/kimi_wires.h"
#include "abacor/paths.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

// The error code form does not throw: a path that cannot be asked about counts as missing, and so
// does a folder of that name.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

Json light_entry(std::int64_t online, std::int64_t total, std::string path_summary) {
  return Json{{"online", online}, {"total", total}, {"path_summary", std::move(path_summary)}};
}

}  // namespace

Json WatchTarget::to_json() const {
  return Json{{"path", path_to_utf8(path)}, {"source", source}, {"exists", exists}, {"label", label},
              {"kind", reader().name}};
}

fs::path claude_projects_dir() { return user_folders().home / ".claude" / "projects"; }

fs::path cursor_usage_log() { return user_folders().home / ".cursor" / "usage.jsonl"; }

// Any error of the walk itself ends it quietly, so the sink may have received only part of the
// files. Folders without read permission are skipped and do not count as errors. Links to folders
// are not followed, which is the iterator's default.
void each_claude_session_file(const std::function<void(fs::path&&)>& sink) {
  std::error_code ec;
  const fs::path root = claude_projects_dir();
  if (!fs::is_directory(root, ec)) return;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (entry.path().extension() != ".jsonl") continue;
    // Kept apart from `ec`, so that one entry whose type cannot be read is skipped without ending
    // the whole walk.
    std::error_code type_ec;
    // The sink takes ownership of its path, so it gets a copy; the entry itself belongs to the
    // iterator.
    if (entry.is_regular_file(type_ec)) sink(fs::path(entry.path()));
  }
}

std::vector<fs::path> claude_session_files() {
  std::vector<fs::path> out;
  each_claude_session_file([&](fs::path&& path) { out.push_back(std::move(path)); });
  // The walk order is unspecified, so sorting is what gives callers a stable list.
  std::sort(out.begin(), out.end());
  return out;
}

// The filter and the fields set here are repeated in discover_watch_targets; a change to one has
// to be made in the other, or the two stop giving the same targets.
void each_watch_target(const std::function<void(WatchTarget&&)>& sink) {
  for (const ReaderSpec& r : READERS) {
    const auto take = [&](fs::path&& path) {
      const bool exists = is_file(path);
      if (!exists && !r.listed_when_missing) return;
      // Taken before the path is moved: in the braces below the path comes first, so a label
      // computed there would read a moved-from path.
      std::string label = r.file_label(path);
      sink(WatchTarget{std::move(path), std::string(r.source), exists, std::move(label), r.kind});
    };
    // Claude logs bypass files() so that no full list of them is ever held; each path goes from
    // the walk to the sink.
    if (r.kind == ReaderKind::claude_session) {
      each_claude_session_file(take);
      continue;
    }
    for (fs::path& path : r.files()) take(std::move(path));
  }
}

std::vector<WatchTarget> discover_watch_targets() {
  std::vector<WatchTarget> out;
  for (const ReaderSpec& r : READERS) {
    for (fs::path& path : r.files()) {
      const bool exists = is_file(path);
      if (!exists && !r.listed_when_missing) continue;
      std::string label = r.file_label(path);
      out.push_back(WatchTarget{std::move(path), std::string(r.source), exists, std::move(label), r.kind});
    }
  }
  return out;
}

std::string more_databases_text(std::size_t count) {
  std::string text = "+";
  text += std::to_string(count);
  text += " 个工作区库";
  return text;
}

Json watch_summary_light() {
  // Per source: files found by its readers (online) and listed (total: the
  // Cursor usage log counts even when missing).
  std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> counts;
  for (const WatchTarget& t : discover_watch_targets()) {
    // Readers that share a source add to the same pair. Three listed files of which two exist give
    // online 2 and total 3.
    auto& [online, total] = counts[t.source];
    if (t.exists) ++online;
    ++total;
  }
  // A source without targets is not in `counts` and still gets an entry, with 0 and 0, so the keys
  // of the summary do not depend on what is installed. The path text is display only and plays no
  // part in the counting.
  const auto entry = [&](std::string_view source, std::string path_summary) {
    const auto it = counts.find(source);
    const auto [online, total] = it == counts.end() ? std::pair<std::int64_t, std::int64_t>{0, 0} : it->second;
    return light_entry(online, total, std::move(path_summary));
  };
  Json out = Json::object();
  out["claude"] = entry("claude", path_to_utf8(claude_projects_dir() / "**" / "*.jsonl"));
  const fs::path usage_log = cursor_usage_log();
  // The real path is shown only when the log exists; otherwise the short home form stands in for
  // it.
  out["cursor"] = entry("cursor", is_file(usage_log) ? path_to_utf8(usage_log) : std::string("~/.cursor/usage.jsonl"));
  Json continue_entry = entry("continue", path_to_utf8(continue_sessions_dir()));
  // The one figure here that comes from usage content and not from counting files; it is 0 when
  // the summary has no total.
  continue_entry["usage_events"] = summarize_continue().value("total_events", std::int64_t{0});
  out["continue"] = std::move(continue_entry);
  out["codeium"] = entry("codeium", "%APPDATA%/Code/.../codeium.codeium");
  out["echobird"] = entry("echobird", "%APPDATA%/EchoBird");
  out["graphify"] = entry("graphify", "graphify-out/cost.json");
  out["codex"] = entry("codex", path_to_utf8(codex_home() / "sessions"));
  out["traecode"] = entry("traecode", path_to_utf8(traecode_home() / "sessions"));
  out["codefuse"] = entry("codefuse", path_to_utf8(codefuse_codex_home() / "sessions"));
  out["iflow"] = entry("iflow", path_to_utf8(iflow_home() / "projects"));
  out["codebuddy"] = entry("codebuddy", path_to_utf8(codebuddy_home() / "projects"));
  // Only the first home is shown, so qoder_homes() must not be empty.
  out["qoder"] = entry("qoder", path_to_utf8(qoder_homes()[0] / "projects"));
  out["opencode"] = entry("opencode", "~/.local/share/opencode/opencode*.db");
  out["kilo"] = entry("kilo", "~/.local/share/kilo/kilo.db");
  out["mimocode"] = entry("mimocode", "~/.local/share/mimocode/mimocode.db");
  for (const ClineFamilyTool& tool : CLINE_FAMILY) {
    out[std::string(tool.source)] =
        entry(tool.source, "%APPDATA%/Code/User/globalStorage/" + std::string(tool.extension_id) + "/tasks/*/ui_messages.json");
  }
  out["gemini-cli"] = entry("gemini-cli", path_to_utf8(gemini_cli_home() / "tmp" / "*" / "chats" / "session-*.json[l]"));
  out["kimi"] = entry("kimi", path_to_utf8(kimi_share_dir() / "sessions" / "*" / "*" / "wire.jsonl"));
  out["kimi-code"] = entry("kimi-code", "~/.kimi-code/sessions/wd_*/*/agents/*/wire.jsonl");
  out["qwen-code"] = entry("qwen-code", path_to_utf8(qwen_code_home() / "projects" / "*" / "chats" / "*.jsonl"));
  return out;
}

}  // namespace abacor::ingest
