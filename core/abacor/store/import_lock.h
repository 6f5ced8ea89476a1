#pragma once
// The data folder's import lock: one process importing log data per data
// folder.
//
// Every import of other tools' logs (the scanner's scans, the catch-up, the
// resyncs, Claude Code uploads, `abacor import`) holds the exclusive lock on
// `import.lock` beside the store while it reads positions and writes
// events, so that two processes on one data folder (a service and `abacor
// import`, or two services) never read the same new lines at once. Within
// one process the hold is shared: the process's own importers keep to its
// scan lock and the store's write lock among themselves. The system drops
// the lock with its process, killed or not.

#include <filesystem>
#include <optional>

namespace abacor {

// `import.lock` in the folder of db_path().
std::filesystem::path import_lock_path();

// This process's share of the import lock of one data folder; the lock is
// let go when the last share ends. Thread-safe.
class ImportLockHold {
 public:
  ImportLockHold(ImportLockHold&& other) noexcept;
  ImportLockHold& operator=(ImportLockHold&& other) noexcept;
  ImportLockHold(const ImportLockHold&) = delete;
  ImportLockHold& operator=(const ImportLockHold&) = delete;
  ~ImportLockHold();

 private:
  friend std::optional<ImportLockHold> try_import_lock();
  explicit ImportLockHold(std::filesystem::path path) : path_(std::move(path)) {}
  void release() noexcept;

  std::filesystem::path path_;  // empty once moved from
};

// A share of the import lock of the current data folder, or nothing while
// another process holds it. Creates the data folder when missing; throws
// std::system_error when the lock file cannot be opened.
std::optional<ImportLockHold> try_import_lock();

// Whether some holder, this process included, imports into the data folder
// now. False when the lock file cannot be opened.
bool import_in_progress();

}  // namespace abacor
