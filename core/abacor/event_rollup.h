#pragma once
// The event rollup: `events` summed per (calendar day, source, model, origin,
// cache code), kept exact alongside the events so that views over a year of
// events read a few thousand rows instead of a million.
//
// How it stays exact:
//  - insert_events adds each chunk's rows to the rollup in the chunk's own
//    transaction (rollup_add_range);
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
#include <string>

#include "abacor/database.h"

namespace abacor {

// Creates the rollup's tables and trigger when missing (part of init_db, after
// the migration, so that it sees the current shape of `events`).
void create_event_rollup(Db& db);

// Adds the `count` events with first_id <= id <= last_id, just inserted, to
// the rollup and records the new largest id and count. Runs on the caller's
// transaction.
void rollup_add_range(Db& db, std::int64_t first_id, std::int64_t last_id, std::int64_t count);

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
