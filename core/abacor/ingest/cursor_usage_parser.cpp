/*
 * Turns the JSON Lines of a usage log into usage events along two separate paths.
 * parse_cursor_jsonl passes each object line through cursor_usage_event straight to a sink, while
 * read_cursor_log starts at a given position and collects events and line keys in memory through
 * cursor_log_event. The second path drops entries without tokens or with counts out of range; the
 * first keeps them. The two mappings differ in field names and defaults, so a change to one does
 * not reach the other.
 */
#include "abacor/ingest/cursor_usage_parser.h"

#include "abacor/util/json.h"
#include "abacor/util/text.h"

namespace abacor::ingest {

UsageEvent cursor_usage_event(JsonElement element) {
  const JsonObject entry(element);
  UsageEvent e;
  e.source = "cursor";
  // Texts are kept as written; a Unix time (a number) is rendered as a date
  // the way the scanner's reader of the same file renders it, since stored as
  // digits it would name no calendar day.
  auto ts = first_truthy(entry, {"timestamp", "created_at"});
  if (ts && ts->is_number()) {
    e.timestamp = parse_timestamp(ts);
  } else {
    e.timestamp = text_of(ts);
  }
  auto type = first_truthy(entry, {"type"});
  // The dereference relies on text_of giving a text for any truthy value.
  e.event_type = type ? *text_of(type) : "message";
  e.model = text_of(first_truthy(entry, {"model", "llm"}));
  auto usage = object_field(entry, "usage");
  if (usage) {
    e.input_tokens = lenient_whole_number(field(*usage, "input_tokens"));
    e.output_tokens = lenient_whole_number(field(*usage, "output_tokens"));
  }
  e.cache_hit = detect_cache_hit(usage);
  // Anthropic-style usage counts its cache reads and writes apart from its
  // input; kept beside the event for the bill-level estimate.
  if (usage) {
    // A cache count out of range becomes 0 and the event is kept: -5 with a write count of 300
    // gives {0, 300}.
    auto count = [&](const char* key) {
      const std::int64_t n = lenient_whole_number(field(*usage, key));
      return n < 0 || n > MAX_TOKEN_COUNT ? std::int64_t{0} : n;
    };
    const std::int64_t read = count("cache_read_input_tokens"), written = count("cache_creation_input_tokens");
    if (read > 0 || written > 0) e.claude_cache = ClaudeCacheTokens{read, written};
  }
  e.raw_json = json_text(element);
  e.session_id = text_of(first_truthy(entry, {"session_id", "conversation_id"}));
  e.project = text_of(field(entry, "project"));
  return e;
}

std::optional<UsageEvent> cursor_log_event(JsonElement element) {
  if (!element.is_object()) return std::nullopt;
  const JsonObject entry(element);
  auto usage = object_field(entry, "usage");
  if (!usage) usage = object_field(entry, "tokenUsage");
  std::int64_t input = 0, output = 0;
  if (usage) {
    input = lenient_whole_number(first_truthy(*usage, {"input_tokens", "inputTokens"}));
    output = lenient_whole_number(first_truthy(*usage, {"output_tokens", "outputTokens"}));
  }
  // Negative counts go first, so that the zero test on the sum cannot be met by counts that
  // cancel, such as -5 and 5.
  if (input < 0 || output < 0 || input > MAX_TOKEN_COUNT || output > MAX_TOKEN_COUNT) return std::nullopt;
  if (input + output == 0) return std::nullopt;
  UsageEvent e;
  e.source = "cursor";
  e.timestamp = parse_timestamp(first_truthy(entry, {"timestamp", "date"}));
  auto type = first_truthy(entry, {"type"});
  e.event_type = type ? *text_of(type) : "usage";
  e.model = text_of(first_truthy(entry, {"model", "modelName"}));
  e.input_tokens = input;
  e.output_tokens = output;
  e.cache_hit = 0;
  e.raw_json = json_text(element, 2000);
  e.session_id = text_of(first_truthy(entry, {"sessionId", "composerId"}));
  e.project = text_of(field(entry, "project"));
  return e;
}

// Only the ends are trimmed: a line with or without its CR gives one key, but blanks inside the
// value still change it.
std::uint64_t cursor_log_line_key(std::string_view line) {
  // Blanks JSON allows around a value, a CR of a CRLF line end among them.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return stable_hash(line);
}

CursorLogRead read_cursor_log(const std::filesystem::path& path, const CursorLogReadOptions& options) {
  simdjson::dom::parser parser = line_parser();
  LogLines lines(path, {options.start_line, options.start_offset, options.complete_lines_only, options.report});
  CursorLogRead out;
  JsonLine line;
  while (lines.next(line)) {
    auto doc = lines.object(parser, line);
    if (!doc) continue;
    if (auto e = cursor_log_event(*doc)) {
      // Event and key are pushed together, so that index i means the same line in both lists.
      out.events.push_back(std::move(*e));
      out.line_keys.push_back(cursor_log_line_key(line.text));
    }
  }
  // Taken after the loop, so the position also covers lines that gave no event and a resumed read
  // does not meet them again.
  out.last_line = lines.last_line();
  out.end_offset = lines.end_offset();
  return out;
}

void parse_cursor_jsonl(const std::filesystem::path& filepath, const EventSink& sink) {
  {
    LineReader check(filepath);
    JsonLine line;
    while (check.next(line)) {
    }
  }
  simdjson::dom::parser parser = line_parser();
  LineReader lines(filepath);
  JsonLine line;
  while (lines.next(line)) {
    JsonElement doc;
    // With false simdjson parses the text in place, so its padding bytes must be readable after
    // the line. The element lives in the parser and holds only until the next parse.
    if (parser.parse(line.text.data(), line.text.size(), false).get(doc) != simdjson::SUCCESS ||
        !doc.is_object()) {
      continue;
    }
    sink(cursor_usage_event(doc));
  }
}

}  // namespace abacor::ingest
