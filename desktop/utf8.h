#pragma once
// Paths as UTF-8 text and back. On Windows a path's narrow form is the
// ANSI code page, which cannot hold every user name; these keep UTF-8.

#include <filesystem>
#include <string>

namespace abacor::desktop {

inline std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace abacor::desktop
