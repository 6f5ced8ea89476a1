/*
 * Looks for the cost file in a few base folders and turns a file's contents into usage events.
 * Each run that holds tokens becomes an event of its own. The file's totals are read only when no
 * run gave an event, since counting both would count the same tokens twice. Both paths build their
 * events through one helper, so they share the same source, model name and session id scheme.
 */
#include "abacor/ingest/graphify_reader.h"

#include <system_error>

#include "abacor/ingest/foreign_files.h"
#include "abacor/paths.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

UsageEvent graphify_event(const fs::path& path, std::string timestamp, std::string event_type, std::string suffix,
                          std::int64_t input, std::int64_t output, const Json& raw) {
  UsageEvent e;
  e.source = "graphify";
  e.timestamp = std::move(timestamp);
  e.event_type = std::move(event_type);
  e.model = "graphify-analysis";
  e.input_tokens = input;
  e.output_tokens = output;
  e.raw_json = raw_json_text(raw);
  // The suffix is the run's index or "total", so a file cost.json gives ids such as
  // "graphify:cost.json:2" and "graphify:cost.json:total".
  e.session_id = "graphify:" + path.filename().string() + ":" + suffix;
  e.project = path.parent_path().filename().string();
  return e;
}

std::int64_t member_count(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? 0 : token_count(&*it);
}

}  // namespace

std::vector<fs::path> graphify_cost_paths() {
  std::vector<fs::path> out;
  for (const fs::path& base : {project_root() / "core", fs::current_path(), user_folders().home}) {
    const fs::path candidate = base / "graphify-out" / "cost.json";
    std::error_code ec;
    // With the error code overload a folder that cannot be examined is passed over instead of
    // throwing.
    if (fs::is_regular_file(candidate, ec)) out.push_back(candidate);
  }
  return without_equivalents(std::move(out));
}

std::vector<UsageEvent> parse_graphify_cost(const fs::path& path) {
  std::vector<UsageEvent> out;
  const auto doc = read_json_file(path);
  if (!doc || !doc->is_object()) return out;
  if (const auto runs = doc->find("runs"); runs != doc->end() && runs->is_array()) {
    for (std::size_t i = 0; i < runs->size(); ++i) {
      const Json& run = (*runs)[i];
      if (!run.is_object()) continue;
      const std::int64_t input = member_count(run, "input_tokens");
      const std::int64_t output = member_count(run, "output_tokens");
      // A skipped run still uses up its index: if only runs 0 and 2 hold tokens, their ids end in
      // ":0" and ":2".
      if (input + output == 0) continue;
      const auto date = run.find("date");
      std::string time = date == run.end() || date->is_null() ? utc_now_iso() : json_value_text(*date);
      out.push_back(graphify_event(path, std::move(time), "graphify_run", std::to_string(i), input, output, run));
    }
  }
  if (!out.empty()) return out;
  const std::int64_t input = member_count(*doc, "total_input_tokens");
  const std::int64_t output = member_count(*doc, "total_output_tokens");
  if (input + output > 0) {
    out.push_back(graphify_event(path, utc_now_iso(), "graphify_total", "total", input, output,
                                 Json{{"total_input_tokens", input}, {"total_output_tokens", output}}));
  }
  return out;
}

}  // namespace abacor::ingest
