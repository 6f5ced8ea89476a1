#pragma once
// The data folder's import lock: one writer of log data per data folder.
//
// Every import of other tools' logs (the scanner's scans, the catch-up, the
// resyncs, Claude Code uploads, `abacor import`) holds the exclusive lock on
// `import.lock` beside the store while it reads positions and writes
// events, so that two processes on one data folder (a service and `abacor
// import`, or two services) never read the same new lines at once. The
// system drops the lock with its process, killed or not.

#include <filesystem>
#include <optional>

#include "abacor/util/file_lock.h"

namespace abacor {

// `import.lock` in the folder of db_path().
std::filesystem::path import_lock_path();

// The lock, or nothing while another holder (in this process or another)
// has it. Creates the data folder when missing; throws std::system_error
// when the lock file cannot be opened.
std::optional<FileLock> try_import_lock();

// Whether some holder imports into the data folder now (tried and let go at
// once). False when the lock file cannot be opened.
bool import_in_progress();

}  // namespace abacor
