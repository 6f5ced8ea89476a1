/*
 * Splits loosely shaped JSON documents into object records and turns each record that holds tokens
 * into one usage event. parse_loose_usage_file drives the reading and calls back into two helpers
 * here, one that lists a document's records and one that builds the event. No state is kept
 * between calls, so an event's id rests on the file name and the record's position alone.
 */
#include "abacor/ingest/codeium_reader.h"

#include <algorithm>
#include <system_error>

#include "abacor/ingest/loose_usage_file.h"
#include "abacor/paths.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

// The order matters: records are numbered across these lists in turn, and the number ends up in
// the event's id.
const char* const CONTAINERS[] = {"history", "sessions", "chats", "conversations", "entries"};

std::optional<UsageEvent> codeium_event(const fs::path& path, const Json& record, const std::string& position) {
  const Json* usage = nullptr;
  for (const char* key : {"usage", "tokenUsage", "metrics"}) {
    // The first truthy key ends the search even when it holds no object; the counts are then
    // looked for on the record itself, not under the next key.
    if ((usage = truthy_member(record, key))) break;
  }
  if (!usage || !usage->is_object()) usage = &record;
  const std::int64_t input = first_token_count(*usage, {"input_tokens", "inputTokens", "prompt_tokens", "promptTokens"});
  const std::int64_t output =
      first_token_count(*usage, {"output_tokens", "outputTokens", "completion_tokens", "completionTokens"});
  // The sum is tested, so a record with output but no input still counts.
  if (input + output == 0) return std::nullopt;

  const Json* model = truthy_member(record, "model");
  if (!model) model = truthy_member(record, "modelName");
  if (!model) model = truthy_member(*usage, "model");
  const Json* time = truthy_member(record, "timestamp");
  if (!time) time = truthy_member(record, "date");
  const Json* type = truthy_member(record, "type");
  const Json* project = truthy_member(record, "workspace");
  if (!project) project = truthy_member(record, "project");

  UsageEvent e;
  e.source = "codeium";
  e.timestamp = codeium_time(time);
  e.event_type = type ? json_value_text(*type) : "usage";
  e.model = model ? json_value_text(*model) : "codeium";
  e.input_tokens = input;
  e.output_tokens = output;
  e.raw_json = raw_json_text(record);
  e.session_id = "codeium:" + path.filename().string() + ":" + position;
  if (project) e.project = json_value_text(*project);
  return e;
}

// The pointers lead into `doc`, which must outlive the result. With two objects under "history"
// and one under "chats" the positions are 0, 1 and 2.
std::vector<std::pair<std::size_t, const Json*>> codeium_records(const Json& doc) {
  std::vector<std::pair<std::size_t, const Json*>> out;
  if (doc.is_array()) {
    // Positions count the object records only.
    for (const Json& item : doc) {
      if (item.is_object()) out.emplace_back(out.size(), &item);
    }
  } else if (doc.is_object()) {
    for (const char* key : CONTAINERS) {
      const auto it = doc.find(key);
      if (it == doc.end() || !it->is_array()) continue;
      for (const Json& item : *it) {
        if (item.is_object()) out.emplace_back(out.size(), &item);
      }
    }
    // An object without any listed records is taken as a single record at position 0.
    if (out.empty()) out.emplace_back(0, &doc);
  }
  return out;
}

}  // namespace

std::vector<fs::path> codeium_storage_paths() {
  std::vector<fs::path> out;
  const fs::path roaming = user_folders().roaming;
  for (const char* variant : {"Code", "Code - Insiders"}) {
    const fs::path p = roaming / variant / "User" / "globalStorage" / "codeium.codeium";
    std::error_code ec;
    if (fs::is_directory(p, ec)) out.push_back(p);
  }
  return out;
}

std::vector<fs::path> codeium_watch_files() {
  std::vector<fs::path> out;
  for (const fs::path& root : codeium_storage_paths()) {
    for (fs::path& p : files_under(root, true, [](const std::string& name) {
           if (name == "package.json" || name == "tsconfig.json") return false;
           return name.ends_with(".json") || name.ends_with(".jsonl");
         })) {
      out.push_back(std::move(p));
    }
  }
  std::sort(out.begin(), out.end());
  // unique drops adjacent equals only, hence the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string codeium_time(const Json* value) {
  if (!value || value->is_null() || (value->is_string() && value->empty())) return utc_now_iso();
  if (value->is_number() && !value->is_boolean()) {
    double seconds = value->get<double>();
    // 1700000000000 becomes 1700000000 seconds, while 1700000000 is below the bound and stays as
    // it is.
    if (seconds > 1000000000000.0) seconds /= 1000;
    // A number that gives no date falls through and is returned as its own text.
    if (auto text = utc_iso_from_epoch(seconds)) return *text;
  }
  return json_value_text(*value);
}

PositionedEvents parse_codeium_file(const fs::path& path, std::uint64_t start_line) {
  return parse_loose_usage_file(
      path, start_line,
      {[&path](const Json& record, const std::string& position) { return codeium_event(path, record, position); },
       &codeium_records});
}

}  // namespace abacor::ingest
