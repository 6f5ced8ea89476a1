/*
 * Rebuilds model calls from rollout logs by carrying state from line to line. read_rollout feeds
 * the lines that may matter to one Rollout, which remembers the session, the model and the last
 * cumulative totals and gives an entry when a token count reports something new. When reading
 * starts further down, read_head first runs the earlier lines through the same object without
 * emitting, so that later lines are compared with the right totals. The call keys then drop
 * repeats within a read.
 */
#include "abacor/ingest/codex_reader.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "abacor/paths.h"
#include "abacor/util/time.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

namespace {

bool is_rollout(const fs::directory_entry& entry) {
  const std::string name = path_to_utf8(entry.path().filename());
  std::error_code ec;
  // The name is tested first, so the file type is asked for matching names only; an error there
  // counts as no regular file.
  return name.starts_with("rollout-") && name.ends_with(".jsonl") && entry.is_regular_file(ec);
}

struct Usage {
  std::int64_t input = 0, cached = 0, cache_write = 0, output = 0, reasoning = 0, total = 0;

  bool operator==(const Usage&) const = default;
  // Reasoning and total are left out: a usage with nothing but those two counts as empty.
  bool empty() const { return input == 0 && output == 0 && cached == 0 && cache_write == 0; }
};

Usage usage_of(JsonObject o) {
  Usage u;
  u.input = whole_number(field(o, "input_tokens"), "input_tokens");
  u.cached = whole_number(field(o, "cached_input_tokens"), "cached_input_tokens");
  u.cache_write = whole_number(field(o, "cache_write_input_tokens"), "cache_write_input_tokens");
  u.output = whole_number(field(o, "output_tokens"), "output_tokens");
  u.reasoning = whole_number(field(o, "reasoning_output_tokens"), "reasoning_output_tokens");
  u.total = whole_number(field(o, "total_tokens"), "total_tokens");
  return u;
}

// A later total minus an earlier one, field by field (never below 0: a
// session whose totals went back, after a compaction, counts what it shows).
Usage minus(const Usage& a, const Usage& b) {
  // Each field is held at 0 by itself: input going from 1000 to 900 gives 0, while output going
  // from 30 to 50 in the same pair still gives 20.
  const auto d = [](std::int64_t x, std::int64_t y) { return std::max<std::int64_t>(0, x - y); };
  return {d(a.input, b.input),         d(a.cached, b.cached), d(a.cache_write, b.cache_write),
          d(a.output, b.output),       d(a.reasoning, b.reasoning), d(a.total, b.total)};
}

// The comma after each number keeps neighbours apart, so 1 and 23 differ from 12 and 3. The order
// of the fields is part of the call key; changing it would make calls already stored look new.
std::string usage_key(const Usage& u) {
  std::string out;
  for (const std::int64_t n : {u.input, u.cached, u.cache_write, u.output, u.reasoning, u.total}) {
    out += std::to_string(n);
    out += ',';
  }
  return out;
}

std::optional<std::string> text_field(JsonObject o, std::string_view key) {
  auto v = field(o, key);
  // Empty text counts as absent, so callers go on to their next choice of field.
  if (!v || !v->is_string() || std::string_view(*v).empty()) return std::nullopt;
  return std::string(std::string_view(*v));
}

// TraeCode writes display names ("DeepSeek-V4-Flash 正式版"): the model is
// the name before its first blank, which is how the catalogue knows it.
std::string model_name(std::string name) {
  // A name that starts with a blank is kept whole, since cutting it there would leave nothing.
  if (const auto blank = name.find(' '); blank != std::string::npos && blank > 0) name.resize(blank);
  return name;
}

// parse_utc_text of a year far from 1970 overflows the clock's nanoseconds:
// only the years a log can hold are read.
std::optional<TimePoint> log_time(const std::string& text) {
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Fewer than four leading digits means no time at all, and the text never reaches
    // parse_utc_text.
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  if (year < 1970 || year > 2200) return std::nullopt;
  return parse_utc_text(text);
}

// A fork begins by replaying its parent's history, token_count events
// included, stamped within a few seconds of the fork's own start.
constexpr auto REPLAY_WINDOW = std::chrono::seconds(5);

// What one log has told so far.
class Rollout {
 public:
  explicit Rollout(std::string_view source) : source_(source) {}

  // Takes what a line says about the session; the entry of the call it
  // reports, when it reports a new one and `emit` is set. Throws ParseError
  // for a token count that is not a whole number.
  std::optional<ClaudeEntry> take(JsonObject line, bool emit) {
    const auto type = text_field(line, "type");
    auto payload = object_field(line, "payload");
    if (!type || !payload) return std::nullopt;
    if (*type == "session_meta") {
      meta(line, *payload);
      return std::nullopt;
    }
    if (*type == "turn_context") {
      auto m = text_field(*payload, "model");
      if (!m) {
        if (auto context = object_field(*payload, "context")) m = text_field(*context, "model");
      }
      // Holds for the calls that follow, until another turn_context names a model.
      if (m) model_ = model_name(*m);
      return std::nullopt;
    }
    if (*type != "event_msg" || text_field(*payload, "type") != "token_count") return std::nullopt;
    auto info = object_field(*payload, "info");
    if (!info) return std::nullopt;  // a rate-limit-only event
    // The token count's own model is used only while none is known; it then stays until a
    // turn_context replaces it.
    if (!model_) {
      auto m = text_field(*info, "model");
      if (!m) m = text_field(*info, "model_name");
      if (m) model_ = model_name(*m);
    }
    auto last_obj = object_field(*info, "last_token_usage");
    auto total_obj = object_field(*info, "total_token_usage");
    // Both usages are read before total_ changes, so a count that throws leaves the previous
    // totals in place for the next line.
    std::optional<Usage> last = last_obj ? std::optional<Usage>(usage_of(*last_obj)) : std::nullopt;
    std::optional<Usage> total = total_obj ? std::optional<Usage>(usage_of(*total_obj)) : std::nullopt;
    if (!last && !total) return std::nullopt;
    // Copied before total_ is overwritten, because the difference below needs the old totals.
    const std::optional<Usage> previous = total_;
    if (total) {
      if (previous && *total == *previous) return std::nullopt;  // repeated emission
      // Stored before the emit and replay tests: lines that give no entry must still move the
      // totals, or the next difference would include their tokens.
      total_ = total;
    }
    const auto ts = text_field(line, "timestamp");
    if (!emit || replayed(ts)) return std::nullopt;
    Usage call;
    if (last) {
      call = *last;
    } else {
      // Without last_token_usage the call is the growth of the totals: input 1000 to 1600 and
      // output 50 to 80 make a call of 600 and 30. With no earlier totals the whole total is the
      // call. `total` is set here, since the case of neither was left above.
      call = previous ? minus(*total, *previous) : *total;
    }
    if (call.empty()) return std::nullopt;
    return entry(line, ts, call, total);
  }

 private:
  void meta(JsonObject line, JsonObject payload) {
    if (!session_.empty()) return;  // a fork's replayed parent meta
    auto id = text_field(payload, "id");
    if (!id) id = text_field(payload, "session_id");
    // The "-" keeps session_ from staying empty, so a first meta without an id still shuts out the
    // ones after it.
    session_ = id.value_or("-");
    root_ = session_;
    if (auto parent = text_field(payload, "forked_from_id")) {
      // With the parent as root, a replayed call gets the same key prefix as in the parent's log,
      // which is what lets the two be matched.
      root_ = *parent;
      auto ts = text_field(payload, "timestamp");
      if (!ts) ts = text_field(line, "timestamp");
      if (ts) fork_time_ = log_time(*ts);
      if (!fork_time_) fork_time_ = TimePoint{};  // replays undatable: keys alone dedupe them
    } else if (auto source = object_field(payload, "source")) {
      // A sub-agent thread replays its parent's history like a fork.
      if (auto sub = object_field(*source, "subagent")) {
        if (auto spawn = object_field(*sub, "thread_spawn")) {
          // No fork time is set here, so replayed() never drops a sub-agent's lines; its repeats
          // are matched by key.
          if (auto parent = text_field(*spawn, "parent_thread_id")) root_ = *parent;
        }
      }
    }
    project_ = text_field(payload, "cwd");
  }

  // Tells whether a line falls into a fork's opening replay. For a fork started at 10:00:00, lines
  // stamped up to and including 10:00:05 are replays, also those from before the start, and
  // 10:00:06 is a call of its own. A line without a readable time is not held to be a replay.
  bool replayed(const std::optional<std::string>& ts) const {
    // The zero time point marks a fork whose start could not be read, where no window can be
    // applied.
    if (!fork_time_ || *fork_time_ == TimePoint{} || !ts) return false;
    const auto t = log_time(*ts);
    return t && *t <= *fork_time_ + REPLAY_WINDOW;
  }

  ClaudeEntry entry(JsonObject line, const std::optional<std::string>& ts, const Usage& u,
                    const std::optional<Usage>& total) {
    ClaudeEntry out;
    UsageEvent& e = out.event;
    e.source = std::string(source_);
    e.timestamp = parse_timestamp(field(line, "timestamp"));
    e.event_type = "token_count";
    e.model = model_.value_or(std::string(CODEX_FALLBACK_MODEL));
    // The logged input includes both cache counts: 1000 with 700 cached and 100 written leaves
    // 200. The floor of 0 covers counts that do not add up.
    e.input_tokens = std::max<std::int64_t>(0, u.input - u.cached - u.cache_write);
    e.output_tokens = u.output;
    e.cache_hit = detect_cache_hit(static_cast<double>(u.cached), static_cast<double>(u.cache_write));
    if (u.cached > 0 || u.cache_write > 0) e.claude_cache = ClaudeCacheTokens{u.cached, u.cache_write};
    if (!session_.empty()) e.session_id = session_;
    e.project = project_;
    e.raw_json = json_text(line, CLAUDE_RAW_JSON_CHARS);
    std::string& key = out.call.key;
    key.append(source_).append(1, ':').append(root_.empty() ? "-" : root_).append(1, ':');
    // The cumulative totals identify the call, not its own size, so two calls of equal size in one
    // session keep different keys.
    if (total) {
      key += usage_key(*total);
    } else {
      // Without totals the key is built from the timestamp and the call's own counts. The leading
      // "t" keeps it from equalling a totals key, which has a number in that place.
      key.append(1, 't').append(ts.value_or("")).append(1, ':').append(usage_key(u));
    }
    out.call.output_tokens = u.output;
    // Uses the logged input with its cached part, unlike the event: 1000 in and 50 out give 1050
    // even when 700 were cached.
    out.call.token_sum = u.input + u.output;
    return out;
  }

  // A view only: the caller's text must live as long as the Rollout.
  std::string_view source_;
  std::string session_, root_;
  std::optional<std::string> project_, model_;
  // Empty for a session that is no fork, zero for a fork without a readable start.
  std::optional<TimePoint> fork_time_;
  std::optional<Usage> total_;
};

// Lines worth parsing: only these three types carry what the reader uses.
bool may_matter(std::string_view text) {
  // A cheap substring test that spares parsing most likely useless lines. The words may also occur
  // inside message text, so take() checks the type again.
  return text.find("token_count") != std::string_view::npos || text.find("turn_context") != std::string_view::npos ||
         text.find("session_meta") != std::string_view::npos;
}

// Reads the lines up to `start_line` for the session, model and totals.
void read_head(const fs::path& path, std::uint64_t start_line, Rollout& rollout, simdjson::dom::parser& parser) {
  LineReaderOptions options;
  options.flag_invalid_utf8 = true;
  LineReader lines(path, options);
  JsonLine line;
  // Uses a reader of its own, so the main read's position is not touched. It stops at the first
  // line after start_line, which the main read handles.
  while (lines.next(line) && line.number <= start_line) {
    if (!line.utf8 || !may_matter(line.text)) continue;
    JsonElement doc;
    // With `false` simdjson does not copy the text to add padding, so the line's buffer has to
    // provide it.
    if (parser.parse(line.text.data(), line.text.size(), false).get(doc) != simdjson::SUCCESS || !doc.is_object()) {
      continue;
    }
    try {
      rollout.take(JsonObject(doc), false);
    } catch (const ParseError&) {
    }
  }
}

}  // namespace

fs::path codex_home() {
  const std::string env = process_env("CODEX_HOME");
  // A relative value is resolved against the current working directory.
  if (!env.empty()) return fs::absolute(path_from_utf8(env));
  return user_folders().home / ".codex";
}

fs::path traecode_home() { return user_folders().home / ".trae" / "cli"; }

fs::path codefuse_codex_home() { return user_folders().home / ".codefuse" / "engine" / "codex"; }

std::vector<fs::path> rollout_files(const fs::path& home) {
  std::vector<fs::path> active, archived;
  std::error_code ec;
  // A missing folder sets `ec`, so the loop does not run and the archived sessions are still
  // listed.
  fs::recursive_directory_iterator it(home / "sessions", fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (is_rollout(*it)) active.push_back(it->path());
  }
  ec.clear();
  for (fs::directory_iterator d(home / "archived_sessions", ec), end; !ec && d != end; d.increment(ec)) {
    if (is_rollout(*d)) archived.push_back(d->path());
  }
  // The two lists are sorted apart and then joined; one sort over both would lose the rule that
  // active sessions come first.
  std::sort(active.begin(), active.end());
  std::sort(archived.begin(), archived.end());
  active.insert(active.end(), archived.begin(), archived.end());
  return active;
}

std::vector<fs::path> codex_rollout_files() { return rollout_files(codex_home()); }
std::vector<fs::path> traecode_rollout_files() { return rollout_files(traecode_home()); }
std::vector<fs::path> codefuse_rollout_files() { return rollout_files(codefuse_codex_home()); }

RolloutReadResult read_rollout(const fs::path& path, std::string_view source, const LogReadStart& start,
                               const ClaudeEntrySink& sink) {
  require_file(path);
  simdjson::dom::parser parser = line_parser();
  Rollout rollout(source);
  // Must come before the main loop, or the first total after the start would be taken as growth
  // from nothing and the model would be unknown.
  if (start.start_line > 0) read_head(path, start.start_line, rollout, parser);
  RolloutReadResult result;
  std::unordered_set<std::string> keys;  // one entry per call within the read
  LogLines lines(path, start);
  JsonLine line;
  while (lines.next(line)) {
    if (!may_matter(line.text)) continue;
    auto doc = lines.object(parser, line);
    if (!doc) continue;
    std::optional<ClaudeEntry> entry;
    try {
      entry = rollout.take(JsonObject(*doc), true);
    } catch (const ParseError& e) {
      // Entries of earlier lines have already gone to the sink when this throws.
      if (!start.report) throw ParseError("第 " + std::to_string(line.number) + " 行：" + e.what());
      start.report->skip_line(line.number, SkipReason::bad_number, e.what());
      continue;
    }
    // The key is tested before the entry is moved into the sink; a repeat is neither counted nor
    // handed on.
    if (!entry || !keys.insert(entry->call.key).second) continue;
    ++result.events;
    sink(std::move(*entry));
  }
  // Asked after the loop, so the position also covers trailing lines that gave no event.
  result.last_line = lines.last_line();
  result.end_offset = lines.end_offset();
  return result;
}

}  // namespace abacor::ingest
