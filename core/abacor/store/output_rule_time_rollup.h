#pragma once
// The output rule rollup's sums with time: `events` summed per UTC day and
// per UTC hour and the output rule rollup's key (store/output_rule_rollup.h:
// source, model, composer, cache class, rule mask). The rules' estimate over
// a period of the user's days reads its whole UTC days by day and its
// partial first and last UTC days by hour, as the event groups of a period
// are read (views/event_groups.h), so a long period reads no more rows than
// a short one.
//
// How it stays exact (as the hour rollup): reading it first catches up with
// the events added since the last read (ids above the recorded largest id);
// DELETE and UPDATE triggers subtract and move the events it already holds;
// when the recorded count does not add up (events written some other way),
// it is rebuilt from all events. Created on first use, so older stores gain
// it; insert_events does not write it.
//
// Keys: `grain` 0 for a day row ('YYYY-MM-DD' in `slot`), 1 for an hour row
// ('YYYY-MM-DD HH'), both as strftime reads the stored timestamp; '' when
// the store cannot date it (in no period).

#include <cstdint>
#include <vector>

#include "abacor/store/connection.h"
#include "abacor/store/output_rule_rollup.h"

namespace abacor {

// Brings the rollup up to date (creating it when missing), in an immediate
// transaction of its own when it is behind: call it outside a transaction.
// Store errors are thrown.
void ensure_output_rule_time_rollup(Db& db);

// The output rule rows of the events timed in [from_utc, to_utc) (Unix
// seconds, each end floored to its UTC hour), summed over time: the rows
// read_output_rule_rollup gives for a store holding only those events, in no
// particular order. Makes the rollup current first. Store errors are thrown.
std::vector<OutputRuleRow> read_output_rule_rows_between(Db& db, std::int64_t from_utc,
                                                         std::int64_t to_utc);

}  // namespace abacor
