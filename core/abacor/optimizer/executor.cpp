/*
 * Measures how far the external rtk tool shortens the largest stored outputs and records the
 * figures in `optimizations`. apply_real_optimizations drives a run: it copies candidate rows out
 * of `events`, takes readable text from their JSON with extract_text, picks rules with
 * matching_rule_ids, pipes the text through apply_rtk_rules and counts tokens on both sides.
 * Writing waits until the measuring is done, so the slow tool runs stay outside the write
 * transaction. A failed tool run hands back its input, which shows up as no saving instead of an
 * error. The tool's location is not remembered; it is looked up again for each pipe.
 */
#include "abacor/optimizer/executor.h"

#include <system_error>

#include "abacor/log.h"
#include "abacor/optimizer/rules.h"
#include "abacor/optimizer/token_counter.h"
#include "abacor/paths.h"
#include "abacor/util/numbers.h"
#include "abacor/util/process.h"
#include "abacor/util/text.h"

namespace abacor::optimizer {

namespace fs = std::filesystem;

// Several rules share the "log" filter. apply_rtk_rules does not merge them, so a text matching
// both build_log_compress and error_only (the word "error" triggers both) goes through that filter
// twice.
const std::array<RuleFilter, 7> RULE_TO_RTK_FILTER = {{
    {"git_output_compress", "git-log"},
    {"test_output_filter", "pytest"},
    {"build_log_compress", "log"},
    {"large_output_truncate", "log"},
    {"file_listing_compact", "find"},
    {"dedup_output", "log"},
    {"error_only", "log"},
}};

namespace {

constexpr std::string_view INSTALLED_MESSAGE =
    "本机已安装 RTK，应用时会压缩最长的约 10 段历史输出。";
constexpr std::string_view MISSING_MESSAGE =
    "未检测到 rtk 命令。现在只能看估算；要看真实压完多少，需要先安装 RTK。";
constexpr std::string_view UNAVAILABLE_HINT =
    "未检测到 rtk CLI，无法执行真实压缩；估算请查看「运行分析」";

std::shared_ptr<spdlog::logger> logger() { return log::get("abacor.optimizer.executor"); }

// An id without an entry gives nullopt, and apply_rtk_rules then skips that rule and keeps the
// text as it is.
std::optional<std::string_view> filter_of(std::string_view rule_id) {
  for (const auto& f : RULE_TO_RTK_FILTER) {
    if (f.rule_id == rule_id) return f.filter;
  }
  return std::nullopt;
}

fs::path home_dir() {
  const std::string home =
      this_platform() == Platform::windows ? process_env("USERPROFILE") : process_env("HOME");
  return home.empty() ? fs::path() : path_from_utf8(home);
}

bool blank(std::string_view s) { return trim(s).empty(); }

}  // namespace

std::optional<fs::path> rtk_executable() {
  if (auto found = find_on_path("rtk")) return found;
  const fs::path home = home_dir();
  // An empty home must stop here: joined to an empty path, ".local/bin" would be relative and the
  // search would look under the current working directory.
  if (home.empty()) return std::nullopt;
  const bool windows = this_platform() == Platform::windows;
  const char* names[] = {windows ? "rtk.exe" : "rtk", windows ? "rtk" : "rtk.exe"};
  for (const char* folder : {".local/bin", ".cargo/bin"}) {
    for (const char* name : names) {
      const fs::path candidate = home / fs::path(folder) / name;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

bool rtk_available() { return rtk_executable().has_value(); }

Json rtk_status() {
  const bool installed = rtk_available();
  return Json{{"installed", installed},
              {"install_url", std::string(RTK_INSTALL_URL)},
              {"message", std::string(installed ? INSTALLED_MESSAGE : MISSING_MESSAGE)}};
}

std::string extract_text(const std::optional<std::string>& raw_json) {
  if (!raw_json || raw_json->empty()) return {};
  // The JSON parser rejects ill-formed UTF-8, so without this repair one bad byte would send a
  // whole object down the raw-text branch.
  const std::string clean = utf8_replace_invalid(*raw_json);
  std::string text;
  const Json parsed = Json::parse(clean, nullptr, false);
  if (parsed.is_discarded()) {
    text = clean;
  } else if (parsed.is_string()) {
    text = parsed.get<std::string>();
  } else if (parsed.is_object()) {
    bool found = false;
    for (const char* key : {"content", "text", "output", "message", "result", "stdout"}) {
      const auto it = parsed.find(key);
      // Blank strings and non-string values are passed over so that a later key can supply the
      // text: {"content": " ", "output": "ok"} gives "ok".
      if (it != parsed.end() && it->is_string() && !blank(it->get_ref<const std::string&>())) {
        text = it->get<std::string>();
        found = true;
        break;
      }
    }
    if (!found) text = dump_json(parsed);
  } else {
    text = dump_json(parsed);
  }
  // The cut counts code points, not bytes, so it cannot split a multi-byte character.
  return std::string(utf8_prefix(text, MAX_TEXT_CHARS));
}

// The order of the result matters: apply_rtk_rules runs the filters in this order, and the first
// id is the one stored with the measurement.
std::vector<std::string> matching_rule_ids(std::string_view text, std::int64_t output_tokens) {
  const std::string lower = to_lower(text);
  std::vector<std::string> out;
  for (const Rule& rule : RULES) {
    // This rule goes by size alone. The `continue` keeps it out of the keyword loop, and its
    // keyword list is empty anyway.
    if (rule.id == "large_output_truncate") {
      if (output_tokens > 3000) out.emplace_back(rule.id);
      continue;
    }
    for (const auto keyword : rule.trigger_keywords) {
      if (lower.find(to_lower(keyword)) != std::string::npos) {
        out.emplace_back(rule.id);
        break;
      }
    }
  }
  // The fallback is the one way to dedup_output, which has no keywords. Without a keyword match,
  // 1500 tokens give dedup_output and 2500 give large_output_truncate; 3001 already matched in the
  // loop.
  if (out.empty()) out.emplace_back(output_tokens > 2000 ? "large_output_truncate" : "dedup_output");
  return out;
}

std::string rtk_pipe(const std::string& text, std::string_view filter_name,
                     std::chrono::milliseconds timeout) {
  const auto exe = rtk_executable();
  if (!exe) return text;
  const ProcessResult run =
      run_process({exe->string(), "pipe", "-f", std::string(filter_name)}, text, timeout);
  if (!run.started || run.timed_out) {
    logger()->warn("rtk pipe -f {} failed: {}", filter_name, run.error);
    return text;
  }
  if (run.exit_code != 0) return text;
  const std::string out = utf8_replace_invalid(run.out);
  // Blank output counts as no result; otherwise an empty reply would be measured as a saving of
  // 100%.
  const std::string_view kept = trim(out);
  return kept.empty() ? text : std::string(kept);
}

std::string apply_rtk_rules(const std::string& text, const std::vector<std::string>& rules,
                            std::chrono::milliseconds timeout) {
  if (text.empty() || rules.empty()) return text;
  if (!rtk_available()) {
    logger()->warn("rtk CLI not found, skipping real compression");
    return text;
  }
  std::string current = text;
  // The timeout holds per stage, not for the whole chain: three rules at the default 60 s may take
  // up to 180 s. A stage that fails returns its input, so the next one continues from the last
  // good text.
  for (const std::string& rule : rules) {
    if (const auto filter = filter_of(rule)) current = rtk_pipe(current, *filter, timeout);
  }
  return current;
}

namespace {

struct Candidate {
  std::int64_t id = 0;
  std::optional<std::string> raw_json;
  std::int64_t output_tokens = 0;
  std::optional<std::string> model;
  std::string source;
};

// Keeps SQL null apart from an empty string, and takes the length from the column so that embedded
// NUL bytes do not cut the text short.
std::optional<std::string> optional_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return std::string(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.size()));
}

// A fraction, not a percentage: 1000 tokens down to 350 give 0.65. It turns negative when the text
// grew, so 100 to 120 gives -0.2.
double saved_fraction(std::int64_t before, std::int64_t after) {
  if (before <= 0) return 0.0;
  return round_half_even(1.0 - static_cast<double>(after) / static_cast<double>(before), 4);
}

}  // namespace

// `conn` must not be inside a transaction already, since both branches begin their own and SQLite
// does not nest them.
Json apply_real_optimizations(Db& conn, int top_n, std::chrono::milliseconds timeout) {
  if (!rtk_available()) {
    SQLite::Transaction tx(conn);
    // Figures from an earlier run are cleared, so that they do not stand beside a result saying
    // the tool is unavailable.
    conn.exec("DELETE FROM optimizations");
    tx.commit();
    return Json{{"mode", "rtk_unavailable"}, {"events_processed", 0}, {"total_before", 0},
                {"total_after", 0},          {"savings_tokens", 0},   {"savings_pct", 0.0},
                {"applied", Json::array()},  {"hint", std::string(UNAVAILABLE_HINT)}};
  }
  // Read first: no statement stays open while the tool runs.
  std::vector<Candidate> candidates;
  {
    SQLite::Statement q(conn,
                        "SELECT id, raw_json, output_tokens, model, source FROM events "
                        "WHERE output_tokens > ?1 AND raw_json IS NOT NULL AND raw_json != '' "
                        "ORDER BY output_tokens DESC, id LIMIT ?2");
    q.bind(1, MIN_OUTPUT_TOKENS);
    q.bind(2, top_n);
    while (q.executeStep()) {
      candidates.push_back({q.getColumn(0).getInt64(), optional_text(q.getColumn(1)),
                            q.getColumn(2).getInt64(), optional_text(q.getColumn(3)),
                            q.getColumn(4).getString()});
    }
  }
  Json applied = Json::array();
  std::int64_t total_before = 0, total_after = 0;
  for (const Candidate& c : candidates) {
    const std::string text = extract_text(c.raw_json);
    // The length check comes after the LIMIT, and skipped events are not replaced by the next
    // largest, so fewer than top_n may be processed.
    if (utf8_length(text) < MIN_TEXT_CHARS) continue;
    const std::vector<std::string> rules = matching_rule_ids(text, c.output_tokens);
    const std::string compressed = apply_rtk_rules(text, rules, timeout);
    // Both counts are taken on the extracted, possibly shortened text with the same counter. The
    // stored output_tokens serves just for selecting events and rules.
    const auto before = static_cast<std::int64_t>(count_tokens(text));
    const auto after = static_cast<std::int64_t>(count_tokens(compressed));
    total_before += before;
    total_after += after;
    applied.push_back(Json{{"event_id", c.id},
                           {"rule_id", rules.front()},
                           {"rules", rules},
                           {"before_tokens", before},
                           {"after_tokens", after},
                           {"savings_pct", saved_fraction(before, after)},
                           {"model", c.model ? Json(*c.model) : Json()},
                           {"source", c.source},
                           {"rtk_used", true}});
  }
  {
    // Delete and inserts share one transaction: if an insert throws, the rollback leaves the
    // previous measurements in place.
    SQLite::Transaction tx(conn);
    conn.exec("DELETE FROM optimizations");
    SQLite::Statement ins(conn,
                          "INSERT INTO optimizations (event_id, rule_id, before_tokens, "
                          "after_tokens, savings_pct) VALUES (?, ?, ?, ?, ?)");
    for (const Json& item : applied) {
      // SQLite refuses new bindings on a statement that has been stepped, so it is reset before
      // each row; on the first pass this does nothing.
      ins.reset();
      ins.bind(1, item["event_id"].get<std::int64_t>());
      ins.bind(2, item["rule_id"].get<std::string>());
      ins.bind(3, item["before_tokens"].get<std::int64_t>());
      ins.bind(4, item["after_tokens"].get<std::int64_t>());
      ins.bind(5, item["savings_pct"].get<double>());
      ins.exec();
    }
    tx.commit();
  }
  // Computed from the totals, so large events weigh more: 1000 to 400 plus 100 to 100 gives 54.5,
  // not the 30 that averaging would give. Unlike the per-event savings_pct, this is on a scale of
  // 100.
  const double pct =
      total_before > 0
          ? round_half_even(
                (1.0 - static_cast<double>(total_after) / static_cast<double>(total_before)) * 100.0,
                1)
          : 0.0;
  return Json{{"mode", "rtk_real"},
              {"events_processed", static_cast<std::int64_t>(applied.size())},
              {"total_before", total_before},
              {"total_after", total_after},
              {"savings_tokens", total_before - total_after},
              {"savings_pct", pct},
              {"applied", applied}};
}

}  // namespace abacor::optimizer
