#pragma once
// The prompt-cache tokens of Claude Code events and their rollup.
//
// `events` counts a Claude Code call's `input_tokens` and `output_tokens`
// only; the call's cache reads and cache writes, which are most of what the
// vendor bills, are kept beside it in `claude_cache_tokens` (one row per
// event id, tables.cpp) and summed per (calendar day, model) in
// `claude_cache_rollup`, together with the event's own token sums and its
// cache split, so that the bill-level estimate and the log estimate of the
// same events can be priced from a few thousand rows.
//
// How the two stay with their events:
//  - written in the event's own transaction: ClaudeCacheBatch, right after
//    the events are inserted (the event writer's second step), adds the rows
//    and their sums;
//  - replaced with the event: set_claude_cache_tokens (the scanner's
//    call-key table replaces a call with a better copy in place);
//  - removed with the event: a DELETE trigger on `events` subtracts the
//    share and deletes the row, so deleting, archiving and clearing
//    demonstration data all take it along;
//  - an UPDATE trigger on `events` (day, model, cache code, token sums) and
//    one on `claude_cache_tokens` move a changed share;
//  - a write around these paths shows as a difference between the state
//    recorded in `claude_cache_rollup_state` and MAX(event_id)/COUNT(*) of
//    `claude_cache_tokens`; ensure_claude_cache_rollup then rebuilds the
//    rollup whole (dropping rows whose event is gone).
//
// Rollup keys as in the event rollup: `day` = date(timestamp) or '' when the
// store cannot date the text; `model` '' for null with `model_null` 1. The
// sums `write_5m_tokens` and `write_1h_tokens` are the writes as priced: a
// write without a 5m/1h split counts as a 5-minute write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/store/connection.h"
#include "abacor/store/event_rollup.h"

namespace abacor {

// The prompt-cache tokens of one Claude Code call (`usage` of its log entry).
struct ClaudeCacheTokens {
  std::int64_t cache_read_tokens = 0;      // cache_read_input_tokens
  std::int64_t cache_creation_tokens = 0;  // cache_creation_input_tokens
  // usage.cache_creation.ephemeral_5m_input_tokens / ephemeral_1h_input_tokens,
  // when the log splits the writes.
  std::optional<std::int64_t> cache_write_5m_tokens = std::nullopt;
  std::optional<std::int64_t> cache_write_1h_tokens = std::nullopt;

  // The writes as priced: the split when given, else all 5-minute writes.
  std::int64_t priced_5m() const { return cache_write_5m_tokens.value_or(cache_creation_tokens); }
  std::int64_t priced_1h() const { return cache_write_1h_tokens.value_or(0); }

  bool operator==(const ClaudeCacheTokens&) const = default;
};

// Creates the rollup, its state and the triggers when missing (part of
// init_db, after `claude_cache_tokens` exists).
void create_claude_cache_rollup(Db& db);

// Rows of claude_cache_tokens for events being inserted on one connection,
// with their rollup shares summed in memory: add() each event that was just
// written, then commit() in the events' transaction. Borrows `db`; not
// thread-safe.
class ClaudeCacheBatch {
 public:
  explicit ClaudeCacheBatch(Db& db);
  ~ClaudeCacheBatch();
  ClaudeCacheBatch(const ClaudeCacheBatch&) = delete;
  ClaudeCacheBatch& operator=(const ClaudeCacheBatch&) = delete;

  // The event stored under `event_id` with these columns (`model` null and
  // '' stay apart). Throws std::overflow_error when a sum leaves 64 bits.
  void add(std::int64_t event_id, std::string_view timestamp, const std::string* model,
           std::int64_t cache_hit, std::int64_t input_tokens, std::int64_t output_tokens,
           const ClaudeCacheTokens& tokens);
  // Inserts the rows, adds the sums, records the new state and empties the
  // batch. Runs on the caller's transaction.
  void commit();

 private:
  struct Group;
  struct Row {
    std::int64_t event_id;
    ClaudeCacheTokens tokens;
  };
  void insert_rows();

  Db& db_;
  RollupHours hours_;
  SQLite::Statement upsert_;
  SQLite::Statement state_;
  std::optional<SQLite::Statement> insert_many_;
  std::optional<SQLite::Statement> insert_one_;
  std::vector<Row> rows_;
  std::vector<Group> groups_;
  std::size_t last_group_ = 0;
};

// Records `tokens` as the cache tokens of the stored event `event_id`,
// replacing the ones it had (the rollup follows). Nothing when no such event
// is stored (it was archived). Runs on the caller's transaction.
void set_claude_cache_tokens(Db& db, std::int64_t event_id, const ClaudeCacheTokens& tokens);

// Whether the event `event_id` has cache tokens recorded.
bool has_claude_cache_tokens(Db& db, std::int64_t event_id);

// Makes the rollup current (creating it when missing). Runs its writes in an
// immediate transaction of its own when the caller holds none.
void ensure_claude_cache_rollup(Db& db);

struct ClaudeCacheRollupRow {
  std::string day;                   // UTC "YYYY-MM-DD", '' when undatable
  std::string hour;                  // UTC "YYYY-MM-DD HH" from the hourly reader, else 
  std::optional<std::string> model;  // nullopt for a null model
  std::int64_t events = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t input_hit = 0;   // input of events with a cache code above 0
  std::int64_t input_miss = 0;  // input of events with code 0 or null
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t write_5m_tokens = 0;
  std::int64_t write_1h_tokens = 0;

  bool operator==(const ClaudeCacheRollupRow&) const = default;
};

// Every row of the rollup, ordered by day, then model (null first), after
// ensure_claude_cache_rollup.
std::vector<ClaudeCacheRollupRow> read_claude_cache_rollup(Db& db);

// The rows of the UTC hours [from_hour, to_hour) ("YYYY-MM-DD HH", as
// utc_hour_key gives them), one per hour and model, ordered by hour, then
// model (null first), after ensure_claude_cache_rollup.
std::vector<ClaudeCacheRollupRow> read_claude_cache_rollup_hours(Db& db, const std::string& from_hour,
                                                                 const std::string& to_hour);

}  // namespace abacor
