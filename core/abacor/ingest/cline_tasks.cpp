/*
 * Turns the task folders of Cline-family editor extensions and the sessions of the Cline CLI into
 * tool calls. The two sources have separate paths: a finder lists the files, a reader loads one
 * together with the model names stored beside it, and calls_of or cli_calls_of walks its messages.
 * Both walkers refuse a document of the wrong shape with ParseError, but note a message with bad
 * counts in the report and go on. Model lookup by time depends on ClineTaskModels::by_time being
 * sorted, which read_cline_task_models does before returning it.
 */
#include "abacor/ingest/cline_tasks.h"

#include <algorithm>
#include <system_error>

#include "abacor/ingest/foreign_files.h"
#include "abacor/ingest/parse_common.h"
#include "abacor/ingest/tool_calls.h"
#include "abacor/paths.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

std::string entry_detail(std::size_t index, std::string_view why) {
  return "第 " + std::to_string(index + 1) + " 条消息：" + std::string(why);
}

FileRead calls_of(std::string_view source, std::string_view task_id, JsonElement doc,
                  const ClineTaskModels& models) {
  if (!doc.is_array()) throw ParseError("ui_messages.json 不是消息列表");
  FileRead out;
  out.position = 1;
  // A request is JSON text inside a JSON string, so it needs a parser of its own: simdjson parsers
  // own their document, and reusing the outer one would invalidate `messages` during the loop.
  // Each parse likewise ends the life of the previous request, so its values are used within one
  // round.
  simdjson::dom::parser inner = line_parser();
  std::size_t index = 0;
  const simdjson::dom::array messages = doc.get_array().value();
  for (JsonElement item : messages) {
    // Taken before any `continue`, so that `i` is the place in the whole array, skipped messages
    // included. The fallback key below is built from it.
    const std::size_t i = index++;
    if (!item.is_object()) continue;
    const JsonObject message = item.get_object().value();
    if (member_text(message, "type") != "say" || member_text(message, "say") != "api_req_started")
      continue;
    const auto text = member_text(message, "text");
    if (!text || text->empty()) continue;
    JsonElement request_doc;
    // `true` lets simdjson copy the text into a padded buffer, since a string within another
    // document does not promise the padding that the parser needs.
    const auto error = inner.parse(text->data(), text->size(), true).get(request_doc);
    if (error || !request_doc.is_object()) {
      out.report.skip_line(
          0, error == simdjson::DEPTH_ERROR ? SkipReason::too_deep : SkipReason::not_json,
          entry_detail(i, line_excerpt(*text)));
      continue;
    }
    const JsonObject request = request_doc.get_object().value();
    std::int64_t tokens_in = 0, tokens_out = 0, cache_reads = 0, cache_writes = 0;
    try {
      tokens_in = member_count(request, "tokensIn");
      tokens_out = member_count(request, "tokensOut");
      cache_reads = member_count(request, "cacheReads");
      cache_writes = member_count(request, "cacheWrites");
    } catch (const ParseError& e) {
      out.report.skip_line(0, SkipReason::bad_number, entry_detail(i, e.what()));
      continue;
    }
    if (tokens_in + tokens_out + cache_reads + cache_writes == 0) continue;
    const std::optional<std::string_view> protocol = member_text(request, "apiProtocol");
    const std::optional<double> ts = member_number(message, "ts");
    const std::optional<std::string> when = ts ? epoch_ms_text(*ts) : std::nullopt;

    // Built from the values read here, so other members of the request do not enter raw_json.
    Json raw{{"ts", ts ? Json(*ts) : Json()},
             {"tokensIn", tokens_in},
             {"tokensOut", tokens_out},
             {"cacheReads", cache_reads},
             {"cacheWrites", cache_writes}};
    if (const auto cost = member_number(request, "cost")) raw["cost"] = *cost;
    if (protocol) raw["apiProtocol"] = std::string(*protocol);

    ToolCall call;
    call.source = source;
    // Without a usable `ts` the time of reading stands in. The key does not use that time, so it
    // stays the same when the file is read again.
    call.timestamp = when ? *when : utc_now_iso();
    // A missing `ts` is looked up as 0, which comes before any ordinary epoch time and so picks
    // the earliest known model.
    call.model = models.at(ts.value_or(0));
    // The Roo line says "openai" when tokensIn counts the cache. Cline writes
    // no protocol; its DeepSeek-style handlers report the whole prompt as
    // tokensIn and its hits and misses as cacheReads and cacheWrites, which
    // then add up to it exactly (an uncached input equal to the cache to the
    // token is not what an Anthropic-style count gives).
    const bool input_holds_cache =
        protocol == "openai" ||
        (!protocol && cache_reads + cache_writes > 0 && tokens_in == cache_reads + cache_writes);
    call.input =
        input_holds_cache ? input_without_cache(tokens_in, cache_reads + cache_writes) : tokens_in;
    call.output = tokens_out;
    call.cache_read = cache_reads;
    call.cache_write = cache_writes;
    call.session_id = std::string(task_id);
    call.raw_json = dump_json(raw);
    // For source "cline" and task "t1", a message with `ts` 1700000000000 gets
    // "cline:t1:1700000000000". The fifth message without a usable `ts` gets "cline:t1:#4", which
    // holds as long as its place in the array does.
    std::string key = std::string(source) + ":" + std::string(task_id) + ":";
    key += when ? json_text(*field(message, "ts")) : "#" + std::to_string(i);
    add_call(out, std::move(call), key);
  }
  return out;
}

// The text of the first <model> tag in `text`, or nothing.
std::optional<std::string> model_tag(std::string_view text) {
  constexpr std::string_view OPEN = "<model>", CLOSE = "</model>";
  const std::size_t open = text.find(OPEN);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t begin = open + OPEN.size();
  const std::size_t close = text.find(CLOSE, begin);
  if (close == std::string_view::npos || close == begin || close - begin > 200) return std::nullopt;
  return std::string(text.substr(begin, close - begin));
}

// The Roo line names the model of each request in the environment details
// it sends with the user's message: api_conversation_history.json's user
// messages, each with its `ts`.
void history_models(const fs::path& history, ClineTaskModels& out) {
  simdjson::dom::parser parser = line_parser();
  const JsonElement doc = load_document(parser, history);
  if (!doc.is_array()) return;
  const simdjson::dom::array messages = doc.get_array().value();
  for (JsonElement item : messages) {
    if (!item.is_object()) continue;
    const JsonObject message = item.get_object().value();
    JsonElement content;
    // get() returns an error code, which is true when `content` is missing. Content that is a
    // plain string instead of a list of blocks is passed over too.
    if (member_text(message, "role") != "user" || message["content"].get(content) ||
        !content.is_array())
      continue;
    const simdjson::dom::array blocks = content.get_array().value();
    for (JsonElement block : blocks) {
      if (!block.is_object()) continue;
      const auto text = member_text(block.get_object().value(), "text");
      std::optional<std::string> model = text ? model_tag(*text) : std::nullopt;
      if (!model) continue;
      if (const auto ts = member_number(message, "ts")) {
        out.by_time.emplace_back(*ts, *model);
      } else {
        // The last message without a `ts` wins, but at() turns to this value only when `by_time`
        // is empty.
        out.fallback = std::move(model);
      }
      // One model per message: the first block with a usable tag decides.
      break;
    }
  }
}

FileRead cli_calls_of(std::string_view session_id, JsonElement doc,
                      const std::optional<std::string>& session_model,
                      const std::optional<std::string>& project) {
  JsonElement messages;
  if (!doc.is_object() || doc["messages"].get(messages) || !messages.is_array()) {
    throw ParseError("不是 Cline CLI 的消息文档（没有 messages 列表）");
  }
  FileRead out;
  out.position = 1;
  const simdjson::dom::array list = messages.get_array().value();
  std::size_t index = 0;
  for (JsonElement item : list) {
    const std::size_t i = index++;
    if (!item.is_object()) continue;
    const JsonObject message = item.get_object().value();
    const auto metrics = object_field(message, "metrics");
    if (member_text(message, "role") != "assistant" || !metrics) continue;
    ToolCall call;
    try {
      // The cache counts are read first because the input depends on them. Here inputTokens is
      // taken to include the cache in every message: 1000 with 600 read and 100 written is passed
      // on as 1000 and 700.
      call.cache_read = member_count(*metrics, "cacheReadTokens");
      call.cache_write = member_count(*metrics, "cacheWriteTokens");
      call.input = input_without_cache(member_count(*metrics, "inputTokens"),
                                       call.cache_read + call.cache_write);
      call.output = member_count(*metrics, "outputTokens");
    } catch (const ParseError& e) {
      out.report.skip_line(0, SkipReason::bad_number, entry_detail(i, e.what()));
      continue;
    }
    if (call.input + call.output + call.cache_read + call.cache_write == 0) continue;
    const auto id = member_text(message, "id");
    // The id is the last part of the key, so a message without one yields no call.
    if (!id || id->empty()) continue;
    call.source = "cline";
    std::optional<double> ts = member_number(message, "ts");
    // 1700000000 becomes 1700000000000, the unit that epoch_ms_text takes.
    if (ts && *ts < 1e12) *ts *= 1000;  // seconds
    const std::optional<std::string> when = ts ? epoch_ms_text(*ts) : std::nullopt;
    call.timestamp = when ? *when : utc_now_iso();
    std::optional<std::string> model;
    if (const auto info = object_field(message, "modelInfo")) model = text_of(field(*info, "id"));
    // A message without a model, or with an empty one, falls back to the model of the session.
    call.model = model && !model->empty() ? model : session_model;
    call.session_id = std::string(session_id);
    call.project = project;
    call.raw_json = json_text(*metrics, RAW_JSON_MAX_CHARS);
    // The source is "cline" as for the extension's tasks, but the prefix differs, so a CLI key
    // such as "cline-cli:s1:m7" cannot equal a "cline:" key.
    std::string key = "cline-cli:";
    key += session_id;
    key += ':';
    key += *id;
    add_call(out, std::move(call), key);
  }
  return out;
}

}  // namespace

// Picks the last model whose time is not after `ts`. With a at 100 and b at 200, 150 gives a, 200
// gives b, and 50 gives a too, since the first model also covers everything before it. The early
// `break` needs `by_time` in ascending order.
std::optional<std::string> ClineTaskModels::at(double ts) const {
  if (by_time.empty()) return fallback;
  const std::string* chosen = &by_time.front().second;
  for (const auto& [when, model] : by_time) {
    if (when > ts) break;
    chosen = &model;
  }
  return *chosen;
}

std::vector<fs::path> cline_task_folders(const ClineFamilyTool& tool) {
  const UserFolders folders = user_folders();
  const fs::path storage =
      fs::path("User") / "globalStorage" / std::string(tool.extension_id) / "tasks";
  std::vector<fs::path> candidates;
  for (std::string_view app : VSCODE_FAMILY_APPS)
    candidates.push_back(folders.roaming / std::string(app) / storage);
  candidates.push_back(folders.home / ".vscode-server" / "data" / storage);
  // Cline alone has this further task folder outside the editors' storage.
  if (tool.source == "cline") candidates.push_back(folders.home / ".cline" / "data" / "tasks");
  std::vector<fs::path> out;
  for (fs::path& p : candidates) {
    if (folder_exists(p)) out.push_back(std::move(p));
  }
  return without_equivalents(std::move(out));
}

std::vector<fs::path> cline_task_files(const ClineFamilyTool& tool) {
  std::vector<fs::path> out;
  for (const fs::path& tasks : cline_task_folders(tool)) {
    std::error_code ec;
    // `ec` ends the walk of a missing or unreadable folder without throwing, and the next folder
    // is still tried. Entry checks use `type_ec`, so that one unreadable entry does not stop the
    // loop.
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;
      fs::path file = it->path() / "ui_messages.json";
      if (fs::is_regular_file(file, type_ec)) out.push_back(std::move(file));
    }
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

ClineTaskModels read_cline_task_models(const fs::path& task_folder) {
  ClineTaskModels out;
  std::error_code ec;
  const fs::path metadata = task_folder / "task_metadata.json";
  const fs::path history = task_folder / "api_conversation_history.json";
  try {
    if (fs::is_regular_file(metadata, ec)) {
      simdjson::dom::parser parser = line_parser();
      const JsonElement doc = load_document(parser, metadata);
      JsonElement usage;
      if (doc.is_object() && !doc["model_usage"].get(usage) && usage.is_array()) {
        const simdjson::dom::array entries = usage.get_array().value();
        for (JsonElement entry : entries) {
          if (!entry.is_object()) continue;
          const JsonObject o = entry.get_object().value();
          const auto model = member_text(o, "model_id");
          if (!model || model->empty()) continue;
          // An entry without a `ts` counts as time 0, so it sorts ahead of dated ones and serves
          // calls made before them.
          out.by_time.emplace_back(member_number(o, "ts").value_or(0), std::string(*model));
        }
      }
    }
    // The conversation history is a second choice, opened when the metadata gave no model at all.
    if (out.by_time.empty() && fs::is_regular_file(history, ec)) history_models(history, out);
  } catch (const std::exception&) {
    // A file being rewritten names no models this time.
  }
  // Stable, so models with equal times keep their file order, and at() then chooses the later one.
  std::stable_sort(out.by_time.begin(), out.by_time.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

FileRead parse_cline_ui_messages(std::string_view source, std::string_view task_id,
                                 std::string_view text, const ClineTaskModels& models) {
  simdjson::dom::parser parser = line_parser();
  const JsonElement doc = parse_document(parser, text);
  return calls_of(source, task_id, doc, models);
}

// The task's id is the name of the folder holding the file, and the models come from files in that
// same folder. Trouble with those costs the model names at most, while a failure to load
// `ui_messages` itself goes to the caller.
FileRead read_cline_task(std::string_view source, const fs::path& ui_messages) {
  simdjson::dom::parser parser = line_parser();
  const JsonElement doc = load_document(parser, ui_messages);
  const fs::path task = ui_messages.parent_path();
  return calls_of(source, path_to_utf8(task.filename()), doc, read_cline_task_models(task));
}

// The most specific variable wins. CLINE_SESSION_DATA_DIR is the sessions folder itself, whereas
// CLINE_DATA_DIR set to /d gives /d/sessions. Relative values of these two are resolved against
// the working directory.
fs::path cline_cli_sessions_dir() {
  if (const std::string dir = process_env("CLINE_SESSION_DATA_DIR"); !dir.empty())
    return fs::absolute(path_from_utf8(dir));
  if (const std::string dir = process_env("CLINE_DATA_DIR"); !dir.empty()) {
    return fs::absolute(path_from_utf8(dir)) / "sessions";
  }
  return tool_home("CLINE_DIR", ".cline") / "data" / "sessions";
}

std::vector<fs::path> cline_cli_session_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(cline_cli_sessions_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    // The file repeats its folder's name: folder "abc" is listed when it holds
    // "abc.messages.json".
    fs::path file = it->path() / (path_to_utf8(it->path().filename()) + ".messages.json");
    if (fs::is_regular_file(file, type_ec)) out.push_back(std::move(file));
  }
  std::sort(out.begin(), out.end());
  return out;
}

FileRead parse_cline_cli_messages(std::string_view session_id, std::string_view text,
                                  const std::optional<std::string>& session_model,
                                  const std::optional<std::string>& project) {
  simdjson::dom::parser parser = line_parser();
  return cli_calls_of(session_id, parse_document(parser, text), session_model, project);
}

FileRead read_cline_cli_session(const fs::path& messages) {
  const std::string name = path_to_utf8(messages.filename());
  // Expects a name with this ending, as cline_cli_session_files gives, and cuts 14 characters
  // unchecked: "abc.messages.json" leaves "abc".
  std::string session = name.substr(0, name.size() - std::string_view(".messages.json").size());
  std::optional<std::string> model, project;
  try {
    simdjson::dom::parser meta_parser = line_parser();
    const JsonElement meta =
        load_document(meta_parser, messages.parent_path() / path_from_utf8(session + ".json"));
    if (meta.is_object()) {
      const JsonObject o = meta.get_object().value();
      // The id stored in the session file replaces the one from the name, after the name has
      // served to find that file.
      if (const auto id = member_text(o, "session_id"); id && !id->empty())
        session = std::string(*id);
      model = text_of(field(o, "model"));
      project = text_of(field(o, "workspace_root"));
      if (!project) project = text_of(field(o, "cwd"));
    }
  } catch (const std::exception&) {
    // No session file, or one being rewritten: the folder names the session.
  }
  // Outside the `try` on purpose of control flow: a missing session file is tolerated, but an
  // unreadable messages file must reach the caller as an error.
  simdjson::dom::parser parser = line_parser();
  return cli_calls_of(session, load_document(parser, messages), model, project);
}

}  // namespace abacor::ingest
