/*
 * Shares one file lock per path within the process through a map of locks and share counts,
 * guarded by a single mutex. try_import_lock joins an existing entry or locks the file and adds
 * one; the hold it returns carries only the path, by which release() finds the entry again and
 * drops it with the last share.
 */
#include "abacor/store/import_lock.h"

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "abacor/paths.h"
#include "abacor/util/file_lock.h"

namespace abacor {

namespace {

// Per lock file, the lock this process holds and how many share it (tests
// switch data folders within one process).
struct Held {
  FileLock lock;
  int shares = 0;
};

std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::filesystem::path, Held>& held() {
  static std::map<std::filesystem::path, Held> h;
  return h;
}

}  // namespace

std::filesystem::path import_lock_path() { return db_path().parent_path() / "import.lock"; }

std::optional<ImportLockHold> try_import_lock() {
  std::filesystem::path path = import_lock_path();
  std::lock_guard guard(held_mutex());
  if (const auto it = held().find(path); it != held().end()) {
    ++it->second.shares;
    return ImportLockHold(std::move(path));
  }
  // The error is ignored here because try_lock then fails to open the file and reports it.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto lock = FileLock::try_lock(path);
  if (!lock) return std::nullopt;
  held().emplace(path, Held{std::move(*lock), 1});
  return ImportLockHold(std::move(path));
}

bool import_in_progress() {
  const std::filesystem::path path = import_lock_path();
  {
    std::lock_guard guard(held_mutex());
    if (held().contains(path)) return true;
  }
  try {
    // The lock obtained by this probe is a temporary, gone at the end of the statement.
    return !FileLock::try_lock(path).has_value();
  } catch (const std::system_error&) {
    return false;
  }
}

// The exchange leaves `other` with an empty path, so its destructor gives back no share.
ImportLockHold::ImportLockHold(ImportLockHold&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ImportLockHold& ImportLockHold::operator=(ImportLockHold&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ImportLockHold::~ImportLockHold() { release(); }

void ImportLockHold::release() noexcept {
  if (path_.empty()) return;
  std::lock_guard guard(held_mutex());
  if (const auto it = held().find(path_); it != held().end() && --it->second.shares == 0) held().erase(it);
  path_.clear();
}

}  // namespace abacor
