#pragma once
// Stores for the analysis tests: events with every field the analyses read
// (type, session, raw content), written through insert_events, and rows the
// readers can never produce (a null cache code) written by plain SQL. Times
// are relative to a pinned "now" (PinnedClock), so no test depends on the
// date it runs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "abacor/ingest/event_store.h"
#include "abacor/store/connection.h"
#include "abacor/util/time.h"

namespace abacor::testing {

// Pins now_utc() to NOW for the test's lifetime.
inline const TimePoint NOW = *parse_utc_text("2026-06-15T12:00:00Z");
struct PinnedClock {
  PinnedClock() { set_clock_for_testing(NOW); }
  ~PinnedClock() { set_clock_for_testing(std::nullopt); }
};

// The UTC timestamp "YYYY-MM-DDTHH:MM:SSZ" that many days (and hours) before NOW.
inline std::string ago(int days, int hours = 0) {
  return utc_z_text(NOW - std::chrono::days(days) - std::chrono::hours(hours));
}

struct Ev {
  std::string source = "claude";
  std::optional<std::string> model = "deepseek-v4-flash";
  std::string timestamp = ago(0);
  std::int64_t input = 0;
  std::int64_t output = 0;
  int cache_hit = 0;
  std::string type = "message";
  std::optional<std::string> session = std::nullopt;
  std::string raw_json = "{}";
};

inline std::int64_t store_events(const std::vector<Ev>& evs) {
  std::vector<ingest::UsageEvent> events;
  for (const Ev& v : evs) {
    ingest::UsageEvent e;
    e.source = v.source;
    e.timestamp = v.timestamp;
    e.event_type = v.type;
    e.model = v.model;
    e.input_tokens = v.input;
    e.output_tokens = v.output;
    e.cache_hit = v.cache_hit;
    e.session_id = v.session;
    e.raw_json = v.raw_json;
    e.data_origin = "real";
    events.push_back(std::move(e));
  }
  return ingest::insert_events(events);
}

// One event with a null cache code, written around insert_events.
inline void store_null_cache_event(const std::string& source, const std::string& model,
                                   std::int64_t input, const std::string& timestamp = ago(0)) {
  Db db = get_db();
  SQLite::Statement q(db,
                      "INSERT INTO events (source, timestamp, event_type, model, input_tokens, "
                      "output_tokens, cache_hit, raw_json, data_origin) "
                      "VALUES (?1, ?2, 'message', ?3, ?4, 0, NULL, '{}', 'real')");
  q.bind(1, source);
  q.bind(2, timestamp);
  q.bind(3, model);
  q.bind(4, input);
  q.exec();
}

}  // namespace abacor::testing
