/*
 * Turns session files and JSON Lines of development data into usage events. A session gives one
 * event per assistant message with usage, or one total when no message has any; a development file
 * gives one event per line with tokens. Event ids are built from the place of the data, and the
 * parsers leave out ids found in the known set, which is loaded from the events table. The ingest
 * functions load that set and the sessions index first and pass them in, while the counting
 * functions go without; the results are returned, not stored.
 */
#include "abacor/ingest/continue_reader.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "abacor/ingest/foreign_files.h"
#include "abacor/ingest/parse_common.h"
#include "abacor/paths.h"
#include "abacor/store/connection.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

// Also serves as a mark: the development reader puts no provider before this name.
constexpr const char* UNKNOWN_MODEL = "continue-unknown";

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The order of `keys` is the order of preference. The pointer leads into `obj` and is good only as
// long as that is.
const Json* first_truthy(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    if (const Json* v = truthy_member(obj, key)) return v;
  }
  return nullptr;
}

struct Tokens {
  std::int64_t input = 0, output = 0;
};

// Each list holds the spellings of one count, tried in the given order.
Tokens usage_tokens(const Json& usage) {
  return {first_token_count(usage, {"promptTokens", "prompt_tokens", "input_tokens"}),
          first_token_count(usage, {"completionTokens", "completion_tokens", "output_tokens", "generatedTokens"})};
}

// Gives 1 for cache reads, 2 for cache writes alone and 0 for neither. Reads win: 300 cached and
// 50 written give 1.
int cache_hit_of(const Json& usage) {
  const auto details = usage.find("promptTokensDetails");
  if (details == usage.end() || !details->is_object()) return 0;
  const auto count = [&](const char* key) {
    const auto it = details->find(key);
    return it == details->end() ? std::int64_t{0} : token_count(&*it);
  };
  if (count("cachedTokens") > 0) return 1;
  if (count("cacheWriteTokens") > 0) return 2;
  return 0;
}

// The prompt-cache reads of an OpenAI-style usage (its promptTokens already
// count promptTokensDetails.cachedTokens), kept beside the event for the
// bill-level estimate. A usage that also reports cache writes, or more cached
// tokens than prompt tokens, counts its cache apart from its input
// (Anthropic-style); whether promptTokens holds them is then unknown, so no
// cache tokens are kept rather than guessed.
std::optional<ClaudeCacheTokens> openai_cache_tokens(const Json& usage, std::int64_t input) {
  const auto details = usage.find("promptTokensDetails");
  if (details == usage.end() || !details->is_object()) return std::nullopt;
  const auto count = [&](const char* key) {
    const auto it = details->find(key);
    return it == details->end() ? std::int64_t{0} : token_count(&*it);
  };
  const std::int64_t read = count("cachedTokens");
  // 500 cached of 800 prompt tokens are kept as reads; 500 cached beside 300 prompt tokens cannot
  // be a part of them, so nothing is kept.
  if (read <= 0 || read > input || count("cacheWriteTokens") > 0) return std::nullopt;
  return ClaudeCacheTokens{read, 0};
}

std::optional<std::string> session_model_title(const Json& session) {
  if (const Json* title = truthy_member(session, "chatModelTitle")) return json_value_text(*title);
  return std::nullopt;
}

// The session's title comes first, so where it is set every message of the session gets the same
// model. Then come the message's prompt log, its metadata and the unknown name.
std::string message_model(const Json& session, const Json& item, const Json& message) {
  if (auto title = session_model_title(session)) return *title;
  // Only the first prompt log is looked at.
  if (const auto logs = item.find("promptLogs"); logs != item.end() && logs->is_array() && !logs->empty() &&
                                                 (*logs)[0].is_object()) {
    if (const Json* v = first_truthy((*logs)[0], {"modelTitle", "model"})) return json_value_text(*v);
  }
  if (const auto meta = message.find("metadata"); meta != message.end()) {
    if (const Json* v = first_truthy(*meta, {"model", "modelName", "modelTitle"})) return json_value_text(*v);
  }
  return UNKNOWN_MODEL;
}

// Accepts integers, floats and text, so a time stored as "1700000000000" works like the number.
// Other types give nothing.
std::optional<std::int64_t> whole_number_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return whole_number_double(value.get<double>());
  if (value.is_string()) return whole_number_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Goes from the most exact source to the least: the start of the reasoning, the message's
// metadata, then the session's creation time. With none of them, parse_timestamp gets an empty
// value.
std::string message_time(const Json& item, const Json& message, const Json& index_entry, std::size_t position) {
  if (const auto r = item.find("reasoning"); r != item.end() && r->is_object()) {
    // A start of 0 or below is passed over as no time.
    if (const auto s = r->find("startAt"); s != r->end() && s->is_number() && s->get<double>() > 0) {
      return parse_timestamp(*s);
    }
  }
  if (const auto meta = message.find("metadata"); meta != message.end()) {
    if (const Json* v = first_truthy(*meta, {"timestamp", "createdAt", "date"})) return parse_timestamp(*v);
  }
  if (index_entry.is_object()) {
    if (const auto created = index_entry.find("dateCreated"); created != index_entry.end() && !created->is_null()) {
      // Messages of one session one second apart, in history order.
      if (const auto ms = whole_number_of(*created)) {
        // For a session created at 1700000000000, the message at index 3 gets 1700000003000. The
        // index counts the whole history, so messages without usage leave gaps.
        return parse_timestamp(TimestampValue{*ms + 1000 * static_cast<std::int64_t>(position)});
      }
      return parse_timestamp(*created);
    }
  }
  return parse_timestamp(TimestampValue{});
}

std::string session_total_time(const Json& index_entry) {
  if (index_entry.is_object()) {
    if (const auto created = index_entry.find("dateCreated"); created != index_entry.end() && !created->is_null()) {
      if (created->is_string()) {
        const std::string& text = created->get_ref<const std::string&>();
        // Text made of digits alone is handed on as a number, so that it is read as an epoch value
        // and not as a written date. If no number comes out of it, the text itself is passed on
        // below.
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
          if (const auto n = whole_number_text(text)) return parse_timestamp(TimestampValue{*n});
        }
      }
      return parse_timestamp(*created);
    }
  }
  return parse_timestamp(TimestampValue{});
}

// Fills what both kinds of event share; the callers add the id, project, raw JSON and cache
// fields.
UsageEvent continue_event(std::string timestamp, std::string event_type, std::string model, Tokens tokens) {
  UsageEvent e;
  e.source = "continue";
  e.timestamp = std::move(timestamp);
  e.event_type = std::move(event_type);
  e.model = std::move(model);
  e.input_tokens = tokens.input;
  e.output_tokens = tokens.output;
  return e;
}

std::vector<fs::path> sorted_unique(std::vector<fs::path> paths) {
  // Sorting first brings equal paths together, which unique needs.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace

fs::path continue_global_dir() {
  const std::string env = process_env("CONTINUE_GLOBAL_DIR");
  // A relative value is resolved against the current working directory.
  if (!env.empty()) return fs::absolute(path_from_utf8(env));
  return user_folders().home / ".continue";
}

fs::path continue_sessions_dir() { return continue_global_dir() / "sessions"; }

std::vector<fs::path> continue_session_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(continue_sessions_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // sessions.json lies in the same folder but is the index, not a session. An error from the
    // type test skips this entry only, as the increment sets `ec` anew before the loop looks at
    // it.
    if (it->is_regular_file(ec) && p.extension() == ".json" && p.filename() != "sessions.json") out.push_back(p);
  }
  return sorted_unique(std::move(out));
}

std::vector<fs::path> continue_dev_jsonl_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path root = continue_global_dir() / "dev_data";
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The two names are matched at any depth below dev_data; other files there are ignored.
    if ((name == "tokensGenerated.jsonl" || name == "chatInteraction.jsonl") && it->is_regular_file(ec)) {
      out.push_back(it->path());
    }
  }
  return sorted_unique(std::move(out));
}

// Maps session ids to their index entries. A missing or unreadable index gives an empty map, and
// sessions are then read without titles or creation times.
std::unordered_map<std::string, Json> load_continue_sessions_index() {
  std::unordered_map<std::string, Json> out;
  const auto index = read_json_file(continue_sessions_dir() / "sessions.json");
  if (!index || !index->is_array()) return out;
  for (const Json& entry : *index) {
    if (!entry.is_object()) continue;
    const Json* id = first_truthy(entry, {"sessionId", "session_id"});
    // A later entry with the same id replaces the earlier one. Entries are copied, so the map does
    // not depend on the document.
    if (id) out[json_value_text(*id)] = entry;
  }
  return out;
}

std::vector<UsageEvent> parse_continue_session(const fs::path& path, const ContinueKnownIds& known,
                                               const Json& index_entry) {
  std::vector<UsageEvent> out;
  if (!is_file(path) || path.filename() == "sessions.json") return out;
  const auto doc = read_json_file(path);
  if (!doc || !doc->is_object()) return out;
  const Json& session = *doc;

  const Json* id_value = truthy_member(session, "sessionId");
  // The id inside the document goes before the file name. The callers look up the index entry by
  // file name, before this id is known.
  const std::string session_id = id_value ? json_value_text(*id_value) : path.stem().string();
  std::string workspace;
  if (const auto w = session.find("workspaceDirectory"); w != session.end() && !w->is_null()) workspace = json_value_text(*w);
  const auto history_it = session.find("history");
  // Anything but a list becomes an empty one, so the loop is skipped and the session total below
  // can still apply.
  const Json history = history_it != session.end() && history_it->is_array() ? *history_it : Json::array();

  bool any_message_usage = false;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const Json& item = history[i];
    if (!item.is_object()) continue;
    const auto message = item.find("message");
    if (message == item.end() || !message->is_object()) continue;
    const auto role = message->find("role");
    if (role == message->end() || *role != "assistant") continue;
    const auto usage = message->find("usage");
    if (usage == message->end() || !usage->is_object()) continue;
    const Tokens tokens = usage_tokens(*usage);
    if (tokens.input + tokens.output == 0) continue;
    // Set before the known test on purpose of order: a session whose messages are all stored
    // already must not fall through to its total, which would count the same tokens again.
    any_message_usage = true;
    // The index is the place in the full history, skipped items included. In session "abc", an
    // assistant message after one user message gets "continue:abc:1".
    std::string id = "continue:" + session_id + ":" + std::to_string(i);
    if (known.contains(id)) continue;
    const std::string model = message_model(session, item, *message);
    UsageEvent e = continue_event(message_time(item, *message, index_entry, i), "assistant_message", model, tokens);
    e.cache_hit = cache_hit_of(*usage);
    e.claude_cache = openai_cache_tokens(*usage, tokens.input);
    // Keeps the usage and where it was found, not the message's text.
    e.raw_json = raw_json_text(Json{{"sessionId", session_id}, {"messageIndex", i}, {"usage", *usage}, {"model", model}});
    // The event's session_id field holds this per-message id, which is what
    // load_existing_continue_session_ids later reads back.
    e.session_id = std::move(id);
    e.project = workspace;
    out.push_back(std::move(e));
  }

  // The session total stands in for sessions whose messages carry no usage;
  // it never adds to messages already read (stored or not).
  if (any_message_usage) return out;
  const auto usage = session.find("usage");
  if (usage == session.end() || !usage->is_object()) return out;
  const Tokens tokens = usage_tokens(*usage);
  // One fixed id per session, so a total that is already known is not returned again.
  std::string id = "continue:" + session_id + ":session_total";
  if (tokens.input + tokens.output <= 0 || known.contains(id)) return out;
  UsageEvent e = continue_event(session_total_time(index_entry), "session_usage",
                                session_model_title(session).value_or(UNKNOWN_MODEL), tokens);
  e.cache_hit = cache_hit_of(*usage);
  e.raw_json = raw_json_text(Json{{"sessionId", session_id}, {"usage", *usage}});
  e.session_id = std::move(id);
  e.project = workspace;
  out.push_back(std::move(e));
  return out;
}

// Reads one event per line from `start_line` on and stops at `limit` events. Lines that are not
// JSON go to `on_unreadable`; lines that parse but hold no usable tokens are passed over silently.
std::vector<ContinueDevEvent> parse_continue_dev_jsonl(const fs::path& path, const ContinueKnownIds& known,
                                                       std::uint64_t start_line, std::size_t limit,
                                                       const std::function<void(std::uint64_t)>& on_unreadable) {
  std::vector<ContinueDevEvent> out;
  if (!is_file(path) || limit == 0) return out;
  const std::string file_name = path.filename().string();
  // The callback returns true to go on with the next line, which is why skipped lines return true
  // as well, and false to stop.
  for_each_finished_line(path, start_line, [&](std::uint64_t number, std::string_view text) {
    std::optional<Json> parsed = parse_json(text);
    if (!parsed) {
      if (on_unreadable) on_unreadable(number);
      return true;
    }
    Json& value = *parsed;
    Json fields;
    // Two shapes are read: a wrapper with the values under "data", and a flat object that holds
    // them itself.
    if (value.is_object() && value.contains("data")) {
      const Json* name = first_truthy(value, {"name", "eventName"});
      // A wrapper naming another event is dropped; one without a name is accepted. Flat lines are
      // not checked for a name.
      if (name && *name != "tokensGenerated") return true;
      fields = value["data"];
      if (fields.is_null() || (fields.is_object() && fields.empty())) fields = Json::object();
    } else {
      fields = std::move(value);
    }
    if (!fields.is_object()) return true;

    const Json* in = first_truthy(fields, {"promptTokens", "prompt_tokens"});
    const Json* out_tokens = first_truthy(fields, {"generatedTokens", "completionTokens", "generated_tokens"});
    const Tokens tokens{token_count(in), token_count(out_tokens)};
    // Also ends an empty "data", which has no counts.
    if (tokens.input + tokens.output == 0) return true;

    const Json* model_value = first_truthy(fields, {"model", "modelName", "modelTitle"});
    std::string model = model_value ? json_value_text(*model_value) : UNKNOWN_MODEL;
    if (const Json* provider = first_truthy(fields, {"provider", "modelProvider"}); provider && model != UNKNOWN_MODEL) {
      // Provider "p" and model "m" give "p/m".
      model = json_value_text(*provider) + "/" + model;
    }
    // The line number makes the id, so it stays the same as long as lines are only added at the
    // end.
    std::string id = "continue:dev:" + file_name + ":" + std::to_string(number);
    // Known lines return before anything is added, so they do not use up the limit.
    if (known.contains(id)) return true;

    const auto ts = fields.find("timestamp");
    UsageEvent e = continue_event(ts == fields.end() ? parse_timestamp(TimestampValue{}) : parse_timestamp(*ts),
                                  "tokens_generated", std::move(model), tokens);
    e.raw_json = raw_json_text(fields);
    e.session_id = std::move(id);
    // The line's session id goes into `project`, since session_id already holds the event's own
    // id.
    if (const auto s = fields.find("sessionId"); s != fields.end() && !s->is_null()) e.project = json_value_text(*s);
    // The line number travels with the event so that the caller can work out how far it got.
    out.push_back({std::move(e), number});
    // With a limit of 2, reading stops right after the line of the second event.
    return out.size() < limit;
  });
  return out;
}

// For this source the session_id column holds whole event ids, so the set can be compared directly
// with the ids the parsers build.
ContinueKnownIds load_existing_continue_session_ids() {
  ContinueKnownIds out;
  Db db = get_db();
  SQLite::Statement q(db, "SELECT session_id FROM events WHERE source = 'continue' AND session_id IS NOT NULL AND session_id != ''");
  while (q.executeStep()) out.insert(q.getColumn(0).getString());
  return out;
}

std::int64_t count_continue_session_events(const fs::path& path) {
  // No known set is passed, so events already stored are counted too.
  return static_cast<std::int64_t>(parse_continue_session(path).size());
}

std::int64_t count_continue_dev_events(const fs::path& path) {
  return static_cast<std::int64_t>(parse_continue_dev_jsonl(path).size());
}

// Parses each file to count its events, so the cost grows with the size of the data, not just the
// number of files.
Json summarize_continue() {
  const auto index = load_continue_sessions_index();
  const auto sessions = continue_session_files();
  const auto dev = continue_dev_jsonl_files();
  Json files = Json::array();
  std::int64_t total = 0;
  for (const fs::path& path : sessions) {
    const std::string id = path.stem().string();
    const auto entry = index.find(id);
    const std::int64_t count = count_continue_session_events(path);
    total += count;
    // Stays null when the index has no entry or no title for the session.
    Json title;
    if (entry != index.end()) {
      if (const auto t = entry->second.find("title"); t != entry->second.end()) title = *t;
    }
    files.push_back(Json{{"path", path.string()}, {"session_id", id}, {"usage_events", count},
                         {"size_bytes", file_size_or_zero(path)}, {"title", title}});
  }
  for (const fs::path& path : dev) {
    const std::int64_t count = count_continue_dev_events(path);
    total += count;
    files.push_back(Json{{"path", path.string()}, {"kind", "dev_jsonl"}, {"usage_events", count},
                         {"size_bytes", file_size_or_zero(path)}});
  }
  return Json{{"global_dir", continue_global_dir().string()},
              {"session_files", sessions.size()},
              {"dev_files", dev.size()},
              {"files", std::move(files)},
              {"total_events", total}};
}

std::vector<UsageEvent> ingest_continue_session_file(const fs::path& path) {
  const auto index = load_continue_sessions_index();
  const auto known = load_existing_continue_session_ids();
  // A session without an index entry gets a null value, which the time functions skip because it
  // is no object.
  const auto entry = index.find(path.stem().string());
  return parse_continue_session(path, known, entry == index.end() ? Json() : entry->second);
}

ContinueDevIngest ingest_continue_dev_file(const fs::path& path, std::uint64_t start_line, ReadReport* report) {
  ContinueDevIngest out;
  // If no event is found the position stays at the start, and the same lines are read again next
  // time.
  out.position = start_line;
  std::vector<std::uint64_t> unreadable;
  auto read = parse_continue_dev_jsonl(path, load_existing_continue_session_ids(), start_line,
                                       CONTINUE_MAX_EVENTS_PER_SCAN,
                                       [&](std::uint64_t line) { unreadable.push_back(line); });
  // Also true when the file held exactly the limit and nothing follows.
  out.capped = read.size() >= CONTINUE_MAX_EVENTS_PER_SCAN;
  for (ContinueDevEvent& d : read) {
    // Moves to the line of the last event, not to the last line read.
    out.position = std::max(out.position, d.line);
    out.events.push_back(std::move(d.event));
  }
  // Lines past the new position are read again by the next read: they are
  // noted once the position has passed them.
  if (report) {
    for (const std::uint64_t line : unreadable) {
      if (line <= out.position) report->skip_line(line, SkipReason::not_json, "无法解析为 JSON，或嵌套超过 256 层");
    }
  }
  return out;
}

std::vector<UsageEvent> ingest_continue_all() {
  std::vector<UsageEvent> out;
  // One index and one known set for the whole pass.
  const auto index = load_continue_sessions_index();
  const auto known = load_existing_continue_session_ids();
  for (const fs::path& path : continue_session_files()) {
    const auto entry = index.find(path.stem().string());
    for (UsageEvent& e : parse_continue_session(path, known, entry == index.end() ? Json() : entry->second)) {
      out.push_back(std::move(e));
    }
  }
  for (const fs::path& path : continue_dev_jsonl_files()) {
    // No start line is given here, so the known set is what keeps stored events out.
    for (ContinueDevEvent& d : parse_continue_dev_jsonl(path, known)) out.push_back(std::move(d.event));
  }
  return out;
}

}  // namespace abacor::ingest
