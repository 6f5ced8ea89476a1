#pragma once
// The two summary tables derived from `events`: daily_summary per (date,
// source) and monthly_summary per (year_month, source). Both are rebuilt
// from the event rollup, which holds the same sums per day, source, model,
// origin and cache code.
#include "abacor/store/connection.h"

namespace abacor {

// Today's (UTC) rows of daily_summary, recomputed from today's events.
void regenerate_summary(Db* conn = nullptr);

// daily_summary rebuilt from all events.
void regenerate_summary_full(Db* conn = nullptr);

// monthly_summary rebuilt from all events, with active_models.
void regenerate_monthly_summary(Db* conn = nullptr);

}  // namespace abacor
