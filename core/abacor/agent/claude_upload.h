#pragma once
// Uploaded Claude Code logs, counted through the same call keys as scans.
//
// People upload the logs the scanner also reads, and keep copies of a
// session taken at several moments; each copy repeats the calls of the
// earlier ones. An upload therefore stores its calls through the scanner's
// call store (claude_calls.h): a call already stored, by a scan or an
// earlier upload, is not stored again, and a better copy of it (the final
// entry of a call stored from a placeholder) replaces the stored event in
// place. Later scans of the same file find the upload's calls likewise.

#include <filesystem>
#include <stdexcept>

#include "abacor/ingest/file_import.h"

namespace abacor::agent {

// The upload came while a catch-up import runs (catch_up.h): that import
// looks calls up in a copy of the keys it read at its start, which would
// not hold the upload's, so each side could store the other's calls again.
// Also when another process kept the data folder's import lock
// (store/import_lock.h) past UPLOAD_WAIT_LIMIT.
struct CatchUpRunning : std::runtime_error {
  CatchUpRunning() : std::runtime_error("a catch-up import is running") {}
};

// Imports the Claude Code log at `path` all or nothing, as
// ingest::import_claude_file does: one write transaction that begins after
// the reader's first pass, the daily summary rebuilt in it. In the result,
// events_imported counts the calls not stored before (each writes one row),
// calls_known those found stored (no row written), and calls_replaced the
// known ones whose stored event a better copy replaced (same event id, its
// tokens and fields those of the copy). Throws ingest::ParseError for an
// unreadable file, CatchUpRunning, or the store's error, storing nothing in
// every case. Opens its own connection; may run beside this process's scans
// (they queue for the write lock); holds the data folder's import lock from
// its first events to its end.
ingest::ImportResult import_claude_upload(const std::filesystem::path& path);

}  // namespace abacor::agent
