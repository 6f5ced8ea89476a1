/*
 * Restricts files and folders to their owner, through access lists on Windows and mode bits
 * elsewhere. Existing paths are changed in place by restrict_to_owner(), while new files get their
 * restriction as part of being created. Replacing a file builds on that: the content goes to a new
 * restricted file beside the target, which is then renamed over it, so the target's name never
 * refers to a half-written file.
 */
#include "abacor/util/owner_only.h"

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace abacor {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Protected (P) lists granting full access (FA) to the owner (OW) only; a
// folder's entry is inherited by files (OI) and folders (CI) below it.
constexpr const wchar_t* FILE_SDDL = L"D:P(A;;FA;;;OW)";
constexpr const wchar_t* DIR_SDDL = L"D:P(A;OICI;FA;;;OW)";

// Owns the descriptor parsed from an SDDL text. A failed parse leaves sd null, which users must
// test; copying is barred because two owners would free the same memory.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  explicit Descriptor(const wchar_t* sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
      sd = nullptr;
    }
  }
  ~Descriptor() {
    if (sd) LocalFree(sd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

bool apply_list(const fs::path& path, bool directory) {
  Descriptor d(directory ? DIR_SDDL : FILE_SDDL);
  if (!d.sd) return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // dacl points into d.sd, so d has to outlive the call that applies the list.
  if (!GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted) || !present) return false;
  std::wstring name = path.wstring();
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}
#endif

}  // namespace

bool make_owner_only_dir(const fs::path& dir) {
  fs::create_directories(dir);
  return restrict_to_owner(dir);
}

bool restrict_to_owner(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Symbolic links are refused, since chmod() would change the link's target instead.
  if (ec || !fs::exists(status) || fs::is_symlink(status)) return false;
  const bool directory = fs::is_directory(status);
#ifdef _WIN32
  return apply_list(path, directory);
#else
  return ::chmod(path.c_str(), directory ? 0700 : 0600) == 0;
#endif
}

void create_owner_only_file(const fs::path& path, std::string_view content) {
#ifdef _WIN32
  Descriptor d(FILE_SDDL);
  if (!d.sd) throw std::runtime_error("文件权限无法设置：" + path.filename().string());
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), d.sd, FALSE};
  // CREATE_NEW fails when the path exists, so an older file with wider access is never reused.
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("文件无法创建：" + path.filename().string());
  DWORD written = 0;
  const BOOL ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                  written == content.size() && FlushFileBuffers(h);
  CloseHandle(h);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("文件无法创建：" + path.filename().string());
  ::fchmod(fd, 0600);  // whatever the umask left
  // A short write counts as failure, and fsync() runs only after the full content was accepted.
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
#endif
  if (!ok) {
    std::error_code ec;
    // Reached with the file already closed; removing it leaves no partial content behind and frees
    // the name for another attempt.
    fs::remove(path, ec);
    throw std::runtime_error("文件无法写入：" + path.filename().string());
  }
}

void replace_owner_only_file(const fs::path& path, std::string_view content) {
  // A name of its own per writer, threads and processes alike.
  static std::atomic<unsigned> serial{0};
  fs::path tmp = path;
  tmp += ".new-" + std::to_string(std::random_device{}()) + "-" + std::to_string(serial++);
  std::error_code ec;
  fs::remove(tmp, ec);
  create_owner_only_file(tmp, content);
  // The temporary file sits in the target's own folder, so the rename stays within one file
  // system. If it fails, the earlier file is left as it was.
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("文件无法保存：" + path.filename().string());
  }
}

}  // namespace abacor
