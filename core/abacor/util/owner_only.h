#pragma once
// Files and folders that only their owner may read or write: mode 0600 and
// 0700 on POSIX; on Windows a protected access list that grants the owner
// full access and nobody else, nothing inherited from the parent (a folder
// passes its list on to what is created in it). The store, its WAL files,
// the uploads, the Fernet key and the service's access token are kept so.
#include <filesystem>
#include <string_view>

namespace abacor {

// Creates `dir` and its parents when missing, then makes `dir` itself
// owner-only. Throws std::filesystem::filesystem_error when it cannot be
// created; false when its permissions could not be changed (not ours).
bool make_owner_only_dir(const std::filesystem::path& dir);

// Makes an existing file or folder owner-only; false when it is missing or
// its permissions could not be changed.
bool restrict_to_owner(const std::filesystem::path& path);

// Creates `path` as a new owner-only file holding `content`, written and
// flushed; throws std::runtime_error (Chinese) when it exists or cannot be
// written. The permissions hold from the first moment: never a moment
// readable by others.
void create_owner_only_file(const std::filesystem::path& path, std::string_view content);

// Writes `content` as the owner-only file `path`, replacing any earlier file
// in one step (a new file moved over it). Throws std::runtime_error.
void replace_owner_only_file(const std::filesystem::path& path, std::string_view content);

}  // namespace abacor
