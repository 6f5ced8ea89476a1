#pragma once
// Whether a rollup is current. Each rollup records, in a one-row state table
// (id 1, max_id, total), the largest event id and the number of events it
// has summed; it is current while these equal MAX(id) and COUNT(*) of
// `events`. A write around the store's functions shows as a difference.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "abacor/store/connection.h"

namespace abacor {

struct RollupState {
  std::int64_t max_id = 0;
  std::int64_t total = 0;

  bool operator==(const RollupState&) const = default;
};

// MAX(id) (0 when empty) and COUNT(*) of `events`.
RollupState events_state(Db& db);

// The state recorded in `state_table` (a constant of the rollup's own
// module), or nullopt when it holds no row.
std::optional<RollupState> recorded_state(Db& db, const char* state_table);

// True when the state recorded in `state_table` equals `actual`.
bool rollup_current(Db& db, const char* state_table, const RollupState& actual);

// SQL creating the one-row state table `state_table` when missing.
std::string rollup_state_table_sql(const char* state_table);

// SQL creating the trigger `name`, which marks a rollup kept by id range
// stale when an UPDATE of `columns` touches an event it has summed: its
// recorded total can never add up again, so the next read rebuilds it.
std::string stale_rollup_trigger_sql(const std::string& name, const char* state_table,
                                     const std::string& columns);

// Records `state` in `state_table`, replacing the row; no commit.
void record_state(Db& db, const char* state_table, const RollupState& state);

// Brings a rollup kept by id range from `recorded` to `actual` inside the
// caller's write transaction: only the events after the recorded largest id
// when the counts add up (nothing was deleted around the triggers), else the
// whole of `rollup_table` again. `add_events_after(db, id)` sums the events
// whose id is above `id` into the rollup.
void catch_up_rollup(Db& db, const char* rollup_table, const char* state_table,
                     const std::optional<RollupState>& recorded, const RollupState& actual,
                     const std::function<void(Db&, std::int64_t)>& add_events_after);

// The read-side upkeep of a rollup kept by id range with DELETE/UPDATE
// triggers: when `has_schema(db)` and the recorded state matches
// `events_total` (the caller's fresh event count) and MAX(id), nothing more
// is read; otherwise, in an immediate transaction of its own, runs
// `schema_sql` when the schema is missing and catches the rollup up
// (catch_up_rollup). Call it outside a transaction. Store errors are thrown.
void ensure_rollup_by_id_range(Db& db, std::int64_t events_total, const char* rollup_table,
                               const char* state_table, const std::function<bool(Db&)>& has_schema,
                               const std::string& schema_sql,
                               const std::function<void(Db&, std::int64_t)>& add_events_after);

}  // namespace abacor
