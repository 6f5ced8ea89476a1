#pragma once
// Reading the store in tests: one integer, or the daily summary as rows.
#include <cstdint>
#include <string>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor::testing {

// The first column of the first row of `sql` as an integer (COUNT(*), SUM...),
// on `db` or on a connection of its own.
std::int64_t scalar(Db& db, const std::string& sql);
std::int64_t scalar(const std::string& sql);

// Every row of `sql` as text, columns ended by '|' and rows by a newline,
// for comparing a rollup with the same sums taken over the events.
std::string rows_text(Db& db, const std::string& sql);

// daily_summary as [date, source, total_input, total_output,
// total_cache_hit, total_events] rows ordered by date and source.
Json summary_rows();

}  // namespace abacor::testing
