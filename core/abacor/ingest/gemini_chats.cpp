/*
 * Turns the session files of Gemini CLI and Qwen Code into calls with token counts. The listing
 * functions find files in the `chats` folders two levels below a root, and a reader turns one file
 * into a FileRead. Messages of Gemini documents and of Gemini line logs both pass through
 * add_gemini_message, while Qwen lines are mapped in their own reader. Either way the call goes to
 * add_call with a key built from the message's own id, and an unreadable count costs that one
 * message, which is reported as skipped.
 */
#include "abacor/ingest/gemini_chats.h"

#include <algorithm>
#include <system_error>

#include "abacor/ingest/foreign_files.h"
#include "abacor/ingest/parse_common.h"
#include "abacor/ingest/tool_calls.h"
#include "abacor/paths.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

// <root>/<any>/chats/<file> for the files whose names `accept` takes.
std::vector<fs::path> chat_files(const fs::path& root, bool (*accept)(const std::string&)) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An error here ends the listing but keeps the files found so far; an error inside one chats
  // folder goes to `inner` and ends that folder alone.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path chats = it->path() / "chats";
    if (!folder_exists(chats)) continue;
    std::error_code inner;
    for (fs::directory_iterator f(chats, inner); !inner && f != end; f.increment(inner)) {
      std::error_code type_ec;
      if (accept(path_to_utf8(f->path().filename())) && f->is_regular_file(type_ec))
        out.push_back(f->path());
    }
  }
  // Directory order is unspecified, so sorting gives the same files in the same order on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// A name ending in .jsonl does not end in .json, so no file is taken both as a document and as a
// log.
bool gemini_document_name(const std::string& name) {
  return name.starts_with("session-") && name.ends_with(".json");
}
bool gemini_log_name(const std::string& name) {
  return name.starts_with("session-") && name.ends_with(".jsonl");
}
bool qwen_log_name(const std::string& name) { return name.ends_with(".jsonl"); }

// The call of a Gemini CLI message, or nothing for a message that is no
// model answer or carries no tokens. Throws ParseError for an unreadable
// count.
std::optional<ToolCall> gemini_message_call(JsonObject message) {
  // A message without a type compares unequal as well and is passed over.
  if (member_text(message, "type") != "gemini") return std::nullopt;
  const auto tokens = object_field(message, "tokens");
  if (!tokens) return std::nullopt;
  const std::int64_t input = member_count(*tokens, "input"),
                     output = member_count(*tokens, "output"),
                     cached = member_count(*tokens, "cached"),
                     thoughts = member_count(*tokens, "thoughts"),
                     tool = member_count(*tokens, "tool");
  if (input + output + cached + thoughts + tool == 0) return std::nullopt;
  ToolCall call;
  call.source = "gemini-cli";
  call.timestamp = parse_timestamp(field(message, "timestamp"));
  call.model = text_of(field(message, "model"));
  // The tool-use prompt is billed as input beside the prompt.
  call.input = input_without_cache(input, cached) + tool;
  // Thoughts are counted apart from the output in the file and added here: output 200 and thoughts
  // 300 become 500.
  call.output = output + thoughts;
  call.cache_read = cached;
  // Keeps the tokens object alone, not the message with its text.
  call.raw_json = json_text(*tokens, RAW_JSON_MAX_CHARS);
  return call;
}

void add_gemini_message(FileRead& out, JsonObject message,
                        const std::optional<std::string>& session, std::uint64_t line,
                        std::size_t index) {
  std::optional<ToolCall> call;
  try {
    call = gemini_message_call(message);
  } catch (const ParseError& e) {
    out.report.skip_line(
        line, SkipReason::bad_number,
        line ? std::string(e.what()) : "第 " + std::to_string(index + 1) + " 条消息：" + e.what());
    return;
  }
  const auto id = member_text(message, "id");
  // The key below needs the id, so a message without one is left out, with no entry in the report.
  if (!call || !id || id->empty()) return;
  call->session_id = session;
  add_call(out, std::move(*call), "gemini-cli:" + std::string(*id));
}

// The sessionId of a session log's header line, or nothing.
std::optional<std::string> header_session(const fs::path& path) {
  LineReaderOptions options;
  // With the flag, a first line that is not UTF-8 is marked in `utf8` and leads to no session id
  // instead of an exception.
  options.flag_invalid_utf8 = true;
  LineReader lines(path, options);
  JsonLine first;
  if (!lines.next(first) || !first.utf8) return std::nullopt;
  simdjson::dom::parser parser = line_parser();
  JsonElement doc;
  // get returns an error code, so a true value means that the parse failed.
  if (parser.parse(first.text.data(), first.text.size(), false).get(doc) || !doc.is_object())
    return std::nullopt;
  const auto id = member_text(doc.get_object().value(), "sessionId");
  // The id is copied because its text lives in the parser, which ends with this function.
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

FileRead document_calls(JsonElement doc) {
  JsonElement messages;
  if (!doc.is_object() || doc["messages"].get(messages) || !messages.is_array()) {
    throw ParseError("不是 Gemini CLI 会话文档（没有 messages 列表）");
  }
  FileRead out;
  // A document is read whole each time, so this is a fixed value and no count of lines or
  // messages.
  out.position = 1;
  const auto session = member_text(doc.get_object().value(), "sessionId");
  const std::optional<std::string> session_id =
      session ? std::optional<std::string>(*session) : std::nullopt;
  const simdjson::dom::array list = messages.get_array().value();
  std::size_t index = 0;
  for (JsonElement item : list) {
    // Elements that are not objects are counted too, so a reported number matches the place in the
    // list.
    const std::size_t i = index++;
    if (item.is_object()) add_gemini_message(out, item.get_object().value(), session_id, 0, i);
  }
  return out;
}

}  // namespace

fs::path gemini_cli_home() {
  const std::string env = process_env("GEMINI_CLI_HOME");
  if (env.empty()) return user_folders().home / ".gemini";
  // The variable names the folder that takes the place of the home folder;
  // some set it to the .gemini folder itself.
  const fs::path root = fs::absolute(path_from_utf8(env));
  // With the variable set to /data, /data/.gemini is used when that folder exists, otherwise /data
  // itself.
  return folder_exists(root / ".gemini") ? root / ".gemini" : root;
}

fs::path qwen_code_home() { return tool_home("QWEN_DATA_DIR", ".qwen"); }

std::vector<fs::path> gemini_session_documents() {
  return chat_files(gemini_cli_home() / "tmp", &gemini_document_name);
}
std::vector<fs::path> gemini_session_logs() {
  return chat_files(gemini_cli_home() / "tmp", &gemini_log_name);
}
std::vector<fs::path> qwen_session_logs() {
  return chat_files(qwen_code_home() / "projects", &qwen_log_name);
}

FileRead parse_gemini_session_document(std::string_view text) {
  // The parser owns the memory `doc` refers to, so it must live until document_calls has returned.
  simdjson::dom::parser parser = line_parser();
  const JsonElement doc = parse_document(parser, text);
  return document_calls(doc);
}

// The request's start is not used: a document that has grown gives its earlier calls again, under
// the same keys.
FileRead read_gemini_session_document(const FileReadRequest& req) {
  simdjson::dom::parser parser = line_parser();
  return document_calls(load_document(parser, req.path));
}

FileRead read_gemini_session_log(const FileReadRequest& req) {
  SessionLines lines(req);
  // A read that starts further on does not meet the header line, so the session id is fetched from
  // the top of the file; a read from the start finds it in the loop.
  std::optional<std::string> session = req.start > 0 ? header_session(req.path) : std::nullopt;
  while (const auto o = lines.next({"\"tokens\"", "\"startTime\""})) {
    // Tested first, so that a line with this member is taken neither for the header nor for a
    // message.
    if (field(*o, "$set")) continue;
    // While no session id is known, a line with startTime counts as the header and yields no call,
    // even when it lacks a sessionId.
    if (!session && member_text(*o, "startTime")) {
      if (const auto id = member_text(*o, "sessionId")) session = std::string(*id);
      continue;
    }
    add_gemini_message(lines.read(), *o, session, lines.line().number, 0);
  }
  return std::move(lines.finish());
}

FileRead read_qwen_session_log(const FileReadRequest& req) {
  SessionLines lines(req);
  while (const auto o = lines.next({"\"usageMetadata\""})) {
    // Telemetry lines ("system", ui_telemetry) repeat the assistant line's
    // counts.
    if (member_text(*o, "type") != "assistant") continue;
    const auto usage = object_field(*o, "usageMetadata");
    if (!usage) continue;
    ToolCall call;
    // The counts are all read before the call is filled, so one unreadable count drops the whole
    // line and no partial call is added.
    try {
      const std::int64_t prompt = member_count(*usage, "promptTokenCount"),
                         candidates = member_count(*usage, "candidatesTokenCount"),
                         thoughts = member_count(*usage, "thoughtsTokenCount"),
                         cached = member_count(*usage, "cachedContentTokenCount"),
                         tool = member_count(*usage, "toolUsePromptTokenCount");
      if (prompt + candidates + thoughts + cached + tool == 0) continue;
      call.input = input_without_cache(prompt, cached) + tool;
      call.output = candidates + thoughts;
      call.cache_read = cached;
    } catch (const ParseError& e) {
      lines.read().report.skip_line(lines.line().number, SkipReason::bad_number, e.what());
      continue;
    }
    const auto uuid = member_text(*o, "uuid");
    // As with Gemini messages, a line without an id has nothing to build its key from and is left
    // out unreported.
    if (!uuid || uuid->empty()) continue;
    call.source = "qwen-code";
    const auto when = field(*o, "timestamp");
    call.timestamp = parse_timestamp(when);
    call.model = text_of(field(*o, "model"));
    call.session_id = text_of(field(*o, "sessionId"));
    call.project = text_of(field(*o, "cwd"));
    call.raw_json = json_text(*usage, RAW_JSON_MAX_CHARS);
    // The key joins the uuid and the timestamp, so one uuid with two timestamps makes two keys.
    // Without a timestamp, uuid u1 gives "qwen-code:u1:".
    add_call(lines.read(), std::move(call),
             "qwen-code:" + std::string(*uuid) + ":" + (when ? json_text(*when) : std::string()));
  }
  return std::move(lines.finish());
}

}  // namespace abacor::ingest
