/*
 * Works out where the program's resources, data and database lie, from environment variables and
 * the position of the running executable. executable_dir() is the base: is_frozen() looks for the
 * packaged folder beside it, and the resource and data locations choose the packaged or the source
 * layout by that answer. The per-user rules take the platform and a lookup as arguments, and their
 * short forms bind both to this process. Nothing is cached, so a changed variable shows in the
 * next call.
 */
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

// In user_data_root and user_folders the parameter of the same name hides this helper, so those
// rules read only the lookup they are given.
std::string env(const char* name) { return process_env(name); }

fs::path packaged_resources() { return executable_dir() / "resources"; }

}  // namespace

Platform this_platform() {
#if defined(_WIN32)
  return Platform::windows;
#elif defined(__APPLE__)
  return Platform::macos;
#else
  return Platform::freedesktop;
#endif
}

std::string process_env(std::string_view name) {
#if defined(_WIN32)
  const std::wstring wide = fs::path(std::string(name)).wstring();
  const wchar_t* value = _wgetenv(wide.c_str());
  if (!value) return {};
  // Goes through u8string so that the wide value becomes UTF-8, the form EnvLookup promises on
  // each platform.
  const std::u8string utf8 = fs::path(value).u8string();
  return std::string(utf8.begin(), utf8.end());
#else
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
#endif
}

fs::path path_from_utf8(const std::string& text) {
  // The char8_t copy is what tells the path constructor that the bytes are UTF-8; from a plain
  // char string Windows would use its own narrow encoding.
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path user_data_root(Platform platform, const EnvLookup& env) {
  const std::string home_text = env("HOME");
  const fs::path home = home_text.empty() ? fs::path("/") : path_from_utf8(home_text);
  switch (platform) {
    case Platform::windows: {
      for (const char* name : {"LOCALAPPDATA", "USERPROFILE"}) {
        if (const std::string v = env(name); !v.empty()) return path_from_utf8(v);
      }
      const std::string drive = env("HOMEDRIVE");
      const std::string path = env("HOMEPATH");
      // HOMEPATH carries no drive, so both parts are needed: "C:" and "\Users\me" give
      // "C:\Users\me".
      if (!drive.empty() && !path.empty()) return path_from_utf8(drive + path);
      return fs::path("C:\\");
    }
    case Platform::macos:
      return home / "Library" / "Application Support";
    case Platform::freedesktop:
      break;
  }
  // Relative values are to be ignored, as the base-directory rules say.
  const std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return path_from_utf8(xdg);
  return home / ".local" / "share";
}

fs::path user_data_root() { return user_data_root(this_platform(), &process_env); }

UserFolders user_folders(Platform platform, const EnvLookup& env) {
  UserFolders out;
  std::string home_text = platform == Platform::windows ? env("USERPROFILE") : std::string();
  if (home_text.empty()) home_text = env("HOME");
  out.home = home_text.empty() ? fs::path("/") : path_from_utf8(home_text);
  switch (platform) {
    case Platform::windows:
      out.roaming = out.home / "AppData" / "Roaming";
      out.local = out.home / "AppData" / "Local";
      break;
    case Platform::macos:
      out.roaming = out.local = out.home / "Library" / "Application Support";
      break;
    case Platform::freedesktop:
      out.roaming = out.home / ".config";
      out.local = out.home / ".local" / "share";
      break;
  }
  // Runs after the switch so that a set variable replaces the platform's default folder.
  if (const std::string v = env("APPDATA"); !v.empty()) out.roaming = path_from_utf8(v);
  if (const std::string v = env("LOCALAPPDATA"); !v.empty()) out.local = path_from_utf8(v);
  return out;
}

UserFolders user_folders() { return user_folders(this_platform(), &process_env); }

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
  // Without a readable /proc link, as on systems that lack it, the current directory stands in.
  return ec ? fs::current_path() : exe.parent_path();
#endif
}

bool is_frozen() {
  std::error_code ec;
  // The "static" folder inside "resources" decides, not "resources" alone; a failed check counts
  // as not packaged.
  return fs::is_directory(packaged_resources() / "static", ec);
}

fs::path project_root() {
  if (const std::string root = env("ABACOR_ROOT"); !root.empty()) return path_from_utf8(root);
  if (is_frozen()) return packaged_resources();
  const fs::path start = executable_dir();
  std::error_code ec;
  // From /src/build/bin this tests /src/build/bin, /src/build and then /src, and stops at the
  // first folder holding both names.
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / "core", ec) && fs::is_directory(dir / "web", ec)) return dir;
    // The parent of a root folder is the root itself and not empty, so without this break the loop
    // would not end.
    if (dir == dir.parent_path()) break;
  }
  // No ancestor matched: take the folder two levels above the executable's.
  return start.parent_path().parent_path();
}

fs::path static_dir() {
  // The layout follows is_frozen() even when ABACOR_ROOT has replaced the root, so a packaged
  // program then looks in ABACOR_ROOT/static.
  if (is_frozen()) return project_root() / "static";
  return project_root() / "web" / "static";
}

fs::path tokenizer_dir() {
  if (is_frozen()) return project_root() / "tokenizer";
  return project_root() / "desktop" / "tokenizer";
}

fs::path data_dir() {
  if (const std::string dir = env("ABACOR_DATA_DIR"); !dir.empty()) return path_from_utf8(dir);
  if (is_frozen()) return user_data_root() / std::string(APP_DIR_NAME);
  return project_root() / "web" / "data";
}

fs::path db_path() { return data_dir() / "abacor.db"; }

}  // namespace abacor
