#include "abacor/ingest/claude_parser.h"

#include <algorithm>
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

namespace {

// parse_claude_entry of a line whose text is `line` (empty when unknown):
// an entry that is the line itself keeps the line's first characters as its
// raw_json when they are what serialising it writes, which they usually are.
std::optional<ClaudeEntry> line_entry(JsonElement element, std::string_view line) {
  if (!element.is_object()) return std::nullopt;
  const ClaudeCallEntry call = claude_call_entry(JsonObject(element));
  auto usage = claude_usage(call.entry);
  if (!usage) return std::nullopt;
  ClaudeEntry out{usage->transcript ? transcript_event(call.entry, call.outer, *usage)
                                    : legacy_event(call.entry, *usage),
                  claude_call_ref(call, *usage)};
  std::optional<std::string_view> raw;
  if (!call.outer && !line.empty()) raw = compact_json_prefix(line, CLAUDE_RAW_JSON_CHARS);
  out.event.raw_json = raw ? std::string(*raw) : json_text(call.entry, CLAUDE_RAW_JSON_CHARS);
  return out;
}

}  // namespace

std::optional<ClaudeEntry> parse_claude_entry(JsonElement element) { return line_entry(element, {}); }

namespace {

// The call a line that may carry "usage" reports, its parse left in `doc`;
// nothing for a line that is no object or reports no call. A token count
// that is not a whole number is noted (with a report) or refuses the file.
std::optional<ClaudeCallRef> usage_line_call(LogLines& lines, simdjson::dom::parser& parser, const JsonLine& line,
                                             const ClaudeReadOptions& options, std::optional<JsonElement>& doc) {
  doc = lines.object(parser, line);
  if (!doc) return std::nullopt;
  try {
    return claude_call_ref(JsonObject(*doc));
  } catch (const ParseError& e) {
    if (!options.report) throw ParseError("第 " + std::to_string(line.number) + " 行：" + e.what());
    options.report->skip_line(line.number, SkipReason::bad_number, e.what());
    return std::nullopt;
  }
}

// Calls `f(line, doc, ref)` for every line of the read that reports a call,
// parsed once; sets `result`'s position.
template <typename F>
void each_call_line(const std::filesystem::path& filepath, const ClaudeReadOptions& options,
                    simdjson::dom::parser& parser, ClaudeReadResult& result, F&& f) {
  LogLines lines(filepath, {options.start_line, options.start_offset, options.complete_lines_only, options.report});
  JsonLine line;
  while (lines.next(line)) {
    // Entries without a "usage" key carry no tokens; most bytes of a log
    // (tool results, prompts) are such lines and are never parsed.
    if (!may_carry_usage(line.text)) continue;
    std::optional<JsonElement> doc;
    const std::optional<ClaudeCallRef> ref = usage_line_call(lines, parser, line, options, doc);
    if (ref) f(line, *doc, *ref);
  }
  result.last_line = lines.last_line();
  result.end_offset = lines.end_offset();
}

}  // namespace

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
    each_call_line(filepath, options, parser, result,
                   [&](const JsonLine& line, JsonElement, const ClaudeCallRef& ref) {
                     const auto verdict = calls.offer(ref);
                     if (verdict.first) kept.emplace_back();
                     if (verdict.keep) copies.keep(kept[verdict.call], line);
                   });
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
      entry = line_entry(doc, *text);
    } catch (const ParseError&) {
      continue;
    }
    if (!entry) continue;
    ++result.events;
    sink(std::move(*entry));
  }
  return result;
}

namespace {

// A piece's calls seen within this many bytes of the read's position are
// held back for the next piece: a response's lines follow each other, with
// at most its tool results between them.
constexpr std::uint64_t SETTLE_BYTES = 256 * 1024;

// A call not handed yet: the text of its kept line, whose entry is built
// when it is handed (most calls are kept twice or more, a placeholder line
// first: a copy costs less than an entry).
struct PendingCall {
  std::string line;
  std::size_t call = 0;
  std::uint64_t seen_at = 0;  // offset of the call's last line
};

}  // namespace

ClaudeReadResult read_claude_pieces(const std::filesystem::path& filepath, const ClaudeReadOptions& options,
                                    std::size_t piece_calls, const ClaudePieceSink& sink,
                                    std::vector<ClaudeEntry>& rest) {
  ClaudeReadResult result;
  simdjson::dom::parser parser = line_parser();
  ClaudeCallIndex calls;
  constexpr std::size_t NOT_PENDING = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slot;  // per call: its place in `pending`, or NOT_PENDING
  std::vector<PendingCall> pending;
  piece_calls = std::max<std::size_t>(piece_calls, 1);
  simdjson::dom::parser builder = line_parser();
  // The entries of the first `n` pending calls, which are no longer pending.
  const auto built = [&](std::size_t n) {
    std::vector<ClaudeEntry> piece;
    piece.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      slot[pending[i].call] = NOT_PENDING;
      // The line parsed and reported its call when it was read.
      JsonElement doc;
      if (builder.parse(pending[i].line).get(doc) != simdjson::SUCCESS) continue;
      if (auto entry = line_entry(doc, pending[i].line)) piece.push_back(std::move(*entry));
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < pending.size(); ++i) slot[pending[i].call] = i;
    return piece;
  };
  const auto take = [&](const JsonLine& line, JsonElement, const ClaudeCallRef& ref) {
    const auto verdict = calls.offer(ref);
    if (verdict.first) slot.push_back(NOT_PENDING);
    std::size_t& at = slot[verdict.call];
    if (verdict.keep) {
      if (at == NOT_PENDING) {
        at = pending.size();
        pending.push_back(PendingCall{std::string(line.text), verdict.call, line.offset});
        ++result.events;
      } else {
        pending[at].line.assign(line.text);
      }
    }
    if (at == NOT_PENDING) return;
    pending[at].seen_at = line.offset;
    if (pending.size() < piece_calls) return;
    // The calls at the front not seen lately; a piece of fewer than half
    // the usual waits, up to four times the usual.
    std::size_t settled = 0;
    while (settled < pending.size() && pending[settled].seen_at + SETTLE_BYTES <= line.offset) ++settled;
    if (settled >= piece_calls / 2 || pending.size() >= 4 * piece_calls) sink(built(std::max<std::size_t>(settled, 1)));
  };
  each_call_line(filepath, options, parser, result, take);
  rest = built(pending.size());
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
