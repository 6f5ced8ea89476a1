#pragma once
// The event rollup: `events` summed per (calendar day, source, model, origin,
// cache code), kept exact alongside the events so that views over a year of
// events read a few thousand rows instead of a million.
//
// How it stays exact:
//  - insert_events sums each chunk's rows in memory while writing them and
//    adds the sums in the chunk's own transaction (RollupBatch);
//  - deleting events goes through delete_events, which subtracts first;
//  - an UPDATE trigger on the summed columns moves a changed row's share;
//  - anything else that writes `events` (a direct SQL insert or delete) is
//    caught by ensure_event_rollup, which compares the rollup's recorded
//    event count and largest id with the table and rebuilds the rollup
//    whole when they differ.
//
// Keys are normalised so that they can form a primary key: `day` is
// date(timestamp) or '' when the store cannot date the text; `model` is ''
// for null with `model_null` 1 (null and '' stay apart, as GROUP BY model
// keeps them); `data_origin` null is ''; `cache_hit` null is 0.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/store/connection.h"

namespace abacor {

// Creates the rollup's tables and trigger when missing (part of init_db, after
// the migration, so that it sees the current shape of `events`).
void create_event_rollup(Db& db);

// The rollup day of a timestamp text when it can be read without the store:
// its first ten characters when the text is a plain UTC form
// (YYYY-MM-DD, optionally with a T or space, HH:MM[:SS[.digits]] and Z or
// +00:00) whose date() is exactly that day. Any other text (offsets, out of
// range fields, a fraction at 23:59:59 that may round into the next day)
// gives nullopt and must be dated by the store.
std::optional<std::string_view> plain_rollup_day(std::string_view timestamp);

// Days of timestamps as the rollups key them: plain_rollup_day where it
// applies, else the store's own date() through a statement prepared on `db`
// ('' when the store cannot date the text). Borrows `db`; not thread-safe.
class RollupDays {
 public:
  explicit RollupDays(Db& db);
  // Valid until the next call.
  std::string_view day_of(std::string_view timestamp);

 private:
  SQLite::Statement date_;
  std::string fallback_day_;
};

// Hours of timestamps as the hourly rollups key them ("YYYY-MM-DD HH", the
// store's strftime('%Y-%m-%d %H')): read from the text where plain_rollup_day
// applies and no rounding can move it to the next hour, else the store's
// own strftime() through a statement prepared on `db` ('' when the store
// cannot date the text). Borrows `db`; not thread-safe.
class RollupHours {
 public:
  explicit RollupHours(Db& db);
  // Valid until the next call.
  std::string_view hour_of(std::string_view timestamp);

 private:
  SQLite::Statement hour_;
  std::string hour_text_;
};

// The rollup shares of events being inserted on one connection, summed in
// memory so that the rows need not be read back. add() each stored row, then
// commit_to() in the same transaction as the rows. Not thread-safe; borrows
// `db` (through its statements) for its lifetime.
class RollupBatch {
 public:
  explicit RollupBatch(Db& db);

  // One stored row. `model` null and '' stay apart; `data_origin` is the
  // stored text. Throws std::overflow_error when a sum leaves 64 bits.
  void add(std::string_view timestamp, std::string_view source, const std::string* model,
           std::string_view data_origin, std::int64_t cache_hit, std::int64_t input_tokens,
           std::int64_t output_tokens);

  // Adds the sums to the rollup, records `last_id` as the largest id and
  // `count` more events, and empties the batch. Runs on the caller's
  // transaction.
  void commit_to(std::int64_t last_id, std::int64_t count);

 private:
  struct Group {
    std::string day;
    std::string source;
    std::string model;
    bool model_null = false;
    std::string data_origin;
    std::int64_t cache_hit = 0;
    std::int64_t events = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
  };

  RollupDays days_;
  SQLite::Statement upsert_;
  SQLite::Statement state_;
  std::vector<Group> groups_;
  std::size_t last_group_ = 0;
};

// Makes the rollup current (rebuilding it when events were written around
// the store's functions). Call before reading event_rollup. Thread-safe
// across connections: the rebuild runs in an immediate transaction.
void ensure_event_rollup(Db& db);

// Rebuilds the rollup from all events, in the caller's transaction.
void rebuild_event_rollup(Db& db);

// Deletes the events matching `where_sql` (an SQL condition on `events`
// written by the caller, never built from outside input; values are bound by
// `bind`) and subtracts them from the rollup, in the caller's transaction.
// Returns the number of events deleted.
std::int64_t delete_events(Db& db, const std::string& where_sql,
                           const std::function<void(SQLite::Statement&)>& bind = {});

}  // namespace abacor
