/*
 * Finds the session logs of the Claude-shaped tools and turns each log into one entry per model
 * call. A line that may hold usage goes through parse_claude_entry, then apply() rewrites the
 * entry by the tool's profile, and ClaudeCallIndex decides whether it opens a call, replaces the
 * entry kept for one or is dropped. The rewrite has to come before the index, because it settles
 * the key by which lines are grouped. Entries reach the sink after the whole file is read.
 */
#include "abacor/ingest/claude_shaped.h"

#include <algorithm>
#include <optional>
#include <string>

#include "abacor/ingest/foreign_files.h"
#include "abacor/paths.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

fs::path home_from(std::string_view variable, std::string_view folder) {
  const std::string env = process_env(variable);
  if (!env.empty()) return fs::absolute(path_from_utf8(env));
  return user_folders().home / folder;
}

std::vector<fs::path> project_logs(const std::vector<fs::path>& homes) {
  std::vector<fs::path> out;
  for (const fs::path& home : homes) {
    auto files = files_under(home / "projects", true, [](const std::string& name) { return name.ends_with(".jsonl"); });
    out.insert(out.end(), files.begin(), files.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> text_at(JsonObject o, std::initializer_list<std::string_view> keys) {
  auto v = first_truthy(o, keys);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(std::string_view(*v));
}

// The tool's changes to Claude Code's reading of the line `line`.
void apply(const ClaudeShapeProfile& profile, JsonObject line, ClaudeEntry& entry) {
  UsageEvent& e = entry.event;
  e.source = std::string(profile.source);
  if (profile.provider_data) {
    if (auto data = object_field(line, "providerData")) {
      // Fills a gap and never overrides a model the line reader found.
      if (!e.model) e.model = text_at(*data, {"model", "requestModelId"});
      if (auto id = text_at(*data, {"messageId", "traceId"})) {
        entry.call.key = *id;
        entry.call.message_id.clear();
      }
    }
    // With no key from providerData or the line reader, the line's own `id` serves.
    if (entry.call.key.empty()) {
      if (auto id = text_at(line, {"id"})) entry.call.key = *id;
    }
  }
  // Epoch times (CodeBuddy writes milliseconds) are kept as UTC with their
  // offset, not as the machine's local time, so that the days and hours
  // of the store are the call's.
  if (auto ts = field(line, "timestamp"); ts && ts->is_number()) {
    const double n = double(*ts);
    // Values above 1e12 are taken as milliseconds: 1700000000000 becomes 1700000000 seconds, while
    // 1700000000 is used as it is.
    if (auto utc = utc_iso_from_epoch(n > 1e12 ? n / 1000.0 : n)) e.timestamp = std::move(*utc);
  }
  if (profile.input_includes_cache && e.claude_cache) {
    // An input of 1000 with 800 cache reads leaves 200; a cache count above the input gives 0, not
    // a negative count.
    e.input_tokens = std::max<std::int64_t>(0, e.input_tokens - e.claude_cache->cache_read_tokens);
  }
  // An empty key stays empty: with the prefix alone, all keyless entries of a source would share
  // one key.
  if (!entry.call.key.empty()) entry.call.key = std::string(profile.source) + ':' + entry.call.key;
}

}  // namespace

fs::path iflow_home() { return home_from("IFLOW_HOME", ".iflow"); }
fs::path codebuddy_home() { return home_from("CODEBUDDY_HOME", ".codebuddy"); }
std::array<fs::path, 2> qoder_homes() {
  const fs::path home = user_folders().home;
  return {home / ".qoder", home / ".qoder-cn"};
}

std::vector<fs::path> iflow_session_files() { return project_logs({iflow_home()}); }
std::vector<fs::path> codebuddy_session_files() { return project_logs({codebuddy_home()}); }
std::vector<fs::path> qoder_session_files() {
  const auto homes = qoder_homes();
  return project_logs({homes.begin(), homes.end()});
}

ShapedReadResult read_claude_shaped(const fs::path& path, const ClaudeShapeProfile& profile, const LogReadStart& start,
                                    const ClaudeEntrySink& sink) {
  require_file(path);
  simdjson::dom::parser parser = line_parser();
  ClaudeCallIndex calls;
  std::vector<ClaudeEntry> kept;  // per call, in order of first appearance
  LogLines lines(path, start);
  JsonLine line;
  while (lines.next(line)) {
    if (!may_carry_usage(line.text)) continue;
    auto doc = lines.object(parser, line);
    if (!doc) continue;
    std::optional<ClaudeEntry> entry;
    try {
      entry = parse_claude_entry(*doc);
    } catch (const ParseError& e) {
      if (!start.report) throw ParseError("第 " + std::to_string(line.number) + " 行：" + e.what());
      start.report->skip_line(line.number, SkipReason::bad_number, e.what());
      continue;
    }
    if (!entry) continue;
    apply(profile, JsonObject(*doc), *entry);
    const auto verdict = calls.offer(entry->call);
    if (verdict.first) {
      kept.push_back(std::move(*entry));
    } else if (verdict.keep) {
      // `verdict.call` indexes `kept`, which works because each first sighting appends exactly one
      // entry. Replacing in place keeps the call at its first position.
      kept[verdict.call] = std::move(*entry);
    }
  }
  ShapedReadResult result;
  result.last_line = lines.last_line();
  result.end_offset = lines.end_offset();
  result.events = kept.size();
  // A ParseError thrown in the loop above leaves before this point, so the sink never sees part of
  // a refused file.
  for (ClaudeEntry& entry : kept) sink(std::move(entry));
  return result;
}

}  // namespace abacor::ingest
