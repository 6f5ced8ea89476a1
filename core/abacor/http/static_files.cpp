/*
 * Maps a decoded URL path to a regular file under a root directory and picks its content type from
 * the extension. The path is first checked as text, then resolved on disk with symbolic links
 * followed, and the resolved result is compared with the resolved root. Failures at any of these
 * steps give nullopt.
 */
#include "abacor/http/static_files.h"

#include <system_error>

namespace abacor::http {

namespace fs = std::filesystem;

namespace {

std::string content_type_for(const fs::path& p) {
  static const std::pair<const char*, const char*> TYPES[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  // Only the last extension counts and case matters: "app.js.map" is looked up as ".map", while
  // "A.PNG" falls through to the generic binary type.
  const std::string ext = p.extension().string();
  for (const auto& [e, t] : TYPES) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

// Compares whole path components, so "/srv/ui-old" is not within "/srv/ui" although the text
// begins the same.
bool is_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

std::optional<StaticFile> resolve_static(const fs::path& root, const std::string& url_path) {
  if (url_path.empty() || url_path[0] != '/') return std::nullopt;
  // Normalising folds inner steps: "/a/../b.js" becomes "b.js", while "/../x" keeps its leading
  // ".." and is refused below.
  const fs::path rel = fs::path(url_path.substr(1)).lexically_normal();
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // If rel is absolute, as from "//etc/hosts" on POSIX, the join drops real_root; the is_within
  // check below then refuses the result.
  fs::path target = real_root / rel;
  if (fs::is_directory(target, ec)) target /= "index.html";
  const fs::path real_target = fs::canonical(target, ec);
  if (ec || !fs::is_regular_file(real_target, ec)) return std::nullopt;
  if (!is_within(real_root, real_target)) return std::nullopt;
  return StaticFile{real_target, content_type_for(real_target)};
}

}  // namespace abacor::http
