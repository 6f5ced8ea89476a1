/*
 * Generates demonstration events from a seeded random sequence and replaces, counts or deletes
 * them in the store. generate_events walks back day by day from today and, for each profile, draws
 * a number of events and their fields through DemoRng, pick and raw_payload. The draws share one
 * engine, so adding, removing or reordering one changes everything generated after it. demo_load
 * and demo_clear change events and daily summary in one write transaction, and the 'demo' origin
 * keeps both away from other events.
 */
#include "abacor/ingest/demo.h"

#include <algorithm>
#include <chrono>

#include "abacor/store/connection.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/summaries.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

namespace {

// Bounds for one source's draws: the event range is per weekday and inclusive, cache_rate is the
// chance of a cache hit, and the token ranges are per event.
struct Profile {
  const char* source;
  WeightedNames models;
  int min_events, max_events;
  double cache_rate;
  double min_input, max_input;
  double min_output, max_output;
};

const std::vector<Profile>& profiles() {
  static const std::vector<Profile> P = {
      {"claude", {{"claude-sonnet-4-6", 0.55}, {"claude-opus-4-8", 0.15}, {"claude-haiku-4-5", 0.3}}, 18, 42, 0.88,
       8000, 58000, 300, 2200},
      {"cursor", {{"cursor-auto", 0.5}, {"cursor-composer-1", 0.3}, {"claude-sonnet-4-6", 0.2}}, 10, 26, 0.35, 3000,
       26000, 150, 1200},
      {"copilot", {{"gpt-4o", 0.6}, {"claude-sonnet-4-6", 0.4}}, 6, 18, 0.22, 1500, 12000, 100, 700},
      {"continue", {{"deepseek-v4-pro", 0.7}, {"deepseek-v4-flash", 0.3}}, 12, 30, 0.94, 5000, 40000, 200, 1500},
  };
  return P;
}

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Holds for 0 to 99 only: 7 gives "07", while 100 would give a first character past '9'.
std::string two_digits(int v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); }

}  // namespace

// The shift keeps the top 53 bits, as many as a double holds exactly, so the largest result is
// (2^53 - 1) / 2^53 and 1 is not reached.
double DemoRng::fraction() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

// Takes the high 64 bits of draw times bound, which scales the draw into the range without a
// division: bound 60 and a draw of 2^63 give 30. A bound of 1 or less returns 0 without advancing
// the engine.
std::int64_t DemoRng::below(std::int64_t bound) {
  if (bound <= 1) return 0;
  const auto n = static_cast<unsigned __int128>(engine_()) * static_cast<std::uint64_t>(bound);
  return static_cast<std::int64_t>(n >> 64);
}

std::int64_t DemoRng::between(std::int64_t low, std::int64_t high) { return low + below(high - low + 1); }

double DemoRng::uniform(double low, double high) { return low + (high - low) * fraction(); }

std::string pick(DemoRng& rng, const WeightedNames& weighted) {
  double total = 0;
  for (const auto& [name, w] : weighted) total += w;
  const double r = rng.fraction() * total;
  double running = 0;
  for (const auto& [name, w] : weighted) {
    running += w;
    if (r <= running) return name;
  }
  return weighted.back().first;
}

const std::vector<std::string>& output_patterns() {
  static const std::vector<std::string> P = {
      "git status output\n" + repeat(" M src/app/main.py\n M src/app/utils.py\n", 40),
      repeat("pytest FAILED tests/test_api.py::test_create_user\nAssertionError: 1 != 2\n", 12),
      repeat("Traceback (most recent call last):\n  File \"src/app/main.py\", line 1, in <module>\nError: boom\n", 6),
      repeat("compiling 128 modules...\nbuild succeeded in 34.2s\n", 10),
      repeat("README.md\npackage.json\nsrc/\n  components/\n    Button.tsx\n", 25),
  };
  return P;
}

std::string raw_payload(DemoRng& rng, std::string_view category, std::int64_t output_tokens) {
  std::string text;
  if (rng.fraction() < 0.55) {
    // The 5 is the number of entries in output_patterns and has to change with it.
    text = output_patterns()[static_cast<std::size_t>(rng.below(5))];
  } else {
    // The phrase is 20 characters long, so 1200 output tokens give 300 repeats, 6000 characters,
    // which are then cut to 4000; small counts still get 4 repeats.
    const int times = static_cast<int>(std::max<std::int64_t>(4, output_tokens / 4));
    std::string body = repeat("analysis paragraph. ", times);
    if (body.size() > 4000) body.resize(4000);
    text = "assistant reply: " + body;
  }
  if (text.size() > 8000) text.resize(8000);
  return dump_json(Json{{"content", text}, {"category", std::string(category)}});
}

std::vector<UsageEvent> generate_events(int days, std::uint64_t seed) {
  DemoRng rng(seed);
  using namespace std::chrono;
  // The clock is read once, so that all days and the limit on today's times rest on the same
  // moment.
  const auto now = floor<seconds>(now_utc());
  std::vector<UsageEvent> events;
  for (int offset = 0; offset < days; ++offset) {
    const auto day = floor<std::chrono::days>(now - std::chrono::days(offset));
    const year_month_day ymd(day);
    const weekday wd(day);
    const double weekend = (wd == Saturday || wd == Sunday) ? 0.35 : 1.0;
    const std::string date_text = std::to_string(static_cast<int>(ymd.year())) + "-" +
                                  two_digits(static_cast<int>(static_cast<unsigned>(ymd.month()))) + "-" +
                                  two_digits(static_cast<int>(static_cast<unsigned>(ymd.day())));
    std::string compact = date_text;
    compact.erase(std::remove(compact.begin(), compact.end(), '-'), compact.end());
    for (const Profile& p : profiles()) {
      // The product is cut to a whole number: a draw of 18 on a weekend gives 6.3, so 6 events.
      const auto count = static_cast<std::int64_t>(static_cast<double>(rng.between(p.min_events, p.max_events)) * weekend);
      for (std::int64_t i = 0; i < count; ++i) {
        UsageEvent e;
        e.model = pick(rng, p.models);
        // About one event in five draws from a range with four times the upper bound, for example
        // up to 8800 instead of 2200.
        const double max_output = rng.fraction() < 0.2 ? p.max_output * 4 : p.max_output;
        e.input_tokens = static_cast<std::int64_t>(rng.uniform(p.min_input, p.max_input));
        e.output_tokens = static_cast<std::int64_t>(rng.uniform(p.min_output, max_output));
        e.cache_hit = rng.fraction() < p.cache_rate ? 1 : 0;
        // One of 60 numbers per source and day, so events that draw the same number share a
        // session.
        e.session_id = "demo-" + std::string(p.source) + "-" + compact + "-" + std::to_string(rng.below(60));
        const int hour = static_cast<int>(rng.between(9, 22));
        const int minute = static_cast<int>(rng.below(60));
        const int second = static_cast<int>(rng.below(60));
        // Today's calls all lie before now (a call later today would read as
        // "−1 天前"): their times of day are scaled into the hours gone by.
        std::int64_t at = hour * 3600 + minute * 60 + second;
        const std::int64_t gone = duration_cast<seconds>(now - day).count();
        // At noon (43200 seconds gone) a drawn 18:00 (64800) becomes 32400, which is 09:00; times
        // already past stay as drawn.
        if (offset == 0 && at > gone) at = at * gone / 86400;
        e.timestamp = date_text + "T" + two_digits(static_cast<int>(at / 3600)) + ":" +
                      two_digits(static_cast<int>(at / 60 % 60)) + ":" + two_digits(static_cast<int>(at % 60)) + "+00:00";
        e.raw_json = raw_payload(rng, p.source, e.output_tokens);
        e.source = p.source;
        e.event_type = "message";
        e.project = "demo/" + std::string(p.source);
        e.data_origin = std::string(DEMO_ORIGIN);
        events.push_back(std::move(e));
      }
    }
  }
  // The texts have one width and one UTC offset, so comparing them as text orders them by time;
  // equal times keep their generation order.
  std::stable_sort(events.begin(), events.end(),
                   [](const UsageEvent& a, const UsageEvent& b) { return *a.timestamp < *b.timestamp; });
  return events;
}

Json demo_status() {
  Db db = get_db();
  SQLite::Statement q(db,
                      "SELECT COUNT(*), COALESCE(SUM(COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0)), 0) "
                      "FROM events WHERE data_origin = 'demo'");
  // An aggregate without GROUP BY gives one row even when no event matches; the outer COALESCE
  // then turns the NULL sum into 0.
  q.executeStep();
  const std::int64_t events = q.getColumn(0).getInt64();
  return Json{{"loaded", events > 0}, {"events", events}, {"tokens", q.getColumn(1).getInt64()}};
}

Json demo_load() {
  // Generated before the transaction begins, so the write lock is not held meanwhile.
  const auto events = generate_events();
  std::int64_t total_input = 0, total_output = 0;
  for (const UsageEvent& e : events) {
    total_input += e.input_tokens;
    total_output += e.output_tokens;
  }
  Db db = get_db();
  db.exec("PRAGMA temp_store=MEMORY");
  WriteTransaction tx(db);
  delete_events(db, "data_origin = 'demo'");
  std::int64_t written = 0;
  {
    // With true the writer opens no transactions of its own and its rows belong to tx. The block
    // ends its prepared statements before the summary is rebuilt.
    EventWriter writer(db, true);
    written = writer.write(events);
  }
  regenerate_summary_full(&db);
  tx.commit();
  return Json{{"status", "ok"},
              {"events_imported", written},
              {"total_input", total_input},
              {"total_output", total_output},
              {"note", "演示数据已标记 data_origin=demo，可随时清除"}};
}

Json demo_clear() {
  Db db = get_db();
  WriteTransaction tx(db);
  const std::int64_t removed = delete_events(db, "data_origin = 'demo'");
  // Rebuilt before the commit, so that no reader sees a summary that still counts the deleted
  // events.
  regenerate_summary_full(&db);
  tx.commit();
  return Json{{"status", "ok"}, {"events_removed", removed}};
}

}  // namespace abacor::ingest
