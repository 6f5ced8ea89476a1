#pragma once
// Where Chromium-based browsers live, as plain data, so that the search
// order can be checked on every system.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace abacor::desktop {

// Program names searched on PATH on Linux, best first.
inline constexpr std::string_view POSIX_BROWSER_NAMES[] = {
    "microsoft-edge", "microsoft-edge-stable", "google-chrome",
    "google-chrome-stable", "chromium", "chromium-browser"};

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The Windows install locations of Edge and Chrome in search order:
// ProgramFiles(x86) and ProgramFiles for Edge, then ProgramFiles,
// ProgramFiles(x86) and LOCALAPPDATA for Chrome. The two program-files
// variables default to "C:\Program Files (x86)" and "C:\Program Files"; a
// per-user Chrome is only looked for when LOCALAPPDATA is set.
std::vector<std::filesystem::path> windows_browser_candidates(const EnvLookup& env);

}  // namespace abacor::desktop
