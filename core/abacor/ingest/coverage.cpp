/*
 * Works out, for each entry of PLATFORM_SPECS, whether its usage is already stored, waiting on
 * disk or not readable, and derives a shorter sorted list for navigation. A build combines stored
 * totals, watched logs, VS Code extension data, Cursor databases and Continue files. Its first
 * pass picks a status and reason per platform; its second adds details that need the finished
 * discovery findings. The finished Json sits in one process-wide cache behind a mutex, and the
 * navigation list is made from that same cached result. New data therefore shows only after the
 * cache expires or is cleared.
 */
#include "abacor/ingest/coverage.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "abacor/ingest/continue_reader.h"
#include "abacor/ingest/cursor_state_reader.h"
#include "abacor/ingest/skipped_files.h"
#include "abacor/ingest/vscode_probe.h"
#include "abacor/ingest/watch_targets.h"
#include "abacor/paths.h"
#include "abacor/pricing/price_registry.h"
#include "abacor/store/connection.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/output_rule_rollup.h"

namespace abacor::ingest {

namespace {

const char* const COVERAGE_NOTE =
    "「已接入来源」= 数据库里已有真实事件的平台（source 字段），不是您安装的全部 AI 应用；同一平台内切换模型仍算 1 "
    "个来源。无全盘扫描，仅在约定目录探测日志。";

// `mutex` guards both other fields. `built` means something only while `result` holds a value, so
// a reader must test `result` first.
struct CoverageCache {
  std::mutex mutex;
  std::optional<Json> result;
  std::chrono::steady_clock::time_point built;
};

// The function-local static is created on the first call, and C++ makes that creation thread-safe,
// so the getter and the clearer share one cache without any setup order.
CoverageCache& coverage_cache() {
  static CoverageCache cache;
  return cache;
}

struct SourceTotals {
  std::int64_t events = 0;
  std::int64_t tokens = 0;
};

// Database figures gathered in one go. A source without rows has no key in `by_source` or
// `models`, so lookups must allow for a missing key.
struct StoreFigures {
  std::map<std::string, SourceTotals> by_source;
  std::int64_t context_sessions = 0;
  // Per source: models by token sum, largest first.
  std::map<std::string, std::vector<std::string>> models;
  Json skipped;  // skipped_summary()
};

StoreFigures read_store() {
  StoreFigures out;
  Db db = get_db();
  // Both rollups are ensured before any query here, because the totals and model lists come from
  // event_rollup and the composer count from output_rule_rollup.
  ensure_event_rollup(db);
  ensure_output_rule_rollup(db);
  {
    // Each COALESCE sits inside the addition because NULL plus a number is NULL in SQL: a row with
    // input 500 and output NULL would otherwise add nothing instead of 500.
    SQLite::Statement q(db,
                        "SELECT source, SUM(events), SUM(COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0)) "
                        "FROM event_rollup GROUP BY source");
    while (q.executeStep()) {
      out.by_source[q.getColumn(0).getString()] = {q.getColumn(1).getInt64(), q.getColumn(2).getInt64()};
    }
  }
  // SUM over no rows gives NULL, which the outer COALESCE turns into 0 when there are no composer
  // rows for cursor.
  out.context_sessions =
      db.execAndGet("SELECT COALESCE(SUM(events), 0) FROM output_rule_rollup WHERE source = 'cursor' AND composer = 1")
          .getInt64();
  // Rows are ordered by tokens across all sources, and appending keeps that order within each
  // source: (claude, A, 900), (cursor, B, 500), (claude, C, 100) gives claude the list A, C. Equal
  // sums fall back to the model name, so the order is repeatable. Rows without a model name are
  // left out here but still count in the totals above.
  SQLite::Statement q(db,
                      "SELECT source, model, SUM(COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0)) AS t "
                      "FROM event_rollup WHERE model_null = 0 AND model <> '' "
                      "GROUP BY source, model ORDER BY t DESC, model");
  while (q.executeStep()) out.models[q.getColumn(0).getString()].push_back(q.getColumn(1).getString());
  out.skipped = skipped_summary(db);
  return out;
}

Json light_finding(const char* platform, const char* kind, std::string path, bool exists, bool supported,
                   std::string note) {
  return Json{{"platform", platform}, {"kind", kind},           {"path", std::move(path)},
              {"exists", exists},     {"supported", supported}, {"note", std::move(note)}};
}

// Turns figures already collected by the caller into a findings list; the only disk check made
// here is for the Cursor usage file. `cursor` must hold a "files" array, since at() throws without
// it, while the other inputs may lack their keys and then count as 0.
Json light_discovery(const Json& cursor, std::int64_t bubbles, const Json& watch, const Json& cont) {
  Json findings = Json::array();
  // With an error code passed in, a failed file check yields false instead of throwing, so an
  // unreadable path is reported as not existing.
  std::error_code ec;
  const auto usage_log = cursor_usage_log();
  findings.push_back(light_finding("cursor", "usage_jsonl", path_to_utf8(usage_log),
                                   std::filesystem::is_regular_file(usage_log, ec), true,
                                   "Agent 默认识别的 Cursor 用量文件"));
  const Json& files = cursor.at("files");
  // At most four databases are listed one by one, and the rest share a single entry: with 7 files
  // there are four findings plus one made from the number 3.
  for (std::size_t i = 0; i < files.size() && i < 4; ++i) {
    const std::int64_t count = files[i].value("bubble_events", std::int64_t{0});
    Json f = light_finding("cursor", "state_vscdb", files[i].value("path", ""), true, count > 0,
                           count == 0 ? "bubble 的 token 是 0。花费按 Composer 会话的当前上下文估算"
                                      : "Agent 可解析 cursorDiskKV 中带 tokenCount 的 bubble 记录");
    f["size_bytes"] = files[i].value("size_bytes", std::int64_t{0});
    f["bubble_events"] = count;
    findings.push_back(std::move(f));
  }
  if (files.size() > 4) {
    findings.push_back(light_finding("cursor", "state_vscdb_more", more_databases_text(files.size() - 4),
                                     true, bubbles > 0,
                                     bubbles == 0 ? std::string("这些库里没有带 token 的记录")
                                                  : "合计约 " + std::to_string(bubbles) + " 条可导入 bubble 用量"));
  }
  // contains() comes first because operator[] on a const Json requires the key to exist; a tool
  // that is not in the watch summary counts as 0.
  const std::int64_t claude_total = watch.contains("claude") ? watch["claude"].value("total", std::int64_t{0}) : 0;
  // The path is a glob pattern and not a real file, so existence is judged from the number of
  // watched files.
  Json claude = light_finding("claude", "session_jsonl", path_to_utf8(claude_projects_dir() / "**" / "*.jsonl"),
                              claude_total > 0, true, "Claude Code 会话日志（Agent 已在扫描）");
  claude["count"] = claude_total;
  findings.push_back(std::move(claude));
  const std::int64_t sessions = cont.value("session_files", std::int64_t{0});
  const std::int64_t cont_online = watch.contains("continue") ? watch["continue"].value("online", std::int64_t{0}) : 0;
  // Either sign is enough for the folder to count as present: session files found by the Continue
  // reader, or files the watch summary reports as online.
  Json c = light_finding("continue", "sessions", path_to_utf8(continue_sessions_dir()), sessions > 0 || cont_online > 0,
                         true, "Continue 会话 JSON（assistant message usage）");
  c["count"] = sessions;
  c["usage_events"] = cont.value("total_events", std::int64_t{0});
  findings.push_back(std::move(c));
  return Json{{"global_scan", false},
              {"scope", "仅探测 ~/.cursor、~/.claude、%APPDATA%/Cursor 等约定目录（轻量模式）"},
              {"findings", std::move(findings)}};
}

// Falls back to the raw model id when there is no price entry or its display name is empty, so the
// preview does not gain a blank name from the price table.
std::string model_display(const std::string& model) {
  if (const PriceSpec* spec = get_price_spec(model); spec && !spec->display_name.empty()) {
    return std::string(spec->display_name);
  }
  return model;
}

Json build_coverage() {
  const Json watch = watch_summary_light();
  const Json vscode = probe_vscode_ai();
  const StoreFigures store = read_store();
  // Once Cursor events are stored, the database probe is skipped and replaced by an empty result
  // of the same shape, which keeps the at("files") calls below valid. In that case the bubble
  // count is 0 and discovery lists no state.vscdb entries.
  const bool has_cursor_events = store.by_source.count("cursor") && store.by_source.at("cursor").events > 0;
  const Json cursor = has_cursor_events ? Json{{"files", Json::array()}, {"total_bubbles", 0}} : summarize_cursor_vscdb();
  const std::int64_t bubbles = cursor.value("total_bubbles", std::int64_t{0});
  const std::size_t cursor_dbs = cursor.at("files").size();
  const Json cont = summarize_continue();

  Json platforms = Json::array();
  std::int64_t connected = 0;
  for (const PlatformSpec& spec : PLATFORM_SPECS) {
    const std::string source(spec.source);
    const SourceTotals totals = store.by_source.count(source) ? store.by_source.at(source) : SourceTotals{};
    const Json* entry = watch.contains(source) ? &watch[source] : nullptr;
    const std::string label(spec.label);
    std::string status;
    Json reason;  // null when none
    // The order of the tests decides the outcome. Stored events win over everything, and the
    // Cursor, Qoder and Continue cases must precede the general auto_scan test: Qoder with 3 logs
    // online and no events becomes "no_token_usage", where the general test would say "log_ready".
    // Every branch but the first sets a reason, so a null reason means connected.
    if (totals.events > 0) {
      status = "connected";
    } else if (source == "cursor" && bubbles > 0) {
      status = "log_ready";
      reason = "已检测到 state.vscdb（约 " + std::to_string(bubbles) + " 条 bubble 用量），请在 Agent 控制台点击「立即执行」导入";
    } else if (source == "cursor" && cursor_dbs > 0) {
      status = "no_token_usage";
      reason =
          "已找到 Cursor 的本地记录。bubble 里的逐轮 token 是 0；若 Composer 会话带有当前上下文大小，扫描会按会话计入花费下限。";
    } else if (source == "qoder" && entry && entry->value("online", std::int64_t{0}) > 0) {
      // Qoder's managed models write zero tokens; only the user's own key
      // (or QODER_EXPOSE_TOKEN_USAGE=1) leaves counts to read.
      status = "no_token_usage";
      reason = "已找到 Qoder 会话日志，但其中没有 token：Qoder 托管模型不在本地记录用量，自带密钥或设置 "
               "QODER_EXPOSE_TOKEN_USAGE=1 后的会话才可统计";
    } else if (source == "continue" && entry && entry->value("usage_events", std::int64_t{0}) > 0) {
      status = "log_ready";
      reason = "已检测到 Continue 用量（约 " + std::to_string(entry->value("usage_events", std::int64_t{0})) +
               " 条），请在 Agent 控制台点击「立即执行」导入";
    } else if (spec.auto_scan && entry && entry->value("online", std::int64_t{0}) > 0) {
      status = "log_ready";
      reason = "日志已找到但库中尚无事件，请在 Agent 控制台点击「立即执行」";
    } else if (spec.auto_scan) {
      status = "log_missing";
      reason = std::string(spec.reason);
    } else {
      status = "manual_only";
      reason = std::string(spec.reason);
    }
    Json scan_detail;  // null when none
    const Json& by_source = vscode.at("by_source");
    // An installed extension may replace a weaker status, but only without stored events and when
    // no log is ready yet. For example, "log_missing" with 12 usage events found in the
    // extension's data becomes "log_ready", even if parse_supported is false.
    if (totals.events == 0 && by_source.contains(source) && by_source[source].value("installed", false) &&
        status != "log_ready" && status != "connected") {
      const Json& ext = by_source[source];
      const std::string variant = ext.value("variant", "Code");
      const std::int64_t usage_events = ext.value("usage_events", std::int64_t{0});
      const std::int64_t task_folders = ext.value("task_folders", std::int64_t{0});
      if (ext.value("parse_supported", false) || usage_events > 0) {
        status = "log_ready";
        if (usage_events > 0) {
          reason = "已在 VS Code（" + variant + "）检测到 " + label + " 用量（约 " + std::to_string(usage_events) +
                   " 条），请在 Agent 控制台点击「立即执行」";
        } else if (task_folders > 0) {
          reason = "已在 VS Code（" + variant + "）检测到 " + label + " 任务数据（" + std::to_string(task_folders) +
                   " 项），请在 Agent 控制台点击「立即执行」";
        } else {
          reason = "已安装 " + label + " 插件（VS Code · " + variant + "），请在 Agent 控制台点击「立即执行」扫描";
        }
      } else if (source != "continue") {
        status = "extension_detected";
        reason = "已安装 " + label + " 插件（VS Code · " + variant + "），Abacor 暂不支持自动解析其用量";
      } else {
        status = "extension_detected";
        reason = "已安装 " + label + " 插件（VS Code · " + variant + "），尚未产生可解析的聊天用量";
      }
      // This sets a string even when the path is empty, so scan_detail is no longer null and the
      // fallback below is skipped.
      scan_detail = ext.value("path", "");
    }
    if (scan_detail.is_null() && spec.auto_scan && entry) {
      if (source == "claude" && entry->value("total", std::int64_t{0}) > 1) {
        scan_detail = std::to_string(entry->value("online", std::int64_t{0})) + "/" +
                      std::to_string(entry->value("total", std::int64_t{0})) + " 个会话文件在线";
      } else if (source == "cursor" && cursor_dbs > 0) {
        // Index 0 exists because cursor_dbs is above 0. With stored Cursor events that count is 0,
        // so the watch entry's path summary is used instead.
        scan_detail = cursor.at("files")[0].value("path", "");
      } else {
        scan_detail = entry->value("path_summary", "");
      }
    }
    // Uses the same test as the "connected" status, which the extension step cannot change, so the
    // count matches the platforms shown as connected.
    if (totals.events > 0) ++connected;
    Json item{{"source", source},
              {"label", label},
              {"auto_scan", spec.auto_scan},
              {"status", status},
              {"events", totals.events},
              {"tokens", totals.tokens},
              {"log_online", entry ? entry->value("online", std::int64_t{0}) : 0},
              {"log_total", entry ? entry->value("total", std::int64_t{0}) : 0},
              {"path_summary", spec.auto_scan ? Json(std::string(spec.path_summary)) : Json()},
              {"scan_detail", scan_detail},
              {"reason", reason},
              {"models_preview", Json::array()}};
    platforms.push_back(std::move(item));
  }

  // Must come before the second pass, which copies Cursor findings out of it, and `discovery` may
  // be moved into the result only after that pass.
  Json discovery = light_discovery(cursor, bubbles, watch, cont);
  const Json skipped = store.skipped;
  for (Json& p : platforms) {
    const std::string source = p["source"];
    // What the scanner could not read of this tool's files (see 读取问题).
    const Json* notes = skipped.contains(source) ? &skipped[source] : nullptr;
    p["skipped_files"] = notes ? notes->value("files_skipped", std::int64_t{0}) : 0;
    p["skipped_lines"] = notes ? notes->value("lines_skipped", std::int64_t{0}) : 0;
    if (source == "cursor") {
      p["context_sessions"] = store.context_sessions;
      // Only a connected platform still has a null reason here, so this note does not overwrite an
      // explanation chosen in the first pass.
      if (store.context_sessions > 0 && p["reason"].is_null()) {
        p["reason"] = "其中 " + std::to_string(store.context_sessions) +
                      " 个会话按当前上下文估算。新版 Cursor 不在本地保存每一轮的输入/输出 token，这是花费下限，不是账单逐条合计。";
      }
      Json elsewhere = Json::array();
      for (const Json& f : discovery["findings"]) {
        if (f["platform"] == "cursor" && f["exists"] == true) elsewhere.push_back(f);
      }
      p["discovered_elsewhere"] = std::move(elsewhere);
    }
    // The models are already sorted by tokens, so the first three are the most used; a source
    // without named models keeps the empty preview.
    if (auto m = store.models.find(source); m != store.models.end()) {
      for (std::size_t i = 0; i < m->second.size() && i < 3; ++i) p["models_preview"].push_back(model_display(m->second[i]));
    }
    const std::int64_t events = p["events"];
    if (source == "claude" && events > 0) p["basis_label"] = "逐条 token";
    // Context sessions take precedence over events: Cursor with 40 events and 3 context sessions
    // is labelled as a lower bound, not as per-event tokens. Platforms other than Claude and
    // Cursor get no basis_label key, so readers must allow for its absence.
    if (source == "cursor" && store.context_sessions > 0) {
      p["basis_label"] = "会话上下文下限";
    } else if (source == "cursor" && events > 0) {
      p["basis_label"] = "逐条 token";
    }
  }

  return Json{{"connected_count", connected},
              {"platforms", std::move(platforms)},
              {"discovery", std::move(discovery)},
              {"vscode", Json{{"installed", vscode.value("vscode_installed", false)},
                              {"variants", vscode.at("variants")},
                              {"extensions", vscode.at("extensions")},
                              {"scope", vscode.at("scope")}}},
              {"cursor_vscdb_bubbles", bubbles},
              {"note", COVERAGE_NOTE}};
}

// Smaller ranks sort first; a status not listed here gets 9 and goes to the end.
int nav_status_order(const std::string& status) {
  if (status == "connected") return 0;
  if (status == "log_ready") return 1;
  if (status == "extension_detected") return 2;
  if (status == "manual_only") return 3;
  return 9;
}

std::string nav_status_label(const std::string& status) {
  if (status == "connected") return "已入库";
  if (status == "log_ready") return "待扫描";
  if (status == "extension_detected") return "待接入";
  if (status == "manual_only") return "已导入";
  return status;
}

}  // namespace

// Returns a copy, so callers may change what they get without touching the cache. The age is
// measured on the steady clock, which changes to the system time do not affect.
Json get_ingest_coverage() {
  CoverageCache& cache = coverage_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.result &&
        std::chrono::steady_clock::now() - cache.built < std::chrono::duration<double>(COVERAGE_CACHE_TTL)) {
      return *cache.result;
    }
  }
  // Built without holding the lock, so a slow build does not block other callers on the mutex. Two
  // callers that both find the cache empty or expired each build their own result, and the later
  // store replaces the earlier one.
  Json result = build_coverage();
  std::lock_guard lock(cache.mutex);
  cache.result = result;
  cache.built = std::chrono::steady_clock::now();
  return result;
}

void clear_coverage_cache() {
  CoverageCache& cache = coverage_cache();
  std::lock_guard lock(cache.mutex);
  // Resetting the result is enough: the hit test checks it before the age, so a leftover `built`
  // time has no effect.
  cache.result.reset();
}

// The table holds the codes that the fallback would not produce or that would clash, such as "CC"
// for claude, leaving "CL" to cline. A source not listed gets its first two bytes with ASCII
// letters in upper case, so "aider" becomes "AI"; a shorter name gives a shorter code.
std::string platform_nav_icon(std::string_view source) {
  static constexpr std::pair<std::string_view, std::string_view> ICONS[] = {
      {"cursor", "CU"}, {"claude", "CC"},  {"copilot", "CP"}, {"windsurf", "WS"},
      {"cline", "CL"},  {"continue", "CO"}, {"codeium", "CI"},
      {"codex", "CX"},  {"traecode", "TC"}, {"codefuse", "CF"}, {"iflow", "IF"},
      {"codebuddy", "CB"}, {"qoder", "QD"}, {"opencode", "OC"}, {"kilo", "KI"}, {"mimocode", "MM"},
      {"roo-code", "RC"},
      {"zoo-code", "ZC"}, {"kilo-code", "KC"}, {"gemini-cli", "GE"}, {"qwen-code", "QW"},
      {"kimi", "KM"}, {"kimi-code", "KK"},
  };
  for (const auto& [s, icon] : ICONS) {
    if (s == source) return std::string(icon);
  }
  std::string out(source.substr(0, 2));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Works on the cached coverage, so it can be as old as the cache allows and triggers a full build
// when the cache is empty or expired.
Json build_nav_platforms() {
  const Json coverage = get_ingest_coverage();
  std::vector<Json> items;
  for (const Json& p : coverage["platforms"]) {
    const std::string status = p["status"];
    const std::int64_t events = p["events"];
    // Platforms with nothing to show or import are dropped, which leaves the connected, log-ready
    // and extension-detected ones.
    if ((status == "log_missing" || status == "manual_only" || status == "no_token_usage") && events == 0) continue;
    const std::string source = p["source"];
    items.push_back(Json{{"key", source},
                         {"label", p["label"]},
                         {"icon", platform_nav_icon(source)},
                         {"status", status},
                         {"status_label", nav_status_label(status)},
                         {"events", events},
                         {"tokens", p["tokens"]},
                         {"reason", p["reason"]},
                         {"scan_detail", p["scan_detail"]}});
  }
  // Compares status rank, then events, then tokens, both largest first, then the label. A
  // log-ready tool thus follows a connected one with 5 events, which follows a connected one with
  // 90. Entries equal in all four keep their coverage order, as the sort is stable.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    const int sa = nav_status_order(a["status"]), sb = nav_status_order(b["status"]);
    if (sa != sb) return sa < sb;
    const std::int64_t ea = a["events"], eb = b["events"];
    if (ea != eb) return ea > eb;
    const std::int64_t ta = a["tokens"], tb = b["tokens"];
    if (ta != tb) return ta > tb;
    return a["label"].get<std::string>() < b["label"].get<std::string>();
  });
  Json platforms = Json::array();
  for (Json& item : items) platforms.push_back(std::move(item));
  // `platforms` is copied and not moved because the next entry still reads its size: a braced list
  // is evaluated left to right, so a move here would make the total wrong. The total counts only
  // the platforms kept by the filter.
  return Json{{"platforms", platforms},
              {"total", platforms.size()},
              {"scan_scope", coverage["discovery"]["scope"]}};
}

}  // namespace abacor::ingest
