#include "browser_candidates.h"

#include "utf8.h"

namespace abacor::desktop {

std::vector<std::filesystem::path> windows_browser_candidates(const EnvLookup& env) {
  const auto value_or = [&env](const char* name, const char* fallback) {
    const auto v = env(name);
    return v && !v->empty() ? *v : std::string(fallback);
  };
  const std::filesystem::path x86 = path_from_utf8(value_or("ProgramFiles(x86)", "C:\\Program Files (x86)"));
  const std::filesystem::path x64 = path_from_utf8(value_or("ProgramFiles", "C:\\Program Files"));
  constexpr const char* EDGE = "Microsoft/Edge/Application/msedge.exe";
  constexpr const char* CHROME = "Google/Chrome/Application/chrome.exe";
  std::vector<std::filesystem::path> out{x86 / EDGE, x64 / EDGE, x64 / CHROME, x86 / CHROME};
  // Without LOCALAPPDATA the join would be a relative path, looked up in
  // whatever folder the launcher happened to start in.
  if (const auto local = env("LOCALAPPDATA"); local && !local->empty()) {
    out.push_back(path_from_utf8(*local) / CHROME);
  }
  return out;
}

}  // namespace abacor::desktop
