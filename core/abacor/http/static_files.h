#pragma once
// The user interface's files from the static directory. A directory request
// serves its index.html; nothing outside the directory is ever served, be
// it through "..", an encoded "%2e%2e" (decoded before we see the path) or a
// symbolic link that points out.

#include <filesystem>
#include <optional>
#include <string>

namespace abacor::http {

struct StaticFile {
  std::filesystem::path path;
  std::string content_type;
};

// The file that `url_path` (decoded, starting with "/") names inside `root`,
// or nullopt when there is none or it would lie outside `root`.
std::optional<StaticFile> resolve_static(const std::filesystem::path& root,
                                         const std::string& url_path);

}  // namespace abacor::http
