/*
 * Finds the wire.jsonl logs of the two tools and turns their token-count records into ToolCalls.
 * The listing functions walk fixed folder depths and return sorted paths; a reader then takes one
 * path, derives session and agent from its folders, and pulls records through SessionLines.
 * Records without usage or with zero counts are passed over, and the rest go to add_call with a
 * key built by wire_key. The Kimi reader settles its fallback model before the loop, whereas the
 * Kimi Code reader learns models from request lines as it goes, so there the order of lines
 * matters.
 */
#include "abacor/ingest/kimi_wires.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "abacor/ingest/foreign_files.h"
#include "abacor/ingest/parse_common.h"
#include "abacor/ingest/tool_calls.h"
#include "abacor/paths.h"
#include "abacor/util/text.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

// The error_code overloads keep this from throwing on file system errors: a root that is missing
// or cannot be opened gives no visits, and a failed increment ends the walk with what was visited
// so far. An entry whose type cannot be read is skipped alone.
void each_folder(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) visit(it->path());
  }
}

void add_wire(std::vector<fs::path>& out, const fs::path& folder) {
  fs::path wire = folder / "wire.jsonl";
  std::error_code ec;
  if (fs::is_regular_file(wire, ec)) out.push_back(std::move(wire));
}

// Directory iteration has no defined order, so sorting is what makes the lists the same from run
// to run.
std::vector<fs::path> sorted(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A TOML value as text: a quoted string, else the bare word before any
// comment.
std::optional<std::string> toml_text(std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  if (value.front() == '"' || value.front() == '\'') {
    // The search starts at 1 to pass the opening quote, and must find the same kind of quote. For
    // "k2" # x the close is at 3, so two characters, k2, are taken and the comment is dropped.
    const std::size_t close = value.find(value.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(value.substr(1, close - 1));
  }
  // With no blank or "#" the result is npos, and substr then takes the whole value.
  const std::size_t end = value.find_first_of(" \t#");
  return std::string(value.substr(0, end));
}

// `key = value` of one line, when the line sets `key`.
std::optional<std::string> toml_setting(std::string_view line, std::string_view key) {
  line = trim(line);
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = trim(line.substr(key.size()));
  // Requiring "=" right after the key and blanks keeps a longer key from matching: for the key
  // "model", the line models = 1 leaves "s = 1" and is refused.
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  return toml_text(rest.substr(1));
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::string configured_kimi_model() {
  // Trimmed before the test, so a variable holding just blanks counts as unset and the config file
  // decides.
  if (std::string env(trim(process_env("KIMI_MODEL_NAME"))); !env.empty()) return env;
  if (const auto config = read_text(kimi_share_dir() / "config.toml")) {
    if (auto model = kimi_config_model(*config)) return *model;
  }
  return "kimi-auto";
}

// The session and agent a wire belongs to: .../<session>/wire.jsonl is the
// main agent, .../<session>/subagents/<id>/wire.jsonl and
// .../<session>/agents/<id>/wire.jsonl a named one.
std::pair<std::string, std::string> wire_owner(const fs::path& wire) {
  const fs::path folder = wire.parent_path();
  const std::string parent = path_to_utf8(folder.parent_path().filename());
  if (parent == "subagents" || parent == "agents") {
    return {path_to_utf8(folder.parent_path().parent_path().filename()),
            path_to_utf8(folder.filename())};
  }
  return {path_to_utf8(folder.filename()), "main"};
}

// A time in `unit_ms` milliseconds (a number above 10^12 is milliseconds
// whatever the unit), or ISO text.
std::string time_text(std::optional<JsonElement> value, double unit_ms) {
  if (value && value->is_number()) {
    const double n = value->get_double().value();
    // With unit 1000, 1700000000.5 becomes 1700000000500, while 1700000000000 is above the limit
    // and stays as it is. A number that epoch_ms_text turns down falls through to parse_timestamp,
    // as do text and an absent value.
    if (auto text = epoch_ms_text(n > 1e12 ? n : n * unit_ms)) return *text;
  }
  return parse_timestamp(value);
}

// "<source>:<session>:<agent>:", the start of a call's key.
std::string wire_key(std::string_view source, const std::string& session,
                     const std::string& agent) {
  // For example "kimi:s1:main:". The agent part keeps the wires of one session apart, where line
  // numbers can coincide.
  std::string key(source);
  for (std::string_view part : {std::string_view(session), std::string_view(agent)}) {
    key += ':';
    key += part;
  }
  key += ':';
  return key;
}

}  // namespace

fs::path kimi_share_dir() { return tool_home("KIMI_SHARE_DIR", ".kimi"); }

std::vector<fs::path> kimi_code_homes() {
  // The folder named by the variable is returned without checking that it exists; each_folder then
  // finds nothing in it.
  if (const std::string env = process_env("KIMI_CODE_HOME"); !env.empty())
    return {fs::absolute(path_from_utf8(env))};
  const UserFolders folders = user_folders();
  std::vector<fs::path> out;
  for (fs::path p :
       {folders.home / ".kimi-code", folders.roaming / "kimi-desktop" / "daimon-share" / "daimon" /
                                         "runtime" / "kimi-code" / "home"}) {
    if (folder_exists(p)) out.push_back(std::move(p));
  }
  return without_equivalents(std::move(out));
}

std::vector<fs::path> kimi_wire_files() {
  std::vector<fs::path> out;
  each_folder(kimi_share_dir() / "sessions", [&](const fs::path& work_dir) {
    each_folder(work_dir, [&](const fs::path& session) {
      add_wire(out, session);
      each_folder(session / "subagents", [&](const fs::path& agent) { add_wire(out, agent); });
    });
  });
  return sorted(std::move(out));
}

std::vector<fs::path> kimi_code_wire_files() {
  std::vector<fs::path> out;
  for (const fs::path& home : kimi_code_homes()) {
    each_folder(home / "sessions", [&](const fs::path& work_dir) {
      // Folders under sessions without this prefix are not searched.
      if (!path_to_utf8(work_dir.filename()).starts_with("wd_")) return;
      each_folder(work_dir, [&](const fs::path& session) {
        each_folder(session / "agents", [&](const fs::path& agent) { add_wire(out, agent); });
      });
    });
  }
  return sorted(std::move(out));
}

std::optional<std::string> kimi_config_model(std::string_view config_toml) {
  std::optional<std::string> key;
  // Filled during the pass and looked up after it, because the tables come after the top-level
  // default_model. With default_model = "k2" and model = "kimi-k2" under [models.k2], the result
  // is "kimi-k2".
  std::unordered_map<std::string, std::string> models;  // table name -> model
  std::string table;      // the [models.<name>] table the lines are in
  bool top_level = true;  // before any table
  std::istringstream lines{std::string(config_toml)};
  for (std::string line; std::getline(lines, line);) {
    const std::string_view l = trim(line);
    if (l.starts_with('[')) {
      top_level = false;
      // Cleared at every header, or a model line under an unrelated table would be credited to the
      // models table before it.
      table.clear();
      const std::size_t close = l.rfind(']');
      std::string_view name =
          close == std::string_view::npos ? std::string_view() : trim(l.substr(1, close - 1));
      if (name.starts_with("models.")) {
        name = trim(name.substr(7));
        // default_model was unquoted by toml_text, so the table name must lose its quotes too for
        // the lookup to match.
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\''))
          name = name.substr(1, name.size() - 2);
        table = std::string(name);
      }
      continue;
    }
    if (top_level) {
      if (!key) key = toml_setting(l, "default_model");
    } else if (table.empty()) {
      continue;
    } else if (auto model = toml_setting(l, "model")) {
      // emplace keeps the first model when a table name repeats.
      models.emplace(table, std::move(*model));
    }
  }
  if (!key || key->empty()) return std::nullopt;
  if (const auto it = models.find(*key); it != models.end() && !it->second.empty())
    return it->second;
  return key;
}

FileRead read_kimi_wire(const FileReadRequest& req) {
  const auto [session, agent] = wire_owner(req.path);
  const std::string model = configured_kimi_model();
  SessionLines lines(req);
  while (const auto record = lines.next({"StatusUpdate"})) {
    // A line without a "message" object is taken as the envelope itself.
    JsonObject envelope = object_field(*record, "message").value_or(*record);
    if (member_text(envelope, "type") != "StatusUpdate") continue;
    const auto payload = object_field(envelope, "payload");
    if (!payload) continue;
    auto usage = object_field(*payload, "token_usage");
    if (!usage) usage = object_field(*payload, "usage");
    if (!usage) continue;
    ToolCall call;
    try {
      call.cache_read = member_count(*usage, "input_cache_read");
      call.cache_write = member_count(*usage, "input_cache_creation");
      call.input = member_count(*usage, "input_other");
      call.output = member_count(*usage, "output");
    } catch (const ParseError& e) {
      // The counts are read before add_call, so a bad one drops this line as a whole, and reading
      // goes on with the next.
      lines.read().report.skip_line(lines.line().number, SkipReason::bad_number, e.what());
      continue;
    }
    if (call.input + call.output + call.cache_read + call.cache_write == 0) continue;
    call.source = "kimi";
    // The time stands on the outer record, not in the envelope, and is in seconds.
    call.timestamp = time_text(field(*record, "timestamp"), 1000);
    auto named = text_of(field(*payload, "model"));
    call.model = named && !named->empty() ? std::move(named) : std::optional<std::string>(model);
    call.session_id = session;
    call.raw_json = json_text(*usage, RAW_JSON_MAX_CHARS);
    const auto id = member_text(*payload, "message_id");
    std::string key = wire_key("kimi", session, agent);
    if (id && !id->empty()) {
      key += *id;
    } else {
      // The "#" keeps a line number from being mistaken for a message id of the same digits.
      key += '#';
      key += std::to_string(lines.line().number);
    }
    add_call(lines.read(), std::move(call), key);
  }
  return std::move(lines.finish());
}

// The work folder a Kimi Code session ran in (its state.json `workDir`).
std::optional<std::string> kimi_code_work_dir(const fs::path& wire) {
  try {
    simdjson::dom::parser parser = line_parser();
    // Three steps up from <session>/agents/<agent>/wire.jsonl lead to the session folder.
    const JsonElement state =
        load_document(parser, wire.parent_path().parent_path().parent_path() / "state.json");
    if (!state.is_object()) return std::nullopt;
    const auto dir = member_text(state.get_object().value(), "workDir");
    // Copied into a string because simdjson's text lives in the parser, which ends with this
    // function.
    return dir && !dir->empty() ? std::optional<std::string>(*dir) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // no state, or one being rewritten: the calls have no project
  }
}

FileRead read_kimi_code_wire(const FileReadRequest& req) {
  const auto [session, agent] = wire_owner(req.path);
  const std::optional<std::string> project = kimi_code_work_dir(req.path);
  SessionLines lines(req);
  std::unordered_map<std::string, std::string> aliases;  // modelAlias -> model
  std::optional<std::string> current;                    // the last request's model
  std::optional<std::pair<std::uint64_t, std::uint64_t>>
      resume;  // before the last request: line, offset
  while (const auto record = lines.next({"llm.request", "usage.record"})) {
    const auto type = member_text(*record, "type");
    if (type == "llm.request") {
      const auto model = member_text(*record, "model");
      const auto alias = member_text(*record, "modelAlias");
      if (model && !model->empty()) {
        current = std::string(*model);
        // A later request with the same alias replaces the model, so a usage line gets the one in
        // force at that point.
        if (alias && !alias->empty()) aliases[std::string(*alias)] = *current;
      }
      resume.emplace(lines.line().number - 1, lines.line().offset);
      continue;
    }
    if (type != "usage.record") continue;
    const auto usage = object_field(*record, "usage");
    if (!usage) continue;
    ToolCall call;
    try {
      call.input = member_count(*usage, "inputOther");
      call.output = member_count(*usage, "output");
      call.cache_read = member_count(*usage, "inputCacheRead");
      call.cache_write = member_count(*usage, "inputCacheCreation");
    } catch (const ParseError& e) {
      lines.read().report.skip_line(lines.line().number, SkipReason::bad_number, e.what());
      continue;
    }
    if (call.input + call.output + call.cache_read + call.cache_write == 0) continue;
    const std::string alias(member_text(*record, "model").value_or(""));
    // The alias seen in a request decides first, then the latest request's model whatever its
    // alias, then the alias itself.
    if (const auto it = aliases.find(alias); it != aliases.end()) {
      call.model = it->second;
    } else if (current) {
      call.model = current;
    } else {
      call.model = alias.empty() ? std::string("kimi-code") : alias;
    }
    call.source = "kimi-code";
    call.timestamp = time_text(field(*record, "time"), 1);
    call.session_id = session;
    call.project = project;
    call.raw_json = json_text(*usage, RAW_JSON_MAX_CHARS);
    // The line number is the same when a later read passes this line again, so the key matches the
    // stored call.
    add_call(lines.read(), std::move(call),
             wire_key("kimi-code", session, agent) + std::to_string(lines.line().number));
  }
  FileRead& out = lines.finish();
  // Position 0 would be a file never read; one whose first line is a
  // request goes on from the end instead.
  if (resume && resume->first > 0) {
    // Position and offset must describe the same place: the offset says where reading starts, the
    // position how lines are numbered from there.
    out.position = static_cast<std::int64_t>(resume->first);
    out.end_offset = resume->second;
  }
  return std::move(out);
}

}  // namespace abacor::ingest
