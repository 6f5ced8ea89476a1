#include "abacor/store/import_lock.h"

#include <system_error>

#include "abacor/paths.h"

namespace abacor {

std::filesystem::path import_lock_path() { return db_path().parent_path() / "import.lock"; }

std::optional<FileLock> try_import_lock() {
  const std::filesystem::path path = import_lock_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return FileLock::try_lock(path);
}

bool import_in_progress() {
  try {
    return !try_import_lock().has_value();
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace abacor
