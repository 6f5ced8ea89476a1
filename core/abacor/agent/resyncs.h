#pragma once
// Re-reading one tool's files on demand, holding the scan lock.

#include "abacor/util/json.h"

namespace abacor::agent {

// Re-reads every Continue session and development-data file (messages
// already stored are skipped): `ingested`, `files`, `events_found`.
Json resync_continue_real();

// Deletes Claude Code events without tokens and the positions of Claude
// Code logs, rebuilds the daily summary and scans: the logs are read again
// from their first line (15 files a scan), and every call already stored is
// recognised (see claude_calls.h). `deleted_zero_token_events` and the scan
// result's keys.
Json resync_claude_real();

// Re-imports every Cursor state database (records already stored are left
// out) and rebuilds the daily summary: `events_imported`, `files`.
Json resync_cursor();

}  // namespace abacor::agent
