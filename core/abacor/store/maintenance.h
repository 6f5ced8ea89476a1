#pragma once
// Keeping the store tidy: runs left behind by an earlier process, archiving
// old events, and the figures of the store itself.
#include <cstdint>
#include <string>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor {

// Agent runs left 'running' by an earlier process become 'error'/'interrupted'.
void clear_stale_agent_runs();

struct ArchiveResult {
  std::int64_t deleted = 0;
  std::int64_t retained = 0;
  std::string cutoff_date;
  int retention_days = 90;

  bool operator==(const ArchiveResult&) const = default;
};

// Deletes events whose calendar date lies before now minus retention_days
// (after rebuilding the monthly summary, which is kept).
ArchiveResult archive_old_events(int retention_days = 90);

// total_events, oldest_event, newest_event, db_size_mb, daily_summary_rows,
// monthly_summary_rows.
Json get_db_stats();

}  // namespace abacor
