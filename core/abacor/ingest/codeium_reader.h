#pragma once
// The Codeium extension's global storage (JSON and JSON Lines of several
// shapes) to usage events of source "codeium". Only records with tokens
// count. The reader keeps no known set and never consults the store.

#include <filesystem>
#include <vector>

#include "abacor/ingest/foreign_files.h"

namespace abacor::ingest {

// {roaming}/{Code, Code - Insiders}/User/globalStorage/codeium.codeium
// folders that exist.
std::vector<std::filesystem::path> codeium_storage_paths();
// *.json and *.jsonl at any depth of the storage folders, larger than 2
// bytes, except package.json and tsconfig.json; sorted.
std::vector<std::filesystem::path> codeium_watch_files();

// Time rule: absent or empty is now; a number is epoch seconds (milliseconds
// above 1e12) as UTC text with offset, when it falls in the years 1 to 9999;
// anything else its text.
std::string codeium_time(const Json* value);

PositionedEvents parse_codeium_file(const std::filesystem::path& path, std::uint64_t start_line = 0);

}  // namespace abacor::ingest
