#pragma once
// The Continue assistant's chat sessions (one JSON file each under
// {global}/sessions) and development data ("tokensGenerated.jsonl",
// "chatInteraction.jsonl" anywhere under {global}/dev_data) to usage events
// of source "continue". The readers return events; they never store them.
// Foreign files that cannot be read give no events, never an error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "abacor/ingest/event_store.h"
#include "abacor/ingest/read_report.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

inline constexpr std::size_t CONTINUE_MAX_EVENTS_PER_SCAN = 2500;

using ContinueKnownIds = std::unordered_set<std::string>;

// CONTINUE_GLOBAL_DIR when set and not empty (relative to the working
// directory), else ~/.continue.
std::filesystem::path continue_global_dir();
std::filesystem::path continue_sessions_dir();
// *.json directly in the sessions folder except the index "sessions.json",
// sorted.
std::vector<std::filesystem::path> continue_session_files();
// tokensGenerated.jsonl and chatInteraction.jsonl at any depth of dev_data,
// sorted.
std::vector<std::filesystem::path> continue_dev_jsonl_files();

// The sessions index by session id (sessionId, else session_id); empty when
// missing or not a list.
std::unordered_map<std::string, Json> load_continue_sessions_index();

// One "assistant_message" event per assistant history item with tokens and
// an id not in `known`; when the session has no assistant message with
// tokens at all, one "session_usage" event from the session's `usage`.
// `index_entry` supplies dateCreated (epoch milliseconds).
std::vector<UsageEvent> parse_continue_session(const std::filesystem::path& path,
                                               const ContinueKnownIds& known = {},
                                               const Json& index_entry = Json());

struct ContinueDevEvent {
  UsageEvent event;
  std::uint64_t line = 0;  // from 1
};

// Events of the finished lines after `start_line` (a last line without a
// line end is left for the next read), at most `limit`.
// `on_unreadable`, when given, is called with the number of each line that
// is not JSON (or nests too deep), which is passed over.
std::vector<ContinueDevEvent> parse_continue_dev_jsonl(const std::filesystem::path& path,
                                                       const ContinueKnownIds& known = {},
                                                       std::uint64_t start_line = 0,
                                                       std::size_t limit = CONTINUE_MAX_EVENTS_PER_SCAN,
                                                       const std::function<void(std::uint64_t)>& on_unreadable = {});

// session_id of every stored continue event (nulls and empty left out).
ContinueKnownIds load_existing_continue_session_ids();

std::int64_t count_continue_session_events(const std::filesystem::path& path);
// At most CONTINUE_MAX_EVENTS_PER_SCAN.
std::int64_t count_continue_dev_events(const std::filesystem::path& path);

// {global_dir, session_files, dev_files, files, total_events}; every file is
// parsed on every call.
Json summarize_continue();

std::vector<UsageEvent> ingest_continue_session_file(const std::filesystem::path& path);

struct ContinueDevIngest {
  std::vector<UsageEvent> events;
  // The larger of the start line and the last produced event's line.
  std::uint64_t position = 0;
  // The read stopped at the event cap: the file holds more to read and
  // stays a candidate for the next scan even when it did not change.
  bool capped = false;
};

// With `report`, the unreadable lines up to the new position are noted there.
ContinueDevIngest ingest_continue_dev_file(const std::filesystem::path& path, std::uint64_t start_line = 0,
                                           ReadReport* report = nullptr);

// Every session file, then every development-data file from its first line.
std::vector<UsageEvent> ingest_continue_all();

}  // namespace abacor::ingest
