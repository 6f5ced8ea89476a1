#include "abacor/ingest/claude_parser.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace abacor::ingest {

namespace {

ClaudeCacheTokens cache_tokens(const ClaudeUsage& usage) {
  return ClaudeCacheTokens{usage.cache_read_tokens, usage.cache_creation_tokens, usage.cache_write_5m_tokens,
                           usage.cache_write_1h_tokens};
}

// `outer`: the progress line a sub-agent entry is nested in, whose session
// and project are the sub-agent's too.
UsageEvent transcript_event(JsonObject entry, std::optional<JsonObject> outer, const ClaudeUsage& usage) {
  JsonObject message = *object_field(entry, "message");
  const auto either = [&](std::initializer_list<std::string_view> keys) {
    auto v = first_truthy(entry, keys);
    if (!v && outer) v = first_truthy(*outer, keys);
    return v;
  };
  UsageEvent e;
  e.source = "claude";
  auto ts = first_truthy(entry, {"timestamp"});
  if (!ts) ts = first_truthy(message, {"timestamp"});
  if (!ts && outer) ts = first_truthy(*outer, {"timestamp"});
  e.timestamp = parse_timestamp(ts);
  auto type = first_truthy(entry, {"type"});
  if (!type) type = first_truthy(message, {"type"});
  e.event_type = type ? *text_of(type) : "message";
  auto model = first_truthy(message, {"model"});
  if (!model) model = first_truthy(entry, {"model"});
  e.model = text_of(model);
  e.input_tokens = usage.input_tokens;
  e.output_tokens = usage.output_tokens;
  e.cache_hit = detect_cache_hit(usage.usage);
  e.session_id = text_of(either({"sessionId", "session_id"}));
  e.project = text_of(either({"cwd", "project"}));
  e.claude_cache = cache_tokens(usage);
  return e;
}

UsageEvent legacy_event(JsonObject entry, const ClaudeUsage& usage) {
  UsageEvent e;
  e.source = "claude";
  e.timestamp = parse_timestamp(first_truthy(entry, {"timestamp", "created_at", "date"}));
  auto type = first_truthy(entry, {"type"});
  e.event_type = type ? *text_of(type) : "message";
  e.model = text_of(first_truthy(entry, {"model", "llm", "provider"}));
  e.input_tokens = usage.input_tokens;
  e.output_tokens = usage.output_tokens;
  e.cache_hit = detect_cache_hit(usage.usage);
  e.session_id = text_of(first_truthy(entry, {"session_id", "conversation_id", "sessionId"}));
  e.project = text_of(first_truthy(entry, {"project", "cwd"}));
  e.claude_cache = cache_tokens(usage);
  return e;
}

constexpr std::uint64_t WINDOW_GAP = 16 * 1024;
constexpr std::uint64_t WINDOW_MAX = 4 * 1024 * 1024;

constexpr std::size_t NO_COPY = static_cast<std::size_t>(-1);

struct KeptLine {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::size_t copy_at = NO_COPY;  // position of its copy in KeptCopies
};

// Copies of kept lines, so that the second pass need not read them again:
// an append-only buffer with simdjson's padding behind it.
class KeptCopies {
 public:
  explicit KeptCopies(std::size_t capacity) : capacity_(capacity) {}

  // Records `line` as the kept line of its call, replacing the previous one.
  void keep(KeptLine& k, const JsonLine& line) {
    // The line it replaces is usually the last one copied (the placeholder
    // lines of one response are neighbours): its room is reused.
    if (k.copy_at != NO_COPY && k.copy_at + k.length == used_) used_ = k.copy_at;
    k.offset = line.offset;
    k.length = line.text.size();
    k.copy_at = NO_COPY;
    if (line.text.size() > capacity_ - used_) return;
    if (!buf_) {
      buf_.reset(new char[capacity_ + simdjson::SIMDJSON_PADDING]);
      std::memset(buf_.get() + capacity_, 0, simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(buf_.get() + used_, line.text.data(), line.text.size());
    k.copy_at = used_;
    used_ += line.text.size();
  }

  std::string_view at(const KeptLine& k) const { return {buf_.get() + k.copy_at, k.length}; }

 private:
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

std::optional<ClaudeEntry> parse_claude_entry(JsonElement element) {
  if (!element.is_object()) return std::nullopt;
  const ClaudeCallEntry call = claude_call_entry(JsonObject(element));
  auto usage = claude_usage(call.entry);
  if (!usage) return std::nullopt;
  ClaudeEntry out{usage->transcript ? transcript_event(call.entry, call.outer, *usage)
                                    : legacy_event(call.entry, *usage),
                  claude_call_ref(call, *usage)};
  out.event.raw_json = json_text(call.entry, CLAUDE_RAW_JSON_CHARS);
  return out;
}

ClaudeReadResult read_claude_entries(const std::filesystem::path& filepath,
                                     const ClaudeReadOptions& options, const ClaudeEntrySink& sink) {
  ClaudeReadResult result;
  simdjson::dom::parser parser = line_parser();
  std::vector<KeptLine> kept;  // per call, in order of first appearance
  std::error_code ec;
  const auto file_size = std::filesystem::file_size(filepath, ec);
  // A file still arriving has no final size yet: it gets the whole budget.
  const bool sized = !ec && !GrowingFile::find(filepath);
  KeptCopies copies(sized ? std::min<std::size_t>(options.kept_copy_bytes, file_size)
                          : options.kept_copy_bytes);
  {
    ClaudeCallIndex calls;
    LogLines lines(filepath, {options.start_line, options.start_offset, options.complete_lines_only, options.report});
    JsonLine line;
    while (lines.next(line)) {
      // Entries without a "usage" key carry no tokens; most bytes of a log
      // (tool results, prompts) are such lines and are never parsed.
      if (!may_carry_usage(line.text)) continue;
      auto doc = lines.object(parser, line);
      if (!doc) continue;
      std::optional<ClaudeCallRef> ref;
      try {
        ref = claude_call_ref(JsonObject(*doc));
      } catch (const ParseError& e) {
        if (options.report) {
          options.report->skip_line(line.number, SkipReason::bad_number, e.what());
          continue;
        }
        throw ParseError("第 " + std::to_string(line.number) + " 行：" + e.what());
      }
      if (!ref) continue;
      const auto verdict = calls.offer(*ref);
      if (verdict.first) kept.emplace_back();
      if (verdict.keep) copies.keep(kept[verdict.call], line);
    }
    result.last_line = lines.last_line();
    result.end_offset = lines.end_offset();
  }
  RangeReader ranges(filepath);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const KeptLine& k = kept[i];
    // Kept entries lie mostly in increasing order with other lines between
    // them; one read covers the following ones while the gaps stay small, so
    // the second pass reads little more than the kept lines themselves.
    std::uint64_t window_end = k.offset + k.length;
    if (k.copy_at == NO_COPY && !ranges.holds(k.offset, k.length)) {
      for (std::size_t j = i + 1; j < kept.size(); ++j) {
        const std::uint64_t end = kept[j].offset + kept[j].length;
        if (kept[j].offset < window_end || kept[j].offset - window_end > WINDOW_GAP ||
            end - k.offset > WINDOW_MAX) {
          break;
        }
        window_end = end;
      }
    }
    // The first pass read these bytes; a file that changed in between is
    // read as it now is, and an entry that no longer parses is passed over.
    auto text = k.copy_at == NO_COPY ? ranges.read(k.offset, k.length, window_end)
                                     : std::optional<std::string_view>(copies.at(k));
    JsonElement doc;
    if (!text || parser.parse(text->data(), text->size(), false).get(doc) != simdjson::SUCCESS) {
      continue;
    }
    std::optional<ClaudeEntry> entry;
    try {
      entry = parse_claude_entry(doc);
    } catch (const ParseError&) {
      continue;
    }
    if (!entry) continue;
    ++result.events;
    sink(std::move(*entry));
  }
  return result;
}

ClaudeReadResult read_claude_jsonl(const std::filesystem::path& filepath,
                                   const ClaudeReadOptions& options, const EventSink& sink) {
  return read_claude_entries(filepath, options,
                             [&](ClaudeEntry&& entry) { sink(std::move(entry.event)); });
}

void parse_claude_jsonl(const std::filesystem::path& filepath, const EventSink& sink) {
  read_claude_jsonl(filepath, ClaudeReadOptions{}, sink);
}

}  // namespace abacor::ingest
