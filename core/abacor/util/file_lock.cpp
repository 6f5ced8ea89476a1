/*
 * Opens or creates the lock file and asks the system for an exclusive lock without waiting, with
 * one implementation per platform. A won lock is wrapped in a FileLock that owns the open handle.
 * Moving passes that ownership on, and the destructor gives it back through release(), which does
 * nothing once held_ is false.
 */
#include "abacor/util/file_lock.h"

#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace abacor {

#ifdef _WIN32

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "lock file");
  }
  // The zeroed OVERLAPPED places the lock on the single byte at offset 0, which may lie past the
  // end of an empty file; release() has to name the same range.
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
    throw std::system_error(static_cast<int>(error), std::system_category(), "lock file");
  }
  return FileLock(h);
}

void FileLock::release() noexcept {
  if (!held_) return;
  held_ = false;
  OVERLAPPED at{};
  UnlockFileEx(handle_, 0, 1, 0, &at);
  CloseHandle(handle_);
}

#else

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "lock file");
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(error, std::generic_category(), "lock file");
  }
}

void FileLock::release() noexcept {
  if (!held_) return;
  held_ = false;
  // Closing the only descriptor of the open file drops its lock.
  ::close(handle_);
}

#endif

// The source keeps its handle value but loses held_, so its destructor closes nothing.
FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_), held_(std::exchange(other.held_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far goes first; overwriting handle_ would leave it open with no owner.
    release();
    handle_ = other.handle_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace abacor
