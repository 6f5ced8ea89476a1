#pragma once
// What the readers of the coding agents' own session files share (the Cline
// family, Gemini CLI, Qwen Code, Kimi): one model call as a usage event,
// with its input counted without the cache and the cache reads and writes
// kept beside it; the call's key; the tool's home folder; whole documents
// and log lines read with simdjson under the nesting bound.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "abacor/ingest/event_store.h"
#include "abacor/ingest/json_lines.h"
#include "abacor/ingest/readers.h"

namespace abacor::ingest {

// One call as the tool logged it, its input already without cached tokens.
struct ToolCall {
  std::string_view source;
  std::string timestamp;
  std::optional<std::string> model;
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_write = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> project;
  std::string raw_json;
};

// The event of `call`: event_type "api_request", cache_hit from its cache
// tokens, which are kept beside it (claude_cache) when there are any.
UsageEvent tool_call_event(ToolCall&& call);

// Adds the event of `call` to `read` under the key `key_text` (see
// FileRead::call_keys).
void add_call(FileRead& read, ToolCall&& call, std::string_view key_text);

// The input of a usage that counts its cached tokens inside its input:
// `input` less `cached`, 0 when the cache is larger.
std::int64_t input_without_cache(std::int64_t input, std::int64_t cached);

// The folder named by the environment variable `env_name` when it is set
// and not empty (relative to the working directory), else the home folder
// joined with `folder`.
std::filesystem::path tool_home(std::string_view env_name, std::string_view folder);

// Milliseconds since the epoch as UTC ISO text, or nothing outside the
// years 1 to 9999.
std::optional<std::string> epoch_ms_text(double ms);

// A whole JSON document read from `path` (nesting at most MAX_JSON_DEPTH).
// Throws FileNotFoundError, or ParseError with the reason in Chinese for a
// file that is not UTF-8 or not JSON: such a file is tried again once it
// changes (a tool may be writing it).
JsonElement load_document(simdjson::dom::parser& parser, const std::filesystem::path& path);
// The same for a document's text.
JsonElement parse_document(simdjson::dom::parser& parser, std::string_view text);

// Whether `path` is a folder (false when it cannot be asked).
bool folder_exists(const std::filesystem::path& path);

// A token count of a JSON member: a whole number from 0 to MAX_TOKEN_COUNT
// (a fraction cut toward zero); nothing when absent or null; a value of
// another kind, or out of range, is ParseError naming `name`.
std::int64_t member_count(JsonObject obj, std::string_view key);
// A text member, or nothing.
std::optional<std::string_view> member_text(JsonObject obj, std::string_view key);
// A number member as a double, or nothing.
std::optional<double> member_number(JsonObject obj, std::string_view key);

// Line-based reads of JSON Lines session files: the lines after the
// request's position, each parsed as an object, with the position after
// the last one in the returned read (unreadable lines noted in its report
// and passed over).
class SessionLines {
 public:
  explicit SessionLines(const FileReadRequest& req);
  // The next line that is a JSON object, or nothing at the end. The object
  // stays valid until the next call. With `needles`, a line holding none of
  // them and no "\u" escape (which could spell one) carries nothing the
  // reader takes: it is passed over unparsed, and not noted when broken.
  std::optional<JsonObject> next(std::initializer_list<std::string_view> needles = {});
  const JsonLine& line() const { return line_; }
  // The read so far: position, end offset and report filled in.
  FileRead& finish();
  FileRead& read() { return out_; }

 private:
  FileRead out_;
  LogLines lines_;
  simdjson::dom::parser parser_;
  JsonLine line_;
};

}  // namespace abacor::ingest
