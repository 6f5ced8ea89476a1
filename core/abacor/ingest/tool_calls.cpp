/*
 * Turns what a coding agent's session file holds into usage events. Whole documents come in
 * through load_document or parse_document, line logs through SessionLines, which yields one object
 * at a time; a reader then takes fields with the member_ helpers and hands a ToolCall to add_call,
 * which stores the event and its key. A malformed document or a bad count throws ParseError, while
 * a text or number member that is absent or of another kind comes back as nothing.
 */
#include "abacor/ingest/tool_calls.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "abacor/ingest/foreign_files.h"
#include "abacor/ingest/parse_common.h"
#include "abacor/paths.h"
#include "abacor/util/text.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

JsonElement checked_document(simdjson::simdjson_result<JsonElement> parsed) {
  JsonElement doc;
  const auto error = std::move(parsed).get(doc);
  if (error == simdjson::UTF8_ERROR) throw ParseError("不是有效的 UTF-8 文本");
  if (error == simdjson::DEPTH_ERROR) throw ParseError("JSON 嵌套过深");
  if (error) throw ParseError("不是完整的 JSON 文档（可能正在写入）");
  return doc;
}

}  // namespace

UsageEvent tool_call_event(ToolCall&& call) {
  UsageEvent e;
  e.source = std::string(call.source);
  e.timestamp = std::move(call.timestamp);
  e.event_type = "api_request";
  e.model = std::move(call.model);
  // Counts a reader added up (output with its thoughts) stay within the
  // bound of one count.
  e.input_tokens = std::min(call.input, MAX_TOKEN_COUNT);
  e.output_tokens = std::min(call.output, MAX_TOKEN_COUNT);
  e.cache_hit =
      detect_cache_hit(static_cast<double>(call.cache_read), static_cast<double>(call.cache_write));
  if (call.cache_read > 0 || call.cache_write > 0)
    e.claude_cache = ClaudeCacheTokens{call.cache_read, call.cache_write};
  e.raw_json = cut_chars(std::move(call.raw_json));
  e.session_id = std::move(call.session_id);
  e.project = std::move(call.project);
  return e;
}

// `key_text` must not view a string owned by `call`, because the call is moved from before the key
// is hashed. Events and keys are appended in pairs, so one index serves both lists.
void add_call(FileRead& read, ToolCall&& call, std::string_view key_text) {
  read.events.push_back(tool_call_event(std::move(call)));
  read.call_keys.push_back(stable_hash(key_text));
}

// 1200 with 1000 cached gives 200; 500 with 800 cached gives 0 rather than -300.
std::int64_t input_without_cache(std::int64_t input, std::int64_t cached) {
  return input > cached ? input - cached : 0;
}

fs::path tool_home(std::string_view env_name, std::string_view folder) {
  const std::string env = process_env(env_name);
  if (!env.empty()) return fs::absolute(path_from_utf8(env));
  return user_folders().home / path_from_utf8(std::string(folder));
}

std::optional<std::string> epoch_ms_text(double ms) {
  if (!std::isfinite(ms)) return std::nullopt;
  return utc_iso_from_epoch(ms / 1000.0);
}

// The text buffer ends with this function, but simdjson keeps the parsed values in `parser`: the
// element stays valid until that parser is destroyed or parses again.
JsonElement load_document(simdjson::dom::parser& parser, const fs::path& path) {
  require_file(path);
  // Read through the path itself (not its text, which a C library would
  // take in the local code page on Windows).
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("无法打开文件");
  // The stream was opened at its end, so the position is the file's size; seekg then goes back for
  // the read.
  const auto size = static_cast<std::size_t>(in.tellg());
  simdjson::padded_string text(size);
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(size)))
    throw std::runtime_error("无法读取文件");
  return checked_document(parser.parse(text));
}

// The last argument makes simdjson copy the text into a padded buffer, so the caller's text needs
// no padding.
JsonElement parse_document(simdjson::dom::parser& parser, std::string_view text) {
  return checked_document(parser.parse(text.data(), text.size(), true));
}

bool folder_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::int64_t member_count(JsonObject obj, std::string_view key) {
  const auto value = field(obj, key);
  if (!value || value->is_null()) return 0;
  std::optional<std::int64_t> n;
  // Tested before the double, since simdjson also hands out integers as doubles, which are exact
  // only up to 2^53.
  if (value->is_int64()) {
    n = value->get_int64().value();
  } else if (value->is_double()) {
    n = whole_number_double(value->get_double().value());
  } else if (value->is_string()) {
    n = whole_number_text(value->get_string().value());
  }
  // A bool, array or object leaves `n` empty. The check has to report a problem for that, because
  // `n` is read straight after it.
  const std::string problem = token_count_problem(key, n, json_text(*value, 40));
  if (!problem.empty()) throw ParseError(problem);
  return *n;
}

std::optional<std::string_view> member_text(JsonObject obj, std::string_view key) {
  const auto value = field(obj, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get_string().value();
}

std::optional<double> member_number(JsonObject obj, std::string_view key) {
  const auto value = field(obj, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get_double().value();
}

// `lines_` is given the address of the report inside `out_`, so `out_` must stay declared before
// it, and a copied or moved object would still point at the old report.
SessionLines::SessionLines(const FileReadRequest& req)
    : lines_(req.path, LogReadStart{static_cast<std::uint64_t>(req.start), req.start_offset, true,
                                    &out_.report}),
      parser_(line_parser()) {}

std::optional<JsonObject> SessionLines::next(std::initializer_list<std::string_view> needles) {
  const auto wanted = [&](std::string_view text) {
    if (needles.size() == 0 || text.find("\\u") != std::string_view::npos) return true;
    for (std::string_view n : needles) {
      if (text.find(n) != std::string_view::npos) return true;
    }
    return false;
  };
  while (lines_.next(line_)) {
    if (!wanted(line_.text)) continue;
    if (const auto value = lines_.object(parser_, line_)) return value->get_object().value();
  }
  return std::nullopt;
}

// Call it after the last next(): position and end offset are copied now and do not follow later
// reads.
FileRead& SessionLines::finish() {
  out_.position = static_cast<std::int64_t>(lines_.last_line());
  out_.end_offset = lines_.end_offset();
  return out_;
}

}  // namespace abacor::ingest
