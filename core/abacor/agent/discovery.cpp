/*
 * Builds one JSON report of the places where AI coding tools keep usage data on this machine. A
 * single pass probes Cursor, Claude, Continue, several tool homes, SQLite databases, a table of
 * readers and VS Code, and appends to one findings array, so the report's order is the order of
 * the probes. The local helpers give each finding the same six fields, and callers add extras such
 * as count or size_bytes to the returned object. Some probes report a location even when it is
 * absent, with exists false, while others add nothing. No state is kept between calls here.
 */
#include "abacor/agent/discovery.h"

#include <system_error>

#include "abacor/ingest/claude_shaped.h"
#include "abacor/ingest/codex_reader.h"
#include "abacor/ingest/continue_reader.h"
#include "abacor/ingest/foreign_files.h"
#include "abacor/ingest/cursor_state_reader.h"
#include "abacor/ingest/opencode_reader.h"
#include "abacor/ingest/readers.h"
#include "abacor/ingest/vscode_probe.h"
#include "abacor/ingest/watch_targets.h"
#include "abacor/paths.h"

namespace abacor::agent {

namespace fs = std::filesystem;

namespace {

Json finding(const char* platform, std::string kind, std::string path, bool exists, bool supported,
             std::string note) {
  return Json{{"platform", platform}, {"kind", std::move(kind)}, {"path", std::move(path)},
              {"exists", exists},     {"supported", supported}, {"note", std::move(note)}};
}

// The error_code overload does not throw for a missing or unreadable path; such a path reads as
// false. is_dir works the same way.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// .jsonl files in agent-transcripts folders below `root`, counted up to
// MAX_CURSOR_TRANSCRIPT_COUNT, the first few kept as samples.
void count_transcripts(const fs::path& root, std::size_t& count, Json& samples) {
  // A root that is missing or cannot be opened sets ec, so the loop below never runs and count and
  // samples stay as they were.
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator() && count < MAX_CURSOR_TRANSCRIPT_COUNT; it.increment(ec)) {
    std::error_code type_ec;
    // The name is compared first, so the directory check runs only for entries with the right
    // name.
    if (it->path().filename() != "agent-transcripts" || !it->is_directory(type_ec)) continue;
    // Keeps the outer walk out of the folder that the inner loop walks in full. Without it,
    // agent-transcripts/a/agent-transcripts/x.jsonl would be counted twice: once by the inner loop
    // and once more when the outer walk met the nested folder.
    it.disable_recursion_pending();
    std::error_code inner_ec;
    fs::recursive_directory_iterator files(it->path(), fs::directory_options::skip_permission_denied, inner_ec);
    // The inner walk has its own error code, so a failure ends the count for this folder only and
    // the outer walk goes on. The cap is tested here too because count runs across all folders,
    // not per folder.
    for (; !inner_ec && files != fs::recursive_directory_iterator() && count < MAX_CURSOR_TRANSCRIPT_COUNT;
         files.increment(inner_ec)) {
      std::error_code file_ec;
      if (files->path().extension() != ".jsonl" || !files->is_regular_file(file_ec)) continue;
      ++count;
      if (samples.size() < MAX_CURSOR_TRANSCRIPT_SAMPLE) samples.push_back(path_to_utf8(files->path()));
    }
  }
}

// Counts by extension alone, with no cap and no file-type check. An error during the walk ends it,
// and the number reached so far is returned.
std::int64_t jsonl_entries(const fs::path& root) {
  std::int64_t n = 0;
  std::error_code ec;
  if (!is_dir(root)) return 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".jsonl") ++n;
  }
  return n;
}

// A home of a tool whose logs a reader reads, with the number of its logs,
// when the tool left one on this machine.
void add_home(Json& findings, const char* platform, const char* kind, const fs::path& home,
              std::size_t count, std::string note) {
  // An absent home adds no finding, but a home that exists without logs is still reported, with
  // count 0.
  if (!is_dir(home)) return;
  Json f = finding(platform, kind, path_to_utf8(home), true, true, std::move(note));
  f["count"] = count;
  findings.push_back(std::move(f));
}

}  // namespace

Json probe_log_locations() {
  const fs::path home = user_folders().home;
  Json findings = Json::array();

  const fs::path usage_log = ingest::cursor_usage_log();
  findings.push_back(finding("cursor", "usage_jsonl", path_to_utf8(usage_log), is_file(usage_log), true,
                             "Agent 默认识别的 Cursor 用量文件"));

  const fs::path cursor_projects = home / ".cursor" / "projects";
  if (is_dir(cursor_projects)) {
    std::size_t count = 0;
    Json samples = Json::array();
    count_transcripts(cursor_projects, count, samples);
    if (count > 0) {
      Json f = finding("cursor", "agent_transcripts",
                       path_to_utf8(cursor_projects / "**" / "agent-transcripts" / "**" / "*.jsonl"), true, false,
                       "Agent 会话 jsonl，通常不含 tokenCount；用量以 state.vscdb 为准");
      f["count"] = count;
      f["sample_paths"] = std::move(samples);
      findings.push_back(std::move(f));
    }
  }

  const Json cursor = ingest::summarize_cursor_vscdb();
  // A reference into cursor, which must therefore stay alive and unchanged while dbs is in use.
  const Json& dbs = cursor.at("files");
  // At most three databases get a finding of their own and the rest share one: with five, there
  // are three state_vscdb findings and one state_vscdb_more for the other two.
  for (std::size_t i = 0; i < dbs.size() && i < 3; ++i) {
    Json f = finding("cursor", "state_vscdb", dbs[i].value("path", ""), true, true,
                     "Agent 可解析 cursorDiskKV 中带 tokenCount 的 bubble 记录");
    f["size_bytes"] = dbs[i].value("size_bytes", std::int64_t{0});
    f["bubble_events"] = dbs[i].value("bubble_events", std::int64_t{0});
    findings.push_back(std::move(f));
  }
  if (dbs.size() > 3) {
    // The path field holds display text here, not a path that can be opened. The bubble total
    // comes from the summary's top level and is not added up from the remaining databases.
    findings.push_back(finding("cursor", "state_vscdb_more", ingest::more_databases_text(dbs.size() - 3),
                               true, true,
                               "合计约 " + std::to_string(cursor.value("total_bubbles", std::int64_t{0})) +
                                   " 条可导入 bubble 用量"));
  }

  const fs::path tracking = home / ".cursor" / "ai-tracking" / "ai-code-tracking.db";
  if (is_file(tracking)) {
    findings.push_back(
        finding("cursor", "ai_code_tracking", path_to_utf8(tracking), true, false, "代码跟踪库，非标准用量账单格式"));
  }

  const fs::path projects = ingest::claude_projects_dir();
  Json claude = finding("claude", "session_jsonl", path_to_utf8(projects / "**" / "*.jsonl"), is_dir(projects), true,
                        "Claude Code 会话日志（Agent 已在扫描）");
  claude["count"] = jsonl_entries(projects);
  findings.push_back(std::move(claude));

  const fs::path history = home / ".claude" / "history.jsonl";
  findings.push_back(finding("claude", "history_jsonl", path_to_utf8(history), is_file(history), false,
                             "多为 prompt 历史，通常无 token，扫描时会跳过"));

  const Json cont = ingest::summarize_continue();
  const std::int64_t session_files = cont.value("session_files", std::int64_t{0});
  // For Continue, exists means that at least one session file was counted, so an empty sessions
  // folder reads as false.
  Json sessions = finding("continue", "sessions", path_to_utf8(ingest::continue_sessions_dir()), session_files > 0,
                          true, "Continue 会话 JSON（assistant message usage）");
  sessions["count"] = session_files;
  sessions["usage_events"] = cont.value("total_events", std::int64_t{0});
  findings.push_back(std::move(sessions));
  const Json& cont_files = cont.at("files");
  // The limit applies to entries examined, not to findings added: usage counts of 0, 4, 0 and 7
  // give one finding, for the second entry.
  for (std::size_t i = 0; i < cont_files.size() && i < 3; ++i) {
    const std::int64_t events = cont_files[i].value("usage_events", std::int64_t{0});
    if (events <= 0) continue;
    Json f = finding("continue", cont_files[i].value("kind", "session"), cont_files[i].value("path", ""), true, true,
                     "Agent 可解析的 Continue 用量");
    f["usage_events"] = events;
    findings.push_back(std::move(f));
  }

  add_home(findings, "codex", "rollout_jsonl", ingest::codex_home(), ingest::codex_rollout_files().size(),
           "Codex 会话日志（sessions 与 archived_sessions，同一会话只计一次）");
  add_home(findings, "traecode", "rollout_jsonl", ingest::traecode_home(), ingest::traecode_rollout_files().size(),
           "TraeCode CLI 会话日志（与 Codex 同格式）");
  add_home(findings, "codefuse", "rollout_jsonl", ingest::codefuse_codex_home(),
           ingest::codefuse_rollout_files().size(), "CodeFuse Codex 引擎会话日志");
  add_home(findings, "iflow", "session_jsonl", ingest::iflow_home(), ingest::iflow_session_files().size(),
           "iFlow CLI 会话日志（Claude Code 格式，仅输入/输出 token）");
  add_home(findings, "codebuddy", "session_jsonl", ingest::codebuddy_home(),
           ingest::codebuddy_session_files().size(), "CodeBuddy CLI 会话日志（输入含缓存命中，已扣除）");
  for (const fs::path& home : ingest::qoder_homes()) {
    // The empty last component leaves a trailing separator, so a sibling such as projects-old does
    // not match the prefix. The string is copied because the temporary path is gone after this
    // statement.
    const auto below = (home / "projects" / "").native();
    std::size_t count = 0;
    // The session list is not split by home, so each home counts just the files under its own
    // projects folder.
    for (const fs::path& f : ingest::qoder_session_files()) count += f.native().starts_with(below) ? 1 : 0;
    add_home(findings, "qoder", "session_jsonl", home, count, "Qoder 会话日志（托管模型的 token 为 0，仅自带密钥时可读）");
  }

  const auto databases = [&](const char* platform, std::vector<fs::path> files, const char* note) {
    for (const fs::path& f : files) {
      Json db = finding(platform, "sqlite_db", path_to_utf8(f), true, true, note);
      db["size_bytes"] = ingest::file_size_or_zero(f);
      findings.push_back(std::move(db));
    }
  };
  databases("opencode", ingest::opencode_db_files(), "OpenCode 数据库（只读打开，message 表逐条 token 与缓存）");
  databases("kilo", ingest::kilo_db_files(), "Kilo CLI / 新版 Kilo Code 数据库（OpenCode 格式）");
  databases("mimocode", ingest::mimocode_db_files(), "MiMo Code 数据库（OpenCode 格式）");

  // The coding agents' own session files: a finding per kind of file found.
  for (std::size_t k = static_cast<std::size_t>(ingest::ReaderKind::cline_task); k < ingest::READERS.size(); ++k) {
    const ingest::ReaderSpec& reader = ingest::READERS[k];
    const std::vector<fs::path> files = reader.files();
    if (files.empty()) continue;
    // One finding stands for all files of a reader: with 12 files, path is the first one and count
    // is 12. The platform is left empty here and set from the reader's source just below.
    Json f = finding("", std::string(reader.name), path_to_utf8(files.front()), true, true,
                     std::string(reader.label) + "（Agent 已在扫描）");
    f["platform"] = std::string(reader.source);
    f["count"] = files.size();
    findings.push_back(std::move(f));
  }

  Json vscode = ingest::probe_vscode_ai();
  // Findings of other kinds are not added to the main list, but they stay in the full probe result
  // returned under "vscode".
  for (const Json& f : vscode.at("findings")) {
    const std::string kind = f.value("kind", "");
    if (kind == "vscode_install") {
      findings.push_back(finding("vscode", "vscode_install", f.value("path", ""), true, false,
                                 "已安装 Visual Studio Code（" + f.value("variant", "Code") + "）"));
    } else if (kind == "vscode_extension") {
      const std::string source = f.value("source", "vscode");
      // Only extensions whose source is "cline" are marked as supported. An entry without a source
      // falls back to "vscode", and the source then replaces the platform.
      Json out = finding("vscode", "vscode_extension", f.value("path", ""), true, source == "cline",
                         "VS Code 插件 " + f.value("extension_id", ""));
      out["platform"] = source;
      findings.push_back(std::move(out));
    }
  }

  // Both values are moved out, so this has to come after the last read of findings and vscode.
  return Json{{"global_scan", false},
              {"scope", "仅探测 ~/.cursor、~/.claude、%APPDATA%/Code 等约定目录"},
              {"findings", std::move(findings)},
              {"vscode", std::move(vscode)}};
}

}  // namespace abacor::agent
