#pragma once
// An exclusive lock on a file that other processes see: flock() on POSIX,
// LockFileEx on Windows. The lock belongs to the open file, so two FileLocks
// on one path exclude each other within one process too. The system drops
// it when the holder ends, killed or not, so a lock never outlives its
// process.

#include <filesystem>
#include <optional>

namespace abacor {

class FileLock {
 public:
  // The lock on `path` (the file is created when missing, its folder is
  // not), or nothing when another holder has it. Throws std::system_error
  // when the file cannot be opened.
  static std::optional<FileLock> try_lock(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
#ifdef _WIN32
  using Handle = void*;
#else
  using Handle = int;
#endif
  explicit FileLock(Handle handle) : handle_(handle) {}
  void release() noexcept;

  Handle handle_;
  bool held_ = true;
};

}  // namespace abacor
