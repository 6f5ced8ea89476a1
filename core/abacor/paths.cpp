#include "abacor/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace abacor {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path packaged_resources() { return executable_dir() / "resources"; }

}  // namespace

fs::path executable_dir() {
#if defined(_WIN32)
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n)).parent_path();
#elif defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return fs::weakly_canonical(buf).parent_path();
  return fs::current_path();
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
#endif
}

bool is_frozen() {
  std::error_code ec;
  return fs::is_directory(packaged_resources() / "static", ec);
}

fs::path project_root() {
  if (const std::string root = env("ABACOR_ROOT"); !root.empty()) return fs::path(root);
  if (is_frozen()) return packaged_resources();
  const fs::path start = executable_dir();
  std::error_code ec;
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / "core", ec) && fs::is_directory(dir / "web", ec)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return start.parent_path().parent_path();
}

fs::path static_dir() {
  if (is_frozen()) return project_root() / "static";
  return project_root() / "web" / "static";
}

fs::path data_dir() {
  if (const std::string dir = env("ABACOR_DATA_DIR"); !dir.empty()) return fs::path(dir);
  if (is_frozen()) {
    std::string base = env("LOCALAPPDATA");
    if (base.empty()) base = env("HOME");
    if (base.empty()) base = env("USERPROFILE");
    return fs::path(base) / std::string(APP_DIR_NAME);
  }
  return project_root() / "web" / "data";
}

fs::path db_path() { return data_dir() / "abacor.db"; }

}  // namespace abacor
