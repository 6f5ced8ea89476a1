/*
 * Finds usage files in the application's possible folders and turns their records into usage
 * events. echobird_roots gives the existing folders and echobird_watch_files lists the matching
 * files in them. parse_echobird_file leaves the reading to parse_loose_usage_file and supplies two
 * callbacks: echobird_records picks the records out of a whole document, and echobird_event maps
 * one record or drops it when it has no tokens.
 */
#include "abacor/ingest/echobird_reader.h"

#include <algorithm>
#include <system_error>

#include "abacor/ingest/loose_usage_file.h"
#include "abacor/paths.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

std::optional<UsageEvent> echobird_event(const fs::path& path, const Json& record, const std::string& position) {
  const Json* usage = truthy_member(record, "usage");
  if (!usage) usage = truthy_member(record, "tokens");
  // A value that is not an object, such as "tokens": 120, cannot hold the counts, so they are
  // looked for in the record itself.
  if (!usage || !usage->is_object()) usage = &record;
  const std::int64_t input = first_token_count(*usage, {"input_tokens", "input"});
  const std::int64_t output = first_token_count(*usage, {"output_tokens", "output"});
  if (input + output == 0) return std::nullopt;

  const Json* model = truthy_member(record, "model");
  const Json* time = truthy_member(record, "timestamp");
  const Json* type = truthy_member(record, "type");
  const Json* project = truthy_member(record, "project");

  UsageEvent e;
  e.source = "echobird";
  // A record without a time gets the time of reading, so reading it again gives another timestamp.
  e.timestamp = time ? json_value_text(*time) : utc_now_iso();
  e.event_type = type ? json_value_text(*type) : "usage";
  e.model = model ? json_value_text(*model) : "echobird";
  e.input_tokens = input;
  e.output_tokens = output;
  e.raw_json = raw_json_text(record);
  e.session_id = "echobird:" + path.filename().string() + ":" + position;
  if (project) e.project = json_value_text(*project);
  return e;
}

// The pointers lead into doc, which must outlive the result. [7, {...}, {...}] gives positions 1
// and 2; a document that is neither array nor object gives nothing.
std::vector<std::pair<std::size_t, const Json*>> echobird_records(const Json& doc) {
  std::vector<std::pair<std::size_t, const Json*>> out;
  if (doc.is_array()) {
    // Elements that are not objects keep their positions.
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (doc[i].is_object()) out.emplace_back(i, &doc[i]);
    }
  } else if (doc.is_object()) {
    out.emplace_back(0, &doc);
  }
  return out;
}

// The size test stops prefix and suffix from sharing characters: "abc" does not match "ab" with
// "bc".
bool starts_ends(const std::string& name, std::string_view prefix, std::string_view suffix) {
  return name.starts_with(prefix) && name.ends_with(suffix) && name.size() >= prefix.size() + suffix.size();
}

}  // namespace

std::vector<fs::path> echobird_roots() {
  const UserFolders folders = user_folders();
  std::vector<fs::path> out;
  for (const fs::path& base : {folders.roaming, folders.local, folders.home}) {
    for (const char* name : {"EchoBird", "echobird", "echo-bird", "Echo-Bird"}) {
      // The error_code form does not throw, so a folder that cannot be examined counts as absent.
      std::error_code ec;
      if (fs::is_directory(base / name, ec)) out.push_back(base / name);
    }
  }
  std::sort(out.begin(), out.end());
  // The spellings name one folder on a case-insensitive file system.
  return without_equivalents(std::move(out));
}

std::vector<fs::path> echobird_watch_files() {
  std::vector<fs::path> out;
  for (const fs::path& root : echobird_roots()) {
    for (fs::path& p : files_under(root, false, [](const std::string& n) {
           return starts_ends(n, "usage", ".json") || starts_ends(n, "usage", ".jsonl") ||
                  starts_ends(n, "tokens", ".json");
         })) {
      out.push_back(std::move(p));
    }
    // This walk meets the root's own usage*.json files a second time; sorting below puts the
    // duplicates side by side, as std::unique needs.
    for (fs::path& p : files_under(root, true, [](const std::string& n) { return starts_ends(n, "usage", ".json"); })) {
      out.push_back(std::move(p));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PositionedEvents parse_echobird_file(const fs::path& path, std::uint64_t start_line) {
  return parse_loose_usage_file(
      path, start_line,
      {[&path](const Json& record, const std::string& position) { return echobird_event(path, record, position); },
       &echobird_records});
}

}  // namespace abacor::ingest
